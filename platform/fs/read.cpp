#include "platform/fs/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs/fd.h"
#include "platform/fs/fs.h"

namespace arkvale::fs {

namespace {

constexpr size_t kChunk = 64 << 10;

Status TooLarge(const std::string& path, size_t cap, std::string_view what) {
  return Status::Errorf("read {}: larger than {} (the limit for a {})", path, SizeText(cap), what);
}

}  // namespace

std::string SizeText(size_t bytes) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = kKiB * kKiB;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

Result<std::string> ReadFileBounded(const std::string& path, size_t cap, std::string_view what) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return ErrnoError(errno, fmt::format("open {}", path));
  UniqueFd fd(raw);

  // A regular file's size is known: one over the cap fails before anything is read. The
  // size may still change while reading, so the reads below stay bounded too.
  size_t expected = 0;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > cap) return TooLarge(path, cap, what);
    expected = static_cast<size_t>(st.st_size);
  }

  // At most cap + 1 bytes are held: one byte past the cap tells "too large" from "exactly
  // cap". The buffer grows by doubling, but never past that.
  const size_t limit = cap + 1;
  std::string data;
  data.reserve(std::min(expected + 1, limit));
  while (true) {
    size_t room = std::min(kChunk, limit - data.size());
    size_t old = data.size();
    if (data.capacity() < old + room) data.reserve(std::min(std::max(2 * data.capacity(), old + room), limit));
    data.resize(old + room);
    ssize_t n = ::read(fd.get(), data.data() + old, room);
    if (n < 0) {
      int err = errno;
      data.resize(old);
      if (err == EINTR) continue;
      return ErrnoError(err, fmt::format("read {}", path));
    }
    data.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
    if (data.size() > cap) return TooLarge(path, cap, what);
  }
  return data;
}

}  // namespace arkvale::fs
