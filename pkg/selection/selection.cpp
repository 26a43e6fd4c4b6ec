/*
 * Decides which types, objects and namespaces a run works on, and validates the lists that decide
 * it. In the choosing methods an exclusion beats an inclusion, and an empty inclusion list lets
 * everything through that is not excluded. Types are matched by any of their names without regard
 * to ASCII case, while objects are matched as whole selector strings. The checks return the first
 * problem they meet as a Status.
 */
#include "pkg/selection/selection.h"

#include <algorithm>

#include <re2/re2.h>

#include "platform/log/log.h"

namespace arkvale::selection {
namespace {

// Compiled on first use and never freed, so no destructor runs at exit. The optional group lets a
// single character pass, while "a-" fails because the last character must be alphanumeric.
const re2::RE2& labelPattern() {
  static const re2::RE2* p = new re2::RE2("[a-z0-9]([-a-z0-9]*[a-z0-9])?");
  return *p;
}

// Accepts KIND:NAME and KIND:NAMESPACE/NAME in lower case: "configmap:shop/app" passes,
// "ConfigMap:shop/app" does not.
const re2::RE2& selectorPattern() {
  static const re2::RE2* p =
      new re2::RE2("^[a-z0-9]([-a-z0-9]*[a-z0-9])?:([a-z0-9]([-a-z0-9]*[a-z0-9])?)(/[a-z0-9]([-a-z0-9]*[a-z0-9])?)?$");
  return *p;
}

// Folds A to Z only and leaves other bytes as they are, so the result does not depend on the
// locale. The size test also keeps b[i] in range.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool anyEqualFold(const std::vector<std::string>& values, std::string_view s) {
  return std::any_of(values.begin(), values.end(), [&](const std::string& v) { return equalFold(v, s); });
}

}  // namespace

bool Selection::Selects() const { return !Namespaces.empty() || !ExcludeNamespaces.empty() || NamesTypes(); }

bool Selection::NamesTypes() const {
  return !ExcludeKind.empty() || !IncludeKind.empty() || !ExcludeObj.empty() || !IncludeObj.empty();
}

// A type named in both lists is rejected, because exclusion is tested first.
bool Selection::ChoosesType(const kube::APIResource& type) const {
  if (AnyNamesType(ExcludeKind, type)) return false;
  return IncludeKind.empty() || AnyNamesType(IncludeKind, type);
}

// Compares the full text, without resolving other names of the kind: "cm:shop/app" does not match
// "configmap:shop/app". The caller's selector must be spelled like the list entry, apart from
// case.
bool Selection::ChoosesObject(std::string_view selector) const {
  if (anyEqualFold(ExcludeObj, selector)) return false;
  return IncludeObj.empty() || anyEqualFold(IncludeObj, selector);
}

// Entries match anywhere in the name, so "kube" excludes both "kube-system" and "my-kube". An
// empty namespace is never excluded.
bool Selection::ExcludesNamespace(std::string_view ns) const {
  return !ns.empty() && std::any_of(ExcludeNamespaces.begin(), ExcludeNamespaces.end(),
                                    [&](const std::string& p) { return ns.find(p) != std::string_view::npos; });
}

// Names in Namespaces must match exactly, unlike the exclusions. Once that list is set, an empty
// namespace is not chosen; without it, it is.
bool Selection::ChoosesNamespace(std::string_view ns) const {
  if (!Namespaces.empty() && (ns.empty() || std::find(Namespaces.begin(), Namespaces.end(), ns) == Namespaces.end())) {
    return false;
  }
  return !ExcludesNamespace(ns);
}

// Both rules are always tested, so a value can yield two messages; an empty result means it is
// valid. The empty string fails the pattern.
std::vector<std::string> IsDNS1123Label(const std::string& value) {
  std::vector<std::string> errs;
  if (value.size() > 63) errs.emplace_back("must be no more than 63 characters");
  if (!re2::RE2::FullMatch(value, labelPattern())) {
    errs.emplace_back(
        "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and "
        "end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
        "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')");
  }
  return errs;
}

