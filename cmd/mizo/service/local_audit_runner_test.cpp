/*
 * Runs the local audit exporter against temporary folders and checks the state it ends in, the
 * operator events it raises and how two exports take turns. The fixture gives the audit store and
 * the API server the same data directory, saves two packages and wires the runner's hooks to the
 * server, so events are read back through the server. One test goes through Start and polls the
 * snapshot; the others call Export directly and look at its result. For the turn-taking test, a
 * folder that blocks in Root keeps one export open while a second one asks for the runner.
 */
#include "cmd/mizo/service/local_audit_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/server.h"
#include "internal/card/gate.h"
#include "internal/card/manager.h"
#include "testing/tempdir.h"

namespace mizo::cmd {
namespace {

namespace fs = std::filesystem;

// A runner over a data directory with two packages, an API server for its
// operator events, and a medium folder offered as a mounted FAT stick.
class LocalAuditTask : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_ / "data";
    medium_ = tmp_ / "stick";
    fs::create_directories(medium_);
    auto log = fiscallog::New(tmp_ / "logs");
    ASSERT_TRUE(log);
    api::Settings settings;
    settings.Manager = std::make_shared<card::Manager>();
    settings.Gate = card::NewGate();
    settings.Log = *log;
    settings.DataDir = data_;
    server_ = std::make_shared<api::Server>(settings);
    handler_ = server_->Routes();

    localaudit::Service svc;
    svc.Layout.Root = data_;
    svc.AuditStore.Layout.Root = data_;
    svc.Environment = "sandbox";
    svc.Log = *log;
    // Both packages belong to one UID and differ by number only, which is where the 2 in the
    // expected messages comes from.
    for (uint32_t n : {1u, 2u}) {
      ASSERT_TRUE(svc.AuditStore.Save({.UID = "AB12CD34", .Payload = "cGF5", .Key = "a2V5", .IV = "aXY="}, n));
    }
    // The hooks reach the server through this when they are called, so server_ must be set before
    // an export begins and must outlive the runner.
    const LocalAuditHooks hooks{
        .OperatorEvent = [this](std::string_view kind,
                                std::string_view message) { server_->AddOperatorEvent(kind, message); },
        .SessionPINPresent = [this] { return server_->HasSessionPIN(); }};
    runner_ = std::make_unique<LocalAuditRunner>(svc, hooks, std::make_shared<base::Logger>([](std::string_view) {}));
  }

