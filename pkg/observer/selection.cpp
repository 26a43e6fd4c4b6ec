/*
 * Checks the form of selection flag values against two regular expressions and turns the first bad
 * value into an error. CheckSelectionFlags runs the other checks in a fixed order and stops at the
 * first failure. No cluster is asked, so a well-formed kind that does not exist passes.
 */
#include "pkg/observer/selection.h"

#include <re2/re2.h>

#include "platform/log/log.h"

namespace arkvale::observer {
namespace {

const re2::RE2& labelPattern() {
  // Built once, on first use, and never deleted, so no destructor at exit can pull it from under a
  // thread that is still matching.
  static const re2::RE2* p = new re2::RE2("[a-z0-9]([-a-z0-9]*[a-z0-9])?");
  return *p;
}

const re2::RE2& selectorPattern() {
  // "pod:web" and "pod:shop/web" match; "pod:" and "Pod:web" do not, as each part needs at least
  // one character and no capitals.
  static const re2::RE2* p =
      new re2::RE2("^[a-z0-9]([-a-z0-9]*[a-z0-9])?:([a-z0-9]([-a-z0-9]*[a-z0-9])?)(/[a-z0-9]([-a-z0-9]*[a-z0-9])?)?$");
  return *p;
}

}  // namespace

std::vector<std::string> IsDNS1123Label(const std::string& value) {
  // Both checks run, so a value of 64 capitals yields two messages. An empty value yields one,
  // from the pattern.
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

Status CheckNamespaceFlags(const std::vector<std::string>& namespaces,
                           const std::vector<std::string>& excludeNamespaces) {
  if (!namespaces.empty() && !excludeNamespaces.empty()) {
    return Status::Error("cannot use both namespace and exclude-namespaces flags at the same time");
  }
  return Status();
}

Status CheckSelectionFlags(const SelectionFlags& flags) {
  // With exclude-kind "Pod" and exclude-object "pod", both malformed, the error names
  // exclude-kind, because labels are checked before selectors.
  ARK_RETURN_IF_ERROR(CheckNamespaceFlags(flags.namespaces, flags.excludeNamespaces));
  ARK_RETURN_IF_ERROR(CheckLabels(flags.excludeNamespaces, "exclude-namespace"));
  ARK_RETURN_IF_ERROR(CheckLabels(flags.excludeKind, "exclude-kind"));
  ARK_RETURN_IF_ERROR(CheckLabels(flags.includeKind, "include-kind"));
  ARK_RETURN_IF_ERROR(CheckSelectors(flags.excludeObj, "exclude-object"));
  return CheckSelectors(flags.includeObj, "include-object");
}

}  // namespace arkvale::observer
