// The dump loader: reads the object files of an unpacked dump back into memory, in the
// order a restore creates them.
#ifndef ARKVALE_PKG_UTIL_LOADER_H_
#define ARKVALE_PKG_UTIL_LOADER_H_

#include <string>
#include <string_view>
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

// OpenAndDecodeYaml, with every path in its errors and logs relative to `dir`: the file
// dir/shop/configmap-x.yaml is named "shop/configmap-x.yaml", as the archive names it below its
// top directory. For a directory that is gone by the time its errors are read.
Status OpenAndDecodeYamlRelative(const std::string& dir);

// The steps OpenAndDecodeYaml takes for each file, for callers that look at the files of a
// dump one by one.
//
// True when OpenAndDecodeYaml reads a file of this name as an object file: the name ends in
// ".yaml" (case-sensitive) and is at least 5 bytes long.
bool IsObjectFileName(std::string_view name);
// Reads the whole object file at `path`, at most 1 GiB (fs::ReadFileBounded and its
// errors).
Result<std::string> ReadObjectFile(const std::string& path);
// Decodes the content of one object file: YAML whose first document is a mapping with a
// non-empty text "kind". Errors: "the file holds no object" (empty, or only null), "the
// document is not a mapping but a list" (a text, a scalar), "the object has no kind", and
// the YAML reader's own errors.
Result<kube::Object> DecodeObject(std::string_view text);

}  // namespace arkvale::util

#endif  // ARKVALE_PKG_UTIL_LOADER_H_
