#include "cmd/mizo/service/card_worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/server.h"
#include "internal/base/context.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/card/manager.h"
#include "internal/fiscallog/fiscallog.h"
#include "internal/remote/faketaxcore.h"
#include "testing/se_card.h"
#include "testing/tempdir.h"

namespace mizo::cmd {
namespace {

namespace fs = std::filesystem;

// The synchronisation worker of the simulated card over a data directory
// with its own fiscal log, as the service builds it.
class RemoteWorkerRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = base::SetDefaultLogger(std::make_shared<base::Logger>([](std::string_view) {}));
    auto flog = fiscallog::New(data_ + "/logs");
    ASSERT_TRUE(flog) << flog.error().Message();
    api::Settings settings;
    settings.Manager = std::make_shared<card::Manager>();
    settings.Gate = card::NewGate();
    settings.Log = *flog;
    settings.DataDir = data_;
    settings.Config = remote::ConfigStore{.Layout = {.Root = data_}, .Environment = "SANDBOX", .OnCorrupt = {}};
    stores_ = {.Log = settings.Log, .Fiscal = settings.Fiscal, .Config = settings.Config};
    server_ = std::make_shared<api::Server>(settings);
    cfg_.DataDir = data_;
    cfg_.Environment = "SANDBOX";
  }
  void TearDown() override { base::SetDefaultLogger(previous_); }

  std::shared_ptr<remote::Worker> NewWorker() {
    return newRemoteWorker(server_, card_.session, std::string(mizo::testing::SimulatedCard::UID),
                           remote::NewFakeTaxCore(), card_.profile, cfg_, stores_, reported_corrupt_);
  }
  std::vector<fiscallog::Event> Events(std::string_view name) const {
    std::vector<fiscallog::Event> out;
    std::ifstream in(data_ + "/logs/mizo.log");
    for (std::string line; std::getline(in, line);) {
      if (auto e = fiscallog::Decode(line); e && e->Event == name) out.push_back(*e);
    }
    return out;
  }

  mizo::testing::TempDir dir_{"mizo-remoteworker"};
  const std::string data_ = dir_ / "data";
  mizo::testing::SimulatedCard card_;
  ProcessStores stores_;
  std::shared_ptr<api::Server> server_;
  config::Config cfg_;
  // The process's memo, shared by every worker it builds.
  const std::shared_ptr<commands::CorruptReports> reported_corrupt_ = std::make_shared<commands::CorruptReports>();
  std::shared_ptr<base::Logger> previous_;
};

// The worker lists the command journal twice a cycle; a bad file is one
// fiscal event, also for the worker of a card bound again, until the file
// changes. It stays where it is.
TEST_F(RemoteWorkerRuntime, CorruptCommandFileIsOneEvent) {
  const std::string journal = data_ + "/commands/" + std::string(mizo::testing::SimulatedCard::UID);
  ASSERT_TRUE(base::MkdirAll(journal, 0700));
  const std::string bad = journal + "/c-7.json";
  std::ofstream(bad) << R"({"commandId":"c-7",)";

  auto worker = NewWorker();
  for (int i = 0; i < 10; ++i) worker->RunOnce(base::Background());
  ASSERT_EQ(Events("NOTIFY_ONLINE_OK").size(), 10u) << "ten whole cycles";
  auto corrupted = Events("COMMAND_CORRUPTED");
  ASSERT_EQ(corrupted.size(), 1u);
  EXPECT_EQ(corrupted[0].Level, "ERROR");
  EXPECT_EQ(corrupted[0].Category, "OPERATIONAL");
  EXPECT_TRUE(corrupted[0].Message.starts_with("skipped corrupted command c-7.json: decode: ")) << corrupted[0].Message;

  auto rebound = NewWorker();
  for (int i = 0; i < 3; ++i) rebound->RunOnce(base::Background());
  EXPECT_EQ(Events("COMMAND_CORRUPTED").size(), 1u);

  // Replaced by another bad file: reported again, once.
  std::ofstream(bad) << R"({"commandId":"c-7","type":)";
  for (int i = 0; i < 3; ++i) rebound->RunOnce(base::Background());
  EXPECT_EQ(Events("COMMAND_CORRUPTED").size(), 2u);
  EXPECT_TRUE(fs::exists(bad));
}

}  // namespace
}  // namespace mizo::cmd
