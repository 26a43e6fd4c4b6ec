/*
 * Predicts what a dry run would bring into being and reports the objects the server could not
 * check for that reason. RecordCreated fills the sets of namespaces and kinds, UnvalidatedReason
 * looks an object up in them, and AddFinding and LogFindings gather and print the results. A
 * definition must be recorded before the objects of its kind are looked up, and both sides must
 * spell the keys alike.
 */
#include "pkg/restore/dry_run.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pkg/restore/create.h"
#include "platform/log/log.h"

namespace arkvale::restore {

namespace {

// Gives for example "demo.arkvale.io/v1 Widget", the same form DefinedKinds builds for a
// CustomResourceDefinition; the two must change together.
std::string kindKey(const kube::Object& object) { return textAt(object, "apiVersion") + " " + textAt(object, "kind"); }

}  // namespace

// The kinds a definition makes served: "group/version kind" for each served version of a
// CustomResourceDefinition, "group/version" (any kind) for an APIService.
std::vector<std::string> DefinedKinds(const kube::Object& object) {
  std::vector<std::string> out;
  auto spec = object.find("spec");
  if (spec == object.end() || !spec->is_object()) return out;
  const std::string group = textAt(*spec, "group");
  // Tests the kind alone; RecordCreated asks DefinesKinds first, which checks the group too.
  if (objectGroupVersionKind(object).kind == "APIService") {
    if (std::string version = textAt(*spec, "version"); !version.empty()) out.push_back(group + "/" + version);
    return out;
  }
  auto names = spec->find("names");
  const std::string kind = names != spec->end() ? textAt(*names, "kind") : "";
  if (kind.empty()) return out;
  // A version named both here and in the versions list comes out twice; the set in RecordCreated
  // merges the two.
  if (std::string version = textAt(*spec, "version"); !version.empty()) {
    out.push_back(fmt::format("{}/{} {}", group, version, kind));
  }
  auto versions = spec->find("versions");
  if (versions == spec->end() || !versions->is_array()) return out;
  for (const kube::Object& v : *versions) {
    auto served = v.is_object() ? v.find("served") : v.end();
    // Only an explicit false skips a version; one without a served field counts as served.
    if (served != v.end() && served->is_boolean() && !served->get<bool>()) continue;
    if (std::string name = textAt(v, "name"); !name.empty()) out.push_back(fmt::format("{}/{} {}", group, name, kind));
  }
  return out;
}

bool DefinesKinds(const kube::Object& object) {
  kube::GroupVersionKind gvk = objectGroupVersionKind(object);
  return (gvk.group == "apiextensions.k8s.io" && gvk.kind == "CustomResourceDefinition") ||
         (gvk.group == "apiregistration.k8s.io" && gvk.kind == "APIService");
}

void DryRunRecord::RecordCreated(const kube::Object& object) {
  // The empty group keeps out a custom kind that is also called Namespace.
  if (textAt(object, "kind") == "Namespace" && objectGroupVersionKind(object).group.empty()) {
    namespaces_.insert(metadataText(object, "name"));
  }
  if (DefinesKinds(object)) {
    for (std::string& key : DefinedKinds(object)) kinds_.insert(std::move(key));
  }
}

std::string DryRunRecord::UnvalidatedReason(const kube::Object& object) const {
  // The first lookup finds kinds of a CustomResourceDefinition, the second a whole group/version
  // served through an APIService.
  if (kinds_.contains(kindKey(object)) || kinds_.contains(textAt(object, "apiVersion"))) {
    return fmt::format("its kind {} of {} would be defined by this restore", textAt(object, "kind"),
                       textAt(object, "apiVersion"));
  }
  return "";
}

void DryRunRecord::AddFinding(std::size_t index, const kube::Object& object, std::string why, bool failed) {
  findings_.push_back({index, textAt(object, "kind"), metadataText(object, "namespace"), metadataText(object, "name"),
                       std::move(why), failed});
}

void DryRunRecord::LogFindings() {
  // Sorts in place and keeps the findings, so a second call would log them again.
  std::sort(findings_.begin(), findings_.end(), [](const Finding& a, const Finding& b) { return a.index < b.index; });
  for (const Finding& f : findings_) {
    if (f.failed) {
      ARK_ERRORF("Dry run: would fail to create resource(kind={}, {}/{}): {}", f.kind, f.ns, f.name, f.why);
    } else {
      ARK_WARNINGF("Dry run: would create resource(kind={}, {}/{}), not validated by the server: {}", f.kind, f.ns,
                   f.name, f.why);
    }
  }
}

}  // namespace arkvale::restore
