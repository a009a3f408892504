#include "internal/storage/memo.h"

#include <sys/stat.h>

#include <cerrno>

namespace mizo::storage {

namespace {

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
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathErr("stat", path));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::PathErr("stat", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  return IdentityOfStat(st);
}

base::Result<IdentifiedContent> ReadIdentified(const std::string& path) {
  struct stat st {};
  IdentifiedContent file;
  file.Data = MIZO_TRY(base::ReadFile(path, &st));
  if (S_ISREG(st.st_mode)) file.Identity = IdentityOfStat(st);
  return file;
}

}  // namespace mizo::storage
