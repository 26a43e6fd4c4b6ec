// Semantic versions and version constraints.
//
// Versions are parsed leniently: an optional leading "v", a major number, optional minor
// and patch numbers (a missing one counts as 0), an optional pre-release after "-" and
// optional build metadata after "+", each a dot-separated list of identifiers made of
// letters, digits and hyphens. "v1.2" is 1.2.0; String() gives the canonical form.
//
// Constraints are conditions joined by commas or blanks (all must hold), with
// alternatives separated by "||" (one must hold):
//
//   =1.2.3  1.2.3   equal (with wildcards: a range, "1.2" is 1.2.x)
//   !=1.2.3         not equal
//   >, <, >=, <= (also => and =<)
//   ~1.2.3, ~>1.2.3 >=1.2.3 <1.3.0     ~1 is >=1.0.0 <2.0.0
//   ^1.2.3          >=1.2.3 <2.0.0     ^0.2.3 is >=0.2.3 <0.3.0, ^0.0.3 is =0.0.3
//   1.2.x, 1.*, *   wildcards (x, X or *) in any missing place
//   1.2 - 1.4.5     hyphen range: >=1.2 <=1.4.5
//
// A version with a pre-release satisfies a condition only when the condition's own
// version has a pre-release too: ">=1.0" does not admit 1.5.0-beta, ">=1.0-0" does.
// Build metadata never takes part in comparisons.
//
// Version and Constraints are immutable values, safe to share between threads.
#ifndef ARKVALE_PLATFORM_SEMVER_SEMVER_H_
#define ARKVALE_PLATFORM_SEMVER_SEMVER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"

namespace arkvale::semver {

class Version {
 public:
  // 0.0.0.
  Version() = default;

  uint64_t Major() const { return major_; }
  uint64_t Minor() const { return minor_; }
  uint64_t Patch() const { return patch_; }
  const std::string& Prerelease() const { return pre_; }
  const std::string& Metadata() const { return metadata_; }
  // The text this version was parsed from.
  const std::string& Original() const { return original_; }

  // Canonical form: "major.minor.patch", then "-prerelease" and "+metadata" when present.
  std::string String() const;

  // -1, 0 or 1 as this version orders before, equal to, or after `other` by semantic
  // version precedence (metadata ignored).
  int Compare(const Version& other) const;
  bool LessThan(const Version& other) const { return Compare(other) < 0; }
  bool Equal(const Version& other) const { return Compare(other) == 0; }

 private:
  friend Result<Version> NewVersion(std::string_view text);

  uint64_t major_ = 0;
  uint64_t minor_ = 0;
  uint64_t patch_ = 0;
  std::string pre_;
  std::string metadata_;
  std::string original_;
};

// Parses `text` leniently (see above). Errors: "Invalid Semantic Version" for a text that
// is not a version (the empty text included), "Version segment starts with 0" for a
// numeric pre-release identifier with a leading zero.
Result<Version> NewVersion(std::string_view text);

class Constraints {
 public:
  // True when `version` satisfies at least one alternative, i.e. every condition of it.
  bool Check(const Version& version) const;

  // The constraint in normal form: each condition as operator and version text,
  // conditions joined by one blank, alternatives by " || " (">= 1.2, <2" is ">=1.2 <2").
  std::string String() const;

  // One condition; public only so that the parser in the .cpp file can build it.
  struct Condition {
    std::string op;            // operator as written ("" for none)
    std::string text;          // version text as written
    Version version;           // `text` with wildcards and missing parts as 0
    bool dirty = false;        // some part was a wildcard or missing
    bool minor_dirty = false;  // the minor part (and so the patch) was
    bool patch_dirty = false;  // only the patch part was
  };

 private:
  friend Result<Constraints> NewConstraint(std::string_view text);

  std::vector<std::vector<Condition>> alternatives_;
};

// Parses a constraint expression. Error: "improper constraint: <part>" naming the
// alternative that cannot be read.
Result<Constraints> NewConstraint(std::string_view text);

}  // namespace arkvale::semver

#endif  // ARKVALE_PLATFORM_SEMVER_SEMVER_H_
