// ListerWatcher: the list and watch calls on one resource (one type, in one namespace or
// in all namespaces) that a list-watch cache needs. The dynamic client implements it
// over HTTP; tests of the cache may implement it in memory.
#ifndef ARKVALE_PLATFORM_KUBE_LISTWATCH_H_
#define ARKVALE_PLATFORM_KUBE_LISTWATCH_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/kube/object.h"
#include "platform/status/status.h"

namespace arkvale::kube {

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  // "" means the newest data from storage; "0" lets the server answer from its cache.
  std::string resource_version;
  bool allow_watch_bookmarks = false;
  // Server-side paging of a list; 0 asks for everything at once. The client follows
  // `continue` tokens itself, so callers of List never see pages.
  int64_t limit = 0;
  // Upper bound for a watch's duration (server side); 0 leaves it to the server.
  int64_t timeout_seconds = 0;
  // Client side, lists only: fields of each item's metadata left out of the packed items
  // (for example "managedFields"), so that a cache does not hold what its users drop. Never
  // name, namespace or resourceVersion, which the packed form reads out.
  std::vector<std::string> omit_metadata_fields;
};

// An object in the compact form that list-watch caches keep: its MessagePack encoding,
// shared and never changed, with the metadata fields a cache needs read out beforehand.
struct PackedObject {
  // Packs `obj`; an object without metadata gets empty fields.
  static PackedObject Pack(const Object& obj);
  // The object again, as Pack was given it; an error when the bytes are no MessagePack.
  Result<Object> Unpack() const;

  std::shared_ptr<const std::vector<uint8_t>> msgpack;
  std::string name_space;  // metadata.namespace, "" for cluster-scoped objects
  std::string name;        // metadata.name, "" when missing
  std::string resource_version;
};

struct ObjectList {
  ObjectList() = default;
  // Packs each of `objects` (listings built in memory).
  ObjectList(std::string version, const std::vector<Object>& objects);

  std::string resource_version;  // of the list as a whole
  // Each with apiVersion and kind filled in. A deque: a listing of many objects grows in
  // small blocks instead of doubling one, and its consumer frees it from the front as it
  // takes the items.
  std::deque<PackedObject> items;
};

enum class EventType { kAdded, kModified, kDeleted, kBookmark, kError };

struct WatchEvent {
  EventType type = EventType::kAdded;
  // The object; for kError, the Status object the server sent.
  Object object;
};

// One open watch. Next is called by one consumer thread; Stop may be called from any
// thread, at any time, any number of times.
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // Blocks until the next event. Returns std::nullopt once the stream has ended (the
  // server closed it, or Stop was called), an error Status when the transport failed.
  virtual Result<std::optional<WatchEvent>> Next() = 0;
  // Ends the stream; a Next blocked in another thread returns promptly.
  virtual void Stop() = 0;
};

// Takes the items of a listing one at a time, in the listing's order.
using ItemSink = std::function<void(PackedObject&& item)>;

// Thread-safe: List and Watch may be called from several threads at once.
class ListerWatcher {
 public:
  virtual ~ListerWatcher() = default;
  // Lists every object, following continue tokens. API errors keep their HTTP code
  // and reason (Status::code, Status::reason). The items come packed: a listing is never
  // held as one document, only object by object in compact form.
  virtual Result<ObjectList> List(const ListOptions& options) = 0;
  // Lists like List, but hands each item to `sink` as it is read rather than collecting
  // them, and returns the listing's resource version. A sink that takes its time holds up
  // the reading. On error, some items may have been handed over. This default lists first
  // and then hands the items over.
  virtual Result<std::string> ListEach(const ListOptions& options, const ItemSink& sink) {
    Result<ObjectList> list = List(options);
    if (!list.ok()) return list.status();
    for (; !list->items.empty(); list->items.pop_front()) sink(std::move(list->items.front()));
    return std::move(list->resource_version);
  }
  virtual Result<std::unique_ptr<WatchStream>> Watch(const ListOptions& options) = 0;
};

inline PackedObject PackedObject::Pack(const Object& obj) {
  PackedObject p;
  std::vector<uint8_t> bytes = Object::to_msgpack(obj);
  p.msgpack = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  auto text = [](const Object& map, const char* key) {
    auto it = map.find(key);
    return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto meta = obj.is_object() ? obj.find("metadata") : obj.end(); meta != obj.end() && meta->is_object()) {
    p.name_space = text(*meta, "namespace");
    p.name = text(*meta, "name");
    p.resource_version = text(*meta, "resourceVersion");
  }
  return p;
}

inline Result<Object> PackedObject::Unpack() const {
  if (!msgpack) return Status::Error("no packed object");
  Object obj = Object::from_msgpack(*msgpack, /*strict=*/true, /*allow_exceptions=*/false);
  if (obj.is_discarded()) return Status::Error("cannot unpack a packed object");
  return obj;
}

inline ObjectList::ObjectList(std::string version, const std::vector<Object>& objects)
    : resource_version(std::move(version)) {
  for (const Object& obj : objects) items.push_back(PackedObject::Pack(obj));
}

}  // namespace arkvale::kube

#endif  // ARKVALE_PLATFORM_KUBE_LISTWATCH_H_
