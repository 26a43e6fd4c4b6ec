#include "platform/cache/informer.h"

#include <algorithm>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace arkvale::cache {
namespace {

// A list refused for one of these reasons will be refused again: retrying cannot help. A
// request the server finds malformed (400, 422: a label selector it cannot parse) stays so.
bool refusedForGood(const Status& s) {
  switch (s.code()) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 422:
      return true;
    default:
      return s.IsUnauthorized() || s.IsForbidden() || s.IsNotFound() || s.Is(ErrorKind::kInvalid) ||
             s.reason() == "MethodNotAllowed";
  }
}

// The error that a watch's error event carries (a Status object of the API).
Status watchErrorStatus(const kube::Object& obj) {
  int code = 0;
  std::string reason, message = "unknown error event";
  if (obj.is_object()) {
    if (auto it = obj.find("code"); it != obj.end() && it->is_number_integer()) code = it->get<int>();
    if (auto it = obj.find("reason"); it != obj.end() && it->is_string()) reason = it->get<std::string>();
    if (auto it = obj.find("message"); it != obj.end() && it->is_string()) message = it->get<std::string>();
  }
  return Status::ApiError(code, std::move(reason), std::move(message));
}

// Jittered exponential back-off between list-and-watch rounds. Used by one thread.
class Backoff {
 public:
  Backoff(const InformerOptions& o, sync::Clock& clock, std::mt19937_64& rng) : o_(o), clock_(clock), rng_(rng) {}
  sync::Duration Next() {
    const sync::TimePoint now = clock_.Now();
    if (current_ == sync::Duration::zero() || now - last_ >= o_.backoff_reset) {
      current_ = o_.backoff_initial;
    } else {
      current_ = std::min(current_ * 2, o_.backoff_max);
    }
    last_ = now;
    std::uniform_real_distribution<double> stretch(1.0, 2.0);
    return std::chrono::duration_cast<sync::Duration>(current_ * stretch(rng_));
  }

 private:
  const InformerOptions& o_;
  sync::Clock& clock_;
  std::mt19937_64& rng_;
  sync::Duration current_ = sync::Duration::zero();
  sync::TimePoint last_;
};

// The key of a listed or watched object of the resource `name`; an object without one is
// logged and left out.
template <typename T>
std::optional<std::string> keyOf(const std::string& name, const T& obj) {
  Result<std::string> key = MetaNamespaceKey(obj);
  if (key.ok()) return std::move(*key);
  ARK_VINFOF(4, "ignoring a {} without key: {}", name, key.status().message());
  return std::nullopt;
}

}  // namespace

Informer::Informer(std::shared_ptr<kube::ListerWatcher> lw, InformerOptions options)
    : lw_(std::move(lw)), options_(std::move(options)), clock_(*options_.clock), rng_(std::random_device{}()) {}

void Informer::AddEventHandler(EventHandlers handlers) { handlers_.push_back(std::move(handlers)); }

bool Informer::HasSynced() const {
  std::lock_guard<std::mutex> guard(mu_);
  return synced_;
}

void Informer::settle(Status status) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (settled_.IsClosed()) return;
    synced_ = status.ok();
    sync_status_ = std::move(status);
  }
  settled_.Close();
}

Status Informer::WaitForCacheSync(sync::Signal& stop) {
  if (sync::Select({sync::SelectCase(settled_), sync::SelectCase(stop)}) == 0) {
    std::lock_guard<std::mutex> guard(mu_);
    return sync_status_;
  }
  return Status::Errorf("stopped before the cache of {} synced", options_.name);
}

