/*
 * Works in two passes: the object list alone yields the candidate namespaces, then a create in
 * dry-run mode asks the server about each candidate. Namespaces found missing are collected apart
 * and spliced in front of the caller's list in one step at the end, so the list stays untouched
 * until every answer is in.
 */
#include "pkg/restore/namespaces.h"

#include <iterator>
#include <memory>
#include <set>
#include <utility>

#include "pkg/restore/create.h"
#include "platform/log/log.h"

namespace arkvale::restore {

std::vector<std::string> undefinedNamespaces(const std::vector<kube::Object>& objects) {
  std::set<std::string> defined;
  // Needs a full pass of its own, since a Namespace object may come after the objects that live in
  // it.
  for (const kube::Object& object : objects) {
    const kube::GroupVersionKind gvk = objectGroupVersionKind(object);
    if (gvk.group.empty() && gvk.kind == "Namespace") defined.insert(metadataText(object, "name"));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const kube::Object& object : objects) {
    std::string ns = metadataText(object, "namespace");
    // The insert runs last, so only undefined names enter the set. It stores a copy, which leaves
    // ns free to be moved below.
    if (ns.empty() || defined.count(ns) > 0 || !seen.insert(ns).second) continue;
    out.push_back(std::move(ns));
  }
  return out;
}

void addMissingNamespaces(kube::DynamicClient& client, std::vector<kube::Object>& objects, bool dryRun) {
  const std::vector<std::string> undefined = undefinedNamespaces(objects);
  if (undefined.empty()) return;
  std::unique_ptr<kube::ResourceClient> namespaces = client.Resource({"", "v1", "namespaces"}).Namespace("");
  std::vector<kube::Object> bare;
  for (const std::string& ns : undefined) {
    kube::Object object = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
    // A dry run whatever dryRun says: success means the name is free, and the real create is left
    // to whoever processes the list.
    Result<kube::Object> probe = namespaces->Create(object, {.dry_run = true});
    if (!probe.ok()) {
      if (!probe.status().IsAlreadyExists()) {
        ARK_INFOF(
            "the archive holds objects of namespace {} but no Namespace object; whether the cluster has it "
            "is not known: {}",
            ns, probe.status().message());
      }
      continue;
    }
    if (dryRun) {
      ARK_INFOF(
          "Dry run: the archive holds objects of namespace {} but no Namespace object, and the cluster has "
          "none: a bare Namespace {} would be created",
          ns, ns);
    } else {
      ARK_INFOF(
          "the archive holds objects of namespace {} but no Namespace object, and the cluster has none: "
          "creating a bare Namespace {}",
          ns, ns);
    }
    bare.push_back(std::move(object));
  }
  objects.insert(objects.begin(), std::make_move_iterator(bare.begin()), std::make_move_iterator(bare.end()));
}

}  // namespace arkvale::restore
