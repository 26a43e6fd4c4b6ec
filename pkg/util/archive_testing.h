// Helpers for tests of the dump archive.
#ifndef ARKVALE_PKG_UTIL_ARCHIVE_TESTING_H_
#define ARKVALE_PKG_UTIL_ARCHIVE_TESTING_H_

#include <string_view>

namespace arkvale::util {

// Whether `message` is one of DeCompress's own errors (see archive.h).
inline bool IsDeCompressError(std::string_view message) {
  for (std::string_view prefix :
       {"open the zip file error: ", "too many files will be unzip", "the zipFile can not be empty",
        "the file or dir being uncompressed is too large", "Cross-directory file(",
        "make dir err:", "create target file ", "open file ", "copy "}) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace arkvale::util

#endif  // ARKVALE_PKG_UTIL_ARCHIVE_TESTING_H_
