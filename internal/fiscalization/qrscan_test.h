// zbarimg's reading of a QR code image, for the tests of the symbol and of
// its GIF.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace mizo::fiscalization::testscan {

// zbarimg's standard output for an image file of the given name (its
// extension tells the format) holding `bytes`, without the last line feed.
inline std::string ScanImage(const std::string& bytes, const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "qr-scan-XXXXXX";
  std::string tmpl = dir.string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  std::string file = tmpl + "/" + name;
  std::ofstream(file, std::ios::binary) << bytes;

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> args = {"zbarimg", "--quiet", "--raw", "--nodbus", "-Sdisable", "-Sqrcode.enable", file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "zbarimg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (rc != 0) {
    ADD_FAILURE() << "zbarimg could not start (scripts/install-deps installs zbar-tools)";
  } else {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "zbarimg found no code";
  }
  ::close(out[0]);
  std::filesystem::remove_all(tmpl);
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// zbarimg's reading of a GIF.
inline std::string Scan(const std::string& gif) { return ScanImage(gif, "qr.gif"); }

}  // namespace mizo::fiscalization::testscan
