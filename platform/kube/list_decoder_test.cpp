/*
 * Checks DecodeList by feeding it JSON list pages in chunks of chosen sizes, unpacking the
 * resulting items and comparing them with the JSON they came from. Text passes from a ChunkReader
 * through the decoder into a deque or a sink, and each item's name, namespace and resourceVersion
 * are also read straight from its PackedObject. Expected values rely on nlohmann::json printing
 * object keys in sorted order, so a dumped list has its apiVersion before the items and its kind
 * after them. Tests that depend on another field order spell out the text by hand.
 */
#include "platform/kube/list_decoder.h"

#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace arkvale::kube {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Feeds `text` in chunks of `chunk` bytes.
ChunkReader Chunks(const std::string& text, size_t chunk) {
  // The position is shared because a std::function may be copied; copies then continue one pass
  // over the text instead of each starting again. It also lets the non-mutable lambda advance it.
  // A reader is used up after one page.
  auto pos = std::make_shared<size_t>(0);
  // The text is captured by value, so callers may pass a temporary such as the result of dump().
  return [text, chunk, pos](std::string* out) -> Result<bool> {
    if (*pos >= text.size()) return false;
    // append stops at the end of the text, so the last chunk may be short while the position runs
    // past the end, hence the >= above. Ten bytes in chunks of 4 arrive as 4, 4 and 2, the
    // position ends at 12, and the next call returns false.
    out->append(text, *pos, chunk);
    *pos += chunk;
    return true;
  };
}

// The source is fixed because the expected messages in the Failures test contain it. Items are
// appended, so a caller that reuses a deque clears it first unless it wants both pages.
Result<ListPage> Decode(const std::string& text, std::deque<PackedObject>* items, size_t chunk = 4096) {
  return DecodeList("GET /api/v1/configmaps", Chunks(text, chunk), items);
}

std::vector<json> Unpacked(const std::deque<PackedObject>& items) {
  std::vector<json> out;
  for (const PackedObject& p : items) {
    Result<Object> obj = p.Unpack();
    EXPECT_TRUE(obj.ok()) << obj.status().message();
    // An item that fails to unpack is recorded as a failure but still takes a place as null, so
    // the indexes of the result match those of the deque.
    out.push_back(obj.ok() ? *obj : json());
  }
  return out;
}

