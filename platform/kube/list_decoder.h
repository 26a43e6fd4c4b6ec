// DecodeList: reads the JSON text of one page of a list answer as its bytes arrive and
// packs each item into a PackedObject as soon as the item's last byte has been read.
//
//   {"apiVersion":"v1","kind":"ConfigMapList","metadata":{"resourceVersion":"12",
//    "continue":"..."},"items":[{...},{...}]}
//
// Neither the text nor a document tree of the list is ever held: the parser's events are
// written straight into the MessagePack form of the item being read, so memory holds the
// packed items, one chunk of text and the item being packed. Each item gets the list's
// apiVersion and kind (without "List") when it has none of its own. Items that are not
// JSON objects are skipped.
//
// Thread-compatible: a call uses only its arguments.
#ifndef ARKVALE_PLATFORM_KUBE_LIST_DECODER_H_
#define ARKVALE_PLATFORM_KUBE_LIST_DECODER_H_

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/kube/listwatch.h"
#include "platform/status/status.h"

namespace arkvale::kube {

// Appends the next chunk of the text to *out; false (nothing appended) at its end, an
// error when the transfer failed. HttpStream::Read has this contract.
using ChunkReader = std::function<Result<bool>(std::string* out)>;

// What a page tells about the list besides its items.
struct ListPage {
  std::string resource_version;
  std::string continue_token;  // "" on the last page
};

// Deepest nesting of maps and lists in a page (the list itself, its items array and an
// item's own levels counted). Far beyond any object the API server stores; deeper items
// would overflow the stack of the recursive MessagePack reader that unpacks them.
inline constexpr int kMaxListDepth = 1000;

// Reads one page from `read`, appending its items to *items. An error when reading failed
// (that error) or the text is not a JSON object ("the answer to <source> is not a JSON
// object: <the parser's message>", also for nesting deeper than kMaxListDepth). On error,
// *items may hold some of the page's items.
// Fields of an item's metadata named in `omit` are left out of its packed form, whatever
// their values.
Result<ListPage> DecodeList(const std::string& source, const ChunkReader& read, std::deque<PackedObject>* items,
                            const std::vector<std::string>& omit = {});

// The same, handing each item to `sink` as soon as its last byte has been read, so that the
// caller can act on it while the rest of the page arrives. An item that lacks apiVersion or
// kind while the list's own have not been read yet is held, filled in and handed over at
// the end of the page, after the others. On error, some items may have been handed over.
Result<ListPage> DecodeList(const std::string& source, const ChunkReader& read, const ItemSink& sink,
                            const std::vector<std::string>& omit = {});

}  // namespace arkvale::kube

#endif  // ARKVALE_PLATFORM_KUBE_LIST_DECODER_H_
