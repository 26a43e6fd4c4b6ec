/*
 * Table-driven tests for parsing and ordering versions and for reading, checking and printing
 * constraints. Each test walks a table of texts with the expected outcome and goes through the
 * public functions NewVersion() and NewConstraint(). Results are asserted to be ok before they are
 * dereferenced in the loops, and a failed ASSERT ends its whole test, so later rows of that table
 * are then not run.
 */
#include "platform/semver/semver.h"

#include <gtest/gtest.h>

namespace arkvale::semver {
namespace {

// Covers both outcomes in one table. In "1.4-rc-1" the missing patch becomes 0 and only the first
// hyphen is a separator, so the pre-release is "rc-1". "V1.2.3" fails because only a lower-case v
// is skipped, and "1.x" because wildcards belong to constraints.
TEST(VersionTest, ParsesLenientlyIntoCanonicalForm) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: error expected
    // Applies to rows with a null canonical. Rows that fail after the split, on a leading zero or
    // an overflow, give their own message.
    const char* error = "Invalid Semantic Version";
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3"},
      {"v1.2.3", "1.2.3"},
      {"1.2", "1.2.0"},
      {"v2", "2.0.0"},
      {"0", "0.0.0"},
      {"01.002.3", "1.2.3"},
      {"1.4.0-beta.1", "1.4.0-beta.1"},
      {"1.4-rc-1", "1.4.0-rc-1"},
      {"1.4.0+build.7", "1.4.0+build.7"},
      {"v1-alpha+001", "1.0.0-alpha+001"},
      {"1.0.0-0.3.7", "1.0.0-0.3.7"},
      {"1.0.0--", "1.0.0--"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"", nullptr},
      {"v", nullptr},
      {"V1.2.3", nullptr},
      {"1.", nullptr},
      {"1.2.3.4", nullptr},
      {" 1.2.3", nullptr},
      {"1.2.3 ", nullptr},
      {"1.2.3-", nullptr},
      {"1.2.3-a..b", nullptr},
      {"1.2.3+", nullptr},
      {"1.2.3-a_b", nullptr},
      {"1.x", nullptr},
      {"latest", nullptr},
      {"d868248", nullptr},
      {"1.0.0-01", nullptr, "Version segment starts with 0"},
      {"18446744073709551616.0.0", nullptr, "Error parsing version segment: 18446744073709551616 is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = NewVersion(c.text);
    // The branch must end in continue, since a failed result holds no version for the checks
    // below.
    if (c.canonical == nullptr) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.status().message();
    EXPECT_EQ(v->String(), c.canonical);
    // Original() has to return the input unchanged, "v" and leading zeros included, even where
    // String() differs.
    EXPECT_EQ(v->Original(), c.text);
  }
}

// The neighbours are chosen so that a plain text comparison would fail: 1.0.0-2 comes before
// 1.0.0-10, alpha.2 before alpha.10, and 1.2.0 before 1.10.0. A numeric identifier precedes a
// word, and a release follows its own pre-releases.
TEST(VersionTest, OrdersByPrecedence) {
  // Each version orders strictly before the next one.
  const char* ordered[] = {
      "0.9.9",         "1.0.0-0",        "1.0.0-2",       "1.0.0-10",   "1.0.0-alpha", "1.0.0-alpha.1",
      "1.0.0-alpha.2", "1.0.0-alpha.10", "1.0.0-alpha.b", "1.0.0-beta", "1.0.0-rc.1",  "1.0.0",
      "1.0.1",         "1.2.0",          "1.10.0",        "2.0.0",      "10.0.0",      "18446744073709551615.0.0"};
  // Adding 1 to i instead of subtracting from the size keeps the bound from wrapping if the table
  // were empty.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(std::string(ordered[i]) + " < " + ordered[i + 1]);
    auto a = NewVersion(ordered[i]);
    auto b = NewVersion(ordered[i + 1]);
    ASSERT_TRUE(a.ok() && b.ok());
    // Expects exactly -1 and 1, not just the sign, and compares both ways round so that a
    // one-sided rule shows up.
    EXPECT_EQ(a->Compare(*b), -1);
    EXPECT_EQ(b->Compare(*a), 1);
    EXPECT_EQ(a->Compare(*a), 0);
  }
  // Metadata takes no part.
  EXPECT_TRUE(NewVersion("1.2.3+a")->Equal(*NewVersion("v1.2.3+b")));
}

struct CheckCase {
  const char* constraint;
  const char* version;
  bool satisfied;
};