// Values whose MessagePack encodings take every width: containers of 0, 15, 16 and 65536
// entries, texts of 0, 31, 32, 255, 256 and 65536 bytes, integers at each boundary, floats,
// escapes and multi-byte characters.
json AwkwardItem() {
  json data = json::object();
  // Lengths sit on both sides of each string header change: 31 still fits the one-byte header, 32
  // needs a length byte, 256 two and 65536 four.
  for (size_t n : {0, 1, 31, 32, 255, 256, 65535, 65536}) data["s" + std::to_string(n)] = std::string(n, 'x');
  json numbers = json::array();
  // Each pair straddles a change of width. For example, -32 is the single byte 0xe0, while -33
  // becomes 0xd0 followed by 0xdf.
  for (int64_t v : {int64_t{0},
                    int64_t{127},
                    int64_t{128},
                    int64_t{255},
                    int64_t{256},
                    int64_t{65535},
                    int64_t{65536},
                    int64_t{4294967295},
                    int64_t{4294967296},
                    int64_t{-1},
                    int64_t{-32},
                    int64_t{-33},
                    int64_t{-128},
                    int64_t{-129},
                    int64_t{-32768},
                    int64_t{-32769},
                    int64_t{-2147483648LL},
                    int64_t{-2147483649LL},
                    std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    numbers.push_back(v);
  }
  // Too large for int64_t, so this one can only pass through the unsigned path, with all eight
  // bytes used.
  numbers.push_back(std::numeric_limits<uint64_t>::max());
  numbers.push_back(0.5);
  numbers.push_back(-1e300);
  numbers.push_back(0.1);
  json fifteen = json::object(), sixteen = json::object(), big = json::array();
  for (int i = 0; i < 15; ++i) fifteen["k" + std::to_string(i)] = i;
  // Each value is itself an array with an empty map inside, so inner headers shrink while the
  // outer map is still open. The outer header's offset stays valid because those moves only touch
  // bytes behind it. With 16 entries the outer map then shrinks its own header from five bytes to
  // three.
  for (int i = 0; i < 16; ++i) sixteen["k" + std::to_string(i)] = json::array({i, json::object()});
  // One entry more than a 16-bit count can hold, which needs the full five-byte header, the one
  // case where End moves no content. The elements cycle through null, true and false.
  for (int i = 0; i < 65536; ++i) big.push_back(i % 3 == 0 ? json(nullptr) : json(i % 3 == 1));
  // The quotes and brackets in the name must survive as plain text. The "name" inside labels lies
  // one level below the metadata's own fields and must not be taken for the item's name.
  return json{
      {"apiVersion", "example.com/v1"},
      {"kind", "Widget"},
      {"metadata",
       {{"name", "w\"{}[]"}, {"namespace", "ns-ü"}, {"resourceVersion", "42"}, {"labels", {{"name", "not the name"}}}}},
      {"data", data},
      {"numbers", numbers},
      {"empty", {{"map", json::object()}, {"list", json::array()}}},
      {"fifteen", fifteen},
      {"sixteen", sixteen},
      {"big", big},
      {"text", "line\nbreak \\ \"quoted\" \u00e9 \xf0\x9f\x98\x80 \u0001"}};
}

TEST(ListDecoderTest, ItemsReadBackAsTheServerSentThem) {
  json item = AwkwardItem();
  json list = {{"apiVersion", "v1"},
               {"kind", "WidgetList"},
               {"metadata", {{"resourceVersion", "77"}, {"continue", "next-page"}}},
               {"items", {item, {{"metadata", {{"name", "plain"}}}}}}};
  const std::string text = list.dump();
  // With one-byte chunks every escape, number and multi-byte character is split between reads;
  // with the last size the whole text arrives at once.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, text.size()}) {
    SCOPED_TRACE(chunk);
    std::deque<PackedObject> items;
    Result<ListPage> page = Decode(text, &items, chunk);
    ASSERT_TRUE(page.ok()) << page.status().message();
    EXPECT_EQ(page->resource_version, "77");
    EXPECT_EQ(page->continue_token, "next-page");
    ASSERT_EQ(items.size(), 2u);
    std::vector<json> objects = Unpacked(items);
    EXPECT_EQ(objects[0], item);  // its own apiVersion and kind stay
    // This item is completed in two steps: apiVersion is added when the item closes, but the
    // list's kind follows the items in the dumped text, so Finish adds it, with "WidgetList" cut
    // to "Widget".
    EXPECT_EQ(objects[1], (json{{"apiVersion", "v1"}, {"kind", "Widget"}, {"metadata", {{"name", "plain"}}}}));
    EXPECT_EQ(items[0].name, "w\"{}[]");
    EXPECT_EQ(items[0].name_space, "ns-ü");
    EXPECT_EQ(items[0].resource_version, "42");
    EXPECT_EQ(items[1].name, "plain");
    EXPECT_EQ(items[1].name_space, "");
    // Empty rather than "42": nothing read from the first item may carry over into the next.
    EXPECT_EQ(items[1].resource_version, "");
  }
}

TEST(ListDecoderTest, PackedLikeTheLibraryPacks) {
  // Sizes equal: every header has its narrowest width (only floats are always 8 bytes).
  json item = {{"metadata", {{"name", "a"}}}, {"data", AwkwardItem()["data"]}, {"big", AwkwardItem()["big"]}};
  json list = {{"apiVersion", "v1"}, {"kind", "List"}, {"items", {item}}};
  std::deque<PackedObject> items;
  ASSERT_TRUE(Decode(list.dump(), &items).ok());
  ASSERT_EQ(items.size(), 1u);
  item["apiVersion"] = "v1";
  // Cutting "List" from a kind that is just "List" leaves an empty string, and the key is still
  // written.
  item["kind"] = "";
  EXPECT_EQ(items[0].msgpack->size(), json::to_msgpack(item).size());
}

TEST(ListDecoderTest, ListFieldsAfterTheItemsAndSkippedItems) {
  // Field order is free in JSON: apiVersion and kind may follow the items. Items that are
  // not objects are skipped; a list without items is empty.
  const std::string text =
      R"({"items":[{"metadata":{"name":"a"},"kind":"Own"},null,3,"x",[{"metadata":{"name":"nested"}}],)"
      R"({"metadata":{"name":"b"}}],"metadata":{"resourceVersion":"9"},"apiVersion":"apps/v1","kind":"DeploymentList"})";
  std::deque<PackedObject> items;
  Result<ListPage> page = Decode(text, &items, 5);
  ASSERT_TRUE(page.ok()) << page.status().message();
  EXPECT_EQ(page->resource_version, "9");
  EXPECT_EQ(page->continue_token, "");
  std::vector<json> objects = Unpacked(items);
  // The array inside items raises the depth to 3, so the object in it opens one level too deep to
  // count as an item. Only the objects directly in items remain.
  ASSERT_EQ(objects.size(), 2u);
  // Filling in adds only what is missing: the item keeps its kind "Own" and takes just the
  // apiVersion from the list.
  EXPECT_EQ(objects[0], (json{{"apiVersion", "apps/v1"}, {"kind", "Own"}, {"metadata", {{"name", "a"}}}}));
  EXPECT_EQ(objects[1], (json{{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"metadata", {{"name", "b"}}}}));

  items.clear();
  page = Decode(R"({"kind":"ConfigMapList","apiVersion":"v1","metadata":{"resourceVersion":"5"}})", &items);
  ASSERT_TRUE(page.ok()) << page.status().message();
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(page->resource_version, "5");
}

