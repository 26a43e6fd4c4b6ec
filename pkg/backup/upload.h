// Backups into object storage: `backup -d s3://BUCKET/KEY`.
//
// The archive is written locally as for any backup, into a private directory
// "arkvale-upload-XXXXXX" (mode 0700) made in the working directory, and then uploaded
// to KEY plus the archive's suffix (".zip", as the local file would be named). The
// object appears only once it is complete (platform/objectstore). After a successful
// upload the directory is removed; when the backup or the upload fails, or the process is
// interrupted during the upload, the local archive is kept and named in the error and in
// an error log line ("the archive is kept at PATH"), and nothing is left in the bucket.
// A backup that failed without writing an archive leaves nothing behind.
//
// The URL, the settings and the bucket (that it exists and the credentials may use it)
// are checked before the backup starts, so that a wrong key or bucket fails at once.
//
// Thread-safety: called once per process, on one thread.
#ifndef ARKVALE_PKG_BACKUP_UPLOAD_H_
#define ARKVALE_PKG_BACKUP_UPLOAD_H_

#include <functional>

#include "pkg/backup/options.h"
#include "platform/status/status.h"

namespace arkvale::backup {

// Calls `process` with `options` unchanged when LocalDir is a local path; for an object
// URL as described above.
Status WithObjectStore(const Options& options, const std::function<Status(const Options&)>& process);

}  // namespace arkvale::backup

#endif  // ARKVALE_PKG_BACKUP_UPLOAD_H_
