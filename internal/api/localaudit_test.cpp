#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/api/api_fixture.h"
#include "internal/base/json.h"

namespace mizo::api {
namespace {

// The folder export with a stand-in for the runner: it records the folders
// it was given, writes a package into each, and ends as `outcome` says.
class APILocalAudit : public API {
 protected:
  void SetUp() override {
    API::SetUp();
    settings_.DataDir = (dir_ / "data").string();
    settings_.LocalAuditToFolder = [this](const base::Context&, const std::string& folder) {
      folders_.push_back(folder);
      fs::create_directories(folder + "/AB12CD34");
      std::ofstream(folder + "/AB12CD34/AB12CD34-AB12CD34-9.json") << "{\"payload\":\"p\"}";
      return outcome_;
    };
    outcome_.Snapshot.State = "COMPLETED";
    outcome_.Snapshot.PackagesCopied = 1;
  }

  struct File {
    std::string field, name, data;
  };
  static std::string Multipart(const std::vector<File>& files) {
    std::string body;
    for (const File& f : files) {
      body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + f.field + "\"; filename=\"" + f.name +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.data + "\r\n";
    }
    return body + "--XyZ--\r\n";
  }
  std::unique_ptr<hs::ResponseRecorder> Post(std::string body, std::string content_type = "multipart/form-data; boundary=XyZ",
                                             std::string remote = "127.0.0.1:40000") {
    hs::Request r = hs::NewRequest("POST", "/api/v3/local-audit/export", std::move(body));
    r.host = "127.0.0.1";
    r.remote_addr = std::move(remote);
    if (!content_type.empty()) r.header.Set("Content-Type", content_type);
    return Call(r);
  }
  static std::string Member(const std::string& json, const std::string& name) {
    auto v = base::json::Parse(json);
    if (!v) return "<bad json>";
    const base::json::Value* m = v->Find(name);
    if (m == nullptr) return "<absent>";
    return m->IsString() ? m->Str() : std::string(m->Raw());
  }
  std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), folder).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> folders_;
  localaudit::ExportResult outcome_;
};

TEST_F(APILocalAudit, OnlyFromThisComputer) {
  const struct {
    const char* method;
    const char* target;
    const char* error;
  } cases[] = {
      {"POST", "/api/v3/local-audit/export", "lokalno iščitavanje je dozvoljeno samo sa ovog računara"},
      {"GET", "/api/v3/local-audit/exports", "dozvoljeno samo sa ovog računara"},
      {"GET", "/api/v3/local-audit/exports/20250301-101530/zip", "dozvoljeno samo sa ovog računara"},
  };
  for (const auto& c : cases) {
    auto w = Call(c.method, c.target, "", "192.0.2.7:5555");
    EXPECT_EQ(w->code, 403) << c.target;
    EXPECT_EQ(w->body, "{\"error\":\"" + std::string(c.error) + "\"}\n");
  }
  EXPECT_TRUE(folders_.empty());
  EXPECT_FALSE(fs::exists(settings_.DataDir + "/local-audit"));
}

TEST_F(APILocalAudit, UnavailableWithoutRunner) {
  settings_.LocalAuditToFolder = nullptr;
  auto w = Post("");
  EXPECT_EQ(w->code, 409);
  EXPECT_EQ(w->body, "{\"error\":\"lokalno iščitavanje nije dostupno\"}\n");
}

