// Checks the backup's selection checks on the input: IsObjectSelector and IsDNS1123Label
// agree with plain readings of their grammars, and an accepted selector splits back into
// its parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "fuzz/fuzz_util.h"
#include "pkg/backup/backup.h"
#include "pkg/selection/selection.h"

namespace {

// [a-z0-9]([-a-z0-9]*[a-z0-9])?
bool IsLabel(std::string_view s) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The empty test comes first because front() and back() on an empty view are undefined. With
  // both ends checked, the loop can allow '-': "a-b" passes, "-a" and "a-" do not.
  if (s.empty() || !alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

// label ":" label [ "/" label ]
bool IsSelector(std::string_view s) {
  const std::size_t colon = s.find(':');
  // Only the first colon separates: in "a:b:c" the rest is "b:c", which is no label.
  if (colon == std::string_view::npos || !IsLabel(s.substr(0, colon))) return false;
  std::string_view rest = s.substr(colon + 1);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return IsLabel(rest);
  // "a:b/" leaves an empty last label and "a:b/c/d" leaves "c/d", so both are refused.
  return IsLabel(rest.substr(0, slash)) && IsLabel(rest.substr(slash + 1));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  arkvale::fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool selector = arkvale::backup::IsObjectSelector(text);
  FUZZ_CHECK(selector == IsSelector(text), "IsObjectSelector(%zu bytes) is %d", size, selector);

  const std::vector<std::string> errors = arkvale::backup::IsDNS1123Label(text);
  // The 63-character limit belongs to this check alone; IsLabel has none, so the selector
  // comparison above expects longer parts to be accepted.
  FUZZ_CHECK(errors.empty() == (IsLabel(text) && text.size() <= 63), "IsDNS1123Label(%zu bytes) gave %zu errors", size,
             errors.size());

  const auto [kind, first, second] = arkvale::selection::SplitObjectSelector(text);
  if (selector) {
    // An accepted selector has no empty part after its slash, so an empty second means there was
    // no slash to put back.
    const std::string joined = kind + ":" + first + (second.empty() ? "" : "/" + second);
    FUZZ_CHECK(joined == text, "split into %s, %s, %s", kind.c_str(), first.c_str(), second.c_str());
  }
  return 0;
}