TEST(ListDecoderTest, SinkTakesEachItemAsSoonAsItIsRead) {
  // The reader fails the test if a chunk is asked for after the sink has seen an item that
  // a later chunk completes: each item goes to the sink before the next chunk is read.
  const std::string text = R"({"kind":"ConfigMapList","apiVersion":"v1","metadata":{"resourceVersion":"7"},"items":[)"
                           R"({"metadata":{"name":"a"}},{"metadata":{"name":"b"}},{"metadata":{"name":"c"}}]})";
  std::vector<std::string> seen;
  // Shared by the reader and the sink, so the sink can record how much text had been requested
  // when an item reached it.
  size_t pos = 0;
  std::vector<size_t> readAt;  // bytes read when each item reached the sink
  ChunkReader read = [&](std::string* out) -> Result<bool> {
    if (pos >= text.size()) return false;
    out->append(text, pos, 7);
    pos += 7;
    return true;
  };
  Result<ListPage> page = DecodeList("GET /api/v1/configmaps", read, [&](PackedObject&& item) {
    seen.push_back(item.name);
    readAt.push_back(pos);
    Result<Object> obj = item.Unpack();
    // Inside a lambda this leaves only the sink call; the test itself goes on.
    ASSERT_TRUE(obj.ok());
    EXPECT_EQ((*obj)["kind"], "ConfigMap");
    EXPECT_EQ((*obj)["apiVersion"], "v1");
  });
  ASSERT_TRUE(page.ok()) << page.status().message();
  EXPECT_EQ(page->resource_version, "7");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  for (size_t i = 0; i < readAt.size(); ++i) {
    // Offset just past the item's two closing braces, found by searching from its quoted name.
    const size_t end = text.find("}}", text.find(std::string("\"") + seen[i] + "\"")) + 2;
    // The chunk holding the item's last byte ends at most at end + 6, and one more chunk would
    // reach at least end + 7. Item "a" ends at 111, so 112 bytes have been read; waiting for
    // another chunk would give 119, beyond the limit of 118.
    EXPECT_LT(readAt[i], end + 7) << "item " << seen[i] << " waited for a later chunk";
  }

  // Items that need the list's kind, when it comes after them, are handed over at the end,
  // filled in; the others at once.
  seen.clear();
  page = DecodeList("GET /apis/apps/v1/deployments",
                    Chunks(R"({"items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"},"kind":"Own",)"
                           R"("apiVersion":"x/v1"}],"apiVersion":"apps/v1","kind":"DeploymentList"})",
                           5),
                    [&](PackedObject&& item) {
                      Result<Object> obj = item.Unpack();
                      ASSERT_TRUE(obj.ok());
                      seen.push_back(item.name + " " + (*obj)["apiVersion"].get<std::string>() + " " +
                                     (*obj)["kind"].get<std::string>());
                    });
  ASSERT_TRUE(page.ok()) << page.status().message();
  // The order differs from the text: "b" has both fields and goes out at once, while "a" waits for
  // the list's fields at the end.
  EXPECT_EQ(seen, (std::vector<std::string>{"b x/v1 Own", "a apps/v1 Deployment"}));
}

