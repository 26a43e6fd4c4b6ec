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
  void Feed(std::string_view bytes) { buf_.append(bytes); }

  // The next whole event, std::nullopt when the bytes fed so far hold none. An error when
  // the stream is malformed (not a JSON object, an unknown event type); the decoder is
  // then unusable.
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
