/*
 * Copies the outcome of a finished batch Job from its status conditions into an annotation, and
 * returns without a change as soon as a part it needs is missing or has the wrong type.
 */
#include "pkg/util/filter/job.h"

#include <string>

namespace arkvale::filter {

namespace {

// False for a missing key or a value that is not a string.
bool textIs(const kube::Object& map, const char* key, const char* want) {
  auto it = map.find(key);
  return it != map.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

}  // namespace

void recordFinishedJob(kube::Object& content) {
  if (!content.is_object() || !textIs(content, "kind", "Job")) return;
  auto api_version = content.find("apiVersion");
  // The slash matters: "batch/v1" passes, while a Job of another group such as
  // "demo.arkvale.io/v1" does not.
  if (api_version == content.end() || !api_version->is_string() ||
      !api_version->get_ref<const std::string&>().starts_with("batch/")) {
    return;
  }
  auto status = content.find("status");
  auto metadata = content.find("metadata");
  if (status == content.end() || !status->is_object() || metadata == content.end() || !metadata->is_object()) return;
  auto conditions = status->find("conditions");
  if (conditions == status->end() || !conditions->is_array()) return;
  for (const kube::Object& condition : *conditions) {
    if (!condition.is_object() || !textIs(condition, "status", "True")) continue;
    // The first true condition of either type decides; others, such as SuccessCriteriaMet, are
    // passed over.
    for (const char* type : {"Complete", "Failed"}) {
      if (!textIs(condition, "type", type)) continue;
      kube::Object& annotations = (*metadata)["annotations"];
      // A missing entry was just created as null; it must become a map before a key is set.
      if (!annotations.is_object()) annotations = kube::Object::object();
      annotations[kFinishedJobAnnotation] = type;
      return;
    }
  }
}

}  // namespace arkvale::filter