void Informer::Run(sync::Signal& stop) {
  sync::Signal run_done;
  // Ends a watch that blocks this thread as soon as `stop` is closed.
  std::thread stopper([&] {
    sync::Select({sync::SelectCase(stop), sync::SelectCase(run_done)});
    std::lock_guard<std::mutex> guard(mu_);
    stopping_ = true;
    if (watch_ != nullptr) watch_->Stop();
  });

  const sync::TimePoint deadline = clock_.Now() + options_.sync_timeout;
  Backoff backoff(options_, clock_, rng_);
  while (!stop.IsClosed()) {
    Status result = listAndWatch();
    if (stop.IsClosed()) break;
    sync::Duration wait = backoff.Next();
    if (!HasSynced()) {
      if (refusedForGood(result)) {
        settle(result);
        break;
      }
      const sync::TimePoint now = clock_.Now();
      if (now >= deadline) {
        settle(
            result.Wrap(fmt::format("no successful listing within {}s",
                                    std::chrono::duration_cast<std::chrono::seconds>(options_.sync_timeout).count())));
        break;
      }
      wait = std::min(wait, deadline - now);
    }
    if (result.ok()) {
      ARK_VINFOF(4, "watch of {} ended; listing again", options_.name);
    } else {
      ARK_WARNINGF("{} (retrying in {}ms)", result.message(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    }
    if (stop.WaitFor(wait, clock_)) break;
  }
  settle(Status::Errorf("stopped before the cache of {} synced", options_.name));
  run_done.Close();
  stopper.join();
}

Result<std::string> Informer::listStreamed(const kube::ListOptions& options) {
  const auto until = std::chrono::steady_clock::now() + options_.max_pace;
  return lw_->ListEach(options, [&](kube::PackedObject&& obj) {
    std::optional<std::string> key = keyOf(options_.name, obj);
    if (!key.has_value()) return;
    if (options_.pace) options_.pace(until);
    upsertPacked(*key, obj);
  });
}

Result<std::string> Informer::listReplacing(const kube::ListOptions& options) {
  Result<kube::ObjectList> list = lw_->List(options);
  if (!list.ok()) return list.status();
  // The items move into the store; their container goes with them rather than staying
  // allocated for as long as the watch below runs.
  replace(std::move(list->items));
  return std::move(list->resource_version);
}

Status Informer::listAndWatch() {
  const kube::ListOptions list_options{.resource_version = "0"};
  // Until a listing has completed, the store holds nothing to replace: the first one is
  // stored as it arrives. One that failed midway is followed by a replacing one.
  Result<std::string> version =
      !listed_ && store_.Len() == 0 ? listStreamed(list_options) : listReplacing(list_options);
  if (!version.ok()) return version.status().Wrap(fmt::format("failed to list {}", options_.name));
  listed_ = true;
  if (!HasSynced()) settle(Status());

  kube::ListOptions watch_options;
  watch_options.resource_version = *version;
  watch_options.allow_watch_bookmarks = true;
  watch_options.timeout_seconds = std::uniform_int_distribution<int64_t>(300, 600)(rng_);
  Result<std::unique_ptr<kube::WatchStream>> watch = lw_->Watch(watch_options);
  if (!watch.ok()) return watch.status().Wrap(fmt::format("failed to watch {}", options_.name));
  kube::WatchStream& stream = **watch;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (stopping_) stream.Stop();
    watch_ = &stream;
  }
  Status result;
  for (;;) {
    Result<std::optional<kube::WatchEvent>> next = stream.Next();
    if (!next.ok()) {
      result = next.status().Wrap(fmt::format("watch of {} failed", options_.name));
      break;
    }
    if (!next->has_value()) break;
    kube::WatchEvent& event = **next;
    if (event.type == kube::EventType::kError) {
      result = watchErrorStatus(event.object).Wrap(fmt::format("watch of {} failed", options_.name));
      break;
    }
    switch (event.type) {
      case kube::EventType::kAdded:
      case kube::EventType::kModified:
        upsert(event.object);
        break;
      case kube::EventType::kDeleted:
        remove(event.object);
        break;
      default:  // bookmarks carry nothing to apply
        break;
    }
  }
  std::lock_guard<std::mutex> guard(mu_);
  watch_ = nullptr;
  return result;
}

void Informer::upsert(const kube::Object& obj) {
  std::optional<std::string> key = keyOf(options_.name, obj);
  if (!key.has_value()) return;
  std::optional<std::string> stored_version = store_.ResourceVersionOf(*key);
  const std::string version = ResourceVersion(obj);
  if (stored_version.has_value() && !version.empty() && *stored_version == version) return;
  store_.Put(*key, obj);
  notifyUpsert(*key, obj, stored_version.has_value());
}

void Informer::upsertPacked(const std::string& key, const kube::PackedObject& obj) {
  std::optional<std::string> stored_version = store_.ResourceVersionOf(key);
  if (stored_version.has_value() && !obj.resource_version.empty() && *stored_version == obj.resource_version) return;
  // Handlers that take the object get it in full: unpacked for them, one object at a time.
  const bool unpack =
      std::any_of(handlers_.begin(), handlers_.end(), [](const EventHandlers& h) { return h.needs_object; });
  Result<kube::Object> full = unpack ? obj.Unpack() : Result<kube::Object>(kube::Object());
  if (!full.ok()) {
    ARK_ERRORF("ignoring a listed {} {}: {}", options_.name, key, full.status().message());
    return;
  }
  store_.Put(key, obj);
  notifyUpsert(key, *full, stored_version.has_value());
}

void Informer::notifyUpsert(const std::string& key, const kube::Object& obj, bool existed) {
  for (const EventHandlers& h : handlers_) {
    if (existed) {
      if (h.on_update) h.on_update(key, obj);
    } else if (h.on_add) {
      h.on_add(key, obj);
    }
  }
}

void Informer::remove(const kube::Object& obj) {
  Result<std::string> key = MetaNamespaceKey(obj);
  if (!key.ok() || !store_.Remove(*key)) return;  // an object never stored has nothing to report
  for (const EventHandlers& h : handlers_) {
    if (h.on_delete) h.on_delete(*key, obj);
  }
}

void Informer::replace(std::deque<kube::PackedObject> items) {
  // Only keys stored before this listing can have gone; the first listing has none to check
  // and skips the table of listed keys, a heap string per object.
  const bool had_objects = store_.Len() > 0;
  std::unordered_set<std::string> listed;
  if (had_objects) listed.reserve(items.size());
  // Each item leaves the listing as it goes into the store, so the listing's blocks are
  // freed while the store grows.
  for (; !items.empty(); items.pop_front()) {
    const kube::PackedObject& obj = items.front();
    std::optional<std::string> key = keyOf(options_.name, obj);
    if (!key.has_value()) continue;
    if (had_objects) listed.insert(*key);
    upsertPacked(*key, obj);
  }
  if (!had_objects) return;
  for (const std::string& key : store_.ListKeys()) {
    if (listed.count(key) != 0) continue;
    Result<std::optional<kube::Object>> last = store_.GetByKey(key);
    store_.Remove(key);
    kube::Object last_state;  // null when the stored state cannot be read back
    if (last.ok() && last->has_value()) last_state = std::move(**last);
    for (const EventHandlers& h : handlers_) {
      if (h.on_delete) h.on_delete(key, last_state);
    }
  }
}

}  // namespace arkvale::cache
