/*
 * Wraps a file descriptor so that an endpoint can measure, position and stream a file. Both ways
 * of opening go through storage::OpenRegular, and the object then owns the descriptor until its
 * destructor closes it. Seek, Read and CopyTo share the descriptor's offset, so a Seek before
 * CopyTo sets where the copy starts.
 */
#include "internal/api/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/format.h"
#include "internal/storage/regular.h"

namespace mizo::api {

base::Result<ServedFile> ServedFile::Open(const std::string& path) { return OpenAt(AT_FDCWD, path, path); }

base::Result<ServedFile> ServedFile::OpenAt(int dir_fd, const std::string& name, const std::string& path) {
  return ServedFile(MIZO_TRY(storage::OpenRegular(dir_fd, name, path)), path);
}

FolderFd::~FolderFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 in the source, whose destructor then skips the close.
ServedFile::ServedFile(ServedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

ServedFile::~ServedFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<int64_t> ServedFile::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Fail(base::PathErr("stat", path_));
  return static_cast<int64_t>(st.st_size);
}

base::Result<void> ServedFile::Seek(int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return base::Fail(base::PathErr("seek", path_));
  return base::Ok();
}

base::Result<std::string> ServedFile::Read(std::size_t max) {
  std::string out(max, '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked, so the loop goes on until max or end of file.
  while (got < max) {
    const ssize_t n = ::read(fd_, out.data() + got, max - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErr("read", path_));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

base::Result<void> ServedFile::CopyTo(httpserver::ResponseWriter& w) {
  for (;;) {
    std::string chunk = MIZO_TRY(Read(64 * 1024));
    // Only end of file gives an empty chunk: 150 KiB goes out as 64, 64 and 22, then stops here.
    if (chunk.empty()) return base::Ok();
    MIZO_TRY_VOID(w.Write(chunk));
  }
}

std::string attachment(std::string_view file_name) { return "attachment; filename=" + base::Quote(file_name); }

}  // namespace mizo::api
