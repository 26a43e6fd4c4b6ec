// The options of one restore run.
#ifndef ARKVALE_PKG_RESTORE_OPTIONS_H_
#define ARKVALE_PKG_RESTORE_OPTIONS_H_

#include <string>

namespace arkvale::restore {

// Filled by the command line (one record per `restore` command, created when the command
// is built and kept until the process ends) and read by ProcessRestore.
struct Options {
  std::string ApiServer;    // --api-server: API server URL, overrides the kubeconfig
  std::string Context;      // --context: kubeconfig context
  std::string KubeConf;     // --kubeconfig: kubeconfig path
  std::string LocalDir;     // --local-dir: the archive to restore
  std::string RestoreConf;  // --restore-conf: restore configuration file, optional
};

}  // namespace arkvale::restore

#endif  // ARKVALE_PKG_RESTORE_OPTIONS_H_
