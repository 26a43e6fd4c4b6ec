/*
 * Checks the test helpers against the real file system, environment, log facility and child
 * programs. Inner blocks end a helper's life early, so that what its destructor removed or
 * restored can be checked after the closing brace. The process test relies on sh and sleep being
 * on the PATH.
 */
#include "platform/testing/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "platform/log/log.h"

namespace arkvale::testutil {
namespace {

using ::testing::ElementsAre;

TEST(TempDirTest, WritesReadsListsAndRemovesEverything) {
  std::string path;
  {
    TempDir dir("arkvale-testing-");
    path = dir.path();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(std::filesystem::path(path).is_absolute());
    std::string file = dir.Write("a/b.txt", "text", 0600);
    EXPECT_EQ(file, path + "/a/b.txt");
    EXPECT_EQ(dir.Read("a/b.txt"), "text");
    // Masking with perms::all leaves just the mode bits, which must be exactly the requested 0600.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_THAT(dir.Tree(), ElementsAre("a", "a/b.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(EnvGuardTest, RestoresSetAndUnsetVariablesInReverse) {
  ::setenv("ARKVALE_TESTING_A", "old", 1);
  ::unsetenv("ARKVALE_TESTING_B");
  {
    EnvGuard guard({{"ARKVALE_TESTING_A", std::nullopt}, {"ARKVALE_TESTING_B", "new"}});
    EXPECT_EQ(::getenv("ARKVALE_TESTING_A"), nullptr);
    EXPECT_STREQ(::getenv("ARKVALE_TESTING_B"), "new");
    // This saves a second entry for the variable, nullopt. Restoring in forward order would end
    // with that entry and leave the variable unset instead of "old".
    guard.Set("ARKVALE_TESTING_A", "second");  // a second change of one variable
    EXPECT_STREQ(::getenv("ARKVALE_TESTING_A"), "second");
  }
  EXPECT_STREQ(::getenv("ARKVALE_TESTING_A"), "old");
  EXPECT_EQ(::getenv("ARKVALE_TESTING_B"), nullptr);
  ::unsetenv("ARKVALE_TESTING_A");
}

TEST(LogCaptureTest, SplitsMessagesAndWaitsForALineFromAnotherThread) {
  LogCapture capture(2);
  ARK_ERRORF("broken {}", 1);
  ARK_INFOF("fine");
  ARK_VINFOF(2, "detail");
  EXPECT_THAT(capture.Messages(), ElementsAre("E:broken 1", "I:fine", "I:detail"));
  EXPECT_THAT(capture.Messages('E'), ElementsAre("broken 1"));
  EXPECT_EQ(capture.Count("I:fine"), 1);
  EXPECT_TRUE(capture.Contains("fine"));
  EXPECT_FALSE(capture.WaitForSubstring("never", std::chrono::milliseconds(1)));
  std::thread later([] { ARK_INFOF("from a thread"); });
  // The line may arrive before or during the wait; both must succeed.
  EXPECT_TRUE(capture.WaitForSubstring("from a thread"));
  later.join();
  capture.Clear();
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(RunProcessTest, EnvironmentDirectoryStatusAndTimeLimit) {
  TempDir dir;
  ProcessResult r = RunProcess({"sh", "-c", "pwd; echo \"$ARKVALE_TESTING_V\" >&2; exit 3"},
                               {.env = {{"ARKVALE_TESTING_V", "set"}}, .cwd = dir.path()});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, dir.path() + "\n");
  EXPECT_EQ(r.err, "set\n");

  EnvGuard guard({{"ARKVALE_TESTING_V", "inherited"}});
  // The shell's ${NAME-unset} falls back only when the variable is absent, so an empty value would
  // not pass for a removed one.
  r = RunProcess({"sh", "-c", "echo \"${ARKVALE_TESTING_V-unset}\""}, {.env = {{"ARKVALE_TESTING_V", std::nullopt}}});
  EXPECT_EQ(r.out, "unset\n");

  EXPECT_EQ(RunProcess({"arkvale-no-such-program"}).exit_status, 127);

  r = RunProcess({"sleep", "30"}, {.timeout_seconds = 1});
  EXPECT_TRUE(r.timed_out);
  // The killed program has no exit code of its own, so the status is -1.
  EXPECT_EQ(r.exit_status, -1);
}

}  // namespace
}  // namespace arkvale::testutil
