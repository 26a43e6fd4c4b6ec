// The form checks of the selection flags that backup and restore share: --namespace,
// --exclude-namespaces, --exclude-kind, --include-kind, --exclude-object and
// --include-object. Pure functions; thread-safe.
#ifndef ARKVALE_PKG_OBSERVER_SELECTION_H_
#define ARKVALE_PKG_OBSERVER_SELECTION_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"

namespace arkvale::observer {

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

// The selection flags of one command, as given.
struct SelectionFlags {
  const std::vector<std::string>& namespaces;
  const std::vector<std::string>& excludeNamespaces;
  const std::vector<std::string>& excludeKind;
  const std::vector<std::string>& includeKind;
  const std::vector<std::string>& excludeObj;
  const std::vector<std::string>& includeObj;
};

// Error "cannot use both namespace and exclude-namespaces flags at the same time" when
// both lists are non-empty.
Status CheckNamespaceFlags(const std::vector<std::string>& namespaces,
                           const std::vector<std::string>& excludeNamespaces);

// All checks in order: the namespace flags together, then each exclude-namespace,
// exclude-kind and include-kind as a label, then each exclude-object and include-object as
// an object selector. The first failure is the error.
Status CheckSelectionFlags(const SelectionFlags& flags);

}  // namespace arkvale::observer

#endif  // ARKVALE_PKG_OBSERVER_SELECTION_H_
