/*
 * applyOverride dispatches on the kind text: what TypedObject::New recognises goes to
 * overrideWorkload, which edits a typed copy, and claims go to overrideClaim, which edits a JSON
 * copy. Both look up configuration sections by name, and a missing section merely skips its step.
 * A caller gets either a complete object or an error Status.
 */
#include "pkg/restore/override.h"

#include <optional>
#include <string>
#include <utility>

#include "pkg/restore/rewrite.h"
#include "pkg/util/helper/helper.h"
#include "platform/yaml/json_type.h"

namespace arkvale::restore {
namespace {

Result<kube::Object> overrideWorkload(const kube::Object& object, helper::TypedObject typed,
                                      const util::RestoreConfig& config) {
  // Runs before any section is looked up, so a wrongly typed field fails under any non-empty
  // configuration, even one with no section used here.
  Status converted = helper::ConvertToTypedObject(&object, &typed);
  if (!converted.ok()) {
    return Status::Errorf("failed to convert {} from unstructured object: {}", typed.kind(), converted.message());
  }
  if (auto images = config.find("ImageRepo"); images != config.end()) {
    // A null podSpec means there are no images to rewrite. Otherwise the spec is moved out and the
    // rewritten one is stored in its place.
    if (kube::Object* pod = typed.podSpec()) *pod = applyImagePodSpec(images->second, std::move(*pod));
  }
  if (typed.kind() == "StatefulSet") {
    auto classes = config.find("StorageClass");
    auto spec = typed.content().find("spec");
    if (classes != config.end() && spec != typed.content().end()) applyStatefulsetVolume(classes->second, *spec);
  }
  return helper::ToUnstructured(typed);
}

Result<kube::Object> overrideClaim(const kube::Object& object, const util::RestoreConfig& config) {
  // A null spec or class is as absent: nothing to rewrite.
  auto spec = object.find("spec");
  if (spec == object.end() || spec->is_null()) return object;
  if (!spec->is_object()) {
    return Status::Errorf("error retrieving storageClassName from pvc: spec is {}, not a map",
                          yaml::JsonTypeName(spec->type(), yaml::TypeWords::kYaml));
  }
  auto name = spec->find("storageClassName");
  if (name == spec->end() || name->is_null()) return object;
  if (!name->is_string()) {
    return Status::Errorf("error retrieving storageClassName from pvc: spec.storageClassName is {}, not a text",
                          yaml::JsonTypeName(name->type(), yaml::TypeWords::kYaml));
  }
  // Looked up only after the type checks, so a mistyped class is an error even without this
  // section.
  auto classes = config.find("StorageClass");
  if (classes == config.end()) return object;
  // An exact key lookup: with the key csi-disk, a claim of class csi-disk-fast is left alone.
  auto replacement = classes->second.find(name->get_ref<const std::string&>());
  if (replacement == classes->second.end()) return object;
  kube::Object out = object;
  out["spec"]["storageClassName"] = replacement->second;
  return out;
}

}  // namespace

Result<kube::Object> applyOverride(const kube::Object& object, const util::RestoreConfig& config) {
  if (config.empty()) return object;
  std::string kind;
  // A missing or non-text kind leaves the string empty, which matches no rule, so the object
  // passes unchanged.
  if (auto it = object.find("kind"); it != object.end() && it->is_string()) kind = it->get<std::string>();
  if (std::optional<helper::TypedObject> typed = helper::TypedObject::New(kind)) {
    return overrideWorkload(object, std::move(*typed), config);
  }
  if (kind == "PersistentVolumeClaim") return overrideClaim(object, config);
  return object;
}

}  // namespace arkvale::restore
