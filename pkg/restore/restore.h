// The restore run.
#ifndef ARKVALE_PKG_RESTORE_RESTORE_H_
#define ARKVALE_PKG_RESTORE_RESTORE_H_

#include "pkg/restore/options.h"
#include "platform/status/status.h"

namespace arkvale::restore {

// Restores the archive options.LocalDir into the cluster that `options` select.
Status ProcessRestore(const Options& options);

}  // namespace arkvale::restore

#endif  // ARKVALE_PKG_RESTORE_RESTORE_H_
