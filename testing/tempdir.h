// A temporary folder for one test, under $TMPDIR (/tmp when it is unset or
// empty), removed with everything below it when the object goes. Tests run
// with TMPDIR pointed at a scratch folder therefore never touch /tmp.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace mizo::testing {

class TempDir {
 public:
  // prefix names the folder (PREFIX-XXXXXX); a failure to create it is a
  // test failure and leaves path() empty.
  explicit TempDir(std::string_view prefix = "mizo-test") {
    const char* env = std::getenv("TMPDIR");
    const std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
    std::string tmpl = base + "/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
      return;
    }
    path_ = std::move(tmpl);
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/rel
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

}  // namespace mizo::testing
