#include "platform/signal/signal.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/process/process.h"

namespace arkvale::signals {
namespace {

using ::testing::HasSubstr;

// The bit mask of /proc/self/status field `field` ("SigBlk", "SigIgn") of a child started
// through platform/process.
uint64_t childMask(const std::string& field) {
  process::Options options;
  options.program = "grep";
  options.args = {"^" + field + ":", "/proc/self/status"};
  process::Outcome out = process::Run(options);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_THAT(out.out, HasSubstr(field + ":\t"));
  if (out.out.find('\t') == std::string::npos) return ~uint64_t{0};
  return std::stoull(out.out.substr(out.out.find('\t') + 1), nullptr, 16);
}

constexpr uint64_t bit(int signo) { return uint64_t{1} << (signo - 1); }

bool blockedInNewThread(int signo) {
  bool blocked = false;
  std::thread([&] {
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    blocked = sigismember(&mask, signo) == 1;
  }).join();
  return blocked;
}

// The whole life of the process-wide state (it cannot be reset): blocked signals in every
// thread but not in children, the first signal turned into the interrupted state.
TEST(SignalTest, FirstSignalInterruptsTheProcess) {
  ASSERT_FALSE(IsInterrupted());
  ASSERT_EQ(ReceivedSignal(), 0);
  {
    Result<std::unique_ptr<InterruptWatcher>> watcher = InterruptWatcher::Start();
    ASSERT_TRUE(watcher.ok()) << watcher.status().message();
    EXPECT_TRUE(blockedInNewThread(SIGINT));
    EXPECT_TRUE(blockedInNewThread(SIGTERM));
    // Children start with nothing blocked and SIGXFSZ at its default.
    IgnoreFileSizeSignal();
    EXPECT_EQ(childMask("SigBlk") & (bit(SIGINT) | bit(SIGTERM)), 0u);
    EXPECT_EQ(childMask("SigIgn") & bit(SIGXFSZ), 0u);

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(Interrupted().WaitFor(std::chrono::seconds(30)));
    EXPECT_TRUE(IsInterrupted());
    EXPECT_EQ(ReceivedSignal(), SIGTERM);
    Interrupt(SIGINT);  // the first one stays
    EXPECT_EQ(ReceivedSignal(), SIGTERM);

    Status error = InterruptedError();
    EXPECT_EQ(error.message(), "interrupted by SIGTERM");
    EXPECT_TRUE(IsInterruptedError(error));
    EXPECT_TRUE(IsInterruptedError(error.Wrapf("failed to compress arkvale-dump: {}")));
    EXPECT_FALSE(IsInterruptedError(Status::Error("interrupted by SIGTERM")));
    EXPECT_FALSE(IsInterruptedError(Status()));
  }
  // The watcher's end restores the mask of the thread that started it.
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGTERM), 0);
}

// A second signal during the clean-up ends the process at once, with 128 + its number.
TEST(SignalTest, SecondSignalExitsAtOnce) {
  // A fresh process for each case (the interrupted state of this one may be set already).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int first, second, status;
  };
  for (const Case& c : {Case{SIGINT, SIGINT, 130}, Case{SIGINT, SIGTERM, 143}, Case{SIGTERM, SIGINT, 130}}) {
    EXPECT_EXIT(
        {
          auto watcher = InterruptWatcher::Start();
          ::kill(::getpid(), c.first);
          if (!Interrupted().WaitFor(std::chrono::seconds(30))) std::_Exit(1);
          ::kill(::getpid(), c.second);
          std::this_thread::sleep_for(std::chrono::seconds(30));
          std::_Exit(2);
        },
        ::testing::ExitedWithCode(c.status), "exiting at once")
        << c.first << " then " << c.second;
  }
}

// Writes past a file-size limit of 4096 bytes with SIGXFSZ ignored; exits with 0 when the
// first write stops at the limit and the second fails with EFBIG.
[[noreturn]] void writePastFileSizeLimit(const std::string& path) {
  IgnoreFileSizeSignal();
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 4096;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string block(8192, 'x');
  ssize_t first = ::write(fd, block.data(), block.size());  // short: up to the limit
  ssize_t second = ::write(fd, block.data(), block.size());
  std::_Exit(first == 4096 && second < 0 && errno == EFBIG ? 0 : 3);
}

// With SIGXFSZ ignored, a write beyond the file-size limit fails with EFBIG instead of
// killing the process.
TEST(SignalTest, FileSizeLimitMakesWritesFail) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes the file this test removes
  const std::string path = ::testing::TempDir() + "/signal-test-fsize-" + std::to_string(::getpid());
  EXPECT_EXIT(writePastFileSizeLimit(path), ::testing::ExitedWithCode(0), "");
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace arkvale::signals
