/*
 * Splits an image reference into name, domain, path, tag and digest, and picks the error for text
 * that does not fit. Parse hands the text to Match, which cuts the digest off the end, then the
 * tag, and only then divides the name at its slashes; each cut relies on the one before. The small
 * predicates each judge one whole piece. Limits with an error of their own, such as name length
 * and digest algorithm, are checked after the grammar has matched, so a grammar error takes
 * precedence over them.
 */
#include "platform/reference/reference.h"

#include <algorithm>
#include <vector>

namespace arkvale::reference {
namespace {

// Explicit ASCII ranges keep the answer independent of the locale, and bytes of 0x80 and above
// never match.
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsWord(char c) { return IsAlnum(c) || c == '_'; }

// [a-z0-9]+ ( ( "." | "_" | "__" | "-"+ ) [a-z0-9]+ )*
bool IsPathComponent(std::string_view s) {
  size_t i = 0;
  while (true) {
    // Each round takes one alphanumeric run and then one separator. After a separator the loop
    // must find another run, so "b_" fails on its second round with i == start.
    size_t start = i;
    while (i < s.size() && IsLowerAlnum(s[i])) ++i;
    if (i == start) return false;  // a run of alphanumerics is required here
    if (i == s.size()) return true;
    if (s[i] == '.') {
      ++i;
    } else if (s[i] == '_') {
      ++i;
      // Two underscores at most: in "b___c" the third is left where a run must start, and the
      // component is refused.
      if (i < s.size() && s[i] == '_') ++i;
    } else if (s[i] == '-') {
      while (i < s.size() && s[i] == '-') ++i;
    } else {
      return false;
    }
  }
}

// [a-zA-Z0-9] | [a-zA-Z0-9] [a-zA-Z0-9-]* [a-zA-Z0-9]
bool IsDomainLabel(std::string_view s) {
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlnum(c) || c == '-'; });
}

bool IsHost(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    // Size 3 means at least one character between the brackets. Only the character set is checked,
    // not the layout of the address.
    if (s.size() < 3 || s.back() != ']') return false;
    std::string_view inner = s.substr(1, s.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](char c) { return IsHex(c) || c == ':'; });
  }
  while (true) {
    size_t dot = s.find('.');
    // Without a further dot, substr(0, npos) yields the rest as the last label. An empty label, as
    // in "a..b", is refused.
    if (!IsDomainLabel(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// host [ ":" port ]
bool IsDomain(std::string_view s) {
  // The port follows the last colon outside an IPv6 literal's brackets.
  size_t bracket = s.rfind(']');
  size_t colon = s.rfind(':');
  // In "[::1]:5000" the last colon follows the bracket and starts a port; in "[::1]" it lies
  // inside, so the text goes to IsHost whole.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    std::string_view port = s.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), IsDigit)) return false;
    s = s.substr(0, colon);
  }
  return IsHost(s);
}

bool IsTag(std::string_view s) {
  if (s.empty() || s.size() > 128 || !IsWord(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsWord(c) || c == '.' || c == '-'; });
}

// algorithm ":" hex, with algorithm := [A-Za-z][A-Za-z0-9]* ( [+._-] [A-Za-z][A-Za-z0-9]* )*
// and hex := [0-9a-fA-F]{32,}. Which algorithms exist is checked after the grammar.
bool IsDigestSyntax(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view algorithm = s.substr(0, colon);
  std::string_view hex = s.substr(colon + 1);
  // The minimum of 32 is only the grammar's. A longer digest of the wrong length passes here, so
  // that ValidateDigest can report the length.
  if (hex.size() < 32 || !std::all_of(hex.begin(), hex.end(), IsHex)) return false;
  size_t i = 0;
  while (true) {
    if (i >= algorithm.size() ||
        !((algorithm[i] >= 'a' && algorithm[i] <= 'z') || (algorithm[i] >= 'A' && algorithm[i] <= 'Z'))) {
      return false;
    }
    while (i < algorithm.size() && IsAlnum(algorithm[i])) ++i;
    if (i == algorithm.size()) return true;
    char sep = algorithm[i];
    if (sep != '+' && sep != '.' && sep != '_' && sep != '-') return false;
    ++i;
  }
}

// Matches `s` against the whole grammar, filling `out` on success.
bool Match(std::string_view s, Reference* out) {
  Reference ref;
  // Cutting at the first "@" leaves a second one inside the digest, where IsDigestSyntax refuses
  // it.
  size_t at = s.find('@');
  if (at != std::string_view::npos) {
    ref.digest = std::string(s.substr(at + 1));
    if (!IsDigestSyntax(ref.digest)) return false;
    s = s.substr(0, at);
  }
  // A colon after the last "/" can only start the tag: components have no colons, and a
  // domain is always followed by a "/".
  size_t slash = s.rfind('/');
  // "localhost:5000" has no slash, so 5000 is a tag; in "localhost:5000/app" the search starts
  // after the slash and the port stays in the name.
  size_t colon = s.find(':', slash == std::string_view::npos ? 0 : slash + 1);
  if (colon != std::string_view::npos) {
    ref.tag = std::string(s.substr(colon + 1));
    if (!IsTag(ref.tag)) return false;
    s = s.substr(0, colon);
  }
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t next = s.find('/', start);
    // Empty pieces are kept, so "a//b" yields an empty component that IsPathComponent refuses. At
    // least one piece is always pushed, which makes begin() + 1 below valid.
    parts.push_back(s.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  if (!std::all_of(parts.begin() + 1, parts.end(), IsPathComponent)) return false;
  // The domain reading is tried first. "a.b_c/f" falls back to a plain component because a domain
  // label cannot hold an underscore.
  bool domain = parts.size() > 1 && IsDomain(parts.front());
  if (!domain && !IsPathComponent(parts.front())) return false;
  ref.name = std::string(s);
  if (domain) {
    ref.domain = std::string(parts.front());
    ref.path = std::string(s.substr(parts.front().size() + 1));
  } else {
    ref.path = ref.name;
  }
  *out = std::move(ref);
  return true;
}

// Expects a digest that has passed IsDigestSyntax, so a colon is present.
Status ValidateDigest(std::string_view digest) {
  size_t colon = digest.find(':');
  std::string_view algorithm = digest.substr(0, colon);
  std::string_view hex = digest.substr(colon + 1);
  size_t want = 0;
  if (algorithm == "sha256") {
    want = 64;
  } else if (algorithm == "sha384") {
    want = 96;
  } else if (algorithm == "sha512") {
    want = 128;
  } else {
    return Status::Error("unsupported digest algorithm");
  }
  if (hex.size() != want) return Status::Error("invalid checksum digest length");
  // Narrower than IsHex, which let upper-case digits through the grammar.
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); })) {
    return Status::Error("invalid checksum digest format");
  }
  return Status();
}

}  // namespace

Result<Reference> Parse(std::string_view text) {
  Reference ref;
  if (!Match(text, &ref)) {
    if (text.empty()) return Status::Error("repository name must have at least one component");
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    Reference ignored;
    // This second match only chooses the message. Domains, tags and digests already accept upper
    // case, so a match in lower case means that a path component held capitals.
    if (Match(lower, &ignored)) return Status::Error("repository name must be lowercase");
    return Status::Error("invalid reference format");
  }
  // Tag and digest do not count towards the limit.
  if (ref.name.size() > kNameTotalLengthMax) {
    return Status::Errorf("repository name must not be more than {} characters", kNameTotalLengthMax);
  }
  if (!ref.digest.empty()) ARK_RETURN_IF_ERROR(ValidateDigest(ref.digest));
  return ref;
}

}  // namespace arkvale::reference