TEST(ListDecoderTest, OmittedMetadataFields) {
  // Omitted fields go whatever their value's shape and place in the metadata; the same names
  // elsewhere (the item's top level, its data, an owner reference) stay, as do the fields the
  // packed form reads out.
  const std::vector<std::string> omit = {"managedFields", "uid", "generation"};
  // None of these may be lost. The uid of the owner reference shares an omitted name but lies
  // deeper than the metadata's own keys, where omission does not apply.
  const json keep = {{"name", "a"},
                     {"namespace", "ns"},
                     {"resourceVersion", "7"},
                     {"ownerReferences", {{{"uid", "o-1"}, {"name", "owner"}}}}};
  struct Case {
    const char* what;
    json omitted;  // merged into the item's metadata before encoding
  };
  const Case cases[] = {
      {"a scalar", {{"uid", "u-1"}}},
      {"an integer and null", {{"generation", 3}, {"uid", nullptr}}},
      {"nested maps and lists",
       {{"managedFields",
         {{{"manager", "m"}, {"fieldsV1", {{"f:data", {{"f:k", json::object()}}}, {"f:l", json::array({1, {2}})}}}},
          json::array(),
          json::object()}}}},
      {"an empty list", {{"managedFields", json::array()}}},
      {"every one of them", {{"uid", "u"}, {"generation", 1}, {"managedFields", {{{"a", {{"b", {{"c", 1}}}}}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json meta = keep;
    meta.update(c.omitted);
    // The omitted names appear again at the item's top level and in its data, which is as deep as
    // the metadata, so depth alone cannot decide what to drop.
    const json item = {
        {"uid", "top"}, {"metadata", meta}, {"data", {{"uid", "d"}, {"managedFields", "x"}}}, {"generation", 2}};
    // The same item appears twice to show that an omission in the first leaves nothing behind that
    // affects the second.
    const std::string text = json{{"kind", "ConfigMapList"}, {"apiVersion", "v1"}, {"items", {item, item}}}.dump();
    for (size_t chunk : {size_t{3}, size_t{4096}}) {
      std::deque<PackedObject> items;
      Result<ListPage> page = DecodeList("GET /api/v1/configmaps", Chunks(text, chunk), &items, omit);
      ASSERT_TRUE(page.ok()) << page.status().message();
      std::vector<json> objects = Unpacked(items);
      ASSERT_EQ(objects.size(), 2u);
      json expected = item;
      expected["metadata"] = keep;
      expected["apiVersion"] = "v1";
      expected["kind"] = "ConfigMap";
      EXPECT_EQ(objects[0], expected);
      EXPECT_EQ(objects[1], expected);
      EXPECT_EQ(items[1].name, "a");
      EXPECT_EQ(items[1].name_space, "ns");
      EXPECT_EQ(items[1].resource_version, "7");
    }
  }
}

TEST(ListDecoderTest, ItemsAppendAcrossPages) {
  std::deque<PackedObject> items;
  ASSERT_TRUE(Decode(R"({"kind":"ConfigMapList","apiVersion":"v1","items":[{"metadata":{"name":"a"}}]})", &items).ok());
  // The deque is deliberately not cleared, so the second page must land behind the first.
  ASSERT_TRUE(Decode(R"({"kind":"ConfigMapList","apiVersion":"v1","items":[{"metadata":{"name":"b"}}]})", &items).ok());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "a");
  EXPECT_EQ(items[1].name, "b");
}

TEST(ListDecoderTest, Failures) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // The cases fail at different stages: the array is refused when it opens, the lone string parses
  // but leaves Finish without a top-level map, and the others are syntax errors. Only the shared
  // prefix is compared, not the reason after it.
  const Case cases[] = {
      {"empty answer", "", "the answer to GET /api/v1/configmaps is not a JSON object: "},
      {"array", R"([{"metadata":{"name":"a"}}])", "the answer to GET /api/v1/configmaps is not a JSON object: "},
      {"text", R"("items")", "the answer to GET /api/v1/configmaps is not a JSON object: "},
      {"cut inside an item", R"({"kind":"ConfigMapList","items":[{"metadata":{"name":"a")",
       "the answer to GET /api/v1/configmaps is not a JSON object: "},
      {"bad escape", R"({"items":[{"metadata":{"name":"\q"}}]})",
       "the answer to GET /api/v1/configmaps is not a JSON object: "},
      {"trailing bytes", R"({"items":[]} x)", "the answer to GET /api/v1/configmaps is not a JSON object: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<PackedObject> items;
    Result<ListPage> page = Decode(c.text, &items, 3);
    ASSERT_FALSE(page.ok());
    EXPECT_THAT(page.status().message(), HasSubstr(c.message));
  }

  // An answer cut inside a Secret's value: the error does not quote what was read.
  {
    std::deque<PackedObject> items;
    Result<ListPage> page =
        Decode(R"({"kind":"SecretList","items":[{"metadata":{"name":"a"},"data":{"password":"c2VjcmV0LXZhbHVlLTEy)",
               &items, 3);
    ASSERT_FALSE(page.ok());
    // The reason for the failure must survive when the excerpt of the input is removed.
    EXPECT_THAT(page.status().message(), HasSubstr("missing closing quote"));
    EXPECT_THAT(page.status().message(), Not(HasSubstr("c2VjcmV0")));
  }

  // A failed transfer is reported as it is, not as a syntax error.
  int calls = 0;
  ChunkReader failing = [&calls](std::string* out) -> Result<bool> {
    // The first call delivers a valid beginning and the second fails, so the parser also sees text
    // that stops too early. The reader's error has to win over the syntax error this causes.
    if (calls++ == 0) {
      out->append(R"({"items":[{"metadata":)");
      return true;
    }
    return Status::Error("Get \"https://server/api/v1/configmaps\": connection reset");
  };
  std::deque<PackedObject> items;
  Result<ListPage> page = DecodeList("GET /api/v1/configmaps", failing, &items);
  ASSERT_FALSE(page.ok());
  // Compared in full, so even the "the answer to" prefix would make this fail.
  EXPECT_EQ(page.status().message(), "Get \"https://server/api/v1/configmaps\": connection reset");
}

}  // namespace
}  // namespace arkvale::kube
