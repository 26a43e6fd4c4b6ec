/*
 * Turns one restored object into a create request and sorts the answer into an outcome. An attempt
 * maps the object's kind to a resource, refuses a PersistentVolume whose policy is Delete, sends
 * the create, and after an unexplained refusal asks whether the name is taken. adaptToTarget edits
 * the object in place and is not called by the attempt, so a caller that needs it runs it first.
 * awaitEstablished waits on a watch for a CustomResourceDefinition. Objects are untyped trees, so
 * the helpers check the type of a level before they descend and treat a wrong one as missing.
 */
#include "pkg/restore/create.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "pkg/util/filter/job.h"
#include "platform/log/log.h"

namespace arkvale::restore {

// A value of another type, such as a number, counts as missing, so get<std::string> is never asked
// to convert one.
std::string textAt(const kube::Object& map, std::string_view key) {
  if (!map.is_object()) return "";
  auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string metadataText(const kube::Object& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find("metadata");
  return it == object.end() ? "" : textAt(*it, key);
}

namespace {

// Whether the object `name` exists, asked by a list restricted to that name.
bool exists(kube::DynamicClient& client, const kube::GroupVersionResource& gvr, const std::string& ns,
            const std::string& name) {
  kube::ListOptions options;
  options.field_selector = "metadata.name=" + name;
  Result<kube::ObjectList> list = client.Resource(gvr).Namespace(ns)->List(options);
  // A list that fails counts as "not there": the caller then keeps kFailed and the error of the
  // create itself.
  return list.ok() && !list->items.empty();
}

}  // namespace

kube::GroupVersionKind objectGroupVersionKind(const kube::Object& object) {
  std::string api_version = textAt(object, "apiVersion");
  std::string kind = textAt(object, "kind");
  size_t slash = api_version.find('/');
  // "v1" has no slash: the group is "" and the whole text is the version. "apps/v1" is cut below
  // into "apps" and "v1".
  if (slash == std::string::npos) return {"", api_version, kind};
  if (api_version.find('/', slash + 1) != std::string::npos) return {};
  return {api_version.substr(0, slash), api_version.substr(slash + 1), kind};
}

Result<kube::GroupVersionResource> getGroupVersionResource(kube::RESTMapper& mapper, const std::string& group,
                                                           const std::string& version, const std::string& kind) {
  Result<kube::RESTMapping> mapping = mapper.Mapping({group, version, kind});
  if (!mapping.ok()) return mapping.status();
  return mapping->resource;
}

bool hasDeleteReclaimPolicy(const kube::Object& object) {
  if (!object.is_object()) return false;
  auto spec = object.find("spec");
  if (spec == object.end() || !spec->is_object()) return false;
  auto policy = spec->find("persistentVolumeReclaimPolicy");
  return policy != spec->end() && policy->is_string() && policy->get<std::string>() == "Delete";
}

void dropGeneratedJobSelector(kube::Object& object) {
  kube::GroupVersionKind gvk = objectGroupVersionKind(object);
  if (gvk.group != "batch" || gvk.kind != "Job") return;
  auto spec = object.find("spec");
  if (spec == object.end() || !spec->is_object()) return;
  auto manual = spec->find("manualSelector");
  // Only the boolean true marks the selector as the Job's own; a missing or different value goes
  // on to the label check below.
  if (manual != spec->end() && manual->is_boolean() && manual->get<bool>()) return;
  static constexpr const char* kGenerated[] = {"controller-uid", "batch.kubernetes.io/controller-uid"};
  auto selector = spec->find("selector");
  if (selector == spec->end() || !selector->is_object()) return;
  auto match = selector->find("matchLabels");
  if (match == selector->end() || !match->is_object()) return;
  bool generated = false;
  for (const char* label : kGenerated) generated = generated || match->contains(label);
  if (!generated) return;
  // Ends the life of what `selector` and `match` point to, so neither may be used from here on.
  // `spec` itself stays valid.
  spec->erase("selector");
  kube::Object* labels = nullptr;
  if (auto t = spec->find("template"); t != spec->end() && t->is_object()) {
    if (auto m = t->find("metadata"); m != t->end() && m->is_object()) {
      if (auto l = m->find("labels"); l != m->end() && l->is_object()) labels = &*l;
    }
  }
  if (labels != nullptr) {
    for (const char* label : kGenerated) labels->erase(label);
  }
  if (auto m = object.find("metadata"); m != object.end() && m->is_object()) {
    if (auto l = m->find("labels"); l != m->end() && l->is_object()) {
      for (const char* label : kGenerated) l->erase(label);
    }
  }
}

namespace {

// The member `key` of `parent` when it is a map, else nullptr.
kube::Object* mapAt(kube::Object& parent, const char* key) {
  // The pointer leads into `parent` itself, so edits through it change the object; it is good only
  // until that member is erased.
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  return it != parent.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

std::string adaptToTarget(kube::Object& object) {
  const kube::GroupVersionKind gvk = objectGroupVersionKind(object);
  // This pointer and the next stay valid across dropGeneratedJobSelector, which erases members
  // inside spec and the labels but not these two maps.
  kube::Object* spec = mapAt(object, "spec");
  kube::Object* metadata = mapAt(object, "metadata");
  if (gvk.group == "batch" && gvk.kind == "Job") {
    dropGeneratedJobSelector(object);
    kube::Object* annotations = metadata != nullptr ? mapAt(*metadata, "annotations") : nullptr;
    const std::string finished = annotations != nullptr ? textAt(*annotations, filter::kFinishedJobAnnotation) : "";
    // An empty annotation counts as not finished, and a Job without a spec map has nowhere to put
    // `suspend`; either way the Job is not suspended and there is nothing to report.
    if (finished.empty() || spec == nullptr) return "";
    (*spec)["suspend"] = true;
    return fmt::format(
        "Job {}/{} had finished ({}) in the source cluster: created suspended, so that it does not run "
        "again",
        metadataText(object, "namespace"), metadataText(object, "name"), finished);
  }
  // PersistentVolume and PersistentVolumeClaim belong to the core group, whose name is empty; a
  // kind of the same name in another group must not be touched.
  if (!gvk.group.empty()) return "";
  if (gvk.kind == "PersistentVolume" && spec != nullptr) {
    if (kube::Object* claim = mapAt(*spec, "claimRef")) {
      claim->erase("uid");
      claim->erase("resourceVersion");
    }
  } else if (gvk.kind == "PersistentVolumeClaim" && metadata != nullptr) {
    if (kube::Object* annotations = mapAt(*metadata, "annotations")) {
      annotations->erase("pv.kubernetes.io/bind-completed");
      annotations->erase("pv.kubernetes.io/bound-by-controller");
    }
  }
  return "";
}

CreateOutcome classifyCreateError(const Status& error, bool from_mapping) {
  if (error.ok()) return CreateOutcome::kCreated;
  if (from_mapping) {
    // The mapper's own answer when discovery went well but lists no such kind; discovery
    // errors (an unreachable server) are of other kinds.
    return error.Is(ErrorKind::kNotServed) ? CreateOutcome::kKindNotServed : CreateOutcome::kFailed;
  }
  // This test and the next apply to a create only. A NotFound about another resource is not a
  // missing namespace and ends as kFailed.
  if (error.IsAlreadyExists()) return CreateOutcome::kExisted;
  // The namespace lifecycle admission answers NotFound about the resource "namespaces".
  if (error.IsNotFound() && error.resource() == "namespaces") return CreateOutcome::kNamespaceMissing;
  return CreateOutcome::kFailed;
}

namespace {

// The resource that serves `object`'s kind, or the mapper's error.
Result<kube::GroupVersionResource> objectResource(kube::RESTMapper& mapper, const kube::Object& object) {
  kube::GroupVersionKind gvk = objectGroupVersionKind(object);
  return getGroupVersionResource(mapper, gvk.group, gvk.version, gvk.kind);
}

// The last member, mapping_failed, is what makes logCreateFailure log this error; failures of the
// create itself leave it false.
CreateResult mappingFailure(const Status& error) {
  return {classifyCreateError(error, /*from_mapping=*/true), error, true};
}

}  // namespace

// Goes through the same lookup as tryCreateResourceObj, so both agree on the kind. It does not
// look at the reclaim policy: a PersistentVolume set to Delete passes here and is refused by the
// create.
CreateResult checkKindServed(kube::RESTMapper& mapper, const kube::Object& object) {
  Result<kube::GroupVersionResource> gvr = objectResource(mapper, object);
  if (!gvr.ok()) return mappingFailure(gvr.status());
  return {CreateOutcome::kCreated, Status()};
}

CreateResult tryCreateResourceObj(kube::DynamicClient& client, kube::RESTMapper& mapper, const kube::Object& object,
                                  const kube::CreateOptions& options) {
  Result<kube::GroupVersionResource> gvr = objectResource(mapper, object);
  if (!gvr.ok()) return mappingFailure(gvr.status());

  const std::string kind = textAt(object, "kind");
  const std::string name = metadataText(object, "name");
  const std::string ns = metadataText(object, "namespace");
  // Compares the mapped resource, not the text of the kind, and comes before the request, so a dry
  // run refuses such a volume as well.
  if (*gvr == kube::GroupVersionResource{"", "v1", "persistentvolumes"} && hasDeleteReclaimPolicy(object)) {
    return {CreateOutcome::kFailed,
            Status::Errorf("skipping restore for PersistentVolume {}: ReclaimPolicy is 'Delete'. Please manually "
                           "restore this resource",
                           name)};
  }

  Result<kube::Object> created = client.Resource(*gvr).Namespace(ns)->Create(object, options);
  if (created.ok()) {
    CreateResult result{CreateOutcome::kCreated, Status()};
    if (options.dry_run) {
      ARK_INFOF("Dry run: would create resource(kind={}, {}/{})", kind, ns, name);
    } else {
      ARK_INFOF("Created resource(kind={}, {}/{})", kind, ns, name);
      // The uid is taken from the server's answer, since one that `object` may carry is not the
      // new object's.
      result.uid = metadataText(*created, "uid");
      result.resource = *gvr;
    }
    return result;
  }
  CreateOutcome outcome = classifyCreateError(created.status(), /*from_mapping=*/false);
  // An object without a name cannot be looked up, so its failure stands. Outcomes that
  // classifyCreateError could explain, such as a missing namespace, skip the extra list.
  if (outcome == CreateOutcome::kFailed && !name.empty() && exists(client, *gvr, ns, name)) {
    // The server looks for an existing object of the same name only after validation and
    // admission: a Service's node ports are found taken by the existing Service, and an
    // admission webhook that does not answer refuses the create of an object it guards.
    outcome = CreateOutcome::kExisted;
  }
  if (outcome == CreateOutcome::kExisted) {
    if (options.dry_run) {
      ARK_INFOF("Dry run: resource(kind={}, {}/{}) already exists", kind, ns, name);
    } else {
      ARK_INFOF("Resource(kind={}, {}/{}) is already exists", kind, ns, name);
    }
    return {outcome, Status()};
  }
  return {outcome, created.status()};
}

void logCreateFailure(const kube::Object& object, const CreateResult& result) {
  // Only a failed mapping is logged here; a refused or failed create is logged by the
  // caller alone.
  if (result.mapping_failed) {
    ARK_ERRORF("Failed to get GVR from GVK {} {}. Error: {}", textAt(object, "apiVersion"), textAt(object, "kind"),
               result.error.message());
  }
}

namespace {

bool hasTrueCondition(const kube::Object& object, std::string_view type) {
  auto status = object.is_object() ? object.find("status") : object.end();
  if (status == object.end() || !status->is_object()) return false;
  auto conditions = status->find("conditions");
  if (conditions == status->end() || !conditions->is_array()) return false;
  for (const kube::Object& condition : *conditions) {
    if (textAt(condition, "type") == type && textAt(condition, "status") == "True") return true;
  }
  return false;
}

}  // namespace

Status awaitEstablished(kube::DynamicClient& client, const std::string& name, std::chrono::milliseconds timeout) {
  kube::ListOptions options;
  options.field_selector = "metadata.name=" + name;
  // Rounds up to whole seconds, at least one: 1500 ms gives 2, 0 ms gives 1. The loop below keeps
  // no clock, so this timeout on the watch is what bounds the wait.
  options.timeout_seconds = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(timeout).count());
  // Without a resource version the watch begins with the definition as it is now.
  Result<std::unique_ptr<kube::WatchStream>> watch =
      client.Resource({"apiextensions.k8s.io", "v1", "customresourcedefinitions"}).Namespace("")->Watch(options);
  if (!watch.ok()) return watch.status();
  for (;;) {
    Result<std::optional<kube::WatchEvent>> event = (*watch)->Next();
    if (!event.ok()) return event.status();
    if (!event->has_value()) {
      return Status::Errorf("CustomResourceDefinition {} is not established after {} s", name, options.timeout_seconds);
    }
    const kube::WatchEvent& e = **event;
    switch (e.type) {
      case kube::EventType::kAdded:
      case kube::EventType::kModified:
        // A definition that is established already is found here on its first event; one without
        // the condition keeps the loop waiting for the next change.
        if (hasTrueCondition(e.object, "Established")) return Status();
        break;
      case kube::EventType::kDeleted:
        return Status::Errorf("CustomResourceDefinition {} was deleted", name);
      case kube::EventType::kError:
        return Status::Errorf("watch of CustomResourceDefinition {}: {}", name, textAt(e.object, "message"));
      case kube::EventType::kBookmark:
        break;
    }
  }
}

// Makes one real attempt and no second: a missing namespace or a kind not served yet, which
// another attempt might resolve, is returned as an error like the rest.
Status createResourceObj(kube::DynamicClient& client, kube::RESTMapper& mapper, const kube::Object& object) {
  CreateResult result = tryCreateResourceObj(client, mapper, object);
  if (result.outcome == CreateOutcome::kCreated || result.outcome == CreateOutcome::kExisted) return Status();
  logCreateFailure(object, result);
  return result.error;
}

}  // namespace arkvale::restore
