/*
 * Maps a kind to the resource serving it by scanning a discovery result. Mapping decides when to
 * rediscover and words the error, while Find only searches one snapshot, which the shared pointer
 * keeps alive during the scan.
 */
#include "platform/kube/restmapper.h"

#include <optional>

#include "platform/log/log.h"

namespace arkvale::kube {

namespace {

std::optional<RESTMapping> Find(const DiscoveryResult& d, const GroupVersionKind& gvk) {
  auto in_version = [&](const std::string& version) -> std::optional<RESTMapping> {
    // The core group has no prefix: version v1 gives "v1", while group apps with v1 gives
    // "apps/v1".
    std::string gv = gvk.group.empty() ? version : gvk.group + "/" + version;
    for (const APIResourceList& list : d.resources) {
      if (list.group_version != gv) continue;
      for (const APIResource& r : list.resources) {
        // A name with a slash is a subresource: pods/status also has kind Pod, and must not be
        // taken for pods.
        if (r.kind != gvk.kind || r.name.find('/') != std::string::npos) continue;
        return RESTMapping{{gvk.group, version, r.name}, {gvk.group, version, gvk.kind}, r.namespaced};
      }
    }
    return std::nullopt;
  };
  if (!gvk.version.empty()) return in_version(gvk.version);
  for (const APIGroup& group : d.groups) {
    if (group.name != gvk.group) continue;
    for (const std::string& version : group.versions) {
      if (auto m = in_version(version)) return m;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<RESTMapping> RESTMapper::Mapping(const GroupVersionKind& gvk) {
  // Round 0 searches the cached result, round 1 a fresh one. An error from Get ends the lookup
  // without another round.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) discovery_->Invalidate();
    ARK_ASSIGN_OR_RETURN(std::shared_ptr<const DiscoveryResult> d, discovery_->Get());
    if (auto m = Find(*d, gvk)) return *m;
  }
  if (gvk.version.empty()) {
    return Status::Error(ErrorKind::kNotServed, fmt::format("no matches for kind {} in group {}", log::Quote(gvk.kind),
                                                            log::Quote(gvk.group)));
  }
  std::string gv = gvk.group.empty() ? gvk.version : gvk.group + "/" + gvk.version;
  return Status::Error(ErrorKind::kNotServed,
                       fmt::format("no matches for kind {} in version {}", log::Quote(gvk.kind), log::Quote(gv)));
}

}  // namespace arkvale::kube
