#include "version/version.h"

#include "platform/semver/semver.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>

namespace arkvale::version {
namespace {

std::string printed(const Record& r) {
  std::ostringstream out;
  Print(out, r);
  return out.str();
}

TEST(PrintTest, LinesInOrderOptionalOnesOnlyWhenSet) {
  Record full{"1.4.0",  "git-describe", "abc123",      "main", "v1.4.0", "2024-05-01T10:00:00+02:00",
              "12.2.0", "GNU",          "linux/x86_64"};
  Record compiler_only;
  compiler_only.Compiler = "Clang";
  const std::pair<Record, const char*> cases[] = {
      {Record{}, "Version = \nVersionStrategy = \nGitTag = \nGitBranch = \nCommitHash = \nCommitTimestamp = \n"},
      {full,
       "Version = 1.4.0\nVersionStrategy = git-describe\nGitTag = v1.4.0\nGitBranch = main\nCommitHash = abc123\n"
       "CommitTimestamp = 2024-05-01T10:00:00+02:00\nToolchainVersion = 12.2.0\nCompiler = GNU\n"
       "Platform = linux/x86_64\n"},
      {compiler_only,
       "Version = \nVersionStrategy = \nGitTag = \nGitBranch = \nCommitHash = \nCommitTimestamp = \n"
       "Compiler = Clang\n"},
  };
  for (const auto& [record, text] : cases) EXPECT_EQ(printed(record), text);
}

// Output of a git command on the source checkout, without the trailing line end; empty
// when it fails.
std::string git(const std::string& args) {
  std::string command = std::string("'") + ARKVALE_GIT + "' -C '" + ARKVALE_SOURCE_DIR + "' " + args + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 256> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The record was filled from the project's version and the git checkout the build came
// from. Compared through the recorded commit, so commits made after the build do not
// matter.
TEST(BuildInfoTest, FilledFromTheCheckout) {
  const Record& r = Get();
  EXPECT_FALSE(r.Compiler.empty());
  EXPECT_FALSE(r.ToolchainVersion.empty());
  EXPECT_NE(r.Platform.find('/'), std::string::npos);
  if (!ARKVALE_EXPECT_BUILD_INFO) {
    EXPECT_EQ(r.Version, ARKVALE_PROJECT_VERSION) << "a build without git has the project's version alone";
    EXPECT_EQ(r.VersionStrategy, "project");
    EXPECT_EQ(r.CommitHash, "");
    return;
  }
  ASSERT_EQ(r.CommitHash.size(), 40u);
  EXPECT_EQ(git("cat-file -t " + r.CommitHash), "commit");
  EXPECT_EQ(r.CommitTimestamp, git("show -s --format=%cI " + r.CommitHash));
  EXPECT_EQ(r.VersionStrategy, "project+git");
  // The project's version, with the distance from the last tag and the commit as build
  // metadata unless the commit is tagged.
  ASSERT_EQ(r.Version.rfind(ARKVALE_PROJECT_VERSION, 0), 0u) << r.Version;
  if (r.Version != ARKVALE_PROJECT_VERSION && r.Version != std::string(ARKVALE_PROJECT_VERSION) + "+dirty") {
    EXPECT_NE(r.Version.find("g" + r.CommitHash.substr(0, 7)), std::string::npos) << r.Version;
  }
  if (!r.GitTag.empty()) {
    EXPECT_EQ(git("rev-parse " + r.GitTag + "^{commit}"), r.CommitHash);
  }
  if (!r.GitBranch.empty()) {
    EXPECT_FALSE(git("rev-parse --verify refs/heads/" + r.GitBranch).empty());
  }
}

// Scripts check the installed version with constraints; build metadata never changes how
// a version compares.
TEST(BuildInfoTest, VersionMeetsConstraintsOfItsRelease) {
  auto v = semver::NewVersion(Get().Version);
  ASSERT_TRUE(v.ok()) << Get().Version << ": " << v.status().message();
  for (const std::string& constraint :
       {std::string(">=") + ARKVALE_PROJECT_VERSION, std::string("=") + ARKVALE_PROJECT_VERSION,
        std::string("<=") + ARKVALE_PROJECT_VERSION}) {
    auto c = semver::NewConstraint(constraint);
    ASSERT_TRUE(c.ok()) << constraint;
    EXPECT_TRUE(c->Check(*v)) << Get().Version << " against " << constraint;
  }
}

}  // namespace
}  // namespace arkvale::version
