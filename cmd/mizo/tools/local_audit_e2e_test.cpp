// The folder export of `mizo serve --fake-card` through its API.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "cmd/mizo/e2e_fixture_test.h"
#include "internal/audit/store.h"
#include "internal/base/json.h"
#include "internal/base/path.h"

namespace mizo::cmd::e2e {
namespace {

class LocalAuditService : public Sandbox {};

std::string Member(const std::string& json, std::string_view name) {
  auto v = base::json::Parse(json);
  if (!v) return "<bad json>";
  const base::json::Value* m = v->Find(name);
  if (m == nullptr) return "<absent>";
  return m->IsString() ? m->Str() : std::string(m->Raw());
}

TEST_F(LocalAuditService, FolderExportAndItsZip) {
  ASSERT_NE(StartService(), nullptr);
  ASSERT_EQ(Fetch("POST", "/api/v3/pin", {}, R"({"PIN":"8067"})").Body, "\"0100\"");
  ASSERT_EQ(Fetch("POST", "/api/v3/invoices", "RequestId: LA1\r\n", Invoice("Hleb")).Status, 200);
  ASSERT_EQ(Fetch("POST", "/api/v3/invoices", "RequestId: LA2\r\n", Invoice("Mleko")).Status, 200);

  const std::string upload =
      "--XyZ\r\nContent-Disposition: form-data; name=\"commands\"; filename=\"..\\..\\AB12CD34.commands\"\r\n\r\n"
      "[]\r\n--XyZ\r\nContent-Disposition: form-data; name=\"commands\"; filename=\"TEST0001.commands\"\r\n\r\n"
      "[{\"commandId\":\"c1\",\"type\":4,\"payload\":null}]\r\n--XyZ--\r\n";
  auto r = Fetch("POST", "/api/v3/local-audit/export", "Content-Type: multipart/form-data; boundary=XyZ\r\n", upload);
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(Member(r.Body, "state"), "COMPLETED");
  EXPECT_EQ(Member(r.Body, "packagesCopied"), "2");
  EXPECT_EQ(Member(r.Body, "commandsRun"), "1");
  const std::string id = Member(r.Body, "id");
  const fs::path folder = data() / "local-audit" / id;
  EXPECT_TRUE(fs::exists(folder / "AB12CD34.commands"));  // another card's: kept, not run
  EXPECT_TRUE(fs::exists(folder / "TEST0001.results"));
  // The PIN was entered in this card session and packages were new: an
  // audit is started and its request written.
  EXPECT_TRUE(fs::exists(folder / "TEST0001" / "TEST0001.arp"));

  auto list = Fetch("GET", "/api/v3/local-audit/exports");
  EXPECT_EQ(list.Status, 200);
  EXPECT_NE(list.Body.find("\"id\":\"" + id + "\""), std::string::npos) << list.Body;

  auto zip = Fetch("GET", "/api/v3/local-audit/exports/" + id + "/zip");
  ASSERT_EQ(zip.Status, 200);
  const fs::path file = root_ / "export.zip";
  std::ofstream(file, std::ios::binary) << zip.Body;
  EXPECT_EQ(std::system(("unzip -tq " + file.string() + " > /dev/null").c_str()), 0);

  EXPECT_EQ(Fetch("GET", "/api/v3/local-audit/exports/2025-03-01/zip").Body, "{\"error\":\"nepoznat izvoz\"}\n");
  EXPECT_EQ(FiscalEvents("LOCAL_AUDIT_FOLDER_REQUESTED").size(), 1u);
  EXPECT_EQ(FiscalEvents("LOCAL_AUDIT_PACKAGE_COPIED").size(), 2u);
  EXPECT_EQ(FiscalEvents("LOCAL_AUDIT_COMPLETED").size(), 1u);
}

// The synchronisation worker has TaxCore accept (and so deletes) packages
// while a folder export copies them: the export completes, and every
// package is either in the export or accepted.
TEST_F(LocalAuditService, ExportWhileTheWorkerUploads) {
  // Counters whose text order runs against their numeric order: the worker
  // uploads in name order (1000000 first), the export copies in counter
  // order (500 first), so whenever a worker cycle falls within the export
  // it takes packages that the export has listed and not yet reached.
  const audit::Store store{.Layout = {data().string()}, .OnCorrupt = {}};
  std::vector<std::string> names;
  for (uint32_t base_counter : {1000000u, 200000u, 30000u, 4000u, 500u}) {
    for (uint32_t n = base_counter; n < base_counter + 120; ++n) {
      const audit::Package p{.UID = "TEST0001", .Payload = "cGF5", .Key = "a2V5", .IV = "aXY="};
      ASSERT_TRUE(store.Save(p, n));
      names.push_back(base::BaseName(store.Path(p, n)));
    }
  }
  ASSERT_EQ(names.size(), 600u);
  extra_env_["MIZO_WORKER_INTERVAL"] = "1s";
  ASSERT_NE(StartService(), nullptr);
  // Each package is written and flushed on its own: the answer may take
  // longer than Fetch waits.
  auto conn = testing::TestConn::Dial(addr_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("POST /api/v3/local-audit/export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
  auto answer = conn->Read(false, std::chrono::minutes(2));
  ASSERT_TRUE(answer) << answer.error().Message();
  const testing::ClientResponse& r = *answer;
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(Member(r.Body, "state"), "COMPLETED");

  const fs::path exported = data() / "local-audit" / Member(r.Body, "id") / "TEST0001";
  const fs::path pending = data() / "audits" / "TEST0001";
  int in_export = 0, accepted = 0;
  for (const std::string& name : names) {
    const bool exported_here = fs::exists(exported / name), taken = !fs::exists(pending / name);
    EXPECT_TRUE(exported_here || taken) << name << " neither exported nor accepted";
    in_export += exported_here;
    accepted += taken;
  }
  EXPECT_EQ(Member(r.Body, "packagesCopied"), std::to_string(in_export));
  EXPECT_GT(accepted, 0);  // the worker did upload meanwhile
  EXPECT_FALSE(fs::exists(data() / "quarantine"));
  for (const auto& e : FiscalEvents("AUDIT_QUARANTINED")) ADD_FAILURE() << "false alarm: " << e.Message;
}

}  // namespace
}  // namespace mizo::cmd::e2e
