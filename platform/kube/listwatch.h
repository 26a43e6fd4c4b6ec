// ListerWatcher: the list and watch calls on one resource (one type, in one namespace or
// in all namespaces) that a list-watch cache needs. The dynamic client implements it
// over HTTP; tests of the cache may implement it in memory.
#ifndef ARKVALE_PLATFORM_KUBE_LISTWATCH_H_
#define ARKVALE_PLATFORM_KUBE_LISTWATCH_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
};

struct ObjectList {
  std::string resource_version;  // of the list as a whole
  std::vector<Object> items;     // each with apiVersion and kind filled in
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

// Thread-safe: List and Watch may be called from several threads at once.
class ListerWatcher {
 public:
  virtual ~ListerWatcher() = default;
  // Lists every object, following continue tokens. API errors keep their HTTP code
  // and reason (Status::code, Status::reason).
  virtual Result<ObjectList> List(const ListOptions& options) = 0;
  virtual Result<std::unique_ptr<WatchStream>> Watch(const ListOptions& options) = 0;
};

}  // namespace arkvale::kube

#endif  // ARKVALE_PLATFORM_KUBE_LISTWATCH_H_
