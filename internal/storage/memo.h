// Decoded copies of small state files kept in memory, each one valid only
// while the file on disk is the very file it was read from or written as.
//
// The disk stays the source of truth: every Get compares the file's identity
// (device, inode, size, modification and change times) with the copy's and
// reads the file again when they differ, so a write by another store or
// process, or a failed write whose caller forgot the copy, is never hidden.
// Put is for the process that has just replaced the file with the value's
// content and is that file's only writer at the time (the identity is taken
// after the write). A file replaced in place with the same size within one
// tick of the file-system clock would escape the comparison; the stores of
// this system replace files by rename only, which gives a new inode.
//
// Safe from several threads; copies are shared and never changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

// The identity of the regular file path names now; PathError "stat PATH: ..."
// (IsNotExist for a missing file), EISDIR or EINVAL for another kind.
base::Result<FileIdentity> IdentityOf(const std::string& path);

template <class T>
class FileMemo {
 public:
  // The value of the file at path: the copy when the file is still the one
  // it came from, else decode(content) of a fresh read, then kept (not when
  // the file cannot be identified). Errors: base::ReadFile's and decode's,
  // never kept.
  template <class Decode>
  base::Result<std::shared_ptr<const T>> Get(const std::string& path, Decode&& decode) {
    auto id = IdentityOf(path);
    if (!id) Forget(path);
    if (id) {
      std::lock_guard lk(mu_);
      if (auto it = copies_.find(path); it != copies_.end() && it->second.first == *id) return it->second.second;
    }
    // Identity first, content after: a file replaced in between is kept
    // under the older identity and so read again next time.
    auto data = base::ReadFile(path);
    if (!data) return base::Fail(data.error());
    auto value = decode(*data);
    if (!value) return base::Fail(value.error());
    auto shared = std::make_shared<const T>(std::move(*value));
    if (id) {
      std::lock_guard lk(mu_);
      copies_[path] = {*id, shared};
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
  std::mutex mu_;
  std::map<std::string, std::pair<FileIdentity, std::shared_ptr<const T>>> copies_;  // guarded by mu_
};

}  // namespace mizo::storage
