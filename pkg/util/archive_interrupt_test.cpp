// Packing and unpacking stop once the process is interrupted. The interrupted state lasts
// for the life of a process, so every case interrupts a child process of its own (a death
// test) and reports the outcome through its exit status and standard error.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/util/archive.h"
#include "platform/signal/signal.h"
#include "platform/testing/testing.h"

namespace arkvale::util {
namespace {

using ::testing::ElementsAre;

// Interrupts this process with `signo`, packs `source` into `dest` and exits: status 0 and
// the error on standard error when Compress failed, 1 when it succeeded.
[[noreturn]] void compressInterrupted(int signo, const std::string& source, const std::string& dest) {
  signals::Interrupt(signo);
  Result<OpenFile> dir = OpenFile::Open(source);
  if (!dir.ok()) std::_Exit(2);
  Status s = Compress({&*dir}, dest);
  std::fprintf(stderr, "[%s]\n", s.message().c_str());
  std::_Exit(s.ok() ? 1 : 0);
}

[[noreturn]] void decompressInterrupted(int signo, const std::string& archive, const std::string& dest) {
  signals::Interrupt(signo);
  Result<std::string> top = DeCompress(archive, dest, ArchiveLimits{});
  std::fprintf(stderr, "[%s]\n", top.ok() ? "" : top.status().message().c_str());
  std::_Exit(top.ok() ? 1 : 0);
}

// The child is forked without exec, so that it works on the directories of this test; no
// other thread runs here.
class ArchiveInterruptTest : public ::testing::Test {
 protected:
  ArchiveInterruptTest() { GTEST_FLAG_SET(death_test_style, "fast"); }
};

// The earlier archive stays as it was and no temporary file is left, whether the
// interruption is seen while files are read or only when the finished archive would replace
// the earlier one (a dump without files reads none).
TEST_F(ArchiveInterruptTest, CompressKeepsTheEarlierArchive) {
  struct Case {
    const char* name;
    int signo;
    std::vector<std::string> files;
    const char* error;
  };
  const Case cases[] = {
      {"files to read",
       SIGINT,
       {"a.yaml", "ns/b.yaml", "ns/c.yaml"},
       "compress file or dir error: interrupted by SIGINT"},
      {"nothing to read", SIGTERM, {}, "interrupted by SIGTERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::filesystem::create_directory(dir.path() + "/dump");
    for (const std::string& f : c.files) dir.Write("dump/" + f, "kind: ConfigMap\n");
    dir.Write("out.zip", "the earlier archive");
    EXPECT_EXIT(compressInterrupted(c.signo, dir.path() + "/dump", dir.path() + "/out.zip"),
                ::testing::ExitedWithCode(0), ::testing::HasSubstr(std::string("[") + c.error + "]"));
    EXPECT_EQ(dir.Read("out.zip"), "the earlier archive");
    EXPECT_THAT(testutil::ListDir(dir.path()), ElementsAre("dump", "out.zip"));
  }
}

TEST_F(ArchiveInterruptTest, DeCompressExtractsNothingMore) {
  testutil::TempDir dir;
  dir.Write("dump/a.yaml", "kind: ConfigMap\n");
  dir.Write("dump/ns/b.yaml", "kind: ConfigMap\n");
  Result<OpenFile> source = OpenFile::Open(dir.path() + "/dump");
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE(Compress({&*source}, dir.path() + "/out.zip").ok());
  testutil::TempDir dest;
  EXPECT_EXIT(decompressInterrupted(SIGTERM, dir.path() + "/out.zip", dest.path()), ::testing::ExitedWithCode(0),
              ::testing::HasSubstr("[interrupted by SIGTERM]"));
  EXPECT_THAT(dest.Tree(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace arkvale::util
