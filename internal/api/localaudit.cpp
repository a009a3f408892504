// Local audit endpoints: an export into a fresh folder under the data
// directory (with the commands files uploaded by the console), the list of
// export folders, and a folder as a ZIP archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "internal/api/download.h"
#include "internal/api/server_internal.h"
#include "internal/api/snapshot.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/localaudit/multipart.h"

namespace mizo::api {

namespace hs = httpserver;

namespace {

constexpr size_t kMaxUploads = 16;
constexpr size_t kMaxUploadBytes = 4194304;
constexpr size_t kListedExports = 20;
constexpr int kExportNameAttempts = 100;

const char* const kRefusedExport = "lokalno iščitavanje je dozvoljeno samo sa ovog računara";
const char* const kRefusedView = "dozvoljeno samo sa ovog računara";
const char* const kTooManyUploads = "previše ili prevelike datoteke komandi";
const char* const kUnknownExport = "nepoznat izvoz";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool Digits(std::string_view s, size_t n) { return s.size() == n && std::all_of(s.begin(), s.end(), IsDigit); }

// ^\d{8}-\d{6}(-\d{1,3})?$
bool IsExportID(std::string_view id) {
  if (id.size() < 15 || !Digits(id.substr(0, 8), 8) || id[8] != '-' || !Digits(id.substr(9, 6), 6)) return false;
  if (id.size() == 15) return true;
  const std::string_view suffix = id.substr(15);
  return suffix.size() >= 2 && suffix.size() <= 4 && suffix[0] == '-' && Digits(suffix.substr(1), suffix.size() - 1);
}

// ^[A-Za-z0-9._-]{1,64}\.commands$
// The console's local audit page applies the same rule, to show which files
// would be passed over; the two change together.
bool IsUploadName(std::string_view name) {
  constexpr std::string_view suffix = ".commands";
  if (!name.ends_with(suffix)) return false;
  const std::string_view stem = name.substr(0, name.size() - suffix.size());
  return !stem.empty() && stem.size() <= 64 && std::all_of(stem.begin(), stem.end(), [](char c) {
    return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' || c == '-';
  });
}

struct Upload {
  std::string name;
  std::string data;
};

// Keeps the files of the form field "commands" whose reduced names are
// commands file names; everything else in the form is passed over without
// being kept. A 17th such file, or one over the size bound, ends the parse
// with `refused` set.
class CommandsUploads : public localaudit::FormPartHandler {
 public:
  base::Result<void> Begin(const localaudit::FormPart& part) override {
    current_ = nullptr;
    if (part.FormName != "commands" || !part.IsFile()) return base::Ok();
    std::string name = localaudit::UploadBaseName(part.FileName);
    if (!IsUploadName(name)) return base::Ok();
    if (uploads.size() == kMaxUploads) return Refuse();
    uploads.push_back({std::move(name), {}});
    current_ = &uploads.back();
    return base::Ok();
  }
  base::Result<void> Data(std::string_view piece) override {
    if (current_ == nullptr) return base::Ok();
    if (current_->data.size() + piece.size() > kMaxUploadBytes) return Refuse();
    current_->data.append(piece);
    return base::Ok();
  }
  base::Result<void> End() override {
    current_ = nullptr;
    return base::Ok();
  }

  std::vector<Upload> uploads;
  bool refused = false;

