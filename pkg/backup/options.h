// The options of one backup run.
#ifndef ARKVALE_PKG_BACKUP_OPTIONS_H_
#define ARKVALE_PKG_BACKUP_OPTIONS_H_

#include <chrono>
#include <string>
#include <vector>

#include "pkg/selection/selection.h"

namespace arkvale::backup {

// Filled by the command line (one record per `backup` command, created when the command is
// built and kept until the process ends) and read by ProcessBackup. Plain value; not
// shared between threads while it is written. The selection flags are its Selection.
struct Options : selection::Selection {
  std::string ApiServer;    // --api-server: API server URL, overrides the kubeconfig
  std::string Context;      // --context: kubeconfig context
  std::string KubeConf;     // --kubeconfig: kubeconfig path
  std::string Selector;     // --selector: label selector of every list and watch
  std::string LocalDir;     // --local-dir: dump directory, archive is LocalDir + ".zip"
  bool NoOwnerRef = false;  // --exclude-having-owner-ref
  // --sync-timeout: how long each type may take to be listed for the first time before
  // it is reported as not captured.
  std::chrono::nanoseconds SyncTimeout = std::chrono::minutes(5);
  // Encryption of the archive (age format), which is then LocalDir + ".zip.age".
  std::vector<std::string> EncryptTo;  // --encrypt-to: age1... recipients
  std::string EncryptToFile;           // --encrypt-to-file: recipients, one a line
  std::string PassphraseFile;          // --passphrase-file: a passphrase in its first line
  // --report: where the per-object report (pkg/report) is written at the end, also when the
  // run fails; "" for none.
  std::string Report;
};

}  // namespace arkvale::backup

#endif  // ARKVALE_PKG_BACKUP_OPTIONS_H_
