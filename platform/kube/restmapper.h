// RESTMapper: from a group, version and kind to the resource that serves it, over a
// discovery cache that is filled on the first lookup and then kept.
//
// A kind the cached discovery does not know makes the mapper discover once more before it
// gives up, so that a kind whose definition was created after the first lookup (a custom
// resource after its CustomResourceDefinition) is found.
//
// Thread-safe.
#ifndef ARKVALE_PLATFORM_KUBE_RESTMAPPER_H_
#define ARKVALE_PLATFORM_KUBE_RESTMAPPER_H_

#include <memory>

#include "platform/kube/discovery.h"
#include "platform/kube/object.h"
#include "platform/status/status.h"

namespace arkvale::kube {

struct RESTMapping {
  GroupVersionResource resource;
  GroupVersionKind gvk;
  bool namespaced = false;
};

class RESTMapper {
 public:
  explicit RESTMapper(std::shared_ptr<CachedDiscovery> discovery) : discovery_(std::move(discovery)) {}

  // The resource serving gvk. An empty version takes the first version, in the server's
  // order of preference, that serves the kind. Error when the server serves none:
  // `no matches for kind "Foo" in version "example.com/v1"`, or the discovery error.
  Result<RESTMapping> Mapping(const GroupVersionKind& gvk);

 private:
  const std::shared_ptr<CachedDiscovery> discovery_;
};

}  // namespace arkvale::kube

#endif  // ARKVALE_PLATFORM_KUBE_RESTMAPPER_H_
