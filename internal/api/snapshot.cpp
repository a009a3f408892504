// POST /api/v3/support-snapshot: the support snapshot as a ZIP download.
#include "internal/api/snapshot.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "internal/api/download.h"
#include "internal/api/server_internal.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/json.h"
#include "internal/diag/snapshot.h"
#include "internal/storage/atomic.h"

namespace mizo::api {

namespace hs = httpserver;

namespace {

// Folders of snapshots whose sending failed are kept for a while, at most
// this many.
constexpr std::size_t kKeptSnapshots = 5;
constexpr std::string_view kSnapshotPrefix = "mizo-support-";

struct ArchiveWriter {
  hs::ResponseWriter* w;
  base::Error failure;
};

// Never reports a failure to libarchive: an archive in its fatal state is
// freed without ending its entry's deflate stream, which leaks it. The
// first failure is kept instead, the rest of the archive is dropped, and
// the walk stops at the next file.
la_ssize_t WriteToAnswer(struct archive*, void* user, const void* data, size_t n) {
  auto* out = static_cast<ArchiveWriter*>(user);
  if (out->failure) return static_cast<la_ssize_t>(n);
  if (auto written = out->w->Write(std::string_view(static_cast<const char*>(data), n)); !written) {
    out->failure = written.error();
  }
  return static_cast<la_ssize_t>(n);
}

base::Error ArchiveError(struct archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return base::Errorf("zip: {}: {}", what, text != nullptr ? text : "failed");
}

// One file, already open, as an entry named rel.
base::Result<void> AddFile(struct archive* a, ArchiveWriter& out, ServedFile file, const std::string& path,
                           const std::string& rel) {
  const int64_t size = MIZO_TRY(file.Size());
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
  archive_entry_set_pathname(entry.get(), rel.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  archive_entry_set_size(entry.get(), size);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
    return base::Fail(out.failure ? out.failure : ArchiveError(a, rel));
  }
  for (int64_t left = size; left > 0;) {
    // The entry holds the size announced; a file that shrank meanwhile
    // cannot be archived whole.
    const std::string chunk = MIZO_TRY(file.Read(static_cast<std::size_t>(std::min<int64_t>(left, 64 * 1024))));
    if (chunk.empty()) return base::Fail(base::Errorf("zip: {} shrank while being archived", path));
    if (archive_write_data(a, chunk.data(), chunk.size()) < 0) {
      return base::Fail(out.failure ? out.failure : ArchiveError(a, rel));
    }
    if (out.failure) return base::Fail(out.failure);
    left -= static_cast<int64_t>(chunk.size());
  }
  if (archive_write_finish_entry(a) != ARCHIVE_OK) return base::Fail(out.failure ? out.failure : ArchiveError(a, rel));
  if (out.failure) return base::Fail(out.failure);
  return base::Ok();
}

// The entries of the folder open as dir (closed here) below prefix, depth
// folders below the archived one, in lexical order. Without skipped, the
// first entry that cannot be archived ends the walk with its error; with
// it, such an entry is told and left out.
base::Result<void> AddTree(struct archive* a, ArchiveWriter& out, int dir_fd, const std::string& dir,
                           const std::string& prefix, const ZipSkipped* skipped, int depth) {
  const FolderFd folder(dir_fd);
  const int list_fd = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return base::Fail(base::PathErr("dup", dir));
  const std::vector<base::DirEntry> entries = MIZO_TRY(base::ReadDirFd(list_fd, dir));  // sorted by name
  for (const base::DirEntry& e : entries) {
    const std::string path = base::JoinPath({dir, e.name});
    const std::string rel = prefix.empty() ? e.name : prefix + "/" + e.name;
    base::Error unusable;
    if (e.IsDir() && depth == kMaxFolderDepth) {
      unusable = base::Errorf("{}: folder deeper than {} levels, not followed", path, kMaxFolderDepth);
    } else if (e.IsDir()) {
      const int sub = ::openat(folder.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        MIZO_TRY_VOID(AddTree(a, out, sub, path, rel, skipped, depth + 1));
        continue;
      }
      unusable = base::PathErr("open", path);
    } else if (skipped != nullptr && !e.IsRegular()) {
      // Not even opened: a device node must not be touched.
      unusable = base::Errorf("{}: {}", path, e.type == S_IFLNK ? "symbolic link, not followed" : "not a regular file");
    } else if (auto file = ServedFile::OpenAt(folder.get(), e.name, path)) {
      MIZO_TRY_VOID(AddFile(a, out, std::move(*file), path, rel));
      continue;
    } else {
      unusable = file.error();
    }
    if (skipped == nullptr) return base::Fail(unusable);
    (*skipped)(rel, unusable);
  }
  return base::Ok();
}

// Streams the archive that walk fills into w; see zipDir.
base::Result<void> StreamZip(hs::ResponseWriter& w,
                             const std::function<base::Result<void>(struct archive*, ArchiveWriter&)>& walk) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  if (!a) return base::Fail(base::New("zip: out of memory"));
  ArchiveWriter out{&w, {}};
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "zip:compression=deflate") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), 64 * 1024) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &out, nullptr, &WriteToAnswer, nullptr) != ARCHIVE_OK) {
    return base::Fail(ArchiveError(a.get(), "open"));
  }
  base::Result<void> walked = walk(a.get(), out);
  // The central directory, whether the walk failed or not. Most of a small
  // archive goes out only now, so a client lost here is a failure too.
  (void)archive_write_close(a.get());
  if (!walked) return walked;
  if (out.failure) return base::Fail(out.failure);
  return base::Ok();
}

}  // namespace

