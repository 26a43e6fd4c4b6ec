// RestClient: the connection to one cluster's API server, built once per command run from
// the API server address, context and kubeconfig options.
//
// New reads the kubeconfig (or the in-cluster configuration) and builds the clients, but
// sends nothing: an unreachable server shows at the first request. The record is
// read-only after New; the dynamic client and the REST mapper are safe to use from any
// number of threads. The REST mapper discovers the server's resources on its first lookup
// and keeps them for the rest of the run.
#ifndef ARKVALE_PKG_CLIENT_CLIENT_H_
#define ARKVALE_PKG_CLIENT_CLIENT_H_

#include <memory>
#include <string>

#include "platform/kube/dynamic.h"
#include "platform/kube/kubeconfig.h"
#include "platform/kube/rest_config.h"
#include "platform/kube/restmapper.h"
#include "platform/status/status.h"

namespace arkvale::client {

class RestClient {
 public:
  // apiServer replaces the selected cluster's address (keeping the credentials and the
  // CA); context selects a context of the kubeconfig; kubeconfig names the file to read,
  // or, when empty, the files of KUBECONFIG or else ~/.kube/config; with no server named
  // anywhere, inside a pod, the pod's configuration. Each may be empty.
  // Error: "failed to build a restconfig: ..." when the configuration cannot be loaded;
  // the transport's error when its credentials cannot be read.
  static Result<RestClient> New(const std::string& apiServer, const std::string& context,
                                const std::string& kubeconfig);
  // As New, with the in-cluster source given (for tests).
  static Result<RestClient> New(const std::string& apiServer, const std::string& context, const std::string& kubeconfig,
                                const kube::InClusterSource& inCluster);

  const kube::RestConfig& GetRestConfig() const { return *cfg; }
  const std::shared_ptr<kube::DynamicClient>& GetDynamicClientSet() const { return dynamicClientSet; }
  const std::shared_ptr<kube::RESTMapper>& GetRestMapper() const { return restMapper; }

 private:
  RestClient() = default;

  std::shared_ptr<const kube::RestConfig> cfg;
  std::shared_ptr<kube::DynamicClient> dynamicClientSet;
  std::shared_ptr<kube::RESTMapper> restMapper;
};

}  // namespace arkvale::client

#endif  // ARKVALE_PKG_CLIENT_CLIENT_H_
