/*
 * Builds the cluster client from the connection flags: resolves a configuration, opens a transport
 * from it, then creates the REST mapper and the dynamic client on top. The first overload only
 * adds the in-cluster source taken from the environment, while the second accepts it as an
 * argument.
 */
#include "pkg/client/client.h"

#include "platform/kube/discovery.h"
#include "platform/kube/transport.h"

namespace arkvale::client {

Result<RestClient> RestClient::New(const std::string& apiServer, const std::string& context,
                                   const std::string& kubeconfig) {
  return New(apiServer, context, kubeconfig, kube::InClusterSource::FromEnvironment());
}

Result<RestClient> RestClient::New(const std::string& apiServer, const std::string& context,
                                   const std::string& kubeconfig, const kube::InClusterSource& inCluster) {
  Result<kube::RestConfig> config = kube::BuildRestConfig(kube::LoadingRules::FromEnvironment(kubeconfig),
                                                          {.server = apiServer, .context = context}, inCluster);
  if (!config.ok()) return config.status().Wrapf("failed to build a restconfig: {}");

  // One transport serves discovery and the dynamic client, so that they share
  // connections and credentials.
  ARK_ASSIGN_OR_RETURN(std::shared_ptr<kube::Transport> transport, kube::Transport::New(*config));

  // The order of the moves matters: the transport is created from the configuration before that is
  // moved into cfg, and discovery copies the transport pointer before the dynamic client takes it
  // over.
  RestClient client;
  client.cfg = std::make_shared<const kube::RestConfig>(std::move(config).value());
  auto discovery = std::make_shared<kube::DiscoveryClient>(transport);
  client.restMapper = std::make_shared<kube::RESTMapper>(std::make_shared<kube::CachedDiscovery>(discovery));
  client.dynamicClientSet = std::make_shared<kube::DynamicClient>(std::move(transport));
  return client;
}

}  // namespace arkvale::client
