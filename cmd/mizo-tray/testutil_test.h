// Helpers shared by the tray's tests (header only, not part of the program).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace mizo::tray::testutil {

// An executable shell script at path.
inline void WriteScript(const std::string& path, const std::string& body) {
  { std::ofstream(path) << "#!/bin/sh\n" << body; }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The file's content; empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls until the file's content satisfies ready (written by a background
// program, which gives no event to wait on); the last content read.
template <typename Pred>
std::string WaitFile(const std::string& path, Pred ready,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string s = Slurp(path);
    if (ready(s) || std::chrono::steady_clock::now() > end) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline std::string WaitNonEmpty(const std::string& path) {
  return WaitFile(path, [](const std::string& s) { return !s.empty(); });
}

}  // namespace mizo::tray::testutil
