/*
 * Tests the console logger by letting it write to real streams and reading the text back:
 * temporary files for drivers built here, captured standard output for the default driver, and a
 * named file for the child process that exits. The time varies, so IsLine checks only the shape of
 * the prefix and compares the rest exactly. The helpers that return values are checked directly.
 */
#include "core/log/log.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace arkvale::corelog {
namespace {

// Everything written to `f` so far.
std::string Contents(std::FILE* f) {
  // A stream open for both writing and reading needs a flush or a reposition between the two;
  // rewinding also starts the read at the first byte.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// Whether `line` starts with a date and time prefix "YYYY/MM/DD hh:mm:ss.uuuuuu ".
bool HasDateTimePrefix(const std::string& line) {
  // Here 'd' matches any digit and other characters match themselves, so the form is checked but
  // not whether the date exists. The shape is 27 characters long, the offset at which IsLine takes
  // the text; changing one means changing the other.
  const std::string shape = "dddd/dd/dd dd:dd:dd.dddddd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The cast matters because isdigit is undefined for negative char values.
    bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// One line as the console writer produces it: local date and time, blank, text, line break.
MATCHER_P(IsLine, text, "") { return HasDateTimePrefix(arg) && arg.substr(27) == std::string(text) + "\n"; }

TEST(StructuredTest, RendersMessageAndPairs) {
  struct Case {
    std::string message;
    std::vector<std::string> kv;
    std::string want;
  };
  // In the last case the loop runs at indexes 0, 2 and 4; index 5 is past the end, so "c: " is
  // left without a value.
  const Case cases[] = {
      {"message", {}, "message"},
      {"", {}, ""},
      {"", {"key", "value"}, "key: value"},
      {"msg", {"key"}, "msg, key: "},
      {"", {"key"}, "key: "},
      {"initialize desensitizer failed",
       {"error", "invalid replace length"},
       "initialize desensitizer failed, error: invalid replace length"},
      {"", {"a", "1", "b", "2", "c"}, "a: 1, b: 2, c: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(structured(c.message, c.kv), c.want) << "message " << c.message;
  }
}

TEST(LevelTest, Names) {
  EXPECT_EQ(String(Level::kError), "Error");
  EXPECT_EQ(String(Level::kWarn), "Warn");
  EXPECT_EQ(String(Level::kInfo), "Info");
  EXPECT_EQ(String(Level::kDebug), "Debug");
  EXPECT_EQ(String(Level::kPanic), "Panic");
  EXPECT_EQ(String(Level::kFatal), "Fatal");
  // 6 is the first value above kDebug. The enum has a fixed underlying type, so the cast itself is
  // well defined.
  EXPECT_THROW(String(static_cast<Level>(6)), PanicError);
}

class ConsoleDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(out_, nullptr); }
  void TearDown() override { std::fclose(out_); }
  // gtest builds a new fixture for each test, so each one writes to its own empty file.
  std::FILE* out_ = std::tmpfile();
};

// This suite has its own name because gtest does not allow TEST and TEST_F in the same suite.
TEST(ConsoleDriverLevelsTest, WritesLevelAndMessageWithDateTimePrefix) {
  struct Case {
    Level level;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {Level::kError, "e", "[Error] e"},
      {Level::kWarn, "w", "[Warn] w"},
      {Level::kInfo, "i", "[Info] i"},
      {Level::kDebug, "d", "[Debug] d"},
      {Level::kInfo, "ends with a break\n", "[Info] ends with a break"},  // no second break
  };
  for (const Case& c : cases) {
    std::FILE* f = std::tmpfile();
    ConsoleDriver d(f);
    d.Log(c.level, c.message, "log/x.cpp", 7, 1);
    EXPECT_THAT(Contents(f), IsLine(c.want));
    std::fclose(f);
  }
}

TEST_F(ConsoleDriverTest, PanicWritesTheLineBeforeThrowing) {
  ConsoleDriver driver(out_);
  try {
    driver.Log(Level::kPanic, "boom, error: x", "", -1, -1);
    FAIL() << "no PanicError";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "[Panic] boom, error: x");
    // Reading the file inside the handler shows that the line was already written when the
    // exception arrived.
    EXPECT_THAT(Contents(out_), IsLine("[Panic] boom, error: x"));
  }
}

TEST_F(ConsoleDriverTest, InvalidLevelThrowsWithoutWriting) {
  ConsoleDriver driver(out_);
  try {
    driver.Log(static_cast<Level>(42), "never", "", -1, -1);
    FAIL() << "no PanicError";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "invalid level");
  }
  // Not even a time prefix may appear: the level name is looked up before anything is printed.
  EXPECT_EQ(Contents(out_), "");
}

TEST(ConsoleDriverDeathTest, FatalWritesTheLineAndExitsWithStatusOne) {
  // The threadsafe style starts the test binary again for the child, so the statements before
  // EXPECT_EXIT run in both processes and must produce the same path in each.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string path = ::testing::TempDir() + "corelog_fatal.txt";
  // Removes a file left by an earlier run, which could otherwise pass for this child's output.
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ConsoleDriver(f).Log(Level::kFatal, "gone", "", -1, -1);
      },
      ::testing::ExitedWithCode(1), "");
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_THAT(got.str(), IsLine("[Fatal] gone"));
  std::remove(path.c_str());
}

TEST(PanicwTest, WritesTheRecordToStandardOutputBeforeThrowing) {
  ::testing::internal::CaptureStdout();
  std::string what;
  try {
    Panicw("initialize desensitizer failed", {"error", "invalid replace length"});
  } catch (const PanicError& e) {
    what = e.what();
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  // The tag shows that the exception came from the driver; the text Panicw itself would throw has
  // none.
  EXPECT_EQ(what, "[Panic] initialize desensitizer failed, error: invalid replace length");
  EXPECT_THAT(out, IsLine("[Panic] initialize desensitizer failed, error: invalid replace length"));
}

TEST(PackageNameTest, DirectoryAndBaseNameOfTheCaller) {
  Caller here{__builtin_FILE(), __builtin_LINE()};
  auto [location, line] = PackageName(here);
  // Only the last directory counts, so the result is the same whether the compiler was given a
  // relative or an absolute path.
  EXPECT_EQ(location, "log/log_test.cpp");
  EXPECT_EQ(line, here.line);
  EXPECT_EQ(PackageName(Caller{"main.cpp", 3}), (std::pair<std::string, std::int64_t>{"main.cpp", 3}));
  EXPECT_EQ(PackageName(Caller{nullptr, 0}).second, -1);
}

TEST(TaskIDTest, DiffersBetweenThreads) {
  std::int64_t mine = TaskID();
  std::int64_t other = 0;
  // Joining before the read avoids a data race on other. The calling thread stays alive meanwhile,
  // so the kernel cannot give its id to the new thread.
  std::thread([&] { other = TaskID(); }).join();
  EXPECT_GT(mine, 0);
  EXPECT_GT(other, 0);
  EXPECT_NE(mine, other);
}

}  // namespace
}  // namespace arkvale::corelog
