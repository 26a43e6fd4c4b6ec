// Discovery: the API groups, versions and resources a server offers.
//
// Servers that offer aggregated discovery are asked with two requests (/api and /apis,
// apidiscovery.k8s.io v2, else v2beta1); older servers with one request per group version.
// A group version that the aggregated answer marks stale (an aggregated API server that
// does not answer) is asked on its own, so that its error is the server's.
//
// Discovery has no later round to fall back on, as a list-watch cache has: a request that
// the server still throttles after the transport's own repeats (429) is sent again, a
// second later, for up to two minutes.
//
// Thread-safe: a DiscoveryClient holds no state besides its transport.
#ifndef ARKVALE_PLATFORM_KUBE_DISCOVERY_H_
#define ARKVALE_PLATFORM_KUBE_DISCOVERY_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/kube/rest_config.h"
#include "platform/kube/transport.h"
#include "platform/status/status.h"

namespace arkvale::kube {

struct APIResource {
  std::string name;  // plural, "deployments"; subresources as "deployments/scale"
  std::string singular_name;
  bool namespaced = false;
  std::string group;  // always filled, also for resources of the core group ("")
  std::string version;
  std::string kind;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  std::string storage_version_hash;
};

struct APIResourceList {
  std::string group_version;  // "apps/v1", "v1" for the core group
  std::vector<APIResource> resources;
};

// Parses "group/version" or "version" into its group ("" for the core group) and version.
// Error: "unexpected GroupVersion string: x".
Result<std::pair<std::string, std::string>> ParseGroupVersion(const std::string& gv);

// Calls `visit` with every resource of `lists` that is not a subresource, with its list
// and group, skipping (and logging) lists whose group version cannot be parsed. Stops at
// the first error `visit` returns.
Status ForEachResource(
    const std::vector<APIResourceList>& lists,
    const std::function<Status(const APIResourceList& list, const std::string& group, const APIResource& r)>& visit);

struct APIGroup {
  std::string name;                   // "" for the core group
  std::vector<std::string> versions;  // the server's order, preferred first
  std::string preferred_version;
};

// What one round of discovery found.
struct DiscoveryResult {
  std::vector<APIGroup> groups;            // the server's order, the core group first
  std::vector<APIResourceList> resources;  // per group version, in group then version order
  std::map<std::string, Status> failed;    // group version -> why it could not be read
};

class DiscoveryClient {
 public:
  explicit DiscoveryClient(std::shared_ptr<Transport> transport);
  static Result<std::shared_ptr<DiscoveryClient>> New(const RestConfig& config);

  // Uses one request per group version even where aggregated discovery is offered.
  void DisableAggregatedForTesting() { aggregated_ = false; }

  // Every group, every version it serves and each version's resources. When some group
  // versions cannot be read the whole discovery is repeated once; if they still fail:
  // "unable to retrieve the complete list of server APIs: GV: ERROR, ..." (sorted).
  Result<std::vector<APIResourceList>> ServerGroupsAndResources();

  // One round without the retry; failed group versions are reported, not an error. An
  // error only when nothing could be read (/api or /apis failed).
  Result<DiscoveryResult> Discover();

 private:
  Result<bool> discoverAggregated(const std::string& path, DiscoveryResult* out);
  Status discoverLegacy(DiscoveryResult* out);
  void fetchGroupVersion(const std::string& group, const std::string& version, DiscoveryResult* out);
  // transport_->Do, repeated while the server throttles it, for up to two minutes.
  Result<HttpResponse> get(const HttpRequest& request);

  std::shared_ptr<Transport> transport_;
  bool aggregated_ = true;  // set before use only
};

// The error of a discovery round with failed group versions.
Status FailedGroupVersionsError(const std::map<std::string, Status>& failed);

// An in-memory cache of one discovery round, filled on first use and kept until
// Invalidate. Thread-safe; concurrent first users share one round.
class CachedDiscovery {
 public:
  explicit CachedDiscovery(std::shared_ptr<DiscoveryClient> client) : client_(std::move(client)) {}

  // The cached round, discovering first when there is none.
  Result<std::shared_ptr<const DiscoveryResult>> Get();
  void Invalidate();

 private:
  const std::shared_ptr<DiscoveryClient> client_;
  std::mutex mu_;
  std::shared_ptr<const DiscoveryResult> cached_;  // guarded by mu_
};

}  // namespace arkvale::kube

#endif  // ARKVALE_PLATFORM_KUBE_DISCOVERY_H_
