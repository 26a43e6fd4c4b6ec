// Informer: a list-watch cache of one resource.
//
// Run lists the resource, stores every object and hands each to the add handlers; only
// then does the cache count as synced, so a waiter released by the sync knows that every
// object of the initial listing has been handed over. It then watches the resource and
// applies every event to the store and the handlers. When the watch ends or fails, it
// lists and watches again after a jittered exponential back-off; the new listing is
// compared with the store: new objects are added, changed ones updated, and objects that
// are gone are deleted with their last known state. An event or a listed object whose
// resource version equals the stored one repeats what is stored and is not handed on.
//
// The initial sync is given up, ending Run, when a list is refused for good (400, 401, 403,
// 404, 405, 422), or when no list has succeeded within the sync time-out; WaitForCacheSync then
// returns the reason. Once synced, the cache retries failures for as long as it runs.
//
// Handlers are called on the thread that runs Run; they must not block for long.
#ifndef ARKVALE_PLATFORM_CACHE_INFORMER_H_
#define ARKVALE_PLATFORM_CACHE_INFORMER_H_

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/cache/store.h"
#include "platform/kube/listwatch.h"
#include "platform/status/status.h"
#include "platform/sync/clock.h"
#include "platform/sync/select.h"

namespace arkvale::cache {

struct EventHandlers {
  std::function<void(const std::string& key, const kube::Object& obj)> on_add;
  // `obj` is the new state.
  std::function<void(const std::string& key, const kube::Object& obj)> on_update;
  // `last` is the object's last known state.
  std::function<void(const std::string& key, const kube::Object& last)> on_delete;
  // False when the handlers use only the key: a listed object is then not unpacked for
  // them (they get a null object on add and update), which spares a listing of many
  // objects a document tree per object.
  bool needs_object = true;
};

struct InformerOptions {
  // Names the resource in log lines and errors (for example "deployment").
  std::string name;
  // How long the initial sync may take before it is given up.
  sync::Duration sync_timeout = std::chrono::minutes(5);
  // Back-off between list-and-watch rounds: starts at backoff_initial, doubles up to
  // backoff_max, starts again after backoff_reset without a back-off; each wait is
  // stretched by a random factor between 1 and 2.
  sync::Duration backoff_initial = std::chrono::milliseconds(800);
  sync::Duration backoff_max = std::chrono::seconds(30);
  sync::Duration backoff_reset = std::chrono::minutes(2);
  sync::Clock* clock = &sync::RealClock();
  // The first listing is stored item by item as it is read, each item handed to the
  // handlers at once. When set, `pace` is called before each of its items is stored and may
  // block to hold up the reading (the server's answer then waits in the connection), but
  // not beyond `until`: a listing kept waiting too long would be cut off by the server.
  std::function<void(std::chrono::steady_clock::time_point until)> pace;
  // How long `pace` may hold up one listing in all.
  std::chrono::steady_clock::duration max_pace = std::chrono::seconds(20);
};

class Informer {
 public:
  Informer(std::shared_ptr<kube::ListerWatcher> lw, InformerOptions options);
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  // Registers handlers; called before Run.
  void AddEventHandler(EventHandlers handlers);

  // Lists and watches until `stop` is closed or the initial sync is given up. Called once.
  void Run(sync::Signal& stop);

  bool HasSynced() const;
  // Blocks until the initial sync is done (OK) or given up (the reason), or `stop` is
  // closed first (an error).
  Status WaitForCacheSync(sync::Signal& stop);

  const Store& GetStore() const { return store_; }
  Store& GetStore() { return store_; }

 private:
  // One round: list, replace the store, watch until the watch ends. Returns why it ended.
  Status listAndWatch();
  // The first listing, stored item by item as it is read; its resource version.
  Result<std::string> listStreamed(const kube::ListOptions& options);
  // A later listing, replacing the store; its resource version.
  Result<std::string> listReplacing(const kube::ListOptions& options);
  // Takes the listing's items and drops each once the store holds it.
  void replace(std::deque<kube::PackedObject> items);
  void upsert(const kube::Object& obj);
  // Stores a listed object and hands it to the handlers, unless the store holds that version.
  void upsertPacked(const std::string& key, const kube::PackedObject& obj);
  void notifyUpsert(const std::string& key, const kube::Object& obj, bool existed);
  void remove(const kube::Object& obj);
  void settle(Status status);

  std::shared_ptr<kube::ListerWatcher> lw_;
  const InformerOptions options_;
  sync::Clock& clock_;
  Store store_;
  std::vector<EventHandlers> handlers_;  // set before Run, read-only after
  std::mt19937_64 rng_;                  // used by the thread that runs Run
  bool listed_ = false;                  // used by the thread that runs Run: a listing completed

  // Closed when the initial sync is done or given up.
  sync::Signal settled_;
  mutable std::mutex mu_;
  Status sync_status_;                  // guarded by mu_; set before settled_ closes
  bool synced_ = false;                 // guarded by mu_
  bool stopping_ = false;               // guarded by mu_
  kube::WatchStream* watch_ = nullptr;  // guarded by mu_; the open watch, if any
};

}  // namespace arkvale::cache

#endif  // ARKVALE_PLATFORM_CACHE_INFORMER_H_
