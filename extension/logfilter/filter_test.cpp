/*
 * Checks the masking filter at two levels. The fixture calls the three hooks directly, on one
 * filter with the default desensitizer and on one with none, and compares exact texts, where the
 * number of stars shows how many bytes were replaced. The last test installs the filter in the
 * process-wide facility and reads back captured lines, so there only parts of each line are
 * compared.
 */
#include "extension/logfilter/filter.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/testing.h"

namespace arkvale::logfilter {
namespace {

using log::Value;

std::vector<std::string> texts(const std::vector<Value>& values) {
  std::vector<std::string> out;
  for (const Value& v : values) out.push_back(v.text);
  return out;
}

Value str(std::string s) { return Value{std::move(s), true}; }
Value num(std::string s) { return Value{std::move(s), false}; }

class FilterTest : public ::testing::Test {
 protected:
  const Filter filter{security::NewDesensitizer()};
  const Filter passThrough{nullptr};
};

TEST_F(FilterTest, PrintStyle) {
  struct Case {
    std::string name;
    std::vector<Value> in;
    std::vector<std::string> want;
  };
  // Joining comes before masking: "password=" and "abc123" become "password= abc123", and the 8
  // bytes after the keyword, blank included, turn into 8 stars. For the same reason the ignore tag
  // counts only at the start of the joined text.
  const Case cases[] = {
      {"values joined by blanks", {str("user"), str("x"), num("5")}, {"user x 5"}},
      {"masked as one text", {str("login"), str("password="), str("abc123")}, {"login password********"}},
      {"ignore tag on the first value", {str("[Ignore] password=1"), str("pwd=2")}, {"[Ignore] password=1 pwd=2"}},
      {"ignore tag not on the first value", {str("x"), str("[Ignore] pwd=2")}, {"x [Ignore] pwd**"}},
      {"line feed", {str("a\nb")}, {"a.b"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Value> out = filter.Filter(c.in);
    EXPECT_EQ(texts(out), c.want) << c.name;
    if (!out.empty()) {
      EXPECT_TRUE(out[0].is_string) << c.name;
    }
  }
  // Without a desensitizer the values are not joined: two go in, two come out, and the number
  // keeps is_string false.
  std::vector<Value> in = {str("password=1"), num("5")};
  std::vector<Value> out = passThrough.Filter(in);
  EXPECT_EQ(texts(out), texts(in));
  EXPECT_FALSE(out[1].is_string);
}

TEST_F(FilterTest, FormatStyle) {
  // make_format_args holds references, so the arguments are named variables that outlive each
  // call.
  const std::string path = "/var/lib/a%20b";
  const std::string error = "open /var/lib/a%20b: no such file";
  EXPECT_EQ(filter.FilterF("load {}: {}", fmt::make_format_args(path, error)),
            "load /var/lib/a%20b: open /var/lib/a%20b: no such file");
  const std::string secret = "abc";
  // The doubled braces print as {}, so "=abc {}" after the keyword is 7 bytes and gives 7 stars.
  EXPECT_EQ(filter.FilterF("password={} {{}}", fmt::make_format_args(secret)), "password*******");
  EXPECT_EQ(filter.FilterF("[Ignore] password={}", fmt::make_format_args(secret)), "[Ignore] password=abc");
  EXPECT_EQ(filter.FilterF("line\n{}", fmt::make_format_args(secret)), "line.abc");
  EXPECT_EQ(passThrough.FilterF("password={}", fmt::make_format_args(secret)), "password=abc");
  // The first 18 bytes end at the colon; what follows is fmt's own wording.
  EXPECT_EQ(filter.FilterF("bad {", fmt::make_format_args(secret)).substr(0, 18), "bad { (bad format:");
}

TEST_F(FilterTest, StructuredStyle) {
  struct Case {
    std::string name;
    std::string message;
    std::vector<std::string> kv;
    std::string want_message;
    std::vector<std::string> want_kv;
  };
  // Longer than the 20 bytes masked after the keyword, so the last 5 are expected unchanged.
  const std::string long_value = "abcdefghijklmnopqrstuvwxy";  // 25 bytes
  // In the last case "ab token=1" gives two runs: 3 stars up to token, then 2 for "=1".
  const Case cases[] = {
      {"sensitive key", "msg", {"password", "abc123"}, "msg", {"password", "******"}},
      {"long value", "msg", {"password", long_value}, "msg", {"password", std::string(20, '*') + "uvwxy"}},
      {"other key keeps a value with a keyword",
       "msg",
       {"user", "password=abc123"},
       "msg",
       {"user", "password=abc123"}},
      {"key case folded", "msg", {"Password", "abc"}, "msg", {"Password", "***"}},
      {"key merely containing a keyword", "msg", {"db_password", "abc"}, "msg", {"db_password", "abc"}},
      {"sensitive key without value", "msg", {"password"}, "msg", {"password"}},
      {"ignore tag in message, value still masked",
       "[Ignore] pwd=1",
       {"token", "abc"},
       "[Ignore] pwd=1",
       {"token", "***"}},
      {"message masked", "login password=abc", {}, "login password****", {}},
      {"several pairs",
       "m",
       {"password", "abc", "user", "bob", "token", "x\ny"},
       "m",
       {"password", "***", "user", "bob", "token", "***"}},
      {"masked run ends at a keyword in the value", "m", {"password", "ab token=1"}, "m", {"password", "***token**"}},
  };
  for (const Case& c : cases) {
    std::vector<Value> kv;
    for (const std::string& t : c.kv) kv.push_back(str(t));
    // Copied before the first call, because FilterS rewrites the values in place.
    std::vector<Value> untouched = kv;
    EXPECT_EQ(filter.FilterS(c.message, kv), c.want_message) << c.name;
    EXPECT_EQ(texts(kv), c.want_kv) << c.name;
    EXPECT_EQ(passThrough.FilterS(c.message, untouched), c.message) << c.name;
    EXPECT_EQ(texts(untouched), c.kv) << c.name;
  }
}

// Through the facility: the installed filter masks every calling style.
TEST(InstalledFilterTest, EveryCallingStyleIsMasked) {
  testutil::LogCapture capture;
  log::SetMessageFilter(std::make_unique<Filter>(security::NewDesensitizer()));

  ARK_INFOF("connect with password={}", "hunter2");
  ARK_INFO("user", "x", 5);
  ARK_INFOS("login", "password", "hunter2", "user", "bob");
  ARK_ERRORF("100% done\nnext");

  // Removed before the assertions: the filter is process-wide, and a failing ASSERT_EQ returns
  // from the test at once.
  log::SetMessageFilter(nullptr);
  const std::vector<std::string> lines = capture.Lines();
  // lines[0] to lines[3] are read below, so a wrong count must end the test here.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("] connect with password********"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("] user x 5"));
  EXPECT_THAT(lines[2], ::testing::Not(::testing::HasSubstr("hunter2")));
  EXPECT_THAT(lines[2], ::testing::HasSubstr("*******"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr("bob"));
  EXPECT_THAT(lines[3], ::testing::HasSubstr("] 100% done.next"));
}

}  // namespace
}  // namespace arkvale::logfilter
