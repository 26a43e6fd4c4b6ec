// Feeds the input to a WatchDecoder as a watch response body, split into chunks at
// fuzzer-chosen points. The events and the error must be the same as when the body
// arrives in one piece, and the decoder never holds more than the bytes fed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/kube/watch_decoder.h"

namespace {

// What a decoder made of a body: the events as text, and the error that ended it.
struct Outcome {
  std::vector<std::string> events;
  std::string error;
  bool partial = false;
  bool operator==(const Outcome&) const = default;
};

std::string Text(const arkvale::kube::WatchEvent& event) {
  return std::to_string(static_cast<int>(event.type)) + " " +
         event.object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Takes every whole event buffered; false once the decoder reported an error.
bool Drain(arkvale::kube::WatchDecoder& decoder, Outcome& out) {
  while (true) {
    arkvale::Result<std::optional<arkvale::kube::WatchEvent>> next = decoder.Next();
    if (!next.ok()) {
      out.error = next.status().message();
      return false;
    }
    if (!next->has_value()) return true;
    out.events.push_back(Text(**next));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<std::size_t> cuts;
  for (int i = 0, n = provider.ConsumeIntegralInRange(0, 8); i < n; ++i) {
    cuts.push_back(provider.ConsumeIntegral<std::uint16_t>());
  }
  const std::string body = provider.ConsumeRemainingBytesAsString();

  Outcome whole;
  {
    arkvale::kube::WatchDecoder decoder;
    decoder.Feed(body);
    if (Drain(decoder, whole)) whole.partial = decoder.HasPartial();
    FUZZ_CHECK(decoder.BufferedBytesForTesting() <= body.size(), "holds more than it was fed");
  }

  Outcome pieces;
  arkvale::kube::WatchDecoder decoder;
  std::size_t at = 0;
  bool ok = true;
  for (std::size_t cut : cuts) {
    const std::size_t len = std::min(cut % 64, body.size() - at);
    decoder.Feed(std::string_view(body).substr(at, len));
    at += len;
    FUZZ_CHECK(decoder.BufferedBytesForTesting() <= at, "holds more than it was fed");
    if (!(ok = Drain(decoder, pieces))) break;
  }
  if (ok) {
    decoder.Feed(std::string_view(body).substr(at));
    if (Drain(decoder, pieces)) pieces.partial = decoder.HasPartial();
  }
  FUZZ_CHECK(pieces == whole, "split body decoded differently: %zu events and \"%s\" against %zu and \"%s\"",
             pieces.events.size(), pieces.error.c_str(), whole.events.size(), whole.error.c_str());
  return 0;
}
