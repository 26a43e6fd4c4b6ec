/*
 * Parses version texts and constraint expressions, and decides whether a version meets a
 * constraint. Both parsers rest on splitVersion(), which cuts a text into views: NewVersion()
 * turns these into numbers and strings, while newCondition() fills loose parts with 0, passes the
 * normalized text to NewVersion() and keeps flags for how loose it was. NewConstraint() splits at
 * "||" and gives each piece to parseAlternative(). Check() sends conditions through
 * checkCondition(), which applies the pre-release rule before it picks the operator's check. The
 * reading helpers advance a position passed by reference, and their views point into the caller's
 * text.
 */
#include "platform/semver/semver.h"

#include <array>
#include <charconv>
#include <optional>

namespace arkvale::semver {
namespace {

constexpr char kInvalidSemVer[] = "Invalid Semantic Version";

// Plain range tests do not depend on the locale, and a byte above 127 matches none of these
// classes.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isNumeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Reads a run of characters satisfying `pred` starting at `pos`.
template <typename Pred>
std::string_view takeWhile(std::string_view s, size_t& pos, Pred pred) {
  // On return pos is at the first character that fails pred, or at the end. An empty result means
  // nothing matched, and it is up to the caller whether that is an error.
  size_t start = pos;
  while (pos < s.size() && pred(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

// Reads dot-separated identifiers (pre-release or metadata) at `pos`. Returns nullopt when
// an identifier is empty.
std::optional<std::string_view> takeIdentifiers(std::string_view s, size_t& pos) {
  size_t start = pos;
  while (true) {
    // This refuses "a..b", a trailing dot and a bare "-" or "+", so a returned list is never empty
    // and an empty pre or metadata in Pieces can mean "absent".
    if (takeWhile(s, pos, isIdentChar).empty()) return std::nullopt;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      continue;
    }
    return s.substr(start, pos - start);
  }
}

// One version number or wildcard part, as read by the lenient grammar.
struct Part {
  std::string_view text;
  bool wildcard = false;
};

// The pieces of a version text: "v"? part ("." part ("." part)?)? ("-" pre)? ("+" meta)?.
// With `wildcards`, a part may also be x, X or *.
struct Pieces {
  std::array<Part, 3> parts;
  // Parts actually written, 1 to 3 after a successful split; entries from count on stay empty.
  int count = 0;
  std::string_view pre;
  std::string_view metadata;
};

// Reads left to right: "v1.2-rc+7" gives parts 1 and 2 with count 2, pre "rc" and metadata "7".
// The views are valid only as long as the text behind s.
std::optional<Pieces> splitVersion(std::string_view s, bool wildcards) {
  Pieces p;
  size_t pos = 0;
  if (pos < s.size() && s[pos] == 'v') ++pos;
  while (p.count < 3) {
    // A missing dot ends the numbers, but a dot must be followed by a part: "1" stops with count
    // 1, "1." fails.
    if (p.count > 0) {
      if (pos >= s.size() || s[pos] != '.') break;
      ++pos;
    }
    Part part;
    if (wildcards && pos < s.size() && (s[pos] == 'x' || s[pos] == 'X' || s[pos] == '*')) {
      part = Part{s.substr(pos, 1), true};
      ++pos;
    } else {
      part.text = takeWhile(s, pos, isDigit);
      if (part.text.empty()) return std::nullopt;
    }
    p.parts[p.count++] = part;
  }
  if (pos < s.size() && s[pos] == '-') {
    ++pos;
    auto pre = takeIdentifiers(s, pos);
    if (!pre) return std::nullopt;
    p.pre = *pre;
  }
  if (pos < s.size() && s[pos] == '+') {
    ++pos;
    auto meta = takeIdentifiers(s, pos);
    if (!meta) return std::nullopt;
    p.metadata = *meta;
  }
  if (pos != s.size()) return std::nullopt;
  return p;
}

// from_chars reports overflow instead of wrapping, so 18446744073709551616 is an error. Leading
// zeros are harmless: "002" gives 2.
Result<uint64_t> parseNumber(std::string_view digits) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Status::Errorf("Error parsing version segment: {} is out of range", digits);
  }
  return n;
}

// Orders two pre-release identifiers: numeric ones numerically and before alphanumeric
// ones, alphanumeric ones by ASCII order; a missing identifier orders first.
int comparePrePart(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  bool an = isNumeric(a), bn = isNumeric(b);
  if (an && bn) {
    // No leading zeros (checked at parse time): the longer number is the larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Digit strings of equal length have the same order as text and as numbers, so identifiers too
    // long for uint64_t still compare correctly.
    return a < b ? -1 : 1;
  }
  if (an) return -1;
  if (bn) return 1;
  return a < b ? -1 : 1;
}

// Compares identifier by identifier until two differ. For "alpha" and "alpha.1" the first round
// ties, then the exhausted side yields an empty identifier and orders first.
int comparePrerelease(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    size_t ad = a.find('.'), bd = b.find('.');
    int d = comparePrePart(a.substr(0, ad), b.substr(0, bd));
    if (d != 0) return d;
    a = ad == std::string_view::npos ? std::string_view() : a.substr(ad + 1);
    b = bd == std::string_view::npos ? std::string_view() : b.substr(bd + 1);
  }
  return 0;
}

int compareNumber(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

using Condition = Constraints::Condition;

// The checks per operator. Each assumes the pre-release rule was applied by the caller.

bool checkGreaterThan(const Version& v, const Condition& c) {
  const Version& con = c.version;
  if (!c.dirty) return v.Compare(con) > 0;
  if (v.Major() != con.Major()) return v.Major() > con.Major();
  // ">1" needs 2.0.0 or later; ">1.2" needs 1.3.0 or later.
  if (c.minor_dirty) return false;
  // The majors are equal here. For ">1.2", 1.2.9 fails although it is above the stored 1.2.0,
  // because its minor is not greater.
  if (c.patch_dirty) return v.Minor() > con.Minor();
  return v.Compare(con) > 0;
}

// A loose bound covers the whole range it names, so a plain comparison with the zero-filled
// version would not do: for "<=1.2" it would refuse 1.2.9.
bool checkLessThanEqual(const Version& v, const Condition& c) {
  const Version& con = c.version;
  if (!c.dirty) return v.Compare(con) <= 0;
  // "<=1" admits every 1.y.z; "<=1.2" every 1.2.z.
  if (v.Major() != con.Major()) return v.Major() < con.Major();
  return c.minor_dirty || v.Minor() <= con.Minor();
}

// The lower bound comes first, then the major must match, and the minor too unless it was left
// open. "~1.2.3" with 1.3.0 passes the first two tests and fails the last. Loose equality such as
// "1.2" also ends up here.
bool checkTilde(const Version& v, const Condition& c) {
  const Version& con = c.version;
  if (v.LessThan(con)) return false;
  // "~0.0.0" and "~*": anything.
  if (con.Major() == 0 && con.Minor() == 0 && con.Patch() == 0 && !c.minor_dirty && !c.patch_dirty) return true;
  if (v.Major() != con.Major()) return false;
  return c.minor_dirty || v.Minor() == con.Minor();
}

// Above the lower bound, the leftmost nonzero number must stay the same. The flags stop the search
// earlier when the text did: "^0.0" has patch_dirty and admits 0.0.9, while "^0.0.3" goes on to
// the patch test and refuses 0.0.4.
bool checkCaret(const Version& v, const Condition& c) {
  const Version& con = c.version;
  if (v.LessThan(con)) return false;
  if (con.Major() > 0 || c.minor_dirty) return v.Major() == con.Major();
  if (v.Major() > 0) return false;
  if (con.Minor() > 0 || c.patch_dirty) return v.Minor() == con.Minor();
  if (v.Minor() > 0) return false;
  return v.Patch() == con.Patch();
}

bool checkNotEqual(const Version& v, const Condition& c) {
  const Version& con = c.version;
  if (!c.dirty) return !v.Equal(con);
  // "!=1.2" excludes every 1.2.z.
  if (v.Major() != con.Major()) return true;
  if (c.minor_dirty) return false;
  if (v.Minor() != con.Minor()) return true;
  if (v.Prerelease().empty() && con.Prerelease().empty()) return false;
  return comparePrerelease(v.Prerelease(), con.Prerelease()) != 0;
}

bool checkCondition(const Version& v, const Condition& c) {
  // Comes before the operators, so it holds for "!=" as well: "!=1.2.3" refuses 1.2.4-beta. It
  // works one way only; a release may still meet a condition that has a pre-release.
  if (!v.Prerelease().empty() && c.version.Prerelease().empty()) return false;
  const std::string& op = c.op;
  if (op.empty() || op == "=") return c.dirty ? checkTilde(v, c) : v.Equal(c.version);
  if (op == "!=") return checkNotEqual(v, c);
  if (op == ">") return checkGreaterThan(v, c);
  // "<" and ">=" need no loose variant, since the zero-filled version is already the right bound:
  // "<1.2" ends below 1.2.0 and ">=1.2" starts at it.
  if (op == "<") return v.Compare(c.version) < 0;
  if (op == ">=" || op == "=>") return v.Compare(c.version) >= 0;
  if (op == "<=" || op == "=<") return checkLessThanEqual(v, c);
  if (op == "~" || op == "~>") return checkTilde(v, c);
  return checkCaret(v, c);  // "^"
}

// Operators, longest first so that ">=" is not read as ">".
constexpr std::array<std::string_view, 11> kOperators = {"!=", ">=", "=>", "<=", "=<", "~>", "=", ">", "<", "~", "^"};

std::string_view takeOperator(std::string_view s, size_t& pos) {
  for (std::string_view op : kOperators) {
    // pos must not be past the end, or substr() throws. Near the end the piece is shorter than op
    // and simply does not match.
    if (s.substr(pos, op.size()) == op) {
      pos += op.size();
      return op;
    }
  }
  return {};
}

// Operator characters are left out, so ">1<3" splits into two conditions without a separator. The
// hyphen is included, so in "1.2 -1.4" the rest is read as the text "-1.4" and refused.
bool isVersionTextChar(char c) { return isIdentChar(c) || c == '.' || c == '+' || c == '*'; }

void skipBlanks(std::string_view s, size_t& pos) { takeWhile(s, pos, isBlank); }

// Builds one condition from an operator and a version text; nullopt when the text is not
// a version (wildcards allowed).
std::optional<Condition> newCondition(std::string_view op, std::string_view text) {
  auto pieces = splitVersion(text, /*wildcards=*/true);
  if (!pieces) return std::nullopt;
  Condition c;
  c.op = std::string(op);
  c.text = std::string(text);
  // The first wildcard or missing part decides how loose the condition is; the parts
  // after it do not count.
  int exact = 0;
  while (exact < pieces->count && !pieces->parts[exact].wildcard) ++exact;
  // "1.x.3" has exact 1 and becomes 1.0.0 with dirty and minor_dirty. A bare "*" has exact 0 and
  // sets dirty alone, which checkTilde() relies on to admit any version that gets that far.
  c.dirty = exact < 3;
  c.minor_dirty = exact == 1;
  c.patch_dirty = exact == 2;
  std::string normalized;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) normalized += '.';
    normalized.append(i < exact ? pieces->parts[i].text : std::string_view("0"));
  }
  // Appended piece by piece: building "-" + text as a temporary trips a false -Wrestrict
  // of GCC 12 at -O3.
  if (!pieces->pre.empty()) normalized.append("-").append(pieces->pre);
  if (!c.dirty && !pieces->metadata.empty()) normalized.append("+").append(pieces->metadata);
  auto v = NewVersion(normalized);
  // The split checks only the shape; a number out of range or a pre-release such as "01" fails
  // here. The detailed reason is dropped in favour of the caller's "improper constraint".
  if (!v.ok()) return std::nullopt;
  c.version = std::move(v).value();
  return c;
}

