// The restore configuration: a JSON file of sections, each a map of text pairs, that
// tells a restore how to rewrite objects before creating them (image repositories in the
// "ImageRepo" section, storage class names in the "StorageClass" section).
//
// Thread-safety: OpenAndDecode keeps no state; a RestoreConfig is a plain value, read-only
// once decoded.
#ifndef ARKVALE_PKG_UTIL_RESTORE_CONF_H_
#define ARKVALE_PKG_UTIL_RESTORE_CONF_H_

#include <cstddef>
#include <map>
#include <string>

#include "platform/status/status.h"

namespace arkvale::util {

// Section name -> key -> value. Names and keys compare exactly (case-sensitive). An
// empty map is "no configuration": nothing is rewritten or converted.
using RestoreSection = std::map<std::string, std::string>;
using RestoreConfig = std::map<std::string, RestoreSection>;

// Largest restore configuration file read, in bytes.
inline constexpr std::size_t kMaxRestoreConfSize = 4 << 20;

// Reads the restore configuration file at `path`.
//
// The file holds one JSON object whose members are sections; a section's value is an
// object of text values, or null for a section without pairs. Only the first JSON value is
// read: whatever follows it is ignored. A section or key given twice keeps its last
// occurrence (a repeated section replaces the earlier one whole). An empty file (0 bytes)
// or a top-level null gives an empty configuration.
//
// Errors (the texts are part of the restore's interface):
//   "config PATH is not json file"          the path does not end in ".json"; the file is
//                                           not looked at
//   "file PATH not exist: stat PATH: no such file or directory"
//   "error reading file: ..."               unreadable, not a regular file, or larger
//                                           than kMaxRestoreConfSize
//   "unmarshal config error: ..."           not JSON, the value is not an object (or
//                                           null), a section is not an object (or null),
//                                           a value is not a text, or an "ImageRepo" or
//                                           "StorageClass" key is empty
Result<RestoreConfig> OpenAndDecode(const std::string& path);

}  // namespace arkvale::util

#endif  // ARKVALE_PKG_UTIL_RESTORE_CONF_H_
