#include "pkg/controller/controller.h"

#include <exception>
#include <optional>
#include <utility>

#include "pkg/util/filter/filter.h"
#include "platform/log/log.h"
#include "platform/signal/signal.h"

namespace arkvale::controller {
namespace {

// Passes the same options to every list and watch, whatever the cache asks for: each list
// may be answered from the server's cache, and each watch, restarted ones included, starts
// at resource version "0", so the server first reports every current object as added.
class fixedOptionsListerWatcher final : public kube::ListerWatcher {
 public:
  fixedOptionsListerWatcher(std::shared_ptr<kube::ListerWatcher> lw, kube::ListOptions options)
      : lw_(std::move(lw)), options_(std::move(options)) {}
  Result<kube::ObjectList> List(const kube::ListOptions& /*asked*/) override { return lw_->List(options_); }
  Result<std::string> ListEach(const kube::ListOptions& /*asked*/, const kube::ItemSink& sink) override {
    return lw_->ListEach(options_, sink);
  }
  Result<std::unique_ptr<kube::WatchStream>> Watch(const kube::ListOptions& /*asked*/) override {
    return lw_->Watch(options_);
  }

 private:
  const std::shared_ptr<kube::ListerWatcher> lw_;
  const kube::ListOptions options_;
};

// Runs `body`; an unexpected failure is logged and ends the program.
template <typename F>
void crashHandled(const std::string& name, F body) {
  try {
    body();
  } catch (const std::exception& e) {
    ARK_FATALF("unexpected failure in the {} controller: {}", name, e.what());
  } catch (...) {
    ARK_FATALF("unexpected failure in the {} controller", name);
  }
}

}  // namespace

Factory::Factory(std::string selector, std::shared_ptr<const ObjectFilter> objectFilter,
                 std::shared_ptr<const Serializer> serializer, sync::Duration syncTimeout)
    : selector(std::move(selector)),
      objectFilter(std::move(objectFilter)),
      serializer(std::move(serializer)),
      syncTimeout(syncTimeout) {}

std::shared_ptr<Interface> Factory::NewController(std::shared_ptr<kube::ListerWatcher> lw,
                                                  std::shared_ptr<event::Notifier> notifier, const std::string& name) {
  return Controller::New(std::move(lw), std::move(notifier), name, selector, objectFilter, serializer, syncTimeout);
}

std::shared_ptr<Factory> NewFactory(std::string selector, std::shared_ptr<const ObjectFilter> objectFilter,
                                    std::shared_ptr<const Serializer> serializer, sync::Duration syncTimeout) {
  return std::make_shared<Factory>(std::move(selector), std::move(objectFilter), std::move(serializer), syncTimeout);
}

std::shared_ptr<Controller> Controller::New(std::shared_ptr<kube::ListerWatcher> lw,
                                            std::shared_ptr<event::Notifier> notifier, std::string name,
                                            const std::string& selector,
                                            std::shared_ptr<const ObjectFilter> objectFilter,
                                            std::shared_ptr<const Serializer> serializer, sync::Duration syncTimeout) {
  return std::make_shared<Controller>(std::move(lw), std::move(notifier), std::move(name), selector,
                                      std::move(objectFilter), std::move(serializer), syncTimeout);
}

Controller::Controller(std::shared_ptr<kube::ListerWatcher> lw, std::shared_ptr<event::Notifier> notifier,
                       std::string name, const std::string& selector, std::shared_ptr<const ObjectFilter> objectFilter,
                       std::shared_ptr<const Serializer> serializer, sync::Duration syncTimeout)
    : name(std::move(name)),
      notifier(std::move(notifier)),
      queue(cache::DefaultControllerRateLimiter()),
      objectFilter(std::move(objectFilter)),
      serializer(std::move(serializer)) {
  kube::ListOptions options{.label_selector = selector, .resource_version = "0", .allow_watch_bookmarks = true};
  // The cache holds every listed object until the backup ends: not the metadata fields that
  // processItem drops anyway (managedFields is often the largest part of an object), except
  // the resource version, which the cache compares.
  for (std::string_view field : ignoredMetadataFields) {
    if (field != "resourceVersion") options.omit_metadata_fields.emplace_back(field);
  }

  cache::InformerOptions informer_options;
  informer_options.name = this->name;
  informer_options.sync_timeout = syncTimeout;
  // The worker records the first listing while it is read; the reading waits while the
  // worker is far behind, so that only a bounded number of listed objects is held at once.
  informer_options.pace = [this](std::chrono::steady_clock::time_point until) { pace(until); };
  informer = std::make_unique<cache::Informer>(std::make_shared<fixedOptionsListerWatcher>(std::move(lw), options),
                                               informer_options);
  // Handlers add keys only: the worker reads the object back from the store, so several
  // changes of one object collapse into one processing of its latest state.
  auto add = [this](const std::string& key, const kube::Object& /*obj*/) { queue.Add(key); };
  informer->AddEventHandler(cache::EventHandlers{add, add, add, /*needs_object=*/false});
}

Controller::~Controller() {
  stopCh.Close();
  queue.ShutDown();
  if (cacheThread.joinable()) cacheThread.join();
  if (workerThread.joinable()) workerThread.join();
}

void Controller::Start() {
  crashHandled(name, [this] {
    ARK_VINFOF(4, "Starting {} controller", name);
    cacheThread = std::thread([this] { crashHandled(name, [this] { informer->Run(stopCh); }); });
    // The worker takes the keys of the first listing as they are stored. The canary follows
    // them once the listing is complete.
    workerThread = std::thread([this] {
      crashHandled(name, [this] {
        do {
          runWorker();
        } while (!stopCh.WaitFor(std::chrono::seconds(1)));
      });
    });
    Status synced = informer->WaitForCacheSync(stopCh);
    if (synced.ok()) {
      queue.Add(std::string(canaryKey));
    } else {
      // Stopped by an interrupt, the listing did not time out.
      if (!signals::IsInterrupted()) ARK_ERRORF("timed out waiting for cache sync: {}", synced.message());
      {
        std::lock_guard<std::mutex> guard(mu);
        syncError = synced;
        settled = true;
      }
      gaveUp.Close();
    }
    started.Close();
  });
}

void Controller::pace(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(paceMu);
  // Rechecked now and then as well: Stop closes stopCh without a notification.
  while (queue.Len() >= kMaxBacklog && !stopCh.IsClosed() && std::chrono::steady_clock::now() < until) {
    paceCv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void Controller::Stop() {
  ARK_VINFOF(4, "Stopping {} controller", name);
  std::optional<Token> token;
  // An interrupted process does not wait for the rest of the initial listing.
  sync::Select({sync::SelectCase(syncCh, &token), sync::SelectCase(gaveUp), sync::SelectCase(signals::Interrupted())});
  stopCh.Close();
  queue.ShutDown();
  doneCh.Wait();
  started.Wait();
  if (cacheThread.joinable()) cacheThread.join();
  if (workerThread.joinable()) workerThread.join();
}

Status Controller::SyncError() const {
  std::lock_guard<std::mutex> guard(mu);
  return syncError;
}

bool Controller::Settled() const {
  std::lock_guard<std::mutex> guard(mu);
  return settled;
}

int64_t Controller::LostObjects() const {
  std::lock_guard<std::mutex> guard(mu);
  return static_cast<int64_t>(lost.size());
}

void Controller::runWorker() {
  while (processNextItem()) {
  }
  doneCh.Close();
}

bool Controller::processNextItem() {
  std::optional<std::string> key = queue.Get();
  if (!key.has_value()) return false;
  struct DoneAtExit {
    cache::RateLimitingQueue& queue;
    const std::string& key;
    ~DoneAtExit() { queue.Done(key); }
  } done{queue, *key};
  if (signals::IsInterrupted()) return false;  // the rest is not recorded any more

  if (*key == canaryKey) {
    ARK_VINFOF(4, "Initial sync completed for {} controller", name);
    {
      std::lock_guard<std::mutex> guard(mu);
      settled = true;
    }
    syncCh.Send(Token{});
    queue.Forget(*key);
    return true;
  }
  Status err = processItem(*key);
  { std::lock_guard<std::mutex> guard(paceMu); }
  paceCv.notify_all();
  {
    std::lock_guard<std::mutex> guard(mu);
    if (err.ok()) {
      lost.erase(*key);
    } else {
      lost.insert(*key);
    }
  }
  if (err.ok()) {
    queue.Forget(*key);
  } else if (queue.NumRequeues(*key) < maxRetries) {
    ARK_ERRORF("Error processing {} (will retry): {}", *key, err.message());
    queue.AddRateLimited(*key);
  } else {
    ARK_ERRORF("Error processing {} (giving up): {}", *key, err.message());
    queue.Forget(*key);
  }
  return true;
}

Status Controller::processItem(const std::string& key) {
  bool released = false;
  Result<std::optional<kube::Object>> stored = informer->GetStore().GetByKey(key, &released);
  if (!stored.ok()) return Status::Errorf("error fetching {} from store: {}", key, stored.status().message());

  // A selector names the kind alone, also for a type whose name carries its group.
  std::string selector;
  selector.append(std::string_view(name).substr(0, name.find('.'))).append(":").append(key);
  if (!objectFilter->selection.ChoosesObject(selector)) return Status();

  if (released) return Status();  // recorded already, and not changed since
  if (!stored->has_value()) {
    enqueue(event::Notification{event::Delete, key, name, ""});
    return Status();
  }
  // The store hands out a private copy: the cache's own is never changed.
  kube::Object content = std::move(**stored);
  // Once this state is recorded (or left out), the cache keeps only its version: the
  // listing's and the watch's copies of it are recognised by that, and a change brings the
  // whole new state. A state that failed stays for the retry.
  const std::string version = cache::ResourceVersion(content);
  auto done = [&] {
    if (!version.empty()) informer->GetStore().Release(key, version);
    return Status();
  };
  Status filtered = filter::FilterInvalidAttributes(content);
  if (!filtered.ok()) return filtered.Wrapf("failed to delete invalid attributes: {}");

  auto meta = content.is_object() ? content.find("metadata") : content.end();
  if (!content.is_object() || meta == content.end() || !meta->is_object()) {
    ARK_ERRORF("failed to get metadata information");
  } else {
    filter::StripServerMetadata(content);
    auto ns = meta->find("namespace");
    if (ns != meta->end() && ns->is_string() &&
        objectFilter->selection.ExcludesNamespace(ns->get_ref<const std::string&>())) {
      return done();
    }
    if (meta->contains("ownerReferences") && objectFilter->NoOwnerRef) return done();
  }

  Result<std::string> yaml = serializer->ToYaml(content);
  if (!yaml.ok()) return Status::Errorf("failed to marshal {}: {}", key, yaml.status().message());
  enqueue(event::Notification{event::Upsert, key, name, std::move(*yaml)});
  return done();
}

void Controller::enqueue(event::Notification n) { notifier->Send(std::move(n)); }

}  // namespace arkvale::controller
