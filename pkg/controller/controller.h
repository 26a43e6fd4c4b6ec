// The resource watch controller: follows the objects of one resource type (in one
// namespace or in all) through a list-watch cache and hands each selected object, stripped
// of what a backup does not keep and serialized to YAML, to the notifier. After the last
// key of its initial listing a canary key passes through its queue; Stop waits for it, so
// when Stop returns every object of the initial listing has been handed over. Once the
// process is interrupted (platform/signal), Stop no longer waits for the canary and the
// worker hands nothing more over.
//
// Memory: the worker takes the initial listing's objects while the listing is still being
// read, and the reading waits while kMaxBacklog of them wait for the worker; once an object
// is handed over (or left out), the cache keeps only its key and version. So a listing is
// never held whole, and the cache's size follows the backlog, not the type's object count.
//
// Threads per controller: the one that runs Start (it returns once the cache has synced),
// the cache's own, and one worker, the only one that reads the store and sends. Start and Stop
// are each called once; Stop may be called from another thread while Start still waits
// for the cache.
#ifndef ARKVALE_PKG_CONTROLLER_CONTROLLER_H_
#define ARKVALE_PKG_CONTROLLER_CONTROLLER_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "pkg/event/event.h"
#include "pkg/selection/selection.h"
#include "pkg/util/filter/recorded.h"
#include "platform/cache/informer.h"
#include "platform/cache/work_queue.h"
#include "platform/kube/listwatch.h"
#include "platform/kube/object.h"
#include "platform/status/status.h"
#include "platform/sync/channel.h"
#include "platform/sync/select.h"

namespace arkvale::controller {

// Marks the end of the initial listing in the queue. It is the empty key, which no object
// can have: a cache key is the object's name (never empty), with "namespace/" before it
// for a namespaced object. Any printable text could be a real object's name; ClusterRole
// names, for one, need only be valid path segments.
inline constexpr std::string_view canaryKey = "";
// How often a failing key is put back into the queue before it is given up.
inline constexpr int maxRetries = 6;
// Metadata fields removed from every recorded object.
using filter::ignoredMetadataFields;
// How long a controller waits for the first successful listing of its type.
inline constexpr std::chrono::minutes kDefaultSyncTimeout{5};

// Which of their objects the controllers of a backup run record; shared read-only by every
// controller.
struct ObjectFilter {
  // The run's selection. Read here: ExcludeObj and IncludeObj (the object's selector is
  // its controller's kind, ":" and its cache key), and ExcludeNamespaces for namespaced
  // objects. The observer has applied the rest in choosing the controllers.
  selection::Selection selection;
  // Leave out every object that has owner references.
  bool NoOwnerRef = false;
};

// Turns an object into the YAML text of its file.
class Serializer {
 public:
  virtual ~Serializer() = default;
  virtual Result<std::string> ToYaml(const kube::Object& obj) const = 0;
};

// A controller as its owner sees it.
class Interface {
 public:
  virtual ~Interface() = default;
  // Starts the cache and the worker, waits until the cache has synced, then queues the
  // canary after the initial listing's keys.
  virtual void Start() = 0;
  // Returns once the initial listing has been handed over (or its sync was given up) and
  // the worker has ended.
  virtual void Stop() = 0;
  // Why the type's initial listing was not captured; OK when it was, or while Start
  // still waits for it.
  virtual Status SyncError() const = 0;
  // True once the initial listing has been processed, or its sync was given up.
  virtual bool Settled() const = 0;
  // The objects whose last processing failed: given up, or waiting for a retry. After
  // Stop, these are the objects the controller did not record.
  virtual int64_t LostObjects() const = 0;
};

// Creates controllers.
class ControllerFactory {
 public:
  virtual ~ControllerFactory() = default;
  // A controller over `lw` named `name` that sends to `notifier`. The name is the lowercased
  // kind, followed by "." and the lowercased group for a type whose kind another type of the
  // backup has too ("probe.hazard.example.com"). It is the first part of the type's file names
  // (the notifications' Kind); the kind before its first "." is the kind of object selectors.
  virtual std::shared_ptr<Interface> NewController(std::shared_ptr<kube::ListerWatcher> lw,
                                                   std::shared_ptr<event::Notifier> notifier,
                                                   const std::string& name) = 0;
};

class Factory final : public ControllerFactory {
 public:
  Factory(std::string selector, std::shared_ptr<const ObjectFilter> objectFilter,
          std::shared_ptr<const Serializer> serializer, sync::Duration syncTimeout);
  std::shared_ptr<Interface> NewController(std::shared_ptr<kube::ListerWatcher> lw,
                                           std::shared_ptr<event::Notifier> notifier, const std::string& name) override;

