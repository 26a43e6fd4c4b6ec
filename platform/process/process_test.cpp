#include "platform/process/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/signal/signal.h"

namespace arkvale::process {
namespace {

using ::testing::HasSubstr;

Options Shell(const std::string& script) {
  Options options;
  options.program = "sh";
  options.args = {"-c", script};
  return options;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// True while `pid` exists and has not ended (a zombie has ended).
bool Alive(const std::string& pid) {
  std::string stat = Slurp("/proc/" + pid + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A killed process ends a moment after the signal was sent: waits up to five seconds.
bool Ends(const std::string& pid) {
  for (int i = 0; i < 500 && Alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !Alive(pid);
}

TEST(RunTest, Outcomes) {
  struct Case {
    std::string name;
    Options options;
    int exit_code;
    std::string out;
    std::string err;
  };
  Options literal;  // arguments reach the program as they are, never through a shell
  literal.program = "printf";
  literal.args = {"%s|", "a b", "$HOME", ";", "`id`"};
  Options env = Shell("printf %s \"$ONLY\"; printf %s \"${HOME-unset}\" >&2");
  env.env = std::vector<std::string>{"ONLY=this"};
  Options stdin_closed = Shell("cat; echo end");
  Options err_capped = Shell("head -c 100000 /dev/zero | tr '\\0' e >&2; echo ok");
  err_capped.max_stderr = 100;
  const Case cases[] = {
      {"status and streams", Shell("printf out; printf err >&2; exit 3"), 3, "out", "err"},
      {"literal arguments", literal, 0, "a b|$HOME|;|`id`|", ""},
      {"environment replaced", env, 0, "this", "unset"},
      {"stdin is /dev/null", stdin_closed, 0, "end\n", ""},
      {"stderr capped", err_capped, 0, "ok\n", std::string(100, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = process::Run(c.options);
    EXPECT_EQ(out.start_error, 0);
    EXPECT_FALSE(out.timed_out);
    EXPECT_FALSE(out.out_exceeded);
    EXPECT_EQ(out.exit_code, c.exit_code);
    EXPECT_EQ(out.term_signal, 0);
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(out.err, c.err);
  }
}

// The transport ignores SIGPIPE; a program it runs must not inherit that.
TEST(RunTest, SignalDispositionsAreReset) {
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
  options.program = "grep";
  options.args = {"^SigIgn", "/proc/self/status"};
  Outcome out = process::Run(options);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  ASSERT_THAT(out.out, HasSubstr("SigIgn:\t"));
  uint64_t ignored = std::stoull(out.out.substr(out.out.find('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << out.out;
}

TEST(RunTest, ProgramThatCannotStart) {
  std::string dir = std::filesystem::temp_directory_path() / ("arkvale-process-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/not-executable") << "#!/bin/sh\n";
  struct Case {
    std::string program;
    int error;
  };
  for (const Case& c : {Case{"arkvale-no-such-program", ENOENT}, Case{dir + "/absent", ENOENT},
                        Case{dir + "/not-executable", EACCES}}) {
    Options options;
    options.program = c.program;
    Outcome out = process::Run(options);
    EXPECT_EQ(out.start_error, c.error) << c.program;
    EXPECT_EQ(out.exit_code, -1);
  }
  std::filesystem::remove_all(dir);
}

// A program past its time limit is killed with everything it started, even helpers that
// keep its output open.
TEST(RunTest, TimeLimitKillsTheProcessGroup) {
  std::string pidfile = std::filesystem::temp_directory_path() / ("arkvale-helper-" + std::to_string(::getpid()));
  Options options = Shell("sleep 300 & echo $! > " + pidfile + "; echo started; wait");
  options.timeout = std::chrono::milliseconds(300);
  Outcome out = process::Run(options);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.term_signal, SIGKILL);
  EXPECT_EQ(out.exit_code, -1);
  EXPECT_EQ(out.out, "started\n");
  std::string helper = Slurp(pidfile);
  while (!helper.empty() && helper.back() == '\n') helper.pop_back();
  ASSERT_FALSE(helper.empty());
  // The helper was killed; it may linger as a zombie until its new parent reaps it.
  EXPECT_TRUE(Ends(helper)) << helper;
  std::filesystem::remove(pidfile);
}

// A program that exits while a helper it left behind holds its output open is done: its
// result is not held back until the time limit.
TEST(RunTest, ExitIsNotHeldUpByHelpersKeepingTheOutputOpen) {
  Options options = Shell("sleep 3 & echo done");
  options.timeout = std::chrono::seconds(120);
  Outcome out = process::Run(options);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "done\n");
}

TEST(RunTest, OutputOverTheCapEndsTheRun) {
  Options options;
  options.program = "yes";
  options.max_stdout = 1000;
  Outcome out = process::Run(options);
  EXPECT_TRUE(out.out_exceeded);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.out.size(), 1000u);
  EXPECT_EQ(out.term_signal, SIGKILL);
}

// Runs a program that would sleep for a minute, interrupts this process while it runs and
// exits: 0 when Run ended the program's group as interrupted, 1 otherwise.
[[noreturn]] void runInterrupted() {
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    signals::Interrupt(SIGTERM);
  });
  Outcome out = process::Run(Shell("sleep 60 & sleep 60"));
  interrupter.join();
  std::_Exit(out.interrupted && !out.timed_out && out.term_signal == SIGKILL ? 0 : 1);
}

// An interrupted process does not wait for the program it runs (a credential plugin, say).
TEST(RunTest, InterruptionKillsTheProcessGroup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the interrupted state lasts for the process's life
  EXPECT_EXIT(runInterrupted(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace arkvale::process
