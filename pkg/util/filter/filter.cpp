#include "pkg/util/filter/filter.h"

#include "pkg/util/filter/job.h"

namespace arkvale::filter {

Status FilterInvalidAttributes(kube::Object& content) {
  if (!content.is_object()) return Status();  // no fields, nothing to remove
  recordFinishedJob(content);
  content.erase("status");
  auto kind = content.find("kind");
  if (kind != content.end() && kind->is_string() && kind->get_ref<const std::string&>() == "Service") {
    Status s = filterService(content);
    if (!s.ok()) return s.Wrapf("failed to filter service: {}");
  }
  return Status();
}

Status filterService(kube::Object& content) {
  auto spec = content.is_object() ? content.find("spec") : content.end();
  if (!content.is_object() || spec == content.end() || !spec->is_object()) {
    return Status::Error("failed to convert the service spec to a string-keyed map");
  }
  // Only addresses the API server allocated go: "None" marks a headless Service, is chosen by its author and
  // cannot be set afterwards, so it stays (and with it the per-pod DNS names of a StatefulSet using it).
  auto clusterIP = spec->find("clusterIP");
  const bool headless = clusterIP != spec->end() && clusterIP->is_string() && *clusterIP == "None";
  if (!headless) {
    spec->erase("clusterIP");
    spec->erase("clusterIPs");
  }
  return Status();
}

}  // namespace arkvale::filter