TEST_F(APILocalAudit, ExportWithoutUploads) {
  auto w = Post("", "");
  ASSERT_EQ(w->code, 200) << w->body;
  ASSERT_EQ(folders_.size(), 1u);
  const std::string id = fs::path(folders_[0]).filename();
  EXPECT_EQ(Member(w->body, "id"), id);
  EXPECT_EQ(Member(w->body, "path"), settings_.DataDir + "/local-audit/" + id);
  EXPECT_EQ(Member(w->body, "state"), "COMPLETED");
  EXPECT_EQ(Member(w->body, "packagesCopied"), "1");
  EXPECT_EQ(Member(w->body, "commandsRun"), "0");
  EXPECT_EQ(Member(w->body, "files"), "1");
  EXPECT_EQ(Member(w->body, "bytes"), "15");
  EXPECT_EQ(Member(w->body, "error"), "<absent>");
  const auto requested = FiscalEvents("LOCAL_AUDIT_FOLDER_REQUESTED");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].Category, "OPERATIONAL");
  EXPECT_EQ(requested[0].Message, "lokalno iščitavanje u folder " + id + " (0 datoteka komandi)");
  struct stat st {};
  ASSERT_EQ(::stat(folders_[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(APILocalAudit, StoresUploadedCommandsByBaseName) {
  auto w = Post(Multipart({{"commands", "..\\..\\AB12CD34.commands", "[]"},
                           {"commands", "C:/x/0000000Z.commands", std::string(4194304, ' ')},
                           {"commands", "notes.txt", "ignored"},
                           {"other", "FFFFFFFF.commands", "ignored"},
                           {"commands", "AB12CD34.commands", "[1]"}}));  // a later one replaces
  ASSERT_EQ(w->code, 200) << w->body;
  ASSERT_EQ(folders_.size(), 1u);
  EXPECT_EQ(Files(folders_[0]),
            (std::vector<std::string>{"0000000Z.commands", "AB12CD34.commands", "AB12CD34/AB12CD34-AB12CD34-9.json"}));
  std::ifstream in(folders_[0] + "/AB12CD34.commands");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[1]");
  struct stat st {};
  ASSERT_EQ(::stat((folders_[0] + "/AB12CD34.commands").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(FiscalEvents("LOCAL_AUDIT_FOLDER_REQUESTED").at(0).Message.substr(0, 4), "loka");
  EXPECT_TRUE(FiscalEvents("LOCAL_AUDIT_FOLDER_REQUESTED").at(0).Message.ends_with("(3 datoteka komandi)"));
}

TEST_F(APILocalAudit, RefusedUploads) {
  std::vector<File> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back({"commands", "X" + std::to_string(i) + ".commands", "[]"});
  std::vector<File> elsewhere = seventeen;
  for (File& f : elsewhere) f.field = "other";
  const struct {
    std::string name;
    std::string body, content_type;
    int status;
    std::string error;
  } cases[] = {
      {"seventeen", Multipart(seventeen), "multipart/form-data; boundary=XyZ", 400,
       "previše ili prevelike datoteke komandi"},
      {"too large", Multipart({{"commands", "A.commands", std::string(4194305, ' ')}}),
       "multipart/form-data; boundary=XyZ", 400, "previše ili prevelike datoteke komandi"},
      {"seventeen under another name", Multipart(elsewhere), "multipart/form-data; boundary=XyZ", 200, ""},
      {"cut body", "--XyZ\r\n\r\nabc", "multipart/form-data; boundary=XyZ", 400, "neispravan zahtev: unexpected EOF"},
      {"no boundary", "", "multipart/form-data", 400, "neispravan zahtev: no multipart boundary param in Content-Type"},
  };
  for (const auto& c : cases) {
    folders_.clear();
    auto w = Post(c.body, c.content_type);
    EXPECT_EQ(w->code, c.status) << c.name << ": " << w->body;
    if (!c.error.empty()) {
      EXPECT_EQ(w->body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
      EXPECT_TRUE(folders_.empty()) << c.name;
    }
  }
}

TEST_F(APILocalAudit, FailedExportKeepsItsFolder) {
  outcome_.Snapshot.State = "ERROR";
  outcome_.Err = base::New("local audit: conflicting file \"x.json\" already on media with different content");
  auto w = Post("", "");
  EXPECT_EQ(w->code, 422);
  EXPECT_EQ(Member(w->body, "state"), "ERROR");
  EXPECT_EQ(Member(w->body, "error"), outcome_.Err.Message());
  ASSERT_EQ(folders_.size(), 1u);
  EXPECT_TRUE(fs::is_directory(folders_[0]));
}

TEST_F(APILocalAudit, ExportsOfOneSecondGetNumbers) {
  // Two exports may straddle a second; retry until both fell into one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    folders_.clear();
    ASSERT_EQ(Post("", "")->code, 200);
    ASSERT_EQ(Post("", "")->code, 200);
    const std::string first = fs::path(folders_[0]).filename(), second = fs::path(folders_[1]).filename();
    if (first.substr(0, 15) != second.substr(0, 15)) continue;
    if (first.size() == 15) {
      EXPECT_EQ(second, first + "-2");
    }
    return;
  }
  ADD_FAILURE() << "no two exports within one second";
}

TEST_F(APILocalAudit, ListsTheTwentyNewest) {
  auto empty = Call("GET", "/api/v3/local-audit/exports");
  EXPECT_EQ(empty->code, 200);
  EXPECT_EQ(empty->body, "{\"root\":\"" + settings_.DataDir + "/local-audit\",\"exports\":null}\n");

  const std::string root = settings_.DataDir + "/local-audit";
  for (int i = 0; i < 23; ++i) fs::create_directories(root + "/202503" + (i < 9 ? "0" : "") + std::to_string(i + 1) + "-101530");
  fs::create_directories(root + "/20250330-101530-9");
  fs::create_directories(root + "/20250330-101530-10");
  fs::create_directories(root + "/2025-03-01");    // no export id
  std::ofstream(root + "/20250331-000000") << "";  // not a folder
  auto w = Call("GET", "/api/v3/local-audit/exports");
  ASSERT_EQ(w->code, 200);
  EXPECT_EQ(w->sent_header.Get("Cache-Control"), "no-store");
  auto v = base::json::Parse(w->body);
  ASSERT_TRUE(v);
  const base::json::Value* list = v->Find("exports");
  ASSERT_NE(list, nullptr);
  std::vector<std::string> ids;
  for (const base::json::Value& e : list->Items()) ids.push_back(e.Find("id")->Str());
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids[0], "20250330-101530-9");  // byte order: "-9" after "-10"
  EXPECT_EQ(ids[1], "20250330-101530-10");
  EXPECT_EQ(ids[2], "20250323-101530");
  EXPECT_EQ(ids[19], "20250306-101530");
}

TEST_F(APILocalAudit, ZipOfAnExport) {
  auto unknown = Call("GET", "/api/v3/local-audit/exports/2025-03-01/zip");
  EXPECT_EQ(unknown->code, 404);
  EXPECT_EQ(unknown->body, "{\"error\":\"nepoznat izvoz\"}\n");
  EXPECT_EQ(Call("GET", "/api/v3/local-audit/exports/20250301-101530/zip")->code, 404);

  // Over the wire: an upload above the API's usual 1 MiB body limit.
  Start();
  const std::string big(2 << 20, ' ');
  auto posted = Fetch("POST", "/api/v3/local-audit/export", "Content-Type: multipart/form-data; boundary=XyZ\r\n",
                      Multipart({{"commands", "AB12CD34.commands", "[]" + big}}));
  ASSERT_EQ(posted.status, 200) << posted.body;
  const std::string folder = folders_.at(0);
  const std::string id = fs::path(folder).filename();
  EXPECT_EQ(fs::file_size(folder + "/AB12CD34.commands"), big.size() + 2);
  fs::create_directory_symlink("/etc", folder + "/link");  // never followed into the archive
  auto r = Fetch("GET", "/api/v3/local-audit/exports/" + id + "/zip");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/zip");
  EXPECT_EQ(r.header.Get("Content-Disposition"),
            "attachment; filename=\"TamrikOrvexMIZO-lokalno-iscitavanje-" + id + ".zip\"");
  const std::string zip = (dir_ / "out.zip").string();
  std::ofstream(zip, std::ios::binary) << r.body;
  const std::string listing = (dir_ / "list.txt").string();
  ASSERT_EQ(std::system(("unzip -t " + zip + " > /dev/null && unzip -Z1 " + zip + " > " + listing).c_str()), 0);
  std::ifstream in(listing);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) names.push_back(line);
  EXPECT_EQ(names, (std::vector<std::string>{"AB12CD34/AB12CD34-AB12CD34-9.json", "AB12CD34.commands"}));
}

}  // namespace
}  // namespace mizo::api
