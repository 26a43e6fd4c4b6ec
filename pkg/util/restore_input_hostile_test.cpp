// The restore's own input files against hostile text: object files of a dump that are
// malformed, not mappings, alias bombs or nested without end, and restore configuration
// files of the same kind. Each gives the reader's clear error, never a crash.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/util/loader.h"
#include "pkg/util/restore_conf.h"
#include "platform/testing/testing.h"
#include "platform/yaml/yaml_testing.h"

namespace arkvale::util {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::string_literals;

using testutil::TempDir;

TEST(HostileObjectFileTest, EveryHostileFileEndsTheLoadWithItsName) {
  // Each mapping merges the previous one twice, so a reader that expands every reference without
  // sharing reaches b0 2^39 times from b39, about 550 billion. The resulting mapping is still
  // small: b39 has just the 40 keys k0 to k39.
  std::string mergeBomb = "b0: &b0 {k0: v}\n";
  for (int i = 1; i < 40; ++i) {
    mergeBomb += "b" + std::to_string(i) + ": &b" + std::to_string(i) + " {<<: [*b" + std::to_string(i - 1) + ", *b" +
                 std::to_string(i - 1) + "], k" + std::to_string(i) + ": v}\n";
  }
  std::string indented;
  // Line i is indented by 2 * i blanks, which nests 3000 mappings and makes about 9 MB of text,
  // nearly all of it indentation.
  for (int i = 0; i < 3000; ++i) indented += std::string(std::size_t{2} * i, ' ') + "a:\n";
  struct Case {
    std::string what;
    std::string content;
    std::string cause;
  };
  // An empty cause leaves the outcome open: the file may load or fail, and the checks below handle
  // both. The s suffix on the literals with NUL bytes keeps their full length; a plain literal
  // would be cut at the first NUL when converted to a string.
  const std::vector<Case> cases = {
      {"alias bomb", "kind: ConfigMap\n" + yaml::BillionLaughs(), "more than 1000000 nodes"},
      {"alias bomb as the document", "--- &x [*x]\n", "yaml: "},
      {"merge key chain", "kind: ConfigMap\n" + mergeBomb, ""},
      {"flow nesting", "kind: ConfigMap\ndata: " + std::string(200000, '[') + std::string(200000, ']') + "\n",
       "yaml: "},
      {"unclosed flow nesting", "kind: ConfigMap\ndata: " + std::string(200000, '{'), "yaml: "},
      {"block nesting", "kind: ConfigMap\n" + indented, "yaml: "},
      {"list nesting",
       "kind: ConfigMap\ndata:\n" +
           [] {
             // Every "- " on the same line opens a list inside the previous one, giving 50000
             // levels without any growing indentation.
             std::string s;
             for (int i = 0; i < 50000; ++i) s += "- ";
             return s + "x\n";
           }(),
       "yaml: "},
      {"binary garbage", "\x00\x01\x02\xff\xfe\x80kind: x"s, ""},
      {"NUL inside the mapping", "kind: Config\0Map\n"s, ""},
      {"lone surrogate escape", "kind: \"\\ud800\"\n", ""},
      {"tab indentation", "kind: ConfigMap\ndata:\n\tk: v\n", "yaml: "},
      {"a mapping as a key", "kind: ConfigMap\n? {a: 1}\n: v\n", "a mapping key must be a scalar"},
      {"a number as the document", "12345\n", "the document is not a mapping but a scalar"},
      {"null kind", "kind: ~\n", "the object has no kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case means the load, which is given the directory, meets only this
    // case's file.
    TempDir dir;
    const std::string path = dir.Write("configmap-x.yaml", c.content);
    // The list of loaded objects outlives a single load, so it is emptied first to make the counts
    // below belong to this case.
    loadedObjects().clear();
    Status status = OpenAndDecodeYaml(dir.path());
    if (status.ok()) {
      // Only text that really is one object with a kind may load.
      ASSERT_EQ(loadedObjects().size(), 1u);
      EXPECT_TRUE(loadedObjects()[0]["kind"].is_string());
      EXPECT_TRUE(c.cause.empty()) << "loaded, expected " << c.cause;
    } else {
      EXPECT_THAT(status.message(), StartsWith("unmarshal yaml file " + path + " error: "));
      // An empty cause matches any message, so such cases check just the prefix with the file's
      // path.
      EXPECT_THAT(status.message(), HasSubstr(c.cause));
      EXPECT_TRUE(loadedObjects().empty());
    }
  }
  // Leaves no objects behind for whichever test uses the shared list next.
  loadedObjects().clear();
}

TEST(HostileRestoreConfTest, NestingAndMalformedTextAreRefusedAtOnce) {
  // One million brackets stay below the 4 MiB file limit, so the refusal comes from the decoder
  // and not from the size check.
  const std::string deep(1000000, '[');
  struct Case {
    std::string content;
    std::string error;  // after "unmarshal config error: "
  };
  // The nested cases are left unclosed, yet the expected error is about the shape: the reader
  // stops at the first bracket that does not fit. For the run of braces, that is the first one
  // after "k", where two objects are already open.
  const std::vector<Case> cases = {
      {deep, "the configuration is an array, not an object"},
      {R"({"A":)" + deep, "section A is an array, not an object"},
      {R"({"A":{"k":)" + std::string(1000000, '{'), "value of A.k is an object, not a text"},
      {R"({"A":{"k":)" + deep, "value of A.k is an array, not a text"},
      {R"({"A":{"k":"\xff\xfe"}})", "parse error"},
      {R"({"A\xc0\x80":{}})", "parse error"},
      {std::string(R"({"A":{"k":"a)") + '\0' + R"("}})", "parse error"},
      {R"({"A":{"k":"\ud800"}})", "parse error"},
      {R"({"A":{"k":"v"})", "parse error"},
      {"{\"A\":{\"k\":\"" + std::string(1 << 20, 'x'), "parse error"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // Some contents are a million characters long, so the trace shows only their start.
    SCOPED_TRACE(c.content.substr(0, 40));
    Result<RestoreConfig> got = OpenAndDecode(dir.Write("conf.json", c.content));
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.status().message(), StartsWith("unmarshal config error: "));
    EXPECT_THAT(got.status().message(), HasSubstr(c.error));
  }
  // What follows the first value is never read, however hostile.
  Result<RestoreConfig> trailing = OpenAndDecode(dir.Write("conf.json", R"({"A":{"k":"v"}})" + deep));
  // The object takes 15 bytes and the brackets after it are malformed, so success proves that
  // parsing ended at the closing brace.
  ASSERT_TRUE(trailing.ok()) << trailing.status().message();
  EXPECT_EQ(trailing->at("A").at("k"), "v");
}

}  // namespace
}  // namespace arkvale::util