  // Waits until the runner's last export has ended as state.
  bool WaitFor(std::string_view state) {
    // The steady clock keeps the 20 s limit independent of changes to the system time. A state
    // that comes and goes between two polls is missed, so wait for one that lasts.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (runner_->Snapshot().State == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The operator events, oldest first, once at least n are there (the
  // runner adds its last one after the export's state has changed).
  std::vector<std::string> Events(std::size_t n = 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::vector<std::string> out;
      // Inserting at the front turns the server's newest-first list into oldest-first.
      for (const auto& e : server_->RecentEvents(0)) out.insert(out.begin(), e.Kind + ": " + e.Message);
      // With n = 0 the first reading is returned at once. After the time limit the short list is
      // returned too, so the caller's comparison shows which events did arrive.
      if (out.size() >= n || std::chrono::steady_clock::now() >= end) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  mizo::testing::TempDir tmp_;
  std::string data_, medium_;
  std::shared_ptr<api::Server> server_;
  httpserver::Handler handler_;
  // As the last member it is destroyed first, while the server used by its hooks and the temporary
  // folder still exist.
  std::unique_ptr<LocalAuditRunner> runner_;
};

TEST_F(LocalAuditTask, ExportsAMountedStickWithoutCard) {
  // Each call of this function offers a new medium object over the same folder.
  runner_->Start([this] { return std::vector<localaudit::MediaPtr>{std::make_shared<localaudit::DirMedia>(medium_, "vfat")}; },
                 base::Millisecond);
  ASSERT_TRUE(WaitFor("COMPLETED"));
  EXPECT_EQ(runner_->Snapshot().PackagesCopied, 2);
  // Waiting for three events matters here, since COMPLETED can be visible before the last one is
  // added. No PIN was entered, so the run has to begin by announcing that only packages are
  // exported.
  EXPECT_EQ(Events(3), (std::vector<std::string>{
                          "LOCAL_AUDIT_NO_CARD: Lokalno iščitavanje bez kartice/PIN-a: izvoze se samo paketi",
                          "LOCAL_AUDIT_STARTED: Lokalno iščitavanje: " + medium_,
                          "LOCAL_AUDIT_DONE: Lokalno iščitavanje završeno: 2 paketa, 0 komandi — medij se može izvaditi",
                      }));
  // A packages-only export must leave no results file on the stick.
  EXPECT_FALSE(fs::exists(medium_ + "/AB12CD34.results"));
}

TEST_F(LocalAuditTask, FailureIsReportedAndFolderExportsGoOn) {
  fs::create_directories(medium_ + "/AB12CD34");
  // Occupies the place of package 1 on the medium with different content, which the export has to
  // report as an error and not overwrite.
  std::ofstream(medium_ + "/AB12CD34/AB12CD34-AB12CD34-1.json") << "other";
  localaudit::FolderMedia folder(medium_);
  localaudit::ExportResult r = runner_->Export(base::Background(), folder);
  ASSERT_TRUE(r.Err);
  const std::string text = r.Err.Message();
  // Export has returned by now, so its closing event is already there and no count is needed.
  EXPECT_EQ(Events().back(), "LOCAL_AUDIT_FAILED: Lokalno iščitavanje nije uspelo: " + text);

  // With the obstacle gone, the same runner and the same folder object must succeed: a failed
  // export may not block later ones.
  fs::remove(medium_ + "/AB12CD34/AB12CD34-AB12CD34-1.json");
  r = runner_->Export(base::Background(), folder);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // The closing words depend on the medium: a folder export points to the ZIP download, the stick
  // above to its removal.
  EXPECT_EQ(Events().back(),
            "LOCAL_AUDIT_DONE: Lokalno iščitavanje završeno: 2 paketa, 0 komandi — preuzmite ZIP i predajte ga na portalu");
}

// A folder whose root is held back on request: the export that asks for it
// holds the runner until it is released.
class HeldFolder : public localaudit::FolderMedia {
 public:
  explicit HeldFolder(std::string path) : FolderMedia(std::move(path)) {}
  std::string Root() const override {
    // The exchange lets only the first call block; later calls during the same export return the
    // path straight away.
    if (!entered_.exchange(true)) {
      entered_.notify_all();
      release_.wait(false);
    }
    return Path;
  }
  void WaitEntered() const { entered_.wait(false); }
  void Release() const {
    // The value is set before the notification, and wait(false) returns at once when it is already
    // true, so a release that comes early is not lost.
    release_ = true;
    release_.notify_all();
  }

 private:
  // Mutable because Root is const in the base class, yet has to record that it was entered.
  mutable std::atomic<bool> entered_{false};
  mutable std::atomic<bool> release_{false};
};

TEST_F(LocalAuditTask, OneExportAtATimeAndAbandonedWaits) {
  HeldFolder held(medium_);
  std::thread first([&] { EXPECT_FALSE(runner_->Export(base::Background(), held).Err); });
  // Without this wait the second export could reach the runner first and the test would prove
  // nothing.
  held.WaitEntered();
  auto ctx = base::WithCancel(base::Background());
  // Cancelled before the call: Release comes only after Export returns, so an Export that ignored
  // its context while waiting would hang here.
  ctx.cancel();
  localaudit::FolderMedia other(tmp_ / "other");
  localaudit::ExportResult r = runner_->Export(ctx.ctx, other);
  EXPECT_EQ(r.Err, base::Canceled);  // given up while the first export ran
  held.Release();
  first.join();
  EXPECT_EQ(runner_->Snapshot().MediaPath, medium_);  // the abandoned one never started
}

}  // namespace
}  // namespace mizo::cmd