base::Result<ScratchFolder> snapshotScratchFolder() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  const std::string shared = base::JoinPath({root, "mizo-snapshots"});
  (void)base::MkdirAll(shared, 0700);
  struct stat st {};
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 0777) == 0700) {
    return ScratchFolder{shared, false};
  }
  std::string fresh = base::JoinPath({root, "mizo-snapshots-XXXXXX"});
  if (::mkdtemp(fresh.data()) == nullptr) return base::Fail(base::PathErr("mkdtemp", fresh));
  return ScratchFolder{fresh, true};
}

void cleanupOldSnapshots(const std::string& dir, std::size_t keep) {
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  std::vector<std::string> snapshots;
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir() && e.name.starts_with(kSnapshotPrefix)) snapshots.push_back(e.name);
  }
  for (std::size_t i = 0; i + keep < snapshots.size(); ++i) (void)base::RemoveAll(base::JoinPath({dir, snapshots[i]}));
}

base::Result<void> zipDir(hs::ResponseWriter& w, const std::string& dir) {
  return StreamZip(w, [&](struct archive* a, ArchiveWriter& out) -> base::Result<void> {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::PathErr("open", dir));
    return AddTree(a, out, fd, dir, "", nullptr, 0);
  });
}

base::Result<void> zipFolder(hs::ResponseWriter& w, int dir_fd, const std::string& dir, const ZipSkipped& skipped) {
  int fd = dir_fd;
  base::Result<void> sent = StreamZip(w, [&](struct archive* a, ArchiveWriter& out) {
    return AddTree(a, out, std::exchange(fd, -1), dir, "", &skipped, 0);
  });
  if (fd >= 0) ::close(fd);  // the archive could not even be started
  return sent;
}

void Server::Impl::supportSnapshotDownload(hs::ResponseWriter& w, hs::Request& r) {
  if (!loopbackOnly(w, r)) return;
  // One at a time: two requests within one second would share a folder.
  std::lock_guard lk(snapshotMu_);
  auto scratch = snapshotScratchFolder();
  if (!scratch) {
    base::DefaultLogger()->Warn("support snapshot failed", {{"err", scratch.error()}});
    return writeError(w, 500, "snapshot failed");
  }
  const auto drop_scratch = [&] {
    if (scratch->temporary) (void)base::RemoveAll(scratch->dir);
  };
  cleanupOldSnapshots(scratch->dir, kKeptSnapshots);
  const diag::Thresholds& disk = settings_.DiskThresholds;
  auto folder = diag::WriteSnapshot(scratch->dir, settings_.DataDir, settings_.Version, settings_.Commit,
                                    settings_.BuildTime, disk.MinimumFreeBytes, disk.WarnFreeBytes);
  if (!folder) {
    base::DefaultLogger()->Warn("support snapshot failed", {{"err", folder.error()}});
    drop_scratch();
    return writeError(w, 500, "snapshot failed");
  }

  // The operator status document as the console shows it; added after
  // the snapshot's scan, and left out when it cannot be written.
  if (auto ui = Encode(UIStateDocument())) {
    if (auto indented = base::json::Indent(*ui)) {
      (void)storage::WriteAtomic(base::JoinPath({*folder, "ui-state.json"}), *indented, 0600);
    }
  }

  const std::string name = fmt::format("{}{}.zip", kSnapshotPrefix, base::NowUTC().Format("20060102T150405"));
  w.Headers().Set("Content-Type", "application/zip");
  w.Headers().Set("Content-Disposition", attachment(name));
  w.Headers().Set("Cache-Control", "no-store");
  if (auto sent = zipDir(w, *folder); !sent) {
    // The answer breaks off; the folder stays for support until later
    // requests trim it.
    base::DefaultLogger()->Warn("support snapshot not sent", {{"err", sent.error()}});
    drop_scratch();
    return;
  }
  addEvent("SUPPORT_SNAPSHOT", "Napravljen dijagnostički snimak");
  (void)base::RemoveAll(*folder);
  drop_scratch();
}

}  // namespace mizo::api
