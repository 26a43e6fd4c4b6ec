// Archives named by an object URL ("s3://BUCKET/KEY", platform/objectstore) wherever an
// archive is read: FetchArchive turns such a name into a local file that the caller reads
// as it would read a local archive.
//
// Thread-safety: FetchArchive keeps no state; a FetchedArchive is owned by one caller.
#ifndef ARKVALE_PKG_UTIL_REMOTE_ARCHIVE_H_
#define ARKVALE_PKG_UTIL_REMOTE_ARCHIVE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/util/archive.h"
#include "platform/status/status.h"

namespace arkvale::util {

// A readable archive file. For a downloaded archive it owns the private directory the file
// lies in, removed with everything in it on destruction (on every return of the caller,
// also after an interruption by SIGINT or SIGTERM, which returns normally).
class FetchedArchive {
 public:
  ~FetchedArchive();
  FetchedArchive(const FetchedArchive&) = delete;
  FetchedArchive& operator=(const FetchedArchive&) = delete;

  // The local file to read: the path given, or the download.
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<FetchedArchive>> FetchArchive(const std::string&, const ArchiveLimits&);
  FetchedArchive(std::string path, std::string dir) : path_(std::move(path)), dir_(std::move(dir)) {}

  std::string path_;
  std::string dir_;  // empty for a local archive
};

// A local path is returned as it is (nothing is read here). An object URL is downloaded,
// with the object store settings of the environment and the command line
// (objectstore::ResolveSettings), into a new directory "arkvale-download-XXXXXX" (mode
// 0700) in $TMPDIR (else /tmp), keeping the key's base name. The object may be at most
// MaxArchiveBytes(limits) bytes; its content is checked against its checksum or ETag. An
// interruption by SIGINT or SIGTERM stops the download.
//
// Errors: the URL's, the settings', the store's ("GET s3://B/K: 404 NoSuchKey: ..."), an
// object over the limit ("s3://B/K is N bytes, more than the limit of M bytes; raise
// --max-total-size"), the interruption's.
Result<std::unique_ptr<FetchedArchive>> FetchArchive(const std::string& path, const ArchiveLimits& limits = {});

// The largest archive file that can hold what `limits` let DeCompress extract: the total
// and one more entry's content, a generous allowance of zip headers per entry, and room for
// an encryption layer's overhead.
uint64_t MaxArchiveBytes(const ArchiveLimits& limits);

}  // namespace arkvale::util

#endif  // ARKVALE_PKG_UTIL_REMOTE_ARCHIVE_H_
