// The restore run.
#ifndef ARKVALE_PKG_RESTORE_RESTORE_H_
#define ARKVALE_PKG_RESTORE_RESTORE_H_

#include "pkg/restore/options.h"
#include "platform/status/status.h"

namespace arkvale::restore {

// Restores the archive options.LocalDir into the cluster that `options` select.
//
// Connects, extracts the archive into a new directory of the run's own in the working
// directory (created exclusively, removed with everything in it when the run ends, also
// after a failure), loads the objects in restore order, keeps those the selection flags
// choose and maps their namespaces (select.h), leaves out what the target's controllers
// make and what describes the source's machines and orders the rest (plan.h), reads the
// restore configuration (options.RestoreConf, when set), adds a bare Namespace for each
// namespace of the objects that neither the archive nor the cluster has (namespaces.h),
// rewrites each object as the configuration says,
// adapts it to the new cluster (adaptToTarget), re-links its owner references
// (owners.h) and creates it (restorer.h: order, held-back objects, concurrency). On a
// terminal, a progress line is drawn on standard error meanwhile. After the last create
// it checks that what it created stays (verify.h; options.Settle seconds), counting the
// objects that do not as failed. Ends with the log line
// "Restore(TOTAL) finished, FAILED resources restore tasks failed, OK resources restore
// tasks success[, SKIPPED skipped]" (TOTAL without the skipped objects).
//
// Errors of the preparation steps, before any object is created:
//   the selection flags' and the mapping's errors (select.h), before connecting; a
//   selector of a namespaced type without namespace, or a mapping into a namespace the
//   archive holds, after loading
//   "failed to create a client: ..."            the connection cannot be built
//   the errors of util::OpenArchive and util::CheckArchive (archive_file.h): an encrypted
//   archive without its key, a wrong key, a truncated or altered encrypted file, an archive
//   that does not match its manifest (the damaged entries named)
//   "depress zip failed: ARCHIVE: ..."          the archive cannot be extracted (with the
//                                                flag that raises an exceeded limit)
//   "decode backup resource file error: ..."    the objects cannot be loaded (files named as
//                                                the archive names them below its top)
//   "decode restore-conf file error: ..."       the restore configuration cannot be read
// When every preparation step succeeded but some objects could not be restored, the error
// is PartialFailure ("F of T objects could not be restored"; IsPartialFailure is true).
//
// With options.DryRun every create is the server's dry run (restorer.h, Dry run): nothing
// is written to the cluster. The run ends with the log line "Dry run of restore(TOTAL)
// finished: C would be created (U of them not validated by the server), E already exist,
// F would fail[, SKIPPED skipped]; nothing was written to the cluster" instead, and when F > 0 the error is
// DryRunFailure ("F of T objects would fail to restore (dry run, nothing was written)";
// IsPartialFailure is true).
Status ProcessRestore(const Options& options);

// The error of a run whose objects were not all restored, and of a dry run that found
// objects that would not be.
Status PartialFailure(int failed, int total);
Status DryRunFailure(int failed, int total);
bool IsPartialFailure(const Status& status);

}  // namespace arkvale::restore

#endif  // ARKVALE_PKG_RESTORE_RESTORE_H_
