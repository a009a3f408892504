// Pieces of the support snapshot endpoint, exposed for tests. The endpoint
// writes a support snapshot folder into a scratch folder of the temporary
// directory, streams it to the client as a ZIP archive and deletes it.
#pragma once

#include <functional>
#include <string>

#include "internal/base/errors.h"
#include "internal/httpserver/response.h"

namespace mizo::api {

// Where snapshot folders are made for one request.
struct ScratchFolder {
  std::string dir;
  // A fresh private folder (the shared one could not be trusted); the
  // request removes it when done.
  bool temporary = false;
};

// TMPDIR (or "/tmp")/mizo-snapshots when lstat shows a real directory owned
// by this user with mode 0700 (it is created so when missing). Otherwise,
// because a folder planted there by someone else, or a link to one, must
// not receive a snapshot, a new folder from mkdtemp beside it.
base::Result<ScratchFolder> snapshotScratchFolder();

// Deletes the oldest "mizo-support-*" folders of dir (by name, which holds
// the time) until at most keep remain; other entries stay. Errors are
// ignored.
void cleanupOldSnapshots(const std::string& dir, std::size_t keep);

// Streams every file below dir into w as a ZIP archive (Deflate, paths
// relative to dir with "/", no modification times), in lexical order. The
// first failure to read a file or to write the answer (also while the
// archive is closed) ends the archive and is returned; the central
// directory is still written when possible.
base::Result<void> zipDir(httpserver::ResponseWriter& w, const std::string& dir);

// How many folders deep below the archived folder zipDir and zipFolder go,
// and the export listing counts: an export writes one level of card
// folders, a support snapshot none. Each level costs an open folder and a
// stack frame, so a tree nested deeper than this is cut off here instead:
// zipFolder tells each folder at the bound to skipped, zipDir fails on it.
inline constexpr int kMaxFolderDepth = 16;

// Told of an entry that zipFolder leaves out: its path relative to the
// folder ("/" between elements) and why.
using ZipSkipped = std::function<void(const std::string& rel, const base::Error& why)>;

// As zipDir, for the folder open as dir_fd (taken over and closed; dir names
// it in errors), but an entry that is neither a folder nor a regular file,
// or that cannot be opened, is told to skipped and left out, and the walk
// goes on. Entries are opened from their folder's descriptor, never through
// a symbolic link and never waiting on a FIFO. A failure to read a file
// once opened, or to write the answer, still ends the archive.
base::Result<void> zipFolder(httpserver::ResponseWriter& w, int dir_fd, const std::string& dir,
                             const ZipSkipped& skipped);

}  // namespace mizo::api