 private:
  const std::string selector;
  const std::shared_ptr<const ObjectFilter> objectFilter;
  const std::shared_ptr<const Serializer> serializer;
  const sync::Duration syncTimeout;
};

// `selector` is the label selector of every list and watch (empty: all objects),
// `syncTimeout` how long each controller waits for its first successful listing.
std::shared_ptr<Factory> NewFactory(std::string selector, std::shared_ptr<const ObjectFilter> objectFilter,
                                    std::shared_ptr<const Serializer> serializer,
                                    sync::Duration syncTimeout = kDefaultSyncTimeout);

class Controller final : public Interface {
 public:
  // Builds a controller, not yet running.
  static std::shared_ptr<Controller> New(std::shared_ptr<kube::ListerWatcher> lw,
                                         std::shared_ptr<event::Notifier> notifier, std::string name,
                                         const std::string& selector, std::shared_ptr<const ObjectFilter> objectFilter,
                                         std::shared_ptr<const Serializer> serializer,
                                         sync::Duration syncTimeout = kDefaultSyncTimeout);
  // Use New.
  Controller(std::shared_ptr<kube::ListerWatcher> lw, std::shared_ptr<event::Notifier> notifier, std::string name,
             const std::string& selector, std::shared_ptr<const ObjectFilter> objectFilter,
             std::shared_ptr<const Serializer> serializer, sync::Duration syncTimeout);
  // Destroy only after Stop has returned, or when Start was never called.
  ~Controller() override;

  void Start() override;
  void Stop() override;
  Status SyncError() const override;
  bool Settled() const override;
  int64_t LostObjects() const override;

 private:
  friend class ControllerTestPeer;
  using Token = std::monostate;

  void runWorker();
  // Holds up the first listing's reading while kMaxBacklog keys wait for the worker, until
  // `until` at the latest, or until stopCh closes.
  void pace(std::chrono::steady_clock::time_point until);
  bool processNextItem();
  Status processItem(const std::string& key);
  void enqueue(event::Notification n);

  const std::string name;
  sync::Signal stopCh;
  sync::Signal doneCh;
  sync::Channel<Token> syncCh{1};
  const std::shared_ptr<event::Notifier> notifier;
  cache::RateLimitingQueue queue;
  std::unique_ptr<cache::Informer> informer;
  const std::shared_ptr<const ObjectFilter> objectFilter;
  const std::shared_ptr<const Serializer> serializer;

  // Listed objects waiting for the worker, beyond which the listing's reading waits.
  static constexpr size_t kMaxBacklog = 256;
  std::mutex paceMu;               // pairs with paceCv; guards nothing else
  std::condition_variable paceCv;  // notified after each key the worker processed

  // Closed by Start when the sync was given up: no canary.
  sync::Signal gaveUp;
  // Closed by Start once it has stored its threads.
  sync::Signal started;
  std::thread cacheThread;   // set by Start before `started` closes
  std::thread workerThread;  // set by Start before `started` closes
  mutable std::mutex mu;
  Status syncError;            // guarded by mu
  bool settled = false;        // guarded by mu
  std::set<std::string> lost;  // guarded by mu; keys whose last processing failed
};

}  // namespace arkvale::controller

#endif  // ARKVALE_PKG_CONTROLLER_CONTROLLER_H_
