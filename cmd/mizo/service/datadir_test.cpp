// End-to-end tests of `mizo serve --fake-card` with files in its data
// directory that are not what they seem: a FIFO where a state file belongs,
// an export folder nested far deeper than any export writes, a link in
// place of the export root. Each once hung, killed or misled the service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cmd/mizo/e2e_fixture_test.h"

namespace mizo::cmd::e2e {
namespace {

using testing::TestConn;

class DataDirE2E : public Sandbox {
 protected:
  // The number of threads of the process pid.
  static int Threads(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
      ++n;
    }
    return n;
  }

  // One GET of target on a connection of its own, closed afterwards; the
  // answer must come within timeout.
  base::Result<testing::ClientResponse> GetWithin(std::string_view target, std::chrono::milliseconds timeout) {
    auto conn = TestConn::Dial(addr_);
    if (!conn) return base::Fail(conn.error());
    MIZO_TRY_VOID(conn->Send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target)));
    return conn->Read(false, timeout);
  }
};

TEST_F(DataDirE2E, FIFOAsQuarantineStateFileNeitherHangsNorLeaks) {
  const fs::path quarantine = data() / "quarantine" / "TEST0001";
  fs::create_directories(quarantine);
  const fs::path package = quarantine / "TEST0001-TEST0001-1.json";
  std::ofstream(package) << "{}";
  ASSERT_EQ(::mkfifo((package.string() + ".state").c_str(), 0600), 0);

  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  ASSERT_EQ(Fetch("GET", "/health").Status, 200);
  const int before = Threads(mizo->pid());
  for (int i = 0; i < 20; ++i) {
    auto r = GetWithin("/api/v3/ui", 2s);
    ASSERT_TRUE(r) << "request " << i << ": " << r.error().Message();
    ASSERT_EQ(r->Status, 200) << i;
    EXPECT_NE(r->Body.find("razlog nije zabeležen"), std::string::npos) << r->Body;
  }
  // Connection threads end once their connection has; none is left waiting.
  int after = Threads(mizo->pid());
  for (auto end = std::chrono::steady_clock::now() + 5s; after > before && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    after = Threads(mizo->pid());
  }
  EXPECT_LE(after, before);
  EXPECT_TRUE(mizo->Running());
}

// A chain of levels folders named "d" below folder, made through
// descriptors: its full path is far beyond PATH_MAX.
void MakeDeep(const fs::path& folder, int levels) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(dir, "d", 0700), 0) << i;
    const int sub = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(sub, 0) << i;
    dir = sub;
  }
  ::close(dir);
}

// Removes MakeDeep's chain from the bottom up, climbing through ".." (a
// recursive removal would need a descriptor or a stack frame per level).
void RemoveDeep(const fs::path& folder, int levels) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  for (; dir >= 0 && depth < levels; ++depth) {
    const int sub = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sub < 0) break;
    ::close(dir);
    dir = sub;
  }
  for (; dir >= 0 && depth > 0; --depth) {
    const int parent = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = parent;
    if (dir >= 0) (void)::unlinkat(dir, "d", AT_REMOVEDIR);
  }
  if (dir >= 0) ::close(dir);
}

TEST_F(DataDirE2E, DeepExportFolderIsZippedAndServiceKeepsServing) {
  const std::string id = "20250301-101530";
  const fs::path folder = data() / "local-audit" / id;
  fs::create_directories(folder);
  std::ofstream(folder / "TEST0001.commands") << "[]";
  constexpr int kLevels = 20000;
  struct Cleanup {
    fs::path folder;
    ~Cleanup() { RemoveDeep(folder, kLevels); }
  } cleanup{folder};
  MakeDeep(folder, kLevels);

  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  auto zip = GetWithin("/api/v3/local-audit/exports/" + id + "/zip", 30s);
  ASSERT_TRUE(zip) << zip.error().Message() << "\n" << mizo->Err();
  EXPECT_EQ(zip->Status, 200);
  EXPECT_NE(zip->Body.find("TEST0001.commands"), std::string::npos);
  auto list = GetWithin("/api/v3/local-audit/exports", 30s);
  ASSERT_TRUE(list) << list.error().Message() << "\n" << mizo->Err();
  EXPECT_EQ(list->Status, 200);
  EXPECT_NE(list->Body.find(id), std::string::npos) << list->Body;
  EXPECT_EQ(Fetch("GET", "/health").Status, 200) << mizo->Err();
  EXPECT_TRUE(mizo->Running());
}

TEST_F(DataDirE2E, LinkedExportRootIsNeitherWrittenNorServed) {
  const fs::path elsewhere = root_ / "elsewhere";
  const std::string id = "20250301-101530";
  fs::create_directories(elsewhere / id);
  std::ofstream(elsewhere / id / "secret.txt") << "not the service's";
  fs::create_directories(data());
  fs::create_directory_symlink(elsewhere, data() / "local-audit");

  Child* mizo = StartService();
  ASSERT_NE(mizo, nullptr) << (children_.empty() ? "" : children_.back()->Err());
  EXPECT_EQ(Fetch("GET", "/api/v3/local-audit/exports/" + id + "/zip").Status, 404);
  const testing::ClientResponse list = Fetch("GET", "/api/v3/local-audit/exports");
  EXPECT_EQ(list.Status, 200);
  EXPECT_EQ(list.Body.find(id), std::string::npos) << list.Body;
  const testing::ClientResponse exported = Fetch("POST", "/api/v3/local-audit/export");
  EXPECT_EQ(exported.Status, 500) << exported.Body;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(elsewhere)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{id});
  EXPECT_TRUE(mizo->Running());
}

}  // namespace
}  // namespace mizo::cmd::e2e
