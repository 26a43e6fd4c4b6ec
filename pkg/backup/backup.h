// The backup run.
#ifndef ARKVALE_PKG_BACKUP_BACKUP_H_
#define ARKVALE_PKG_BACKUP_BACKUP_H_

#include "pkg/backup/options.h"
#include "platform/status/status.h"

namespace arkvale::backup {

// Backs up the cluster that `options` select into the archive options.LocalDir + ".zip".
Status ProcessBackup(const Options& options);

}  // namespace arkvale::backup

#endif  // ARKVALE_PKG_BACKUP_BACKUP_H_