std::string_view trimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Parses one alternative: conditions separated by blanks and/or one comma.
std::optional<std::vector<Condition>> parseAlternative(std::string_view s) {
  std::vector<Condition> out;
  size_t pos = 0;
  skipBlanks(s, pos);
  while (pos < s.size()) {
    std::string_view op = takeOperator(s, pos);
    skipBlanks(s, pos);
    std::string_view text = takeWhile(s, pos, isVersionTextChar);
    // An empty text is refused, so each round either consumes input or returns, and the loop ends.
    auto c = newCondition(op, text);
    if (!c) return std::nullopt;
    // Hyphen range "A - B": blanks on both sides of the hyphen, no operators.
    size_t after = pos;
    skipBlanks(s, after);
    if (op.empty() && after > pos && after + 1 < s.size() && s[after] == '-' && isBlank(s[after + 1])) {
      size_t p = after + 1;
      skipBlanks(s, p);
      std::string_view upper_text = takeWhile(s, p, isVersionTextChar);
      // The text is parsed again because c was built without an operator. "1.2 - 1.4" becomes
      // ">=1.2" and "<=1.4", so the loose upper end still admits 1.4.9.
      auto lower = newCondition(">=", text);
      auto upper = newCondition("<=", upper_text);
      if (!lower || !upper) return std::nullopt;
      out.push_back(std::move(*lower));
      out.push_back(std::move(*upper));
      pos = p;
    } else {
      out.push_back(std::move(*c));
    }
    skipBlanks(s, pos);
    // Takes one comma at most. In ",,", the second one leaves the next round with an empty text,
    // which fails.
    if (pos < s.size() && s[pos] == ',') {
      ++pos;
      skipBlanks(s, pos);
    }
  }
  // An empty list must not get through: Check() would find no failing condition in it and accept
  // any version.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

Result<Version> NewVersion(std::string_view text) {
  auto pieces = splitVersion(text, /*wildcards=*/false);
  if (!pieces) return Status::Error(kInvalidSemVer);
  Version v;
  // In the same order as Pieces::parts, so index i matches; numbers not written keep their 0.
  uint64_t* numbers[] = {&v.major_, &v.minor_, &v.patch_};
  for (int i = 0; i < pieces->count; ++i) {
    ARK_ASSIGN_OR_RETURN(*numbers[i], parseNumber(pieces->parts[i].text));
  }
  std::string_view pre = pieces->pre;
  while (!pre.empty()) {
    size_t dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    // "0" is fine, "01" is not. comparePrePart() orders numeric identifiers by length first and
    // depends on this. Build metadata is not compared and may have leading zeros.
    if (isNumeric(id) && id.size() > 1 && id[0] == '0') return Status::Error("Version segment starts with 0");
    pre = dot == std::string_view::npos ? std::string_view() : pre.substr(dot + 1);
  }
  v.pre_ = std::string(pieces->pre);
  v.metadata_ = std::string(pieces->metadata);
  v.original_ = std::string(text);
  return v;
}

std::string Version::String() const {
  std::string s = fmt::format("{}.{}.{}", major_, minor_, patch_);
  if (!pre_.empty()) s += "-" + pre_;
  if (!metadata_.empty()) s += "+" + metadata_;
  return s;
}

int Version::Compare(const Version& other) const {
  if (int d = compareNumber(major_, other.major_)) return d;
  if (int d = compareNumber(minor_, other.minor_)) return d;
  if (int d = compareNumber(patch_, other.patch_)) return d;
  // A release orders after its pre-releases.
  if (pre_.empty() || other.pre_.empty()) return pre_.empty() == other.pre_.empty() ? 0 : (pre_.empty() ? 1 : -1);
  return comparePrerelease(pre_, other.pre_);
}

Result<Constraints> NewConstraint(std::string_view text) {
  Constraints cs;
  size_t start = 0;
  while (true) {
    size_t bar = text.find("||", start);
    std::string_view part = text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    auto alternative = parseAlternative(part);
    // One bad alternative fails the whole expression, even if the ones before it were read.
    if (!alternative) return Status::Errorf("improper constraint: {}", trimBlanks(part));
    cs.alternatives_.push_back(std::move(*alternative));
    if (bar == std::string_view::npos) break;
    // After a trailing "||" start equals text.size(), which substr() allows; the empty part is
    // then refused.
    start = bar + 2;
  }
  return cs;
}

bool Constraints::Check(const Version& version) const {
  // Stops at the first alternative that holds. Without alternatives, as in a default-constructed
  // object, the answer is false.
  for (const auto& alternative : alternatives_) {
    bool all = true;
    for (const auto& c : alternative) {
      if (!checkCondition(version, c)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

std::string Constraints::String() const {
  std::string out;
  for (size_t i = 0; i < alternatives_.size(); ++i) {
    if (i > 0) out += " || ";
    for (size_t j = 0; j < alternatives_[i].size(); ++j) {
      if (j > 0) out += ' ';
      // Uses the text as written, not the zero-filled version, so "1.2" does not turn into
      // "1.2.0", which would mean something narrower.
      out += alternatives_[i][j].op + alternatives_[i][j].text;
    }
  }
  return out;
}

}  // namespace arkvale::semver
