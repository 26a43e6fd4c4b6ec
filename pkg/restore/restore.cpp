#include "pkg/restore/restore.h"

#include "pkg/client/client.h"

namespace arkvale::restore {

// Connects to the cluster; unpacking and creating objects are not in place yet.
Status ProcessRestore(const Options& options) {
  auto client = client::RestClient::New(options.ApiServer, options.Context, options.KubeConf);
  if (!client.ok()) return client.status().Wrapf("failed to create a client: {}");
  return Status::Error("restore is not implemented");
}

}  // namespace arkvale::restore
