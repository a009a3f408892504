// Decoded copies of small state files kept in memory, each one valid only
// while the file on disk is the very file it was read from or written as.
//
// The disk stays the source of truth: every Get compares the file's identity
// (device, inode, size, modification and change times) with the copy's and
// reads the file again when they differ, so a write by another store or
// process, or a failed write whose caller forgot the copy, is never hidden.
// A copy read from disk carries the identity of the descriptor its bytes
// came through, and is kept only if that file is still the one at the path
// (checked under the lock), so a copy and its identity always belong
// together and a Get that read a file replaced meanwhile never puts its
// older copy over a newer one. Put is for the process that has just
// replaced the file with the value's content and is that file's only
// writer at the time (the identity is taken after the write).
//
// What the comparison cannot see: a file replaced in place with the same
// size within one tick of the file-system clock, or two replacements by
// another writer within one tick whose second file reuses the first one's
// inode number. The stores of this system replace files by rename only,
// which never reuses the inode of the file replaced, and tell their memo
// of every write they make.
//
// Safe from several threads; copies are shared and never changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/errors.h"
#include "internal/base/fs.h"

namespace mizo::storage {

struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  int64_t ModSec = 0, ModNsec = 0, ChangeSec = 0, ChangeNsec = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the regular file path names now, a link not followed;
// PathError "stat PATH: ..." (IsNotExist for a missing file), EISDIR or
// EINVAL for another kind (a link included).
base::Result<FileIdentity> IdentityOf(const std::string& path);

// A file's whole content, at most limit bytes, and the identity of the file
// those bytes were read from. Errors as storage::ReadRegular's.
struct IdentifiedContent {
  std::string Data;
  std::optional<FileIdentity> Identity;
};
base::Result<IdentifiedContent> ReadIdentified(const std::string& path, uint64_t limit);

template <class T>
class FileMemo {
 public:
  // Files over the bound are not read (ReadRegular's error); the default
  // fits the largest record kept this way, a last-invoice record.
  static constexpr uint64_t kDefaultMaxFileBytes = 16 << 20;
  explicit FileMemo(uint64_t max_file_bytes = kDefaultMaxFileBytes) : maxFileBytes_(max_file_bytes) {}

  // The value of the file at path: the copy when the file is still the one
  // it came from, else decode(content) of a fresh read, then kept (not when
  // the file cannot be identified). Errors: storage::ReadRegular's and
  // decode's, never kept.
  template <class Decode>
  base::Result<std::shared_ptr<const T>> Get(const std::string& path, Decode&& decode) {
    auto id = IdentityOf(path);
    {
      std::lock_guard lk(mu_);
      if (id) {
        if (auto it = copies_.find(path); it != copies_.end() && it->second.first == *id) return it->second.second;
      } else {
        copies_.erase(path);
      }
    }
    auto file = ReadIdentified(path, maxFileBytes_);
    if (!file) return base::Fail(file.error());
    auto value = decode(file->Data);
    if (!value) return base::Fail(value.error());
    auto shared = std::make_shared<const T>(std::move(*value));
    if (file->Identity) {
      std::lock_guard lk(mu_);
      if (auto now = IdentityOf(path); now && *now == *file->Identity) copies_[path] = {*file->Identity, shared};
    }
    return shared;
  }

  // path now holds the content that value was made from, written by the
  // caller. The copy is dropped when the file cannot be identified.
  void Put(const std::string& path, std::shared_ptr<const T> value) {
    auto id = IdentityOf(path);
    std::lock_guard lk(mu_);
    if (id) {
      copies_[path] = {*id, std::move(value)};
    } else {
      copies_.erase(path);
    }
  }

  // Drops the copy of path: the next Get reads the disk.
  void Forget(const std::string& path) {
    std::lock_guard lk(mu_);
    copies_.erase(path);
  }

 private:
  const uint64_t maxFileBytes_;
  std::mutex mu_;
  std::map<std::string, std::pair<FileIdentity, std::shared_ptr<const T>>> copies_;  // guarded by mu_
};

}  // namespace mizo::storage
