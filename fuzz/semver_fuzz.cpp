// Parses the input's first line as a semantic-version constraint and its second line as
// a version. A version's canonical form reads back equal; a constraint's normal form reads
// back to the same normal form and the same answer for the version.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/semver/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view constraintText = input.substr(0, newline);
  // Without a newline the whole input serves as both texts, so a single line such as "1.2.3"
  // reaches both parsers. With one, everything after it, later newlines included, is the version.
  const std::string_view versionText = newline == std::string_view::npos ? input : input.substr(newline + 1);

  using arkvale::semver::Version;
  arkvale::Result<Version> version = arkvale::semver::NewVersion(versionText);
  if (version.ok()) {
    arkvale::Result<Version> again = arkvale::semver::NewVersion(version->String());
    FUZZ_CHECK(again.ok(), "canonical form %s does not parse", version->String().c_str());
    // Compared both ways, so that a Compare whose answer depends on the order of its operands is
    // caught too.
    FUZZ_CHECK(again->Compare(*version) == 0 && version->Compare(*again) == 0, "canonical form %s compares unequal",
               version->String().c_str());
    // Versions can rank equal and still print differently, as with build metadata in semantic
    // versioning, so the texts are compared as well.
    FUZZ_CHECK(again->String() == version->String(), "canonical form changed: %s", again->String().c_str());
  } else {
    // A refused version does not end the run: the constraint is still parsed and reread, only
    // without the final Check.
    FUZZ_CHECK(!version.status().message().empty(), "empty error");
  }

  arkvale::Result<arkvale::semver::Constraints> constraint = arkvale::semver::NewConstraint(constraintText);
  if (!constraint.ok()) {
    FUZZ_CHECK(constraint.status().message().starts_with("improper constraint: "), "unexpected error: %s",
               constraint.status().message().c_str());
    return 0;
  }
  const std::string normal = constraint->String();
  arkvale::Result<arkvale::semver::Constraints> again = arkvale::semver::NewConstraint(normal);
  FUZZ_CHECK(again.ok(), "normal form \"%s\" does not parse: %s", normal.c_str(), again.status().message().c_str());
  FUZZ_CHECK(again->String() == normal, "normal form changed: \"%s\" -> \"%s\"", normal.c_str(),
             again->String().c_str());
  if (version.ok()) {
    // A normal form that dropped part of the constraint could still be stable as text; asking both
    // constraints about the same version shows whether the meaning survived.
    FUZZ_CHECK(again->Check(*version) == constraint->Check(*version), "normal form \"%s\" answers differently",
               normal.c_str());
  }
  return 0;
}
