// The targets of a local audit: a removable volume that the system has
// mounted, or a plain folder on this computer.
//
// A medium is handed around as a shared pointer because a DirMedia carries
// the space reserved by the export that uses it; one export at a time uses a
// medium, and media are not locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace mizo::localaudit {

// AvailableBytes of a medium whose capacity is unknown: 2^62.
inline constexpr uint64_t UnknownCapacity = uint64_t{1} << 62;

class Media {
 public:
  virtual ~Media() = default;
  // Bytes that may still be written; UnknownCapacity when unknown.
  virtual uint64_t AvailableBytes() const = 0;
  // The filesystem's name as operators see it.
  virtual std::string FilesystemType() const = 0;
  // Absolute path of the medium's root folder.
  virtual std::string Root() const = 0;
  virtual bool Writable() const = 0;
};

using MediaPtr = std::shared_ptr<Media>;

// A mounted volume. Every producer in the service leaves Capacity at 0;
// a known capacity is what lets an export end PARTIAL instead of failing
// on a full medium.
class DirMedia : public Media {
 public:
  std::string Path;        // mount point
  std::string Filesystem;  // raw type name, as the mount table or the command line gave it
  bool ReadOnly = false;
  uint64_t Capacity = 0;   // bytes the export may use; 0 = unknown

  DirMedia() = default;
  DirMedia(std::string path, std::string filesystem, bool read_only = false, uint64_t capacity = 0)
      : Path(std::move(path)), Filesystem(std::move(filesystem)), ReadOnly(read_only), Capacity(capacity) {}

  uint64_t AvailableBytes() const override;
  // The normalised name, or Filesystem unchanged when it is unsupported.
  std::string FilesystemType() const override;
  std::string Root() const override { return Path; }
  bool Writable() const override { return !ReadOnly; }

  // Books n bytes for the export. Always succeeds without a capacity; with
  // one it fails, booking nothing, when n does not fit in what is left.
  bool Reserve(uint64_t n);

 private:
  uint64_t used_bytes_ = 0;
};

// A folder on this computer (the console's folder export): always writable,
// capacity unknown, and exempt from the filesystem check.
class FolderMedia : public Media {
 public:
  std::string Path;

  FolderMedia() = default;
  explicit FolderMedia(std::string path) : Path(std::move(path)) {}

  uint64_t AvailableBytes() const override { return UnknownCapacity; }
  std::string FilesystemType() const override { return "LOCAL_FOLDER"; }
  std::string Root() const override { return Path; }
  bool Writable() const override { return true; }
};

// "FAT", "FAT32" or "NTFS" for a supported raw filesystem name (blanks
// around it and letter case ignored: vfat, msdos, fat, fat32, ntfs, ntfs3,
// fuseblk and the three normalised names themselves), else "".
std::string NormalizeFilesystem(std::string_view name);

// Whether an export may use the medium: present with a root, writable, and
// a folder or of a supported filesystem. The errors are the export's texts.
base::Result<void> validateMedia(const Media* media);

}  // namespace mizo::localaudit
