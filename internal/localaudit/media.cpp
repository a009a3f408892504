/*
 * Decides whether an export may use a target and keeps the byte budget of a mounted volume.
 * validateMedia tests presence and root, then writability, then the filesystem, and returns the
 * first failure. Its filesystem test and DirMedia::FilesystemType share the table in
 * NormalizeFilesystem. Reserve adds to used_bytes_, and AvailableBytes reports what that leaves of
 * Capacity.
 */
#include "internal/localaudit/media.h"

#include <array>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace mizo::localaudit {

uint64_t DirMedia::AvailableBytes() const {
  if (Capacity == 0) return UnknownCapacity;
  return used_bytes_ >= Capacity ? 0 : Capacity - used_bytes_;
}

std::string DirMedia::FilesystemType() const {
  std::string norm = NormalizeFilesystem(Filesystem);
  return norm.empty() ? Filesystem : norm;
}

bool DirMedia::Reserve(uint64_t n) {
  if (Capacity == 0) return true;
  // Subtracting avoids overflow: with Capacity 1000 and 600 used, n = UINT64_MAX is compared with
  // 400, while used_bytes_ + n would wrap to 599.
  if (used_bytes_ > Capacity || n > Capacity - used_bytes_) return false;
  used_bytes_ += n;
  return true;
}

std::string NormalizeFilesystem(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> table{{
      {"vfat", "FAT32"},
      {"msdos", "FAT"},
      {"fat", "FAT"},
      {"fat32", "FAT32"},
      {"ntfs", "NTFS"},
      {"ntfs3", "NTFS"},
      {"fuseblk", "NTFS"},
  }};
  std::string lower(base::TrimSpace(name));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [raw, norm] : table) {
    if (lower == raw) return std::string(norm);
  }
  // Kernel type names are ASCII, and the table's keys already include the
  // lower-case forms of "FAT", "FAT32" and "NTFS".
  return "";
}

base::Result<void> validateMedia(const Media* media) {
  if (media == nullptr || media->Root().empty()) return base::Fail(base::New("local audit: no media"));
  if (!media->Writable()) return base::Fail(base::New("local audit: media is not mounted writable"));
  // LOCAL_FOLDER is not in the table, so a folder has to return before the filesystem test.
  if (dynamic_cast<const FolderMedia*>(media) != nullptr) return base::Ok();
  if (NormalizeFilesystem(media->FilesystemType()).empty()) {
    return base::Fail(base::Errorf("local audit: unsupported filesystem {} (require FAT/FAT32/NTFS)",
                                   base::Quote(media->FilesystemType())));
  }
  return base::Ok();
}

}  // namespace mizo::localaudit