// Near each operator's limits, rows come in pairs that fall on either side. "~0" and "~0.0.0" both
// store 0.0.0 and differ only in minor_dirty: the first refuses 1.0.0, the second admits 5.0.0.
// "~1.2.3-beta" admits 1.2.4-alpha because the patch decides before the pre-release is looked at.
TEST(ConstraintsTest, Check) {
  const CheckCase cases[] = {
      // Comparison operators.
      {">=1.2", "1.4.0", true},
      {">=1.2", "1.2.0", true},
      {">=1.2", "1.1.9", false},
      {"=>1.2", "1.2.0", true},
      {"<1.0", "1.4.0", false},
      {"<1.0", "0.9.9", true},
      {">1.2.3", "1.2.4", true},
      {">1.2.3", "1.2.3", false},
      {">1.2", "1.2.9", false},
      {">1.2", "1.3.0", true},
      {">1", "1.9.9", false},
      {">1", "2.0.0", true},
      {"<=1.2.3", "1.2.3", true},
      {"<=1.2.3", "1.2.4", false},
      {"<=1.2", "1.2.9", true},
      {"=<1.2", "1.3.0", false},
      {"<=1", "1.9.0", true},
      {"<=1", "2.0.0", false},
      {"<=1.2", "0.9.0", true},
      // Equality and wildcards.
      {"1.2.3", "1.2.3", true},
      {"=1.2.3", "1.2.4", false},
      {"=v1.2.3", "1.2.3+meta", true},
      {"1.2", "1.2.7", true},
      {"1.2", "1.3.0", false},
      {"1.2.x", "1.2.7", true},
      {"1.x", "1.9.0", true},
      {"1.X", "2.0.0", false},
      {"1.*", "1.0.0", true},
      {"*", "0.0.1", true},
      {"x", "99.0.0", true},
      {"!=1.2.3", "1.2.3", false},
      {"!=1.2.3", "1.2.4", true},
      {"!=1.2", "1.2.5", false},
      {"!=1.2", "1.3.0", true},
      {"!=1", "1.5.0", false},
      {"!=1", "2.0.0", true},
      // Tilde.
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.2.2", false},
      {"~1.2.3", "1.3.0", false},
      {"~>1.2", "1.2.0", true},
      {"~1", "1.9.9", true},
      {"~1", "2.0.0", false},
      {"~1.x", "1.5.0", true},
      {"~*", "5.0.0", true},
      {"~0.0.0", "5.0.0", true},
      {"~0", "0.9.0", true},
      {"~0", "1.0.0", false},
      // Caret.
      {"^1.2.3", "1.9.0", true},
      {"^1.2.3", "2.0.0", false},
      {"^1.2.3", "1.2.2", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.3", true},
      {"^0.0.3", "0.0.4", false},
      {"^0.0", "0.0.9", true},
      {"^0.0", "0.1.0", false},
      {"^0", "0.9.0", true},
      {"^0", "1.0.0", false},
      {"^1", "1.0.0", true},
      // Conjunctions, alternatives, hyphen ranges.
      {">=1.2, <2", "1.9.9", true},
      {">=1.2, <2", "2.0.0", false},
      {">=1.2 <2", "1.1.0", false},
      {">=1.2,<2", "1.5.0", true},
      {">1<3", "2.0.0", true},
      {"<1.0 || >=1.4", "1.4.0", true},
      {"<1.0 || >=1.5", "1.4.0", false},
      {"1.2 - 1.4.5", "1.4.5", true},
      {"1.2 - 1.4.5", "1.4.6", false},
      {"1.2 - 1.4.5", "1.1.0", false},
      {"1.2 - 1.4", "1.4.9", true},
      // A condition without a pre-release admits no pre-release version.
      {">=1.0", "1.5.0-beta", false},
      {"*", "1.0.0-rc.1", false},
      {"!=1.2.3", "1.2.4-beta", false},
      {">=1.0.0-0", "1.5.0-beta", true},
      {">=1.2.3-alpha", "1.2.3-beta", true},
      {">=1.2.3-beta", "1.2.3-alpha", false},
      {"<1.2.3-beta", "1.2.3-alpha", true},
      {"~1.2.3-beta", "1.2.4-alpha", true},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as all rows share the same assertions.
    SCOPED_TRACE(std::string(c.constraint) + " with " + c.version);
    auto cs = NewConstraint(c.constraint);
    ASSERT_TRUE(cs.ok()) << cs.status().message();
    auto v = NewVersion(c.version);
    ASSERT_TRUE(v.ok()) << v.status().message();
    EXPECT_EQ(cs->Check(*v), c.satisfied);
  }
}

// Blanks and commas collapse to one blank, and a hyphen range comes out as the two conditions it
// was stored as. Version texts stay as written: "v1.2.3" keeps its v and "0.3.x" its wildcard.
TEST(ConstraintsTest, NormalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"<1.0", "<1.0"},
      {" >= 1.2 ,  < 2 ", ">=1.2 <2"},
      {"1.2 - 1.4.5", ">=1.2 <=1.4.5"},
      {"^1.2||~0.3.x", "^1.2 || ~0.3.x"},
      {"v1.2.3", "v1.2.3"},
  };
  for (const auto& [text, normal] : cases) {
    auto cs = NewConstraint(text);
    ASSERT_TRUE(cs.ok()) << text << ": " << cs.status().message();
    EXPECT_EQ(cs->String(), normal) << text;
  }
}

// In ">>1.2" the first ">" is taken as the operator and no version text follows. In ">1.2 - 1.4"
// the operator rules out a range, so the lone "-" is read as a version and fails.
TEST(ConstraintsTest, RejectsMalformed) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "improper constraint: "},
      {"   ", "improper constraint: "},
      {">=", "improper constraint: >="},
      {"foo", "improper constraint: foo"},
      {">=1.2 || bar", "improper constraint: bar"},
      {">=1.2 ||", "improper constraint: "},
      {">>1.2", "improper constraint: >>1.2"},
      {"1.2.3.4", "improper constraint: 1.2.3.4"},
      {">=1.2,,<2", "improper constraint: >=1.2,,<2"},
      {"1.2 -1.4", "improper constraint: 1.2 -1.4"},
      {">1.2 - 1.4", "improper constraint: >1.2 - 1.4"},
      {"=1.0.0-01", "improper constraint: =1.0.0-01"},
  };
  for (const auto& [text, error] : cases) {
    auto cs = NewConstraint(text);
    ASSERT_FALSE(cs.ok()) << text;
    // The message names only the failing alternative with its outer blanks trimmed: ">=1.2 || bar"
    // reports "bar", and a blank one leaves nothing after the colon.
    EXPECT_EQ(cs.status().message(), error) << text;
  }
}

}  // namespace
}  // namespace arkvale::semver
