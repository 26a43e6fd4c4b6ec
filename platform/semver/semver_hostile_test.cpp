// Versions and constraints from outside (the version command's --constraint) that are
// huge, full of control bytes or not UTF-8: a clear error or a sound answer, never a crash.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/semver/semver.h"

namespace arkvale::semver {
namespace {

using ::testing::StartsWith;

TEST(HostileSemverTest, VersionsAreRefusedCleanly) {
  const std::vector<std::string> bad = {
      std::string(1 << 20, '9'),                    // out of range, not wrapped
      "1." + std::string(30, '9'),                  // the minor part out of range
      "18446744073709551616.0.0",                   // 2^64
      std::string("1.2.3\0", 6),                    // NUL byte
      "1.2.3-\xff",                                 // not an identifier character
      "1.2.3-" + std::string(1 << 20, '.'),         // empty identifiers
      "1.2.3+" + std::string(1 << 20, 'a') + "..",  // long metadata ending in empty identifiers
      "v",
      "vv1",
      "1.2.3\n",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text.substr(0, 30));
    Result<Version> v = NewVersion(text);
    ASSERT_FALSE(v.ok());
    EXPECT_FALSE(v.status().message().empty());
  }
  // Long but well-formed parts are kept whole.
  const std::string pre(1 << 16, 'a');
  Result<Version> long_pre = NewVersion("1.2.3-" + pre + "+" + pre);
  ASSERT_TRUE(long_pre.ok());
  EXPECT_EQ(long_pre->Prerelease(), pre);
  EXPECT_EQ(NewVersion("18446744073709551615.0.0")->Major(), 18446744073709551615u);
}

TEST(HostileSemverTest, ConstraintsAreRefusedOrAnsweredCleanly) {
  std::string many;
  for (int i = 0; i < 100000; ++i) many += ">=1.0.0, <2.0.0 || ";
  const std::vector<std::string> bad = {
      many,                             // ends in an empty alternative
      std::string(1 << 20, '>') + "1",  // operators without end
      std::string(1 << 20, '|'),        // separators only
      std::string(">=1.0\0", 6),        // NUL byte
      ">=1.0 \xff",                     // not UTF-8
      "^" + std::string(1 << 20, '9'),  // out of range
      ">=1.0 - - 2.0",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text.substr(0, 30));
    Result<Constraints> c = NewConstraint(text);
    ASSERT_FALSE(c.ok());
    EXPECT_THAT(c.status().message(), StartsWith("improper constraint: "));
  }
  // A constraint of 100,000 alternatives is read and answered.
  Result<Constraints> wide = NewConstraint(many + "=3.0.0");
  ASSERT_TRUE(wide.ok()) << wide.status().message().substr(0, 100);
  EXPECT_TRUE(wide->Check(*NewVersion("3.0.0")));
  EXPECT_TRUE(wide->Check(*NewVersion("1.5.0")));
  EXPECT_FALSE(wide->Check(*NewVersion("2.5.0")));
}

}  // namespace
}  // namespace arkvale::semver
