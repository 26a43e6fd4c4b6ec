/*
 * Filters a list of archive objects by the selection flags, then rewrites namespace names in the
 * objects that remain. SelectAndMap does this in two passes: the first decides on each object and
 * collects the namespaces still held, the second moves the kept objects forward and maps them.
 * Selection reads the archive's own names, so mapping has to come after it, and the checks that
 * can fail run before the second pass, so that an error leaves the list unchanged. ObjectSelection
 * makes the same choice one object at a time, from stored flags and a prebuilt type index.
 */
#include "pkg/restore/select.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "pkg/selection/selection.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace arkvale::restore {
namespace {

constexpr char kMappingFlag[] = "namespace-mapping";
constexpr char kNamespaceLabel[] = "kubernetes.io/metadata.name";

// The text at object[key] (one level), or empty.
std::string text(const kube::Object& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Points into `object` itself, so that writes through the result change the object; null when
// metadata is missing or not an object.
kube::Object* metadataOf(kube::Object& object) {
  if (!object.is_object()) return nullptr;
  auto it = object.find("metadata");
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

std::string metadataField(const kube::Object& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find("metadata");
  return it == object.end() ? "" : text(*it, key);
}

// The group of an apiVersion ("apps/v1" -> "apps", "v1" -> ""); empty when unparsable.
std::string groupOf(const kube::Object& object) {
  Result<std::pair<std::string, std::string>> gv = kube::ParseGroupVersion(text(object, "apiVersion"));
  return gv.ok() ? gv->first : "";
}

bool isCoreNamespace(const kube::Object& object) {
  return text(object, "apiVersion") == "v1" && text(object, "kind") == "Namespace";
}

// Replaces the text at (*parent)[key] when `mapping` maps it.
void mapText(const NamespaceMapping& mapping, kube::Object& parent, const char* key) {
  auto it = parent.find(key);
  if (it == parent.end() || !it->is_string()) return;
  // One lookup per call, not followed further: with shop=web and web=site, an object of shop ends
  // in web, not in site.
  auto to = mapping.find(it->get<std::string>());
  if (to != mapping.end()) *it = to->second;
}

// The target server's types by lowercased group and kind.
class Types {
 public:
  explicit Types(const std::vector<kube::APIResourceList>& lists) {
    for (const kube::APIResourceList& list : lists) {
      Result<std::pair<std::string, std::string>> gv = kube::ParseGroupVersion(list.group_version);
      if (!gv.ok()) continue;
      for (const kube::APIResource& r : list.resources) {
        // A subresource such as services/status can carry its parent's kind, and would take the
        // parent's place in the index if it were listed first.
        if (r.name.find('/') != std::string::npos) continue;
        // The first entry stays, so of several versions of one group and kind the first listed
        // counts. The version is not part of the key: an object of apps/v1beta1 finds the type
        // listed under apps/v1.
        byKind_.emplace(std::make_pair(text::ToLower(gv->first), text::ToLower(r.kind)), r);
      }
    }
  }

  // The object's type as the server lists it; for a type the server does not offer, a
  // record that names it by its kind only.
  kube::APIResource Of(const kube::Object& object) const {
    const std::string kind = text(object, "kind");
    // Name lookup before `::` skips functions, so text::ToLower is found although the function
    // text above has the same name.
    auto it = byKind_.find(std::make_pair(text::ToLower(groupOf(object)), text::ToLower(kind)));
    if (it != byKind_.end()) return it->second;
    kube::APIResource unknown;
    unknown.kind = kind;
    return unknown;
  }

 private:
  std::map<std::pair<std::string, std::string>, kube::APIResource> byKind_;
};

// An object must pass the namespace, kind and object filters in turn; the first refusal decides.
// The kind and object filters are skipped when none of their flags is given, which spares the type
// lookup and the building of a selector.
bool selected(const selection::Selection& flags, const Types& types, const kube::Object& object) {
  if (!flags.ChoosesNamespace(selectionNamespace(object))) return false;
  if ((!flags.ExcludeKind.empty() || !flags.IncludeKind.empty()) && !flags.ChoosesType(types.Of(object))) {
    return false;
  }
  if (flags.ExcludeObj.empty() && flags.IncludeObj.empty()) return true;
  return flags.ChoosesObject(selection::ObjectSelector(text(object, "kind"), metadataField(object, "namespace"),
                                                       metadataField(object, "name")));
}

// The object selectors' check against the target server's types, include-objects first.
Status checkSelectorNamespaces(const selection::Selection& flags, const std::vector<kube::APIResourceList>& types) {
  ARK_RETURN_IF_ERROR(selection::CheckSelectorNamespaces(flags.IncludeObj, types));
  return selection::CheckSelectorNamespaces(flags.ExcludeObj, types);
}

// Error when the mapping moves a namespace's objects into another namespace of `held`
// (the namespaces of the objects to restore) whose objects stay where they are.
Status checkNoMerge(const NamespaceMapping& mapping, const std::set<std::string>& held) {
  // The map is walked in the order of the old names, so with several conflicts the alphabetically
  // first one is reported.
  for (const auto& [from, to] : mapping) {
    if (from == to || held.count(from) == 0 || held.count(to) == 0) continue;
    // For shop=web, a further entry web=site clears web, while web=web leaves its objects in place
    // and does not help.
    auto moved = mapping.find(to);
    if (moved != mapping.end() && moved->second != to) continue;  // its own objects move away
    return Status::Errorf("the {} maps {} to {}, which the archive holds objects of too", kMappingFlag, from, to);
  }
  return Status();
}

}  // namespace

struct ObjectSelection::Index {
  explicit Index(const std::vector<kube::APIResourceList>& types) : types(types) {}
  Types types;
};

// Sees no objects, so it cannot tell whether the mapping merges two namespaces: a caller has to
// gather the namespaces of the chosen objects and pass them to CheckMappingKeepsNamespacesApart.
Result<ObjectSelection> ObjectSelection::New(const Options& options, const std::vector<kube::APIResourceList>& types) {
  ARK_RETURN_IF_ERROR(checkSelectorNamespaces(options, types));
  Result<NamespaceMapping> mapping = ParseNamespaceMapping(options.NamespaceMapping);
  if (!mapping.ok()) return mapping.status();
  return ObjectSelection(options, std::move(*mapping), std::make_unique<const Index>(types));
}

ObjectSelection::ObjectSelection(const Options& options, NamespaceMapping mapping, std::unique_ptr<const Index> index)
    : options_(options), mapping_(std::move(mapping)), index_(std::move(index)) {}
// The move operations and the destructor are defaulted here because unique_ptr needs the complete
// Index to delete it. A moved-from selection has lost its index and must not be asked Chooses
// until it is assigned again.
ObjectSelection::ObjectSelection(ObjectSelection&&) noexcept = default;
ObjectSelection& ObjectSelection::operator=(ObjectSelection&&) noexcept = default;
ObjectSelection::~ObjectSelection() = default;

bool ObjectSelection::Chooses(const kube::Object& object) const {
  return !options_.Selects() || selected(options_, index_->types, object);
}

Status CheckMappingKeepsNamespacesApart(const NamespaceMapping& mapping, const std::set<std::string>& held) {
  return checkNoMerge(mapping, held);
}

Result<NamespaceMapping> ParseNamespaceMapping(const std::vector<std::string>& entries) {
  NamespaceMapping mapping;
  // The reverse map finds two old names that share a new one; with the check on `from` it keeps
  // the mapping one-to-one.
  std::map<std::string, std::string> sources;  // new -> old
  for (const std::string& entry : entries) {
    // Splits at the first '=': in shop=store=x the rest, store=x, becomes the new name and fails
    // the label check.
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) {
      return Status::Errorf("the {} {} is invalid: want OLD=NEW", kMappingFlag, entry);
    }
    std::string from = entry.substr(0, eq);
    std::string to = entry.substr(eq + 1);
    ARK_RETURN_IF_ERROR(selection::CheckLabels({from, to}, kMappingFlag));
    // This has to precede the check on the new name: a second shop=store would otherwise be
    // refused as mapping both shop and shop to store.
    if (auto it = mapping.find(from); it != mapping.end()) {
      if (it->second == to) continue;  // given twice alike
      return Status::Errorf("the {} maps namespace {} twice: to {} and to {}", kMappingFlag, from, it->second, to);
    }
    if (auto it = sources.find(to); it != sources.end()) {
      return Status::Errorf("the {} maps both {} and {} to {}", kMappingFlag, it->second, from, to);
    }
    // Copies both strings, so it must run before the next statement moves them away.
    sources.emplace(to, from);
    mapping.emplace(std::move(from), std::move(to));
  }
  return mapping;
}

Status CheckSelection(const Options& options) {
  ARK_RETURN_IF_ERROR(selection::Check(options));
  return ParseNamespaceMapping(options.NamespaceMapping).status();
}

bool NeedsServerTypes(const Options& options) { return options.NamesTypes(); }

std::string selectionNamespace(const kube::Object& object) {
  if (isCoreNamespace(object)) return metadataField(object, "name");
  return metadataField(object, "namespace");
}

// Run this once per object: under a swap such as shop=web, web=shop a second run would map the
// name back.
void mapNamespaces(const NamespaceMapping& mapping, kube::Object& object) {
  kube::Object* meta = metadataOf(object);
  if (meta == nullptr) return;
  mapText(mapping, *meta, "namespace");
  if (isCoreNamespace(object)) {
    // Copied before the name changes, for the comparison with the label below.
    const std::string old = text(*meta, "name");
    mapText(mapping, *meta, "name");
    auto labels = meta->find("labels");
    // The label follows the name only when it matched the old name; a differing value stays.
    if (labels != meta->end() && labels->is_object() && text(*labels, kNamespaceLabel) == old) {
      (*labels)[kNamespaceLabel] = text(*meta, "name");
    }
    return;
  }
  const std::string kind = text(object, "kind");
  if (groupOf(object) != "rbac.authorization.k8s.io" || (kind != "RoleBinding" && kind != "ClusterRoleBinding")) return;
  auto subjects = object.find("subjects");
  if (subjects == object.end() || !subjects->is_array()) return;
  // Each subject is mapped by its own namespace, whichever one the binding is in: a binding in web
  // that names a ServiceAccount of shop is changed too.
  for (kube::Object& subject : *subjects) {
    if (subject.is_object() && text(subject, "kind") == "ServiceAccount") mapText(mapping, subject, "namespace");
  }
}

Status SelectAndMap(const Options& options, const std::vector<kube::APIResourceList>& types,
                    std::vector<kube::Object>& objects) {
  ARK_RETURN_IF_ERROR(checkSelectorNamespaces(options, types));
  Result<NamespaceMapping> mapping = ParseNamespaceMapping(options.NamespaceMapping);
  if (!mapping.ok()) return mapping.status();

  // Objects are large in number and size: choose first, then move the chosen ones forward.
  std::vector<bool> keep(objects.size(), true);
  // Filled from the chosen objects only, with Namespace objects under their own names: even if the
  // archive had nothing of web but its Namespace object, shop=web would yield the Namespace web
  // twice.
  std::set<std::string> held;
  const bool selecting = options.Selects();
  const Types index(types);
  size_t count = 0;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (selecting) keep[i] = selected(options, index, objects[i]);
    if (!keep[i]) continue;
    ++count;
    if (std::string ns = selectionNamespace(objects[i]); !ns.empty()) held.insert(std::move(ns));
  }
  // The last step that can fail, and it needs `held` complete; the list is modified only after it.
  ARK_RETURN_IF_ERROR(checkNoMerge(*mapping, held));
  if (selecting) ARK_INFOF("Selected {} of the archive's {} objects", count, objects.size());
  for (const auto& [from, to] : *mapping) {
    if (from != to && held.count(from) > 0) {
      ARK_INFOF("The objects of namespace {} are restored in namespace {}", from, to);
    }
  }
  // Compacts in place and keeps the order: if objects 1 and 2 of three are kept, 1 goes to slot 0,
  // 2 to slot 1, and `out` ends at 2.
  size_t out = 0;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (!keep[i]) continue;
    // An object already in its slot is not moved onto itself, which could empty it.
    if (out != i) objects[out] = std::move(objects[i]);
    mapNamespaces(*mapping, objects[out]);
    ++out;
  }
  // Cuts off the tail, whose objects were moved forward or not chosen.
  objects.resize(out);
  return Status();
}

Status SelectAndMapFor(const Options& options, const kube::RestConfig& config, std::vector<kube::Object>& objects) {
  std::vector<kube::APIResourceList> types;
  // Flags that name no types need no request to the server; `types` then stays empty.
  if (NeedsServerTypes(options)) {
    Result<std::shared_ptr<kube::DiscoveryClient>> discovery = kube::DiscoveryClient::New(config);
    if (!discovery.ok()) return discovery.status().Wrapf("failed to collect some server resources: {}");
    Result<std::vector<kube::APIResourceList>> lists = (*discovery)->ServerGroupsAndResources();
    if (!lists.ok()) return lists.status().Wrapf("failed to collect some server resources: {}");
    types = std::move(*lists);
  }
  return SelectAndMap(options, types, objects);
}

}  // namespace arkvale::restore