bool IsObjectSelector(const std::string& selector) { return re2::RE2::FullMatch(selector, selectorPattern()); }

// Stops at the first bad value but reports all the rules that value breaks.
Status CheckLabels(const std::vector<std::string>& values, std::string_view what) {
  for (const std::string& v : values) {
    std::vector<std::string> errs = IsDNS1123Label(v);
    if (!errs.empty()) return Status::Errorf("the {} {} violates RFC 1123 standard: {}", what, v, log::List(errs));
  }
  return Status();
}

Status CheckSelectors(const std::vector<std::string>& values, std::string_view what) {
  for (const std::string& v : values) {
    if (!IsObjectSelector(v)) return Status::Errorf("the format of {} {} is invalid", what, v);
  }
  return Status();
}

Status CheckNamespaceFlags(const Selection& selection) {
  if (!selection.Namespaces.empty() && !selection.ExcludeNamespaces.empty()) {
    return Status::Error("cannot use both namespace and exclude-namespaces flags at the same time");
  }
  return Status();
}

Status Check(const Selection& selection) {
  ARK_RETURN_IF_ERROR(CheckNamespaceFlags(selection));
  ARK_RETURN_IF_ERROR(CheckLabels(selection.ExcludeNamespaces, "exclude-namespace"));
  ARK_RETURN_IF_ERROR(CheckLabels(selection.ExcludeKind, "exclude-kind"));
  ARK_RETURN_IF_ERROR(CheckLabels(selection.IncludeKind, "include-kind"));
  ARK_RETURN_IF_ERROR(CheckSelectors(selection.ExcludeObj, "exclude-object"));
  return CheckSelectors(selection.IncludeObj, "include-object");
}

Status CheckSelectorNamespaces(const std::vector<std::string>& selectors,
                               const std::vector<kube::APIResourceList>& types) {
  return kube::ForEachResource(
      types, [&](const kube::APIResourceList&, const std::string&, const kube::APIResource& r) {
        for (const std::string& selector : selectors) {
          const std::string kind = std::get<0>(SplitObjectSelector(selector));
          // Without a slash nothing says which namespace is meant: "configmap:app" is refused
          // because ConfigMaps are namespaced, while a selector for a cluster-wide type passes.
          if (NamesType(kind, r) && selector.find('/') == std::string::npos && r.namespaced) {
            return Status::Errorf("the format is error, include-object {} should specify the namespace", selector);
          }
        }
        return Status();
      });
}

// "configmap:shop/app" gives {"configmap", "shop", "app"} and "configmap:app" gives {"configmap",
// "app", ""}. Without a colon all three are empty.
std::tuple<std::string, std::string, std::string> SplitObjectSelector(const std::string& selector) {
  size_t colon = selector.find(':');
  if (colon == std::string::npos) return {"", "", ""};
  std::string kind = selector.substr(0, colon);
  std::string rest = selector.substr(colon + 1);
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return {kind, rest, ""};
  return {kind, rest.substr(0, slash), rest.substr(slash + 1)};
}

// Writes the form that ChoosesObject compares: "configmap:shop/app", or "configmap:app" without a
// namespace. The 2 reserves room for the colon and the slash.
std::string ObjectSelector(std::string_view kind, std::string_view ns, std::string_view name) {
  std::string selector;
  selector.reserve(kind.size() + ns.size() + name.size() + 2);
  selector.append(kind).append(":");
  if (!ns.empty()) selector.append(ns).append("/");
  return selector.append(name);
}

bool NamesType(std::string_view kind, const kube::APIResource& type) {
  if (equalFold(kind, type.name) || equalFold(kind, type.kind) || equalFold(kind, type.singular_name)) return true;
  return anyEqualFold(type.short_names, kind);
}

// False for an empty list, which is why ChoosesType tests IncludeKind for emptiness first.
bool AnyNamesType(const std::vector<std::string>& kinds, const kube::APIResource& type) {
  return std::any_of(kinds.begin(), kinds.end(), [&](const std::string& k) { return NamesType(k, type); });
}

}  // namespace arkvale::selection
