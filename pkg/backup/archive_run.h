// What a backup writes about itself into its archive: the archive's name, the encryption
// its options ask for, and the run's record for the manifest (pkg/util/manifest.h).
#ifndef ARKVALE_PKG_BACKUP_ARCHIVE_RUN_H_
#define ARKVALE_PKG_BACKUP_ARCHIVE_RUN_H_

#include <string>

#include "pkg/backup/options.h"
#include "pkg/util/manifest.h"
#include "platform/kube/rest_config.h"

namespace arkvale::backup {

// LocalDir + ".zip", or LocalDir + ".zip.age" when the options ask for encryption.
std::string archiveName(const Options& options);

// The manifest's record of this run: arkvale's version, the time now (UTC), the server's
// version (GET /version; empty, with a warning, when it cannot be read) and the selection
// flags by long name. The files and kinds are filled in when the archive is written.
util::Manifest runRecord(const Options& options, const kube::RestConfig& config);

}  // namespace arkvale::backup

#endif  // ARKVALE_PKG_BACKUP_ARCHIVE_RUN_H_
