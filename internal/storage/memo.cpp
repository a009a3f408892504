/*
 * Turns stat results into the identities by which FileMemo decides whether a copy is still
 * current.
 */
#include "internal/storage/memo.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/storage/regular.h"

namespace mizo::storage {

namespace {

// The change time matters: a same-size rewrite whose modification time was set back still moves
// it.
FileIdentity IdentityOfStat(const struct stat& st) {
  return FileIdentity{.Device = st.st_dev,
                      .Inode = st.st_ino,
                      .Size = st.st_size,
                      .ModSec = st.st_mtim.tv_sec,
                      .ModNsec = st.st_mtim.tv_nsec,
                      .ChangeSec = st.st_ctim.tv_sec,
                      .ChangeNsec = st.st_ctim.tv_nsec};
}

}  // namespace

base::Result<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathErr("stat", path));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::PathErr("stat", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  return IdentityOfStat(st);
}

base::Result<IdentifiedContent> ReadIdentified(const std::string& path, uint64_t limit) {
  struct stat st {};
  IdentifiedContent file;
  // The status comes from the open descriptor before the first byte is read, so a write during the
  // read shows when Get compares identities again.
  file.Data = MIZO_TRY(ReadRegular(path, limit, &st));
  file.Identity = IdentityOfStat(st);
  return file;
}

}  // namespace mizo::storage
