// The dump loader: reads the object files of an unpacked dump back into memory, in the
// order a restore creates them.
#ifndef ARKVALE_PKG_UTIL_LOADER_H_
#define ARKVALE_PKG_UTIL_LOADER_H_

#include <string>
#include <vector>

#include "platform/kube/object.h"
#include "platform/status/status.h"

namespace arkvale::util {

// The restore's ordered object list: empty when the process starts, filled (appended to
// and reversed in place) by OpenAndDecodeYaml, never cleared by it, read by the restore
// run. Not guarded by any lock: it is filled on one thread before anything reads it.
std::vector<kube::Object>& loadedObjects();

// Loads every object file below `dir` into loadedObjects(). The entries of `dir` are taken
// in ascending byte order of their names: a subdirectory is loaded by a call of this same
// function (its path is `dir` with one trailing "/" removed, "/", the name); a file whose
// name ends in ".yaml" (case-sensitive) is read and decoded as one YAML object - a mapping
// with a non-empty text "kind" - and appended; any other entry is logged at error severity
// as "config NAME is not yaml file" and skipped. After its entries, each call reverses the
// whole of loadedObjects() in place, so the order depends on names only.
//
// A file that cannot be read is logged ("open file PATH error: ...") and skipped. Errors:
//   "unmarshal yaml file PATH error: ..."   a file is not YAML, not a mapping, has no kind,
//                                            or is empty; the load stops there
//   "CHILD dir not exist: ..."              a subdirectory's load failed (wraps its error,
//                                            once per directory level)
//   the listing's own error                 `dir` cannot be listed ("open DIR: no such file
//                                            or directory")
// Objects appended before a failure stay in loadedObjects().
Status OpenAndDecodeYaml(const std::string& dir);

}  // namespace arkvale::util

#endif  // ARKVALE_PKG_UTIL_LOADER_H_
