/*
 * Tests the log facility end to end by calling its macros and inspecting the lines that come out.
 * Most tests use LogCapture, which redirects lines into a vector through a global pointer, while
 * the thread and fatal tests go through real standard error. The sink, filter and verbosity belong
 * to the whole process, so only one LogCapture may live at a time, and its destructor puts the
 * defaults back for the next test.
 */
#include "platform/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace arkvale::log {
namespace {

std::mutex captured_mu;
// The sink is a plain function pointer and can carry no state, so the target vector has to be
// global.
std::vector<std::string>* captured = nullptr;  // guarded by captured_mu

void captureSink(std::string_view line) {
  std::lock_guard<std::mutex> lock(captured_mu);
  captured->emplace_back(line);
}

// Collects the lines written while it lives; restores the filter and verbosity afterwards.
class LogCapture {
 public:
  LogCapture() {
    // Set before the sink is installed, since captureSink dereferences it. The destructor undoes
    // the two in the opposite order.
    captured = &lines_;
    SetLineSinkForTesting(&captureSink);
  }
  ~LogCapture() {
    SetLineSinkForTesting(nullptr);
    captured = nullptr;
    SetMessageFilter(nullptr);
    SetVerbosity(0);
  }
  // The messages, without their headers.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      auto pos = l.find("] ");
      // Skips "] " and drops the final newline. With the bracket at 10 and the text "hi", the line
      // has 15 characters and the length is 15 - 10 - 3 = 2.
      out.push_back(l.substr(pos + 2, l.size() - pos - 3));
    }
    return out;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

TEST(LogTest, HeaderLayout) {
  LogCapture cap;
  ARK_INFOF("hello {}", 1);
  ARK_WARNINGF("w");
  ARK_ERRORF("e");
  ASSERT_EQ(cap.lines().size(), 3u);
  // Letter, mmdd, blank, hh:mm:ss.uuuuuu, blank, pid in 7 columns, blank, file:line, "] ".
  std::regex header(R"(^[IWE]\d{4} \d{2}:\d{2}:\d{2}\.\d{6} [ \d]{7} log_test\.cpp:\d+\] .*\n$)");
  for (const auto& line : cap.lines()) EXPECT_TRUE(std::regex_match(line, header)) << line;
  EXPECT_EQ(cap.lines()[0][0], 'I');
  EXPECT_EQ(cap.lines()[1][0], 'W');
  EXPECT_EQ(cap.lines()[2][0], 'E');
  std::string pid = fmt::format("{:>7}", getpid());
  // The process id starts at 22: five characters of letter and date, a blank, fifteen of time, and
  // another blank.
  EXPECT_EQ(cap.lines()[0].substr(22, 7), pid);
  EXPECT_EQ(cap.messages()[0], "hello 1");
}

TEST(LogTest, PrintStyleSpacesOnlyBetweenNonTexts) {
  LogCapture cap;
  ARK_INFO("a", "b", 1, 2, "c");
  // Only the pair 1 and 2 has no text on either side, so it gets the only blank.
  EXPECT_THAT(cap.messages(), testing::ElementsAre("ab1 2c"));
}

TEST(LogTest, VerboseRecordsHiddenAtDefaultVerbosity) {
  LogCapture cap;
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  ARK_VINFOF(4, "hidden {}", count());
  EXPECT_TRUE(cap.lines().empty());
  // The macro tests the verbosity before it touches its arguments, so a hidden record costs no
  // call to count.
  EXPECT_EQ(evaluated, 0);
  SetVerbosity(4);
  ARK_VINFOF(4, "shown {}", count());
  EXPECT_THAT(cap.messages(), testing::ElementsAre("shown 1"));
}

// A stand-in filter that records which hook ran and upper-cases what it returns.
class UpperFilter : public MessageFilter {
 public:
  std::vector<Value> Filter(std::vector<Value> values) const override {
    for (auto& v : values) v.text = upper(v.text);
    return values;
  }
  std::string FilterF(std::string_view format, fmt::format_args args) const override {
    return upper(fmt::vformat(format, args));
  }
  std::string FilterS(std::string_view message, std::vector<Value>& kv) const override {
    // Changes the first value in place, which shows that the values are rendered only after the
    // filter has run.
    if (kv.size() > 1) kv[1].text = "***";
    return upper(std::string(message));
  }

 private:
  static std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, so each char goes through unsigned
    // char first.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
};

TEST(LogTest, EveryCallingStylePassesTheFilter) {
  LogCapture cap;
  SetMessageFilter(std::make_unique<UpperFilter>());
  ARK_INFO("print ", 5);
  ARK_INFOF("format {}%", "x");
  ARK_INFOS("structured", "password", "secret", "n", 3);
  // The values keep their is_string flag through the filter, so the replaced text is quoted while
  // 3 is not.
  EXPECT_THAT(cap.messages(), testing::ElementsAre("PRINT 5", "FORMAT X%", R"("STRUCTURED" password="***" n=3)"));
}

TEST(LogTest, QuoteAndList) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\t\r", R"("l1\nl2\t\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(List({}), "[]");
  EXPECT_EQ(List({"a", "b"}), "[a b]");
}

TEST(LogTest, LinesFromManyThreadsDoNotInterleave) {
  // Goes through the real standard-error path: redirect fd 2 into a file.
  char path[] = "/tmp/arkvale-log-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Keeps the original standard error so that it can be put back after the threads are done.
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        // Each thread repeats a letter of its own, so a mixed line breaks the run that the pattern
        // below demands.
        std::string payload(300, static_cast<char>('a' + t));
        for (int i = 0; i < 200; ++i) ARK_INFOF("{} {}", t, payload);
      });
    }
    for (auto& th : threads) th.join();
  }
  // Restored before any line is checked; otherwise messages written to standard error would land
  // in the file under test.
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  // The backreference requires the captured letter 299 more times, 300 in all, with nothing after
  // it.
  std::regex whole(R"(^I.* log_test\.cpp:\d+\] (\d) ([a-h])\2{299}$)");
  while (std::getline(in, line)) {
    ++count;
    EXPECT_TRUE(std::regex_match(line, whole)) << line.substr(0, 80);
  }
  EXPECT_EQ(count, 8 * 200);
  unlink(path);
}

TEST(LogDeathTest, FatalWritesThenExits255) {
  // The fatal call runs in a child process, because it would end the test program itself.
  EXPECT_EXIT(ARK_FATALF("giving up: {}", "disk"), testing::ExitedWithCode(255), "F.*log_test.cpp:.*giving up: disk");
}

}  // namespace
}  // namespace arkvale::log
