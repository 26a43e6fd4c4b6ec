// Reads the input as the body of a list answer with DecodeList, in chunks of
// fuzzer-chosen sizes. The result must not depend on the chunking; every packed item must
// unpack to a JSON object; errors must name the source.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/kube/list_decoder.h"

namespace {

// What one decoding gives, for comparing two of them: after an error only the error text is set,
// so items decoded before the failure do not count.
struct Outcome {
  std::string error;
  std::string resource_version, continue_token;
  std::vector<std::vector<std::uint8_t>> items;
  bool operator==(const Outcome&) const = default;
};

Outcome Decode(const std::string& body, const std::vector<std::size_t>& sizes) {
  std::size_t at = 0, next = 0;
  arkvale::kube::ChunkReader read = [&](std::string* out) -> arkvale::Result<bool> {
    if (at >= body.size()) return false;
    // Adding 1 keeps a chunk from being empty, and the sizes repeat in a cycle. With sizes {3} a
    // body of 10 bytes arrives as 4, 4 and 2: append stops at the end of the body while at moves
    // on to 12, which the >= above takes as the end.
    const std::size_t len = sizes.empty() ? body.size() : 1 + sizes[next++ % sizes.size()];
    out->append(body, at, len);
    at += len;
    return true;
  };
  std::deque<arkvale::kube::PackedObject> items;
  arkvale::Result<arkvale::kube::ListPage> page = arkvale::kube::DecodeList("the fuzz list", read, &items);
  Outcome out;
  if (!page.ok()) {
    out.error = page.status().message();
    FUZZ_CHECK(out.error.starts_with("the answer to the fuzz list is not a JSON object"), "unexpected error: %s",
               out.error.c_str());
    return out;
  }
  out.resource_version = page->resource_version;
  out.continue_token = page->continue_token;
  for (const arkvale::kube::PackedObject& item : items) {
    arkvale::Result<arkvale::kube::Object> obj = item.Unpack();
    FUZZ_CHECK(obj.ok() && obj->is_object(), "an item does not unpack to an object");
    // The packed bytes are compared, so even a different encoding of an equal object counts as a
    // difference.
    out.items.push_back(*item.msgpack);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<std::size_t> sizes;
  for (int i = 0, n = provider.ConsumeIntegralInRange(1, 6); i < n; ++i) {
    sizes.push_back(provider.ConsumeIntegralInRange<std::size_t>(0, 63));
  }
  const std::string body = provider.ConsumeRemainingBytesAsString();
  // No sizes means the whole body in one chunk; sizes has at least one entry, so the second call
  // takes chunks of 1 to 64 bytes.
  const Outcome whole = Decode(body, {});
  const Outcome chunked = Decode(body, sizes);
  FUZZ_CHECK(whole == chunked, "chunked body decoded differently: \"%s\" against \"%s\"", chunked.error.c_str(),
             whole.error.c_str());
  return 0;
}
