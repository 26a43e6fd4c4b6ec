// Which objects a command works on: the selection flags that backup, restore and diff share
// (--namespace, --exclude-namespaces, --exclude-kind, --include-kind, --exclude-object and
// --include-object), their checks, and the one set of rules that matches types, namespaces
// and objects against them.
//
// The rules, for every command alike:
//   - a type is chosen unless an exclude-kind names it, and, when include-kinds are given,
//     only if one of them names it; a kind names a type by its plural, kind, singular or
//     short name, letter case ignored (exclusion wins);
//   - an object is chosen unless an exclude-object equals its selector, and, when
//     include-objects are given, only if one of them does; a selector is
//     kind:namespace/name or kind:name for a cluster-scoped object, letter case ignored;
//   - a namespace is chosen when no namespaces are given or it is one of them, and no
//     exclude-namespace pattern occurs in its name.
// What namespace an object counts under, and which of the rules a command applies where,
// is the caller's: the backup's observer chooses types and namespaces before listing, its
// controllers the objects and excluded namespaces; a restore applies all to each object.
//
// Plain values and pure functions: thread-safe while no Selection is written.
#ifndef ARKVALE_PKG_SELECTION_SELECTION_H_
#define ARKVALE_PKG_SELECTION_SELECTION_H_

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/kube/discovery.h"
#include "platform/status/status.h"

namespace arkvale::selection {

// The selection flags of one command, as given. The options of backup and restore are a
// Selection with more; a command line fills it (cmds' addSelectionFlags) and Check checks it.
struct Selection {
  std::vector<std::string> Namespaces;         // --namespace: only these namespaces
  std::vector<std::string> ExcludeNamespaces;  // --exclude-namespaces: patterns of namespace names to leave out
  std::vector<std::string> ExcludeKind;        // --exclude-kind
  std::vector<std::string> IncludeKind;        // --include-kind
  std::vector<std::string> ExcludeObj;         // --exclude-object: kind:namespace/name or kind:name
  std::vector<std::string> IncludeObj;         // --include-object

  // True when any list is given: without one, everything is chosen.
  bool Selects() const;
  // True when kinds or objects are named, which only the server's types can resolve.
  bool NamesTypes() const;

  // True when the type is chosen by the kind lists.
  bool ChoosesType(const kube::APIResource& type) const;
  // True when the object of `selector` (ObjectSelector) is chosen by the object lists.
  bool ChoosesObject(std::string_view selector) const;
  // True when an exclude-namespace pattern occurs in `ns`; never for "". The patterns are
  // labels (Check), so their regular-expression search is this search for the text.
  bool ExcludesNamespace(std::string_view ns) const;
  // True when `ns` is chosen: one of Namespaces when they are given ("" never is), and not
  // excluded.
  bool ChoosesNamespace(std::string_view ns) const;
};

// The violations of the RFC 1123 label rule (the Kubernetes rule for label names); empty
// when `value` is a valid label.
std::vector<std::string> IsDNS1123Label(const std::string& value);

// True when `selector` is kind:name or kind:namespace/name, each part a lowercase label.
bool IsObjectSelector(const std::string& selector);

// Checks every entry of `values` as a label; the first violation is the error
// "the WHAT VALUE violates RFC 1123 standard: [MESSAGES]".
Status CheckLabels(const std::vector<std::string>& values, std::string_view what);

// Checks every entry of `values` as an object selector; the first one that is not is the
// error "the format of WHAT VALUE is invalid".
Status CheckSelectors(const std::vector<std::string>& values, std::string_view what);

// Error "cannot use both namespace and exclude-namespaces flags at the same time" when
// both lists are non-empty.
Status CheckNamespaceFlags(const Selection& selection);

// All checks in order: the namespace flags together, then each exclude-namespace,
// exclude-kind and include-kind as a label, then each exclude-object and include-object as
// an object selector. The first failure is the error. Needs no server.
Status Check(const Selection& selection);

// The check that needs the server's types: error "the format is error, include-object S
// should specify the namespace" (for either list) when a selector of `selectors` names a
// namespaced type of `types` without a namespace. Kinds `types` do not offer pass.
Status CheckSelectorNamespaces(const std::vector<std::string>& selectors,
                               const std::vector<kube::APIResourceList>& types);

// "kind:ns/name" -> (kind, ns, name); "kind:name" -> (kind, name, ""); no ":" -> three
// empty texts.
std::tuple<std::string, std::string, std::string> SplitObjectSelector(const std::string& selector);

// The selector of an object: "kind:namespace/name", "kind:name" when `ns` is empty.
std::string ObjectSelector(std::string_view kind, std::string_view ns, std::string_view name);

// True when `kind` names the type: its plural, kind, singular or a short name, letter case
// ignored.
bool NamesType(std::string_view kind, const kube::APIResource& type);
// True when one of `kinds` names the type.
bool AnyNamesType(const std::vector<std::string>& kinds, const kube::APIResource& type);

}  // namespace arkvale::selection

#endif  // ARKVALE_PKG_SELECTION_SELECTION_H_
