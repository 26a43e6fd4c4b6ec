// Reading whole files of a bounded size.
//
// Files named by outside input (a kubeconfig, a certificate, a token file) may be
// anything: a device that never ends (/dev/zero), a FIFO, a directory, a huge file.
// ReadFileBounded reads at most `cap` + 1 bytes, so a file larger than its cap fails at
// once in bounded memory, and a file that cannot be read fails with the system's reason
// instead of reading as empty.
//
// Thread-safe: no shared state.
#ifndef ARKVALE_PLATFORM_FS_READ_H_
#define ARKVALE_PLATFORM_FS_READ_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace arkvale::fs {

// Reads the whole file at `path`, which may hold at most `cap` bytes. `what` names the
// kind of file for the error of a file over the cap ("kubeconfig").
// Errors:
//   "open PATH: no such file or directory"          the file cannot be opened
//   "read PATH: is a directory"                       a read fails (also /proc/self/mem)
//   "read PATH: larger than 16 MiB (the limit for a kubeconfig)"
// Opening a FIFO waits for its writer, as any reader of a FIFO does.
Result<std::string> ReadFileBounded(const std::string& path, size_t cap, std::string_view what);

// A size as people read it: "16 MiB", "4 KiB", "1000 bytes".
std::string SizeText(size_t bytes);

}  // namespace arkvale::fs

#endif  // ARKVALE_PLATFORM_FS_READ_H_
