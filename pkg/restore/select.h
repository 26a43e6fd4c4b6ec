// Which objects of an archive a restore creates, and in which namespaces.
//
// Selection uses the backup's flags with the backup's meaning (pkg/selection's rules), applied
// to the loaded objects and always to the archive's own namespace names:
//   --namespace NS          only objects of these namespaces; other cluster-scoped objects
//                           are left out, as a backup with --namespace leaves them out. The
//                           Namespace object NS itself counts as an object of NS, so that a
//                           selected namespace can be restored into a cluster without it.
//   --exclude-namespaces P  leaves out the objects of every namespace whose name contains
//                           P, the Namespace objects of those names included.
//   --exclude-kind K, --include-kind K
//                           K names a type by its plural, kind, singular or short name
//                           (case ignored), as the target server lists them; a kind that
//                           server does not offer (yet) is named by its kind only.
//   --exclude-object S, --include-object S
//                           S is kind:namespace/name or kind:name, kind lowercased.
//
// Mapping (--namespace-mapping OLD=NEW): an object of namespace OLD is created in NEW; the
// Namespace OLD is created as NEW; a ServiceAccount subject of OLD in a RoleBinding or
// ClusterRoleBinding names NEW. Other references to a namespace inside an object's content
// (text in a ConfigMap, a webhook's service) are left as they are.
//
// No state of its own; thread-safe. Only SelectAndMapFor talks to a server; logging aside,
// the other functions only compute.
#ifndef ARKVALE_PKG_RESTORE_SELECT_H_
#define ARKVALE_PKG_RESTORE_SELECT_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/restore/options.h"
#include "platform/kube/discovery.h"
#include "platform/kube/object.h"
#include "platform/kube/rest_config.h"
#include "platform/status/status.h"

namespace arkvale::restore {

// Archive namespace -> the namespace its objects are created in.
using NamespaceMapping = std::map<std::string, std::string>;

// Parses --namespace-mapping entries, each "OLD=NEW". Errors:
//   "the namespace-mapping E is invalid: want OLD=NEW"
//   "the namespace-mapping E violates RFC 1123 standard: [MESSAGES]"
//   "the namespace-mapping maps namespace A twice: to B and to C"
//   "the namespace-mapping maps both A and B to C"
// OLD=OLD is accepted and changes nothing.
Result<NamespaceMapping> ParseNamespaceMapping(const std::vector<std::string>& entries);

// Checks the selection flags with the backup's checks and texts
// (selection::Check), then the mapping. Needs no cluster.
Status CheckSelection(const Options& options);

// True when the selection needs the target server's types (kind filters or object
// selectors are given).
bool NeedsServerTypes(const Options& options);

// Keeps the objects of `objects` that the selection flags of `options` choose, in their
// order, then applies the namespace mapping to them. `types` are the target server's
// resource lists (empty when !NeedsServerTypes). Returns an error, leaving `objects`
// unchanged, when an object selector names a namespaced type without a namespace ("the
// format is error, include-object S should specify the namespace", the backup's text) or
// when the mapping would put objects of two archive namespaces into one ("the
// namespace-mapping maps A to B, which the archive holds objects of too").
// Call CheckSelection first.
Status SelectAndMap(const Options& options, const std::vector<kube::APIResourceList>& types,
                    std::vector<kube::Object>& objects);

// The choice of SelectAndMap for one object at a time, for callers that do not hold all
// objects in one list. Holds a copy of the selection flags and an index of `types`;
// immutable after construction, so one instance may be used from several threads.
class ObjectSelection {
 public:
  // Errors as SelectAndMap's for the object selectors and the mapping's syntax.
  static Result<ObjectSelection> New(const Options& options, const std::vector<kube::APIResourceList>& types);
  ObjectSelection(ObjectSelection&&) noexcept;
  ObjectSelection& operator=(ObjectSelection&&) noexcept;
  ~ObjectSelection();

  // True when the selection flags choose `object` (an object as the archive holds it,
  // before any mapping).
  bool Chooses(const kube::Object& object) const;
  const NamespaceMapping& mapping() const { return mapping_; }

 private:
  struct Index;
  ObjectSelection(const Options& options, NamespaceMapping mapping, std::unique_ptr<const Index> index);

  Options options_;
  NamespaceMapping mapping_;
  std::unique_ptr<const Index> index_;
};

// The error SelectAndMap gives when `mapping` would put the objects of two of the
// namespaces in `held` (the namespaces of the chosen objects, before mapping) into one.
Status CheckMappingKeepsNamespacesApart(const NamespaceMapping& mapping, const std::set<std::string>& held);

// SelectAndMap with the types of the server that `config` addresses, asked only when
// NeedsServerTypes. Error "failed to collect some server resources: ..." when that server's
// types cannot be read.
Status SelectAndMapFor(const Options& options, const kube::RestConfig& config, std::vector<kube::Object>& objects);

// The namespace an object belongs to for --namespace and --exclude-namespaces: its
// metadata.namespace, or for a core Namespace its own name; empty for other
// cluster-scoped objects.
std::string selectionNamespace(const kube::Object& object);

// Applies `mapping` to one object (see the file comment).
void mapNamespaces(const NamespaceMapping& mapping, kube::Object& object);

}  // namespace arkvale::restore

#endif  // ARKVALE_PKG_RESTORE_SELECT_H_
