// The folder export of `mizo serve --fake-card` through its API.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cmd/mizo/e2e_fixture.h"
#include "internal/base/json.h"

namespace mizo::cmd::e2e {
namespace {

class LocalAuditService : public Sandbox {};

// Gives a member as text to compare: a string without its quotes, anything else as it stands in
// the JSON, so the number 2 becomes "2". Bad JSON or a missing member gives a marker that then
// shows in the failed expectation.
std::string Member(const std::string& json, std::string_view name) {
  auto v = base::json::Parse(json);
  if (!v) return "<bad json>";
  const base::json::Value* m = v->Find(name);
  if (m == nullptr) return "<absent>";
  return m->IsString() ? m->Str() : std::string(m->Raw());
}

TEST_F(LocalAuditService, FolderExportAndItsZip) {
  ASSERT_NE(StartService(), nullptr);
  ASSERT_EQ(Fetch("POST", "/api/v3/pin", {}, R"({"PIN":"8067"})").body, "\"0100\"");
  // Two invoices make the two packages that packagesCopied and the LOCAL_AUDIT_PACKAGE_COPIED
  // events are checked for below.
  ASSERT_EQ(Fetch("POST", "/api/v3/invoices", "RequestId: LA1\r\n", Invoice("Hleb")).status, 200);
  ASSERT_EQ(Fetch("POST", "/api/v3/invoices", "RequestId: LA2\r\n", Invoice("Mleko")).status, 200);

  // The first file name carries a Windows path, of which only the last part may name the file in
  // the export folder. Its list is empty; the second file, for the simulated card, holds the one
  // command that commandsRun counts.
  const std::string upload =
      "--XyZ\r\nContent-Disposition: form-data; name=\"commands\"; filename=\"..\\..\\AB12CD34.commands\"\r\n\r\n"
      "[]\r\n--XyZ\r\nContent-Disposition: form-data; name=\"commands\"; filename=\"TEST0001.commands\"\r\n\r\n"
      "[{\"commandId\":\"c1\",\"type\":4,\"payload\":null}]\r\n--XyZ--\r\n";
  auto r = Fetch("POST", "/api/v3/local-audit/export", "Content-Type: multipart/form-data; boundary=XyZ\r\n", upload);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Member(r.body, "state"), "COMPLETED");
  EXPECT_EQ(Member(r.body, "packagesCopied"), "2");
  EXPECT_EQ(Member(r.body, "commandsRun"), "1");
  // The same id names the folder on disk, the entry in the list and the zip's path.
  const std::string id = Member(r.body, "id");
  const fs::path folder = data() / "local-audit" / id;
  EXPECT_TRUE(fs::exists(folder / "AB12CD34.commands"));  // another card's: kept, not run
  EXPECT_TRUE(fs::exists(folder / "TEST0001.results"));
  // The PIN was entered in this card session and packages were new: an
  // audit is started and its request written.
  EXPECT_TRUE(fs::exists(folder / "TEST0001" / "TEST0001.arp"));

  auto list = Fetch("GET", "/api/v3/local-audit/exports");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"id\":\"" + id + "\""), std::string::npos) << list.body;

  auto zip = Fetch("GET", "/api/v3/local-audit/exports/" + id + "/zip");
  ASSERT_EQ(zip.status, 200);
  const fs::path file = root_ / "export.zip";
  std::ofstream(file, std::ios::binary) << zip.body;
  // unzip -t checks each entry against its checksum and exits with 0 only when all is well; the
  // machine running the test needs unzip.
  EXPECT_EQ(std::system(("unzip -tq " + file.string() + " > /dev/null").c_str()), 0);

  EXPECT_EQ(Fetch("GET", "/api/v3/local-audit/exports/2025-03-01/zip").body, "{\"error\":\"nepoznat izvoz\"}\n");
  // Listing and downloading must add no events of these names.
  EXPECT_EQ(FiscalEvents("LOCAL_AUDIT_FOLDER_REQUESTED").size(), 1u);
  EXPECT_EQ(FiscalEvents("LOCAL_AUDIT_PACKAGE_COPIED").size(), 2u);
  EXPECT_EQ(FiscalEvents("LOCAL_AUDIT_COMPLETED").size(), 1u);
}

}  // namespace
}  // namespace mizo::cmd::e2e
