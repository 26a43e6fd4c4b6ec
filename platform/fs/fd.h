// An owned file descriptor.
#ifndef ARKVALE_PLATFORM_FS_FD_H_
#define ARKVALE_PLATFORM_FS_FD_H_

#include "platform/status/status.h"

namespace arkvale::fs {

// Owns one file descriptor (or none: -1) and closes it on destruction, where a failed
// close goes unnoticed; Close() is for callers that must know. Movable, not copyable; not
// safe to use from two threads at once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd`.
  void reset(int fd = -1);
  // Closes the descriptor: "close: bad file descriptor" when that fails. Holds none after.
  Status Close();

 private:
  int fd_ = -1;
};

}  // namespace arkvale::fs

#endif  // ARKVALE_PLATFORM_FS_FD_H_
