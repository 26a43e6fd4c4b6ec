// Selection flags from the command line that are huge, hold control bytes, look-alike
// characters or regular-expression syntax: refused as selectors and labels, never
// matched by accident, in time linear in the text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/backup/backup.h"
#include "pkg/selection/selection.h"

namespace arkvale::backup {
namespace {

TEST(HostileSelectorTest, HostileSelectorsAndLabelsAreRefused) {
  const std::string mib(1 << 20, 'a');
  const std::vector<std::string> selectors = {
      mib + ":" + mib + "/" + mib + "/",
      std::string(1 << 20, ':'),
      std::string(1 << 20, '/'),
      "configmap:ns/" + std::string(1 << 20, '-'),
      std::string("configmap:ns/a\0b", 16),
      "configmap:ns/a\r",
      "configmap\n:ns/a",
      "configmap:ns/.*",
      "configmap:(ns|x)/a",
      "configmap:ns/a$",
      "configmap:n\xd1\x95/a",  // Cyrillic dze, looks like s
      "conf\xc4\xb1gmap:ns/a",  // dotless i
      "configmap:ns/a\xff",
  };
  for (const std::string& s : selectors) {
    EXPECT_FALSE(IsObjectSelector(s)) << s.substr(0, 40);
    EXPECT_FALSE(IsDNS1123Label(s).empty()) << s.substr(0, 40);
  }
  // A long but well-formed selector is accepted and splits into its parts.
  const std::string ok = "configmap:" + mib + "/" + mib;
  EXPECT_TRUE(IsObjectSelector(ok));
  EXPECT_EQ(selection::SplitObjectSelector(ok), std::make_tuple(std::string("configmap"), mib, mib));
  // A label of 1 MiB breaks both rules of the label check, and says so.
  EXPECT_EQ(IsDNS1123Label(std::string(1 << 20, '-')).size(), 2u);
}

}  // namespace
}  // namespace arkvale::backup
