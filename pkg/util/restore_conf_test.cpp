/*
 * Checks the restore configuration reader from the outside: each test writes small files into a
 * temporary directory, passes their paths to OpenAndDecode and compares the decoded map or the
 * exact error text. The tables cover accepted shapes, refused shapes, syntax errors and problems
 * with the path or the file itself. Error texts are compared literally because the header makes
 * them part of the restore's interface, so rewording a message means changing the tables too.
 */
#include "pkg/util/restore_conf.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/kube/testing.h"

namespace arkvale::util {
namespace {

using kube::testing::TempDir;

TEST(OpenAndDecodeTest, Contents) {
  struct Case {
    std::string content;
    RestoreConfig want;
  };
  // The repeated section shows how the reader stores sections: the second "A" starts with a
  // cleared buffer and is assigned over the first when its object ends, so k and x are gone and
  // only j remains. A null section takes another path, yet also overwrites an earlier one.
  const Case cases[] = {
      {"", {}},
      {"null", {}},
      {" {} ", {}},
      {R"({"Foo": null})", {{"Foo", {}}}},
      {R"({"Foo": {}})", {{"Foo", {}}}},
      {R"({"ImageRepo": {"old-registry:5000/team": "new-registry:5000/team", "NoRepo": "new-registry:5000/mirror"},
           "StorageClass": {"csi-disk": "csi-disk-ssd"}})",
       {{"ImageRepo", {{"old-registry:5000/team", "new-registry:5000/team"}, {"NoRepo", "new-registry:5000/mirror"}}},
        {"StorageClass", {{"csi-disk", "csi-disk-ssd"}}}}},
      // Only the first value is read.
      {R"({"A": {"k": "v"}} this is not JSON {)", {{"A", {{"k", "v"}}}}},
      {"null [1, 2]", {}},
      // A repeated section replaces the earlier one whole; a repeated key keeps its last value.
      {R"({"A": {"k": "1", "x": "y"}, "B": {}, "A": {"j": "2"}})", {{"A", {{"j", "2"}}}, {"B", {}}}},
      {R"({"A": {"k": "1", "k": "2"}})", {{"A", {{"k", "2"}}}}},
      {R"({"A": {"k": "1"}, "A": null})", {{"A", {}}}},
      // Names compare exactly; an empty key is harmless outside the rewriting sections.
      {R"({"imageRepo": {"": "x"}})", {{"imageRepo", {{"", "x"}}}}},
      {R"({"ImageRepo": {"a": ""}})", {{"ImageRepo", {{"a", ""}}}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.Write("conf.json", c.content);
    Result<RestoreConfig> got = OpenAndDecode(path);
    // The content is printed with a failure because all cases share one file name, so the path
    // would not tell them apart.
    ASSERT_TRUE(got.ok()) << c.content << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.content;
  }
}

TEST(OpenAndDecodeTest, DecodeErrors) {
  struct Case {
    std::string content;
    std::string error;  // after "unmarshal config error: "; empty: only the prefix is checked
  };
  // Null is accepted for the whole configuration and for a section, but not for a value inside
  // one. An array is refused at its opening bracket, so the message names the array and not its
  // elements. A file of blanks is an error although a file of 0 bytes is not: it passes the check
  // for empty data and reaches the parser, which finds no value.
  const Case cases[] = {
      {"[]", "the configuration is an array, not an object"},
      {"\"text\"", "the configuration is a text, not an object"},
      {"5", "the configuration is a number, not an object"},
      {R"({"A": 5})", "section A is a number, not an object"},
      {R"({"A": ["x"]})", "section A is an array, not an object"},
      {R"({"A": "x"})", "section A is a text, not an object"},
      {R"({"A": {"k": 5}})", "value of A.k is a number, not a text"},
      {R"({"A": {"k": null}})", "value of A.k is null, not a text"},
      {R"({"A": {"k": true}})", "value of A.k is a boolean, not a text"},
      {R"({"A": {"k": {"x": "y"}}})", "value of A.k is an object, not a text"},
      {R"({"A": {"k": []}})", "value of A.k is an array, not a text"},
      {R"({"ImageRepo": {"": "x"}})", "section ImageRepo has an empty key"},
      {R"({"StorageClass": {"": "x"}})", "section StorageClass has an empty key"},
      {"{bad", ""},
      {"   ", ""},
      {"\n", ""},
      {R"({"A": {"k": "v")", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.Write("conf.json", c.content);
    Result<RestoreConfig> got = OpenAndDecode(path);
    ASSERT_FALSE(got.ok()) << c.content;
    std::string prefix = "unmarshal config error: ";
    EXPECT_EQ(got.status().message().substr(0, prefix.size()), prefix) << c.content;
    // The cases without a text are syntax errors whose wording comes from the JSON library, so
    // only the prefix is fixed here.
    if (!c.error.empty()) {
      EXPECT_EQ(got.status().message(), prefix + c.error) << c.content;
    }
  }
}

// A syntax error says where and what, never what the file holds there: a registry address
// may carry a password.
TEST(OpenAndDecodeTest, SyntaxErrorsDoNotQuoteTheFile) {
  struct Case {
    std::string content;
    std::string error;  // after "unmarshal config error: "
  };
  // The columns count from 1 and show where parsing stopped. In the third case the two openings
  // take 14 characters each, so the bare word starts at column 29. In the first, the input is 56
  // characters long and the missing quote is noticed at column 57, one past its end.
  const Case cases[] = {
      {R"({"ImageRepo": {"docker.io": "robot:pw-S3cretValue@mirror)",
       "parse error at line 1, column 57: syntax error while parsing value - invalid string: missing closing quote"},
      {R"({"ImageRepo": {"docker.io": "x", "pw-S3cretValue)",
       "parse error at line 1, column 49: syntax error while parsing object key - invalid string: missing closing "
       "quote; expected string literal"},
      {"{\"ImageRepo\": {\"docker.io\": pw-S3cretValue}}",
       "parse error at line 1, column 29: syntax error while parsing value - invalid literal"},
      {"{\"ImageRepo\": {\"docker.io\": \"pw-S3cret\x01Value\"}}",
       "parse error at line 1, column 39: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.Write("conf.json", c.content);
    Result<RestoreConfig> got = OpenAndDecode(path);
    ASSERT_FALSE(got.ok()) << c.content;
    EXPECT_EQ(got.status().message(), "unmarshal config error: " + c.error) << c.content;
  }
}

TEST(OpenAndDecodeTest, PathAndFileErrors) {
  TempDir dir;
  std::string yaml = dir.Write("conf.yaml", "{}");
  // The suffix comparison is case-sensitive, so this existing file is refused by its name alone.
  std::string upper = dir.Write("conf.JSON", "{}");
  std::string missing = dir.path() + "/missing.json";
  std::string subdir = dir.path() + "/d.json";
  ASSERT_EQ(::mkdir(subdir.c_str(), 0755), 0);
  std::string fifo = dir.path() + "/fifo.json";
  // Nothing ever opens this FIFO for writing, so a blocking open in the reader would hang the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // One byte over the limit: 4194305 bytes against 4194304. The blanks do not matter, since the
  // size is refused before any parsing.
  std::string big = dir.Write("big.json", std::string(kMaxRestoreConfSize + 1, ' '));

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      // The ending is checked before the file is looked at, even when it exists.
      {yaml, "config " + yaml + " is not json file"},
      {upper, "config " + upper + " is not json file"},
      {"json", "config json is not json file"},
      {"", "config  is not json file"},
      {missing, "file " + missing + " not exist: stat " + missing + ": no such file or directory"},
      {subdir, "error reading file: read " + subdir + ": is a directory"},
      // A FIFO is refused without waiting for a writer.
      {fifo, "error reading file: read " + fifo + ": not a regular file"},
      {big, "error reading file: read " + big + ": larger than 4 MiB"},
  };
  for (const auto& c : cases) {
    Result<RestoreConfig> got = OpenAndDecode(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.status().message(), c.error);
  }
}

// ".json" is exactly 5 characters, the shortest path that passes the length check. Reaching the
// file by so short a name needs a relative path, hence the change of working directory.
TEST(OpenAndDecodeTest, FiveCharacterPathIsAccepted) {
  TempDir dir;
  dir.Write(".json", R"({"A": {"k": "v"}})");
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Result<RestoreConfig> got = OpenAndDecode(".json");
  // The working directory belongs to the whole process. It is restored before the assertions
  // because a failing ASSERT returns from the test at once and would leave it changed for later
  // tests.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, (RestoreConfig{{"A", {{"k", "v"}}}}));
}

}  // namespace
}  // namespace arkvale::util
