// Kubeconfig files and server answers that are malformed, nested without end, or never
// end: each gives a clear error, never a crash, with bounded memory.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/kube/kubeconfig.h"
#include "platform/kube/list_decoder.h"
#include "platform/kube/testing.h"
#include "platform/kube/watch_decoder.h"
#include "platform/yaml/yaml_testing.h"

namespace arkvale::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using namespace std::string_literals;

std::string Nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// A billion-laughs document whose last key `key` names the biggest alias.
std::string Laughs(const std::string& key) { return yaml::BillionLaughs() + key + ": *a8\n"; }

TEST(HostileKubeconfigTest, MalformedFilesFailNamingTheFile) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x00\x01\xff\xfe garbage"s, ""},
      {"- a list\n- not a map\n", "the file is not a YAML map"},
      {"just a text\n", "the file is not a YAML map"},
      {"clusters: " + Nested(100000) + "\n", ""},
      {"users:\n- name: u\n  user: " + Nested(5000) + "\n", ""},
      {"clusters: *nothing\n", ""},
      {"contexts: [{name: c, context: " + Nested(100) + "}]\n", ""},
      {"users: [{name: u, user: {client-key-data: \"\\x00\\xff\"}}]\n", "client-key-data"},
      {"\tclusters: []\n", ""},
      {"clusters: [{name: [a, b], cluster: {}}]\n", ""},
  };
  for (const auto& [content, detail] : cases) {
    SCOPED_TRACE(content.substr(0, 40));
    const std::string path = dir.Write("config", content);
    Result<Kubeconfig> config = LoadKubeconfigFile(path);
    ASSERT_FALSE(config.ok());
    EXPECT_THAT(config.status().message(), StartsWith("error loading config file \"" + path + "\": "));
    EXPECT_THAT(config.status().message(), HasSubstr(detail));
  }
}

// Aliases are followed only where a field is read, never expanded whole: a bomb beside the
// fields, or named by one, costs no more than its text.
TEST(HostileKubeconfigTest, AliasBombsAreNotExpanded) {
  TempDir dir;
  for (const std::string key : {"preferences", "extensions", "current-context", "clusters"}) {
    SCOPED_TRACE(key);
    const std::string path = dir.Write("config", Laughs(key));
    Result<Kubeconfig> config = LoadKubeconfigFile(path);
    if (config.ok()) {
      EXPECT_TRUE(config->clusters.empty());
    } else {
      EXPECT_THAT(config.status().message(), StartsWith("error loading config file"));
    }
  }
}

// Feeds `body` in one piece and takes events until none is left or an error ends the stream.
Status DrainWatch(const std::string& body, std::size_t* events = nullptr) {
  WatchDecoder decoder;
  decoder.Feed(body);
  std::size_t n = 0;
  while (true) {
    Result<std::optional<WatchEvent>> next = decoder.Next();
    if (!next.ok()) return next.status();
    if (!next->has_value()) break;
    ++n;
  }
  if (events != nullptr) *events = n;
  return Status();
}

TEST(HostileWatchStreamTest, MalformedAndDeepEventsAreErrors) {
  const std::string head = R"({"type":"ADDED","object":{"kind":"ConfigMap","data":)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {head + Nested(WatchDecoder::kMaxDepth + 10) + "}}\n", "nested deeper than 1000 levels"},
      {head + Nested(1000000) + "}}\n", "nested deeper than 1000 levels"},
      {std::string(1000000, '{'), "nested deeper than 1000 levels"},
      {R"({"type":"ADDED","object":{"a":[1,]}})", "not valid JSON"},
      {R"({"type":"ADDED","object":{"a":"\xff\xfe"}})", "not valid JSON"},
      {R"({"type":"ADDED","object":[1]})", "has no object"},
      {R"({"type":7,"object":{}})", "has no type"},
      {"]]]]", "expected a JSON object"},
      {std::string("\0{}", 3), "expected a JSON object"},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body.substr(0, 60));
    EXPECT_THAT(DrainWatch(body).message(), HasSubstr(error));
  }
  // Nesting just within the limit still decodes.
  std::size_t events = 0;
  ASSERT_TRUE(DrainWatch(head + Nested(WatchDecoder::kMaxDepth - 3) + "}}\n", &events).ok());
  EXPECT_EQ(events, 1u);
}

// A stream that never closes its event: the decoder gives up at kMaxEventBytes instead of
// buffering without end.
TEST(HostileWatchStreamTest, EndlessEventIsCutOff) {
  WatchDecoder decoder;
  decoder.Feed(R"({"type":"ADDED","object":{"data":")");
  const std::string chunk(1 << 20, 'x');
  Status error;
  for (std::size_t fed = 0; fed <= WatchDecoder::kMaxEventBytes + chunk.size(); fed += chunk.size()) {
    decoder.Feed(chunk);
    Result<std::optional<WatchEvent>> next = decoder.Next();
    if (!next.ok()) {
      error = next.status();
      break;
    }
    ASSERT_FALSE(next->has_value());
  }
  EXPECT_EQ(error.message(), "watch stream: an event is longer than 67108864 bytes");
  EXPECT_LE(decoder.BufferedBytesForTesting(), WatchDecoder::kMaxEventBytes + chunk.size() + 64);
}

// A truncated stream leaves a partial event behind, which the watch reports when the
// transfer ends.
TEST(HostileWatchStreamTest, TruncatedStreamLeavesAPartialEvent) {
  const std::string event = R"({"type":"ADDED","object":{"kind":"ConfigMap","data":{"k":"v}\"{"}}})";
  for (std::size_t len = 1; len < event.size(); ++len) {
    WatchDecoder decoder;
    decoder.Feed(event.substr(0, len));
    Result<std::optional<WatchEvent>> next = decoder.Next();
    ASSERT_TRUE(next.ok()) << len;
    EXPECT_FALSE(next->has_value()) << len;
    EXPECT_TRUE(decoder.HasPartial()) << len;
  }
}

Result<ListPage> DecodeText(const std::string& body, std::deque<PackedObject>* items) {
  bool done = false;
  return DecodeList(
      "GET /api/v1/configmaps",
      [&](std::string* out) -> Result<bool> {
        if (done) return false;
        done = true;
        *out = body;
        return true;
      },
      items);
}

TEST(HostileListTest, MalformedAndDeepAnswersAreErrors) {
  const std::string prefix = "the answer to GET /api/v1/configmaps is not a JSON object";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"items":[{"a":)" + Nested(kMaxListDepth) + "}]}", "nested deeper than 1000 levels"},
      {R"({"items":[{"a":)" + Nested(1000000) + "}]}", "nested deeper than 1000 levels"},
      {R"({"metadata":)" + std::string(1000000, '['), "nested deeper than 1000 levels"},
      {R"({"items":[{"a":1},{"b":)", "parse error"},
      {R"({"items":[{"a":"\xff"}]})", "parse error"},
      {"", "parse error"},
      {"[]", "the text is an array"},
      {"null", "no map at the top"},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body.substr(0, 60));
    std::deque<PackedObject> items;
    Result<ListPage> page = DecodeText(body, &items);
    ASSERT_FALSE(page.ok());
    EXPECT_THAT(page.status().message(), StartsWith(prefix));
    EXPECT_THAT(page.status().message(), HasSubstr(error));
  }
  // Items nested just within the limit are packed and unpack again.
  std::deque<PackedObject> items;
  ASSERT_TRUE(DecodeText(R"({"items":[{"a":)" + Nested(kMaxListDepth - 4) + "}]}", &items).ok());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].Unpack().ok());
}

}  // namespace
}  // namespace arkvale::kube
