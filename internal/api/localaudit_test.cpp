/*
 * Sends requests to the three local audit endpoints and checks the answers, the files left on disk
 * and the logged lines. The fixture puts the data folder under its own dir_ and installs a runner
 * that writes one small package, so an export goes through the real upload parsing, folder
 * creation and record writing without a real audit. Tests of the listing and the ZIP mostly build
 * export folders by hand, which lets them place links, locked files and deep nesting there first.
 * Settings and the runner's outcome have to be in place before the request that is meant to see
 * them.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/api/api_fixture_test.h"
#include "internal/api/snapshot.h"
#include "internal/base/json.h"
#include "internal/base/log.h"

namespace mizo::api {
namespace {

// Takes from this thread, while it lives, the power to read past file
// permissions (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so that a file of
// mode 000 cannot be opened even by root. Capabilities belong to each
// thread: the rest of the process keeps them, and they come back at the end
// because they stay permitted.
class NoPermissionOverride {
 public:
  // Only the effective set is reduced. The permitted set stays whole, which is what lets the
  // destructor raise the two again. If capget fails, dropped_ stays false and nothing is changed,
  // now or later.
  NoPermissionOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Both capabilities have numbers below 32 (1 and 2), so their bits lie in the first of the two
    // words; the mask clears bits 1 and 2 there and leaves the second word as it was read.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    // Success also follows when the thread held neither capability, so it does not prove that
    // anything was taken away. A test that depends on a file being unreadable has to try opening
    // it.
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~NoPermissionOverride() {
    if (dropped_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  // A copy would restore the saved sets at its own end, while the first object is still supposed
  // to hold them down.
  NoPermissionOverride(const NoPermissionOverride&) = delete;
  NoPermissionOverride& operator=(const NoPermissionOverride&) = delete;

 private:
  // The zero is the thread id and means the calling thread, so the object has to be destroyed on
  // the thread that made it. Version 3 of the interface works with two data words, hence the
  // arrays of two.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

// The lines written to the default diagnostic logger while it lives.
class CapturedLog {
 public:
  // The logger's callback holds this, so the object must stay where it is until the destructor has
  // put the former logger back. Lines may come from other threads, which is why the callback takes
  // the lock.
  CapturedLog()
      : previous_(base::SetDefaultLogger(std::make_shared<base::Logger>([this](std::string_view line) {
          std::lock_guard lk(mu_);
          lines_.emplace_back(line);
        }))) {}
  ~CapturedLog() { base::SetDefaultLogger(previous_); }
  // Hands out a copy made under the lock, so a caller can go through the lines while more are
  // being logged.
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  // Declared last on purpose: its initializer installs the new logger, and from then on a line may
  // arrive, so mu_ and lines_ must already be constructed.
  std::shared_ptr<base::Logger> previous_;
};

// The folder export with a stand-in for the runner: it records the folders
// it was given, writes a package into each, and ends as `outcome` says.
class APILocalAudit : public API {
 protected:
  void SetUp() override {
    API::SetUp();
    // The folder is only named here, not created. An export makes it on demand, and tests that
    // prepare folders by hand create it themselves.
    settings_.DataDir = (dir_ / "data").string();
    // The handler calls this after it has made the export folder and stored the uploads, and
    // counts files after it returns, so the package written here shows up in the answer's files
    // and bytes.
    settings_.LocalAuditToFolder = [this](const base::Context&, const std::string& folder) {
      folders_.push_back(folder);
      fs::create_directories(folder + "/AB12CD34");
      std::ofstream(folder + "/AB12CD34/AB12CD34-AB12CD34-9.json") << "{\"payload\":\"p\"}";
      // The outcome is copied at the time of the call, so a test changes outcome_ before it posts.
      return outcome_;
    };
    outcome_.Snapshot.State = "COMPLETED";
    outcome_.Snapshot.PackagesCopied = 1;
  }

  // One file part of a form. The values go into the body unescaped, so a name must not hold a
  // double quote, nor the data a line that starts with the boundary.
  struct File {
    std::string field, name, data;
  };
  // Builds the body for the boundary XyZ, which Post names in its default content type; the two
  // have to agree. An empty list gives just the closing delimiter.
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
    // An empty type leaves the header out altogether. The handler takes such a request as one
    // without a form and exports with no uploaded files.
    if (!content_type.empty()) r.header.Set("Content-Type", content_type);
    return Call(r);
  }
  // Failures come back as marker texts, so a failed comparison shows what went wrong. A string is
  // returned without its quotes and anything else as raw JSON, so the number 1 compares equal to
  // "1" and a null to "null".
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
    // Directory iteration has no defined order; sorting makes the result comparable with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The entry names of a ZIP answer as unzip lists them, after unzip's own
  // test of the archive passed; "<bad zip>" otherwise.
  std::vector<std::string> ZipNames(const std::string& body) {
    const std::string zip = (dir_ / "out.zip").string();
    const std::string listing = (dir_ / "list.txt").string();
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << body;
    // The listing is only written if the archive test succeeds, and a missing unzip fails here
    // too. Both paths reach the shell unquoted, so dir_ must not contain spaces or shell
    // characters.
    if (std::system(("unzip -tq " + zip + " > /dev/null && unzip -Z1 " + zip + " > " + listing).c_str()) != 0) {
      return {"<bad zip>"};
    }
    std::ifstream in(listing);
    std::vector<std::string> names;
    // The names keep the order of the archive, so tests that compare them also check the order in
    // which entries were added.
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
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
  // The caller's address is checked before anything else in each handler. That is why the ZIP of
  // an export that does not exist answers 403 here and not 404, and why no export root has been
  // created afterwards.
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
  // The body is empty although the type announces a form. It is never parsed, because the check
  // for a runner comes first.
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
  // An empty error is left out of the record rather than written as an empty string.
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
  // Names are cut down to what follows the last slash or backslash before the rule for commands
  // files is applied. The second file has exactly the 4194304 bytes allowed, since only a larger
  // size is refused.
  auto w = Post(Multipart({{"commands", "..\\..\\AB12CD34.commands", "[]"},
                           {"commands", "C:/x/0000000Z.commands", std::string(4194304, ' ')},
                           {"commands", "notes.txt", "ignored"},
                           {"other", "FFFFFFFF.commands", "ignored"},
                           {"commands", "AB12CD34.commands", "[1]"}}));  // a later one replaces
  ASSERT_EQ(w->code, 200) << w->body;
  ASSERT_EQ(folders_.size(), 1u);
  // In byte order '.' comes before '/', so the commands file precedes the package in the folder of
  // the same name.
  EXPECT_EQ(Files(folders_[0]),
            (std::vector<std::string>{"0000000Z.commands", "AB12CD34.commands", "AB12CD34/AB12CD34-AB12CD34-9.json"}));
  std::ifstream in(folders_[0] + "/AB12CD34.commands");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[1]");
  struct stat st {};
  ASSERT_EQ(::stat((folders_[0] + "/AB12CD34.commands").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(FiscalEvents("LOCAL_AUDIT_FOLDER_REQUESTED").at(0).Message.substr(0, 4), "loka");
  // Three uploads were kept, though only two files exist: the first and the last share a reduced
  // name, and the count is of uploads, not of files.
  EXPECT_TRUE(FiscalEvents("LOCAL_AUDIT_FOLDER_REQUESTED").at(0).Message.ends_with("(3 datoteka komandi)"));
}

TEST_F(APILocalAudit, RefusedUploads) {
  std::vector<File> seventeen;
  // Sixteen files are allowed, so the one named X16 is the first to be refused. The same seventeen
  // under another field name are passed over without being counted.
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
    // The cases share one fixture, and the accepted one leaves its folder in the list; without
    // clearing, the refused cases after it would seem to have reached the runner.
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
  // A failed run still answers with the full record, so the client learns the folder, the state
  // and the error; only the status differs from a success.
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
    // The first 15 characters are the date and time, as in 20250301-101530; a number for a
    // repeated second comes after them.
    if (first.substr(0, 15) != second.substr(0, 15)) continue;
    // After a try that straddled a second, the next one may start in a second already used. Its
    // first export then has the ending -2 and its second -3, so the exact name is only checked
    // when the first has no number.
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
  // With no export root at all the listing still succeeds, and the list is null rather than an
  // empty array.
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
  // There are 25 valid folders: 23 of them dated the 1st to the 23rd, and two the 30th. The two
  // come first, then 18 more from the 23rd down to the 6th, and the five oldest are cut off.
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids[0], "20250330-101530-9");  // byte order: "-9" after "-10"
  EXPECT_EQ(ids[1], "20250330-101530-10");
  EXPECT_EQ(ids[2], "20250323-101530");
  EXPECT_EQ(ids[19], "20250306-101530");
}

TEST_F(APILocalAudit, ZipOfAnExport) {
  // This name breaks the form of an export id, while the one below has the right form but no
  // folder. Both get the same answer.
  auto unknown = Call("GET", "/api/v3/local-audit/exports/2025-03-01/zip");
  EXPECT_EQ(unknown->code, 404);
  EXPECT_EQ(unknown->body, "{\"error\":\"nepoznat izvoz\"}\n");
  EXPECT_EQ(Call("GET", "/api/v3/local-audit/exports/20250301-101530/zip")->code, 404);

  // Over the wire: an upload above the API's usual 1 MiB body limit.
  Start();
  // 2 << 20 is 2097152 bytes: over the usual body limit, yet under the 4194304 allowed for one
  // commands file, so neither bound should refuse it.
  const std::string big(2 << 20, ' ');
  auto posted = Fetch("POST", "/api/v3/local-audit/export", "Content-Type: multipart/form-data; boundary=XyZ\r\n",
                      Multipart({{"commands", "AB12CD34.commands", "[]" + big}}));
  ASSERT_EQ(posted.Status, 200) << posted.Body;
  const std::string folder = folders_.at(0);
  const std::string id = fs::path(folder).filename();
  EXPECT_EQ(fs::file_size(folder + "/AB12CD34.commands"), big.size() + 2);
  fs::create_directory_symlink("/etc", folder + "/link");  // never followed into the archive
  auto r = Fetch("GET", "/api/v3/local-audit/exports/" + id + "/zip");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers.Get("Content-Type"), "application/zip");
  EXPECT_EQ(r.Headers.Get("Content-Disposition"),
            "attachment; filename=\"TamrikOrvexMIZO-lokalno-iscitavanje-" + id + ".zip\"");
  // The folder AB12CD34 sorts before the entry AB12CD34.commands, because entries are ordered by
  // name within each folder. Files() sorts whole paths and gives the reverse.
  EXPECT_EQ(ZipNames(r.Body), (std::vector<std::string>{"AB12CD34/AB12CD34-AB12CD34-9.json", "AB12CD34.commands"}));
}

// Entries that cannot be archived are passed over, each named once in a
// warning, wherever they sort: a link named "0link" comes first.
TEST_F(APILocalAudit, ZipSkipsWhatItCannotOpen) {
  const std::string id = "20250301-101530";
  const fs::path folder = fs::path(settings_.DataDir) / "local-audit" / id;
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "a.txt") << "a";
  std::ofstream(folder / "sub" / "b.txt") << "b";
  std::ofstream(folder / "z.txt") << "z";
  // The target exists and is readable, so the entry can only be left out for being a link.
  fs::create_symlink("a.txt", folder / "0link");
  // An ordinary open of a FIFO for reading waits for a writer, and none ever comes here, so
  // opening it that way would hang the request.
  ASSERT_EQ(::mkfifo((folder / "m.fifo").c_str(), 0600), 0);
  std::ofstream(folder / "n.locked") << "n";
  fs::permissions(folder / "n.locked", fs::perms::none);

  CapturedLog log;
  std::unique_ptr<hs::ResponseRecorder> w;
  bool locked_unreadable = false;
  {
    // The drop covers this thread alone, so the handler has to run on it. Served from another
    // thread of a root process, the request could still open the locked file.
    NoPermissionOverride as_plain_user;
    // Tries the locked file under the same reduced capabilities that the request gets, so the
    // expectations below rest on what this system really does.
    const int fd = ::open((folder / "n.locked").c_str(), O_RDONLY | O_CLOEXEC);
    locked_unreadable = fd < 0;
    if (fd >= 0) ::close(fd);
    w = Call("GET", "/api/v3/local-audit/exports/" + id + "/zip");
  }
  ASSERT_EQ(w->code, 200);
  EXPECT_EQ(ZipNames(w->body), (std::vector<std::string>{"a.txt", "sub/b.txt", "z.txt"}));
  std::vector<std::string> skipped;
  for (const std::string& line : log.Lines()) {
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    for (const char* name : {"0link", "m.fifo", "n.locked"}) {
      if (line.find(std::string("entry=") + name) != std::string::npos) skipped.push_back(name);
    }
  }
  // Equal counts mean that every line named one of the three entries. An entry reported twice
  // would appear twice in skipped and fail the comparison below.
  EXPECT_EQ(log.Lines().size(), skipped.size());
  if (locked_unreadable) {
    EXPECT_EQ(skipped, (std::vector<std::string>{"0link", "m.fifo", "n.locked"}));
  } else {
    EXPECT_EQ(skipped, (std::vector<std::string>{"0link", "m.fifo"}));
    GTEST_SKIP() << "a file of mode 000 stayed readable here, so the unreadable file was not tried";
  }
}

// An export id is never followed through a link, neither to be zipped nor
// to be listed.
TEST_F(APILocalAudit, LinkedExportIDIsUnknown) {
  const fs::path root = fs::path(settings_.DataDir) / "local-audit";
  // The one real folder makes sure that the listing works and is not merely empty.
  fs::create_directories(root / "20250301-101530");
  fs::create_directories(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere" / "secret.txt") << "secret";
  // Both links have names that pass the id rule, one leading to a folder and one to a file, so it
  // is the refusal to follow links that decides.
  fs::create_directory_symlink(dir_ / "elsewhere", root / "20250302-101530");
  fs::create_symlink(dir_ / "elsewhere" / "secret.txt", root / "20250303-101530");

  for (const char* id : {"20250302-101530", "20250303-101530"}) {
    auto w = Call("GET", std::string("/api/v3/local-audit/exports/") + id + "/zip");
    EXPECT_EQ(w->code, 404) << id;
    EXPECT_EQ(w->body, "{\"error\":\"nepoznat izvoz\"}\n") << id;
  }
  auto list = Call("GET", "/api/v3/local-audit/exports");
  ASSERT_EQ(list->code, 200);
  auto v = base::json::Parse(list->body);
  ASSERT_TRUE(v);
  std::vector<std::string> ids;
  for (const base::json::Value& e : v->Find("exports")->Items()) ids.push_back(e.Find("id")->Str());
  EXPECT_EQ(ids, std::vector<std::string>{"20250301-101530"});
}

// A link as the export root itself leads nowhere: nothing is listed or
// zipped from where it points, and no export is made there.
TEST_F(APILocalAudit, LinkedExportRootIsNoExportRoot) {
  const std::string id = "20250301-101530";
  // What the link leads to looks like a proper export, so without the check on the root it would
  // be listed and zipped.
  fs::create_directories(dir_ / "elsewhere" / id);
  std::ofstream(dir_ / "elsewhere" / id / "secret.txt") << "secret";
  fs::create_directories(settings_.DataDir);
  fs::create_directory_symlink(dir_ / "elsewhere", fs::path(settings_.DataDir) / "local-audit");

  auto zip = Call("GET", "/api/v3/local-audit/exports/" + id + "/zip");
  EXPECT_EQ(zip->code, 404);
  EXPECT_EQ(zip->body, "{\"error\":\"nepoznat izvoz\"}\n");
  auto list = Call("GET", "/api/v3/local-audit/exports");
  EXPECT_EQ(list->code, 200);
  EXPECT_EQ(Member(list->body, "exports"), "null");
  auto posted = Post("", "");
  // Creating the root succeeds, as a link to a folder passes for the folder there. The open that
  // follows refuses the link, before any export folder is made or the runner is called.
  EXPECT_EQ(posted->code, 500) << posted->body;
  EXPECT_TRUE(folders_.empty());
  std::vector<std::string> there;
  for (const auto& e : fs::directory_iterator(dir_ / "elsewhere")) there.push_back(e.path().filename());
  // Only the folder placed there beforehand remains, so the failed export left nothing behind the
  // link.
  EXPECT_EQ(there, std::vector<std::string>{id});
}

// Folders nested deeper than any export writes are cut off at the bound:
// the ZIP leaves them out with one warning, the listing does not count
// them, and neither walks on down.
TEST_F(APILocalAudit, DeepFoldersAreCutOff) {
  const std::string id = "20250301-101530";
  fs::path deepest = fs::path(settings_.DataDir) / "local-audit" / id;
  fs::create_directories(deepest);
  std::ofstream(deepest / "top.txt") << "t";
  std::string kept;  // the folders the ZIP goes down, as a path prefix
  // Goes four levels past the bound. With a bound of 2, kept would be "d/d/" and the chain six
  // folders long: last.txt would lie in the second folder, the deepest that is still read, and
  // below.txt in the sixth.
  for (int level = 1; level <= kMaxFolderDepth + 4; ++level) {
    deepest /= "d";
    if (level <= kMaxFolderDepth) kept += "d/";
  }
  fs::create_directories(deepest);
  std::ofstream(fs::path(settings_.DataDir) / "local-audit" / id / (kept + "last.txt")) << "l";
  std::ofstream(deepest / "below.txt") << "b";

  CapturedLog log;
  auto w = Call("GET", "/api/v3/local-audit/exports/" + id + "/zip");
  ASSERT_EQ(w->code, 200);
  EXPECT_EQ(ZipNames(w->body), (std::vector<std::string>{kept + "last.txt", "top.txt"}));
  ASSERT_EQ(log.Lines().size(), 1u);
  // The entry named is the first folder past the bound. The space after "d" ends the value, so a
  // warning about a folder further down would not match.
  EXPECT_NE(log.Lines()[0].find("entry=" + kept + "d "), std::string::npos) << log.Lines()[0];
  EXPECT_NE(log.Lines()[0].find("deeper than"), std::string::npos) << log.Lines()[0];

  auto list = Call("GET", "/api/v3/local-audit/exports");
  ASSERT_EQ(list->code, 200);
  auto v = base::json::Parse(list->body);
  ASSERT_TRUE(v);
  const base::json::Value& e = v->Find("exports")->Items().at(0);
  // Counted are top.txt and last.txt, one byte each. Had the walk gone on to below.txt, both
  // numbers would be 3.
  EXPECT_EQ(e.Find("files")->Raw(), "2");
  EXPECT_EQ(e.Find("bytes")->Raw(), "2");
}

}  // namespace
}  // namespace mizo::api
