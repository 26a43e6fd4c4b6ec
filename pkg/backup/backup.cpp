#include "pkg/backup/backup.h"

#include "pkg/client/client.h"

namespace arkvale::backup {

// Connects to the cluster; the capture pipeline that follows is not in place yet.
Status ProcessBackup(const Options& options) {
  auto client = client::RestClient::New(options.ApiServer, options.Context, options.KubeConf);
  if (!client.ok()) return client.status().Wrapf("failed to create a client: {}");
  return Status::Error("backup is not implemented");
}

}  // namespace arkvale::backup
