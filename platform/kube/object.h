// The object model shared by the whole program: a Kubernetes object held unstructured,
// as a JSON value (maps, lists, texts, 64-bit integers, doubles, booleans, null), and the
// identifiers of types and API endpoints.
#ifndef ARKVALE_PLATFORM_KUBE_OBJECT_H_
#define ARKVALE_PLATFORM_KUBE_OBJECT_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace arkvale::kube {

// An unstructured object: {"apiVersion":..., "kind":..., "metadata":{...}, "spec":..., ...}.
using Object = nlohmann::json;

// The core group is the empty text.
struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  bool operator==(const GroupVersionKind&) const = default;
};

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
  bool operator==(const GroupVersionResource&) const = default;
};

}  // namespace arkvale::kube

#endif  // ARKVALE_PLATFORM_KUBE_OBJECT_H_