 private:
  base::Result<void> Refuse() {
    refused = true;
    return base::Fail(base::New(kTooManyUploads));
  }
  Upload* current_ = nullptr;
};

// Reads the request's multipart form into uploads. Not multipart: no files.
// On failure the answer has been written and false is returned.
bool ReadUploads(hs::ResponseWriter& w, hs::Request& r, CommandsUploads& uploads) {
  auto boundary = localaudit::FormDataBoundary(r.header.Get("Content-Type"));
  if (!boundary) {
    writeError(w, 400, "neispravan zahtev: " + boundary.error().Message());
    return false;
  }
  if (!*boundary) return true;
  localaudit::MultipartParser parser(**boundary, uploads);
  std::vector<char> buf(64 * 1024);
  base::Result<void> fed;
  while (fed) {
    auto n = r.body->Read(buf.data(), buf.size());
    if (!n) {
      fed = base::Fail(n.error());
      break;
    }
    if (*n == 0) {
      fed = parser.Finish();
      break;
    }
    fed = parser.Feed(std::string_view(buf.data(), *n));
  }
  if (fed) return true;
  if (uploads.refused) writeError(w, 400, kTooManyUploads);
  else writeError(w, 400, "neispravan zahtev: " + fed.error().Message());
  return false;
}

// Opens the folder name of the folder open as dir_fd (AT_FDCWD: name is a
// path), never through a symbolic link: not the export root, nor an export
// folder in it.
int OpenFolderAt(int dir_fd, const std::string& name) {
  return ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Writes data to the entry name of the folder open as dir_fd (path names it
// in errors) with mode 0600, replacing what is there.
base::Result<void> WritePlain(int dir_fd, const std::string& name, const std::string& path, std::string_view data) {
  const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathErr("open", path));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return base::Fail(base::PathErr("write", path, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return base::Fail(base::PathErr("close", path));
  return base::Ok();
}

// The attributes of every entry below the folder open as dir_fd (closed
// here), depth first in lexical order; no link is followed. Entries whose
// attributes cannot be read are left out, and so are the contents of
// folders that cannot be opened or lie deeper than the ZIP goes.
void Walk(int dir_fd, const std::string& dir, int depth, const std::function<void(const struct stat& st)>& visit) {
  const FolderFd folder(dir_fd);
  const int list_fd = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return;
  auto entries = base::ReadDirFd(list_fd, dir);
  if (!entries) return;
  for (const base::DirEntry& e : *entries) {
    struct stat st {};
    if (::fstatat(folder.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    visit(st);
    if (!S_ISDIR(st.st_mode) || depth == kMaxFolderDepth) continue;
    const int sub = OpenFolderAt(folder.get(), e.name);
    if (sub >= 0) Walk(sub, dir + "/" + e.name, depth + 1, visit);
  }
}

struct ExportRecord {
  std::string id{}, path{};
  base::Time created_at{};  // the zero time when the folder cannot be read
  int64_t files = 0, bytes = 0;
  std::string state{};  // the outcome, only in the answer to an export
  int64_t packages_copied = 0, commands_run = 0;
  std::string error{};
};

void WriteRecord(base::json::Writer& j, const ExportRecord& e) {
  j.BeginObject();
  j.Key("id").String(e.id);
  j.Key("path").String(e.path);
  j.Key("createdAt").Time(e.created_at);
  j.Key("files").Int(e.files);
  j.Key("bytes").Int(e.bytes);
  j.OptString("state", e.state);
  j.Key("packagesCopied").Int(e.packages_copied);
  j.Key("commandsRun").Int(e.commands_run);
  j.OptString("error", e.error);
  j.EndObject();
}

// The record of the export folder id in the export root open as root_fd
// (root is its path); its outcome fields stay empty.
ExportRecord describeExport(int root_fd, const std::string& root, const std::string& id) {
  ExportRecord e{.id = id, .path = root + "/" + id};
  const int fd = root_fd < 0 ? -1 : OpenFolderAt(root_fd, id);
  if (fd < 0) return e;
  struct stat st {};
  if (::fstat(fd, &st) == 0) e.created_at = base::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UTC();
  Walk(fd, e.path, 0, [&](const struct stat& s) {
    if (S_ISDIR(s.st_mode)) return;
    ++e.files;
    e.bytes += static_cast<int64_t>(s.st_size);
  });
  return e;
}

}  // namespace

std::string Server::Impl::localAuditRoot() const { return base::JoinPath({settings_.DataDir, "local-audit"}); }

int Server::Impl::openLocalAuditRoot() const { return OpenFolderAt(AT_FDCWD, localAuditRoot()); }

base::Result<std::pair<std::string, std::string>> Server::Impl::newExportDir() const {
  const std::string root = localAuditRoot();
  const std::string base_id = base::Now().Format("20060102-150405");
  for (int n = 1; n <= kExportNameAttempts; ++n) {
    MIZO_TRY_VOID(base::MkdirAll(root, 0700));
    // MkdirAll takes a link to a folder for the folder; nothing is made
    // through one.
    const FolderFd root_fd(openLocalAuditRoot());
    if (root_fd.get() < 0) return base::Fail(base::PathErr("open", root));
    const std::string id = n == 1 ? base_id : base_id + "-" + std::to_string(n);
    const std::string path = root + "/" + id;
    if (::mkdirat(root_fd.get(), id.c_str(), 0700) == 0) return std::pair{path, id};
    if (errno != EEXIST) return base::Fail(base::PathErr("mkdir", path));
  }
  return base::Fail(base::New("nije moguće napraviti folder za izvoz"));
}

void Server::Impl::localAuditExport(hs::ResponseWriter& w, hs::Request& r) {
  if (!fromLoopback(r)) {
    writeError(w, 403, kRefusedExport);
    return;
  }
  const auto hook = settings_.LocalAuditToFolder;
  if (!hook || settings_.DataDir.empty()) {
    writeError(w, 409, "lokalno iščitavanje nije dostupno");
    return;
  }
  CommandsUploads uploads;
  if (!ReadUploads(w, r, uploads)) return;

  auto dir = newExportDir();
  if (!dir) {
    writeError(w, 500, dir.error().Message());
    return;
  }
  const auto& [path, id] = *dir;
  const FolderFd root(openLocalAuditRoot());
  const FolderFd folder(root.get() < 0 ? -1 : OpenFolderAt(root.get(), id));
  if (folder.get() < 0) {
    writeError(w, 500, base::PathErr("open", path).Message());
    return;
  }
  for (const Upload& u : uploads.uploads) {
    if (auto written = WritePlain(folder.get(), u.name, path + "/" + u.name, u.data); !written) {
      writeError(w, 500, written.error().Message());
      return;
    }
  }
  log().Log({.Level = std::string(fiscallog::LevelInfo),
             .Category = std::string(fiscallog::CategoryOperational),
             .Event = "LOCAL_AUDIT_FOLDER_REQUESTED",
             .Message = fmt::format("lokalno iščitavanje u folder {} ({} datoteka komandi)", id,
                                    uploads.uploads.size())});

  const localaudit::ExportResult result = hook(r.ctx, path);
  ExportRecord e = describeExport(root.get(), localAuditRoot(), id);
  e.state = result.Snapshot.State;
  e.packages_copied = result.Snapshot.PackagesCopied;
  e.commands_run = result.Snapshot.CommandsRun;
  if (result.Err) e.error = result.Err.Message();
  base::json::Writer j;
  WriteRecord(j, e);
  auto body = j.Finish();
  if (!body) {
    writeError(w, 500, body.error().Message());
    return;
  }
  writeJSON(w, result.Err ? 422 : 200, *body);
}

void Server::Impl::localAuditExports(hs::ResponseWriter& w, hs::Request& r) {
  if (!fromLoopback(r)) {
    writeError(w, 403, kRefusedView);
    return;
  }
  const std::string root = localAuditRoot();
  const FolderFd root_fd(openLocalAuditRoot());
  std::vector<std::string> ids;
  // ReadDirFd closes what it reads: a copy, the root stays open.
  const int list_fd = root_fd.get() < 0 ? -1 : ::fcntl(root_fd.get(), F_DUPFD_CLOEXEC, 0);
  if (list_fd >= 0) {
    if (auto entries = base::ReadDirFd(list_fd, root)) {
      for (const base::DirEntry& e : *entries) {
        if (e.IsDir() && IsExportID(e.name)) ids.push_back(e.name);
      }
    }
  }
  std::sort(ids.begin(), ids.end(), std::greater<>());
  if (ids.size() > kListedExports) ids.resize(kListedExports);

  base::json::Writer j;
  j.BeginObject();
  j.Key("root").String(root);
  j.Key("exports");
  if (ids.empty()) {
    j.Null();
  } else {
    j.BeginArray();
    for (const std::string& id : ids) WriteRecord(j, describeExport(root_fd.get(), root, id));
    j.EndArray();
  }
  j.EndObject();
  auto body = j.Finish();
  if (!body) {
    writeError(w, 500, body.error().Message());
    return;
  }
  w.Headers().Set("Cache-Control", "no-store");
  writeJSON(w, 200, *body);
}

void Server::Impl::localAuditZip(hs::ResponseWriter& w, hs::Request& r) {
  if (!fromLoopback(r)) {
    writeError(w, 403, kRefusedView);
    return;
  }
  const std::string id = r.PathValue("id");
  const std::string path = localAuditRoot() + "/" + id;
  // A link in the export root, even one named like an export, is no export,
  // and a link as the root is no export root.
  const FolderFd root(openLocalAuditRoot());
  FolderFd folder(IsExportID(id) && root.get() >= 0 ? OpenFolderAt(root.get(), id) : -1);
  if (folder.get() < 0) {
    writeError(w, 404, kUnknownExport);
    return;
  }
  w.Headers().Set("Content-Type", "application/zip");
  w.Headers().Set("Content-Disposition", "attachment; filename=\"TamrikOrvexMIZO-lokalno-iscitavanje-" + id + ".zip\"");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(200);

  // What cannot be archived is left out, each entry named once, and the
  // rest still goes to the client.
  const ZipSkipped skipped = [&id](const std::string& rel, const base::Error& why) {
    base::DefaultLogger()->Warn("local audit export: entry left out of the ZIP",
                                {{"id", id}, {"entry", rel}, {"err", why}});
  };
  if (auto sent = zipFolder(w, folder.release(), path, skipped); !sent) {
    // The answer breaks off; the client sees a truncated archive.
    base::DefaultLogger()->Warn("local audit export not sent", {{"id", id}, {"err", sent.error()}});
  }
}

}  // namespace mizo::api
