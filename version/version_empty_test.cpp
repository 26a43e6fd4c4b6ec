// A target with the property ARKVALE_EMPTY_VERSION links the empty record.
#include <gtest/gtest.h>

#include <sstream>

#include "version/version.h"

namespace arkvale::version {
namespace {

TEST(EmptyVersionTest, EveryFieldEmpty) {
  std::ostringstream out;
  Print(out, Get());
  EXPECT_EQ(out.str(), "Version = \nVersionStrategy = \nGitTag = \nGitBranch = \nCommitHash = \nCommitTimestamp = \n");
}

}  // namespace
}  // namespace arkvale::version
