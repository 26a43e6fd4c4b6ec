/*
 * Drives WatchDecoder with whole, chopped and malformed event streams and checks what comes out.
 * The tests share one protocol: Feed hands over bytes, then Next is called, and an ok result that
 * holds no event means that more bytes are needed. A result that is not ok means that the stream
 * is broken. HasPartial is checked where an event is unfinished and where everything has been
 * taken.
 */
#include "platform/kube/watch_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace arkvale::kube {
namespace {

using ::testing::HasSubstr;

// Three events as a server sends them, with texts that hold braces, quotes and escapes.
const std::string kStream =
    R"({"type":"ADDED","object":{"kind":"ConfigMap","metadata":{"name":"a"},"data":{"x":"}{\"\\"}}})"
    "\n"
    R"({"type":"MODIFIED","object":{"kind":"ConfigMap","metadata":{"name":"a"},"data":{"list":"[1,[2]]"}}})"
    "\n"
    R"({"type":"BOOKMARK","object":{"kind":"ConfigMap","metadata":{"resourceVersion":"12"}}})"
    "\n";

// Next is drained after every Feed because one chunk can complete several events: when the chunk
// is the whole stream, a single Feed yields all three.
std::vector<WatchEvent> DecodeInChunks(const std::string& stream, size_t chunk) {
  WatchDecoder decoder;
  std::vector<WatchEvent> events;
  for (size_t i = 0; i < stream.size(); i += chunk) {
    decoder.Feed(std::string_view(stream).substr(i, chunk));
    while (true) {
      Result<std::optional<WatchEvent>> e = decoder.Next();
      EXPECT_TRUE(e.ok()) << e.status().message();
      // This leaves only the inner loop. Having no event is the normal end of a chunk, and the
      // outer loop then feeds the next one.
      if (!e.ok() || !e->has_value()) break;
      events.push_back(std::move(**e));
    }
  }
  // The stream ends with a newline after its last event, and that newline must not count as the
  // start of another event.
  EXPECT_FALSE(decoder.HasPartial());
  return events;
}

TEST(WatchDecoderTest, EventsSplitAnywhere) {
  // Every chunk size, down to single bytes, so that splits fall inside texts, escapes and
  // between events.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, kStream.size()}) {
    SCOPED_TRACE(chunk);
    std::vector<WatchEvent> events = DecodeInChunks(kStream, chunk);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, EventType::kAdded);
    // The text starts with a closing brace, so counting braces without tracking texts would end
    // the event too early.
    EXPECT_EQ(events[0].object["data"]["x"], "}{\"\\");
    EXPECT_EQ(events[1].type, EventType::kModified);
    EXPECT_EQ(events[1].object["data"]["list"], "[1,[2]]");
    EXPECT_EQ(events[2].type, EventType::kBookmark);
    EXPECT_EQ(events[2].object["metadata"]["resourceVersion"], "12");
  }
}

TEST(WatchDecoderTest, EventArrivesAsSoonAsItIsComplete) {
  WatchDecoder decoder;
  std::string first = R"({"type":"DELETED","object":{"metadata":{"name":"gone"}}})";
  // Everything but the last brace is fed, so the event is one byte short and Next must report
  // neither an event nor an error.
  decoder.Feed(first.substr(0, first.size() - 1));
  Result<std::optional<WatchEvent>> none = decoder.Next();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(decoder.HasPartial());
  // The last brace completes it; no newline needed, and the next event may follow at once.
  decoder.Feed("}{\"type\":\"ERROR\",\"object\":{\"kind\":\"Status\",\"code\":410}}");
  Result<std::optional<WatchEvent>> deleted = decoder.Next();
  ASSERT_TRUE(deleted.ok() && deleted->has_value());
  EXPECT_EQ((*deleted)->type, EventType::kDeleted);
  Result<std::optional<WatchEvent>> error = decoder.Next();
  ASSERT_TRUE(error.ok() && error->has_value());
  EXPECT_EQ((*error)->type, EventType::kError);
  EXPECT_EQ((*error)->object["code"], 410);
  EXPECT_FALSE(decoder.HasPartial());
}

TEST(WatchDecoderTest, MalformedStreams) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"[1]", "expected a JSON object"},
      {R"({"type":"ADDED","object":{"a":1,}})", "not valid JSON"},
      {R"({"object":{}})", "has no type"},
      {R"({"type":"RENAMED","object":{}})", "got invalid watch event type: RENAMED"},
      {R"({"type":"ADDED","object":"x"})", "a ADDED event has no object"},
  };
  for (const Case& c : cases) {
    // Each case gets a new decoder, so one broken stream cannot affect the next case.
    WatchDecoder decoder;
    decoder.Feed(c.bytes);
    Result<std::optional<WatchEvent>> e = decoder.Next();
    ASSERT_FALSE(e.ok()) << c.bytes;
    EXPECT_THAT(e.status().message(), HasSubstr(c.error)) << c.bytes;
  }
}

TEST(WatchDecoderTest, KeepsOnlyUntakenBytes) {
  // Many events through one decoder: the buffer must not grow with the stream.
  WatchDecoder decoder;
  std::string event =
      R"({"type":"ADDED","object":{"metadata":{"name":"n"},"data":{"pad":")" + std::string(1000, 'x') + "\"}}}\n";
  for (int i = 0; i < 10000; ++i) {
    decoder.Feed(event);
    Result<std::optional<WatchEvent>> e = decoder.Next();
    ASSERT_TRUE(e.ok() && e->has_value());
  }
  // The loop feeds over 10 MB in events of a little more than 1000 bytes, while the limit is four
  // events.
  EXPECT_LT(decoder.BufferedBytesForTesting(), 4 * event.size());
}

}  // namespace
}  // namespace arkvale::kube
