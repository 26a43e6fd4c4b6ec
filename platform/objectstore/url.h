// Object URLs: "s3://BUCKET/KEY" names an object (or, for a listing, a key prefix) in
// S3-compatible object storage. Anything else is a local path.
//
// Thread-safe: pure functions.
#ifndef ARKVALE_PLATFORM_OBJECTSTORE_URL_H_
#define ARKVALE_PLATFORM_OBJECTSTORE_URL_H_

#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace arkvale::objectstore {

struct ObjectURL {
  std::string bucket;
  std::string key;  // may be empty (a listing of the whole bucket)

  // "s3://BUCKET/KEY".
  std::string String() const { return "s3://" + bucket + "/" + key; }
};

// True when `path` starts with "s3://": it is meant as an object URL, and a malformed one
// is an error rather than a local file name.
bool IsObjectURL(std::string_view path);

// Splits "s3://BUCKET/KEY". The bucket is 3 to 63 characters of lower-case letters, digits,
// dots and hyphens, beginning and ending with a letter or digit; the key (everything after
// the first "/" behind the bucket, possibly empty) is at most 1024 bytes without control
// characters. Errors name the URL: "invalid object URL \"s3://A\": ...".
Result<ObjectURL> ParseObjectURL(std::string_view url);

// ParseObjectURL for an object that is read or written: the key must also be non-empty and
// must not end in "/".
Result<ObjectURL> ParseObjectName(std::string_view url);

// The key percent-encoded for a request path: every byte except the unreserved characters
// (letters, digits, "-", ".", "_", "~") and "/" as %XX with upper-case hex.
std::string EscapePath(std::string_view key);

// A query parameter name or value percent-encoded the same way, "/" included.
std::string EscapeQuery(std::string_view text);

}  // namespace arkvale::objectstore

#endif  // ARKVALE_PLATFORM_OBJECTSTORE_URL_H_
