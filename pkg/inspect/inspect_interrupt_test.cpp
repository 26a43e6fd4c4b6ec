// An inspection interrupted by SIGINT or SIGTERM stops with an error and removes its
// scratch directory. The interrupted state lasts for the life of a process, so the
// inspection runs in a child process (a death test).
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/inspect/inspect.h"
#include "pkg/util/archive.h"
#include "platform/signal/signal.h"
#include "platform/testing/testing.h"

namespace arkvale::inspect {
namespace {

// Interrupts this process, inspects `archive` with scratch space in `tmp` and exits: status
// 0 and the error on standard error when Inspect failed, 1 when it succeeded.
[[noreturn]] void inspectInterrupted(const std::string& archive, const std::string& tmp) {
  ::setenv("TMPDIR", tmp.c_str(), 1);
  signals::Interrupt(SIGINT);
  Result<Report> report = Inspect(archive);
  std::fprintf(stderr, "[%s]\n", report.ok() ? "" : report.status().message().c_str());
  std::_Exit(report.ok() ? 1 : 0);
}

TEST(InspectInterruptTest, StopsAndRemovesItsScratchDirectory) {
  // Forked without exec, so that the child works on this test's directories; no other
  // thread runs here.
  GTEST_FLAG_SET(death_test_style, "fast");
  testutil::TempDir dir;
  dir.Write("dump/ns/configmap-a.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n  namespace: ns\n");
  Result<util::OpenFile> source = util::OpenFile::Open(dir.path() + "/dump");
  ASSERT_TRUE(source.ok());
  const std::string archive = dir.path() + "/dump.zip";
  ASSERT_TRUE(util::Compress({&*source}, archive).ok());
  testutil::TempDir tmp;

  EXPECT_EXIT(inspectInterrupted(archive, tmp.path()), ::testing::ExitedWithCode(0),
              ::testing::HasSubstr("[cannot extract " + archive + ": interrupted by SIGINT]"));
  EXPECT_THAT(testutil::ListDir(tmp.path()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace arkvale::inspect
