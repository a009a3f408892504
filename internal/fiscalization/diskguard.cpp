/*
 * Measures the file system under the guard's folder, grades the free space and turns the grade
 * into permission or refusal. Status does the measuring and grading; Check calls it and refuses
 * the two worst states.
 */
#include "internal/fiscalization/diskguard.h"

#include <fmt/format.h>

#include "internal/base/fs.h"

namespace mizo::fiscalization {

base::Result<DiskStatus> DiskGuard::Status() const {
  if (Path.empty()) return base::Fail(base::New("storage guard path is required"));
  // The folder must exist before it can be measured.
  MIZO_TRY_VOID(base::MkdirAll(Path, 0700));
  const diskfree::Stats stats = MIZO_TRY(Stat ? Stat(Path) : diskfree::Stat(Path));

  DiskStatus s;
  s.FreeBytes = stats.FreeBytes;
  s.FreeInodes = stats.FreeInodes;
  if (stats.TotalBytes > 0) {
    // Multiplying as double keeps large byte counts from overflowing: 50 MiB of 200 MiB gives 25.
    s.FreePercent = static_cast<double>(stats.FreeBytes) * 100 / static_cast<double>(stats.TotalBytes);
  }
  // Without a total the file system keeps no inode count, and its free
  // count of 0 would refuse every sign.
  const bool counts_inodes = stats.TotalInodes > 0;

  // The states are tested from worst to mildest, so a full disk that is also below a minimum
  // reports NO_SPACE.
  if (s.FreeBytes == 0 || (counts_inodes && s.FreeInodes == 0)) {
    s.State = StorageNoSpace;
  } else if ((MinimumFreeBytes > 0 && s.FreeBytes < MinimumFreeBytes) ||
             (counts_inodes && MinimumFreeInodes > 0 && s.FreeInodes < MinimumFreeInodes) ||
             (MinimumFreePercent > 0 && s.FreePercent < MinimumFreePercent)) {
    s.State = StorageCritical;
  } else if (WarnFreeBytes > 0 && s.FreeBytes < WarnFreeBytes) {
    s.State = StorageLow;
  } else {
    s.State = StorageNormal;
  }
  return s;
}

base::Result<void> DiskGuard::Check() const {
  const DiskStatus s = MIZO_TRY(Status());
  if (s.State == StorageCritical || s.State == StorageNoSpace) {
    return base::Fail(base::Errorf("audit storage is {} (free={} bytes, {:.2f}%, inodes={})", s.State,
                                   s.FreeBytes, s.FreePercent, s.FreeInodes));
  }
  return base::Ok();
}

}  // namespace mizo::fiscalization
