/*
 * Closes an owned descriptor, dropping the close error in reset and returning it from Close, which
 * gives up ownership first.
 */
#include "platform/fs/fd.h"

#include <unistd.h>

#include <cerrno>

#include "platform/fs/fs.h"

namespace arkvale::fs {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close() {
  const int fd = release();
  if (::close(fd) != 0) return ErrnoError(errno, "close");
  return Status();
}

}  // namespace arkvale::fs
