// WatchDecoder: turns the body of a watch request into events as its bytes arrive.
//
// The body is a sequence of JSON objects {"type": "ADDED", "object": {...}}, usually one
// per line; bytes may arrive split anywhere, also inside a text or an escape. The decoder
// keeps only the bytes of events not yet taken, and scans each byte once.
//
// Not thread-safe: one owner feeds it and takes events.
#ifndef ARKVALE_PLATFORM_KUBE_WATCH_DECODER_H_
#define ARKVALE_PLATFORM_KUBE_WATCH_DECODER_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform/kube/listwatch.h"
#include "platform/status/status.h"

namespace arkvale::kube {

class WatchDecoder {
 public:
  // Deepest nesting of maps and lists in one event. Far beyond any object the API server
  // stores; deeper events would overflow the stack of the recursive readers and writers of
  // the object form (MessagePack packing and unpacking).
  static constexpr int kMaxDepth = 1000;
  // Largest event, in bytes. The API server's objects are a few MiB at most; a stream
  // that never closes its event must not grow the buffer without end.
  static constexpr size_t kMaxEventBytes = size_t{64} << 20;

  void Feed(std::string_view bytes) { buf_.append(bytes); }

  // The next whole event, std::nullopt when the bytes fed so far hold none. An error when
  // the stream is malformed (not a JSON object, an unknown event type, an event nested
  // deeper than kMaxDepth or longer than kMaxEventBytes); the decoder is then unusable.
  Result<std::optional<WatchEvent>> Next();

  // True when bytes of an unfinished event are buffered.
  bool HasPartial() const;

  size_t BufferedBytesForTesting() const { return buf_.size(); }

 private:
  std::string buf_;
  size_t start_ = 0;  // first byte of the current frame (or of the whitespace before it)
  size_t pos_ = 0;    // next byte to scan
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
};

}  // namespace arkvale::kube

#endif  // ARKVALE_PLATFORM_KUBE_WATCH_DECODER_H_
