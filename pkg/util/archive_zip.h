// Helpers shared by the archive writer (archive_writer.cpp) and reader
// (archive_reader.cpp); not part of the module's interface.
#ifndef ARKVALE_PKG_UTIL_ARCHIVE_ZIP_H_
#define ARKVALE_PKG_UTIL_ARCHIVE_ZIP_H_

#include <zip.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/fs/fs.h"

namespace arkvale::util::internal {

// The extended-timestamp extra field: a flag byte (bit 0: modification time present) and
// the modification time as seconds since the epoch, 32 bits, little endian.
inline constexpr zip_uint16_t kExtendedTimestamp = 0x5455;

// "OP PATH: TEXT", TEXT the system's text for `err`.
inline std::string SysError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, fs::ErrnoText(err));
}

// The last element of `path` ignoring trailing slashes: "a/b/" -> "b", "/" -> "/", "" -> ".".
inline std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace arkvale::util::internal

#endif  // ARKVALE_PKG_UTIL_ARCHIVE_ZIP_H_
