// The options of one restore run.
#ifndef ARKVALE_PKG_RESTORE_OPTIONS_H_
#define ARKVALE_PKG_RESTORE_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/selection/selection.h"
#include "pkg/util/archive.h"

namespace arkvale::restore {

// Filled by the command line (one record per `restore` command, created when the command
// is built and kept until the process ends) and read by ProcessRestore. The selection
// flags, naming the archive's namespaces, are its Selection (select.h).
struct Options : selection::Selection {
  std::string ApiServer;    // --api-server: API server URL, overrides the kubeconfig
  std::string Context;      // --context: kubeconfig context
  std::string KubeConf;     // --kubeconfig: kubeconfig path
  std::string LocalDir;     // --local-dir: the archive to restore
  std::string RestoreConf;  // --restore-conf: restore configuration file, optional
  bool DryRun = false;      // --dry-run: every create is the server's dry run; nothing is stored
  // --settle: seconds to wait after the last create before checking that every created
  // object still exists with the uid it got; 0 skips the wait and that check.
  int64_t Settle = 5;

  // Extraction limits of the archive (--max-entries, --max-entry-size, --max-total-size).
  int64_t MaxEntries = static_cast<int64_t>(util::ArchiveLimits{}.maxEntries);      // entries in the archive
  int64_t MaxEntrySize = static_cast<int64_t>(util::ArchiveLimits{}.maxEntrySize);  // uncompressed bytes of one entry
  int64_t MaxTotalSize = static_cast<int64_t>(util::ArchiveLimits{}.maxTotalSize);  // of all entries together

  // Reading the archive: keys of an age-encrypted one, and whether to skip the check
  // against its manifest.
  std::string Identity;        // --identity: age identity file
  std::string PassphraseFile;  // --passphrase-file: passphrase in its first line
  bool SkipVerify = false;     // --skip-verify

  // --report: where the per-object report (pkg/report) is written at the end, also when the
  // run fails; "" for none.
  std::string Report;
  // --only-failed: a report of an earlier restore; only the objects it counts as failed are
  // restored (a further narrowing of the selection below).
  std::string OnlyFailed;

  // Where the selected objects are restored (select.h).
  std::vector<std::string> NamespaceMapping;  // --namespace-mapping: OLD=NEW entries
};

}  // namespace arkvale::restore

#endif  // ARKVALE_PKG_RESTORE_OPTIONS_H_
