// FakeListerWatcher: an in-memory ListerWatcher for tests of list-watch caches.
//
// Each List answers with the next scripted listing; the last one is repeated once the
// script is used up. Each Watch opens a WatchFeed that the test receives from watches()
// and feeds events into; Stop on the stream closes its feed. Every call's options are
// recorded.
#ifndef ARKVALE_PLATFORM_CACHE_FAKE_LISTER_WATCHER_H_
#define ARKVALE_PLATFORM_CACHE_FAKE_LISTER_WATCHER_H_

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/kube/listwatch.h"
#include "platform/sync/channel.h"

namespace arkvale::cache {

struct WatchFeed {
  explicit WatchFeed(kube::ListOptions o) : options(std::move(o)) {}
  // Events for the stream; std::nullopt ends it as a server would, an error fails it.
  sync::Channel<Result<std::optional<kube::WatchEvent>>> events{1024};
  const kube::ListOptions options;
  // Convenience for the test side.
  void Send(kube::EventType type, kube::Object obj) {
    events.Send(std::optional<kube::WatchEvent>(kube::WatchEvent{type, std::move(obj)}));
  }
  void End() { events.Send(std::optional<kube::WatchEvent>()); }
};

class FakeListerWatcher final : public kube::ListerWatcher {
 public:
  explicit FakeListerWatcher(std::vector<Result<kube::ObjectList>> lists) : lists_(lists.begin(), lists.end()) {}

  Result<kube::ObjectList> List(const kube::ListOptions& options) override {
    std::lock_guard<std::mutex> guard(mu_);
    list_options_.push_back(options);
    Result<kube::ObjectList> answer = lists_.front();
    if (lists_.size() > 1) lists_.pop_front();
    return answer;
  }

  Result<std::unique_ptr<kube::WatchStream>> Watch(const kube::ListOptions& options) override {
    auto feed = std::make_shared<WatchFeed>(options);
    watches_.Send(feed);
    return std::unique_ptr<kube::WatchStream>(std::make_unique<Stream>(feed));
  }

  // Replaces the listings still to come.
  void SetLists(std::vector<Result<kube::ObjectList>> lists) {
    std::lock_guard<std::mutex> guard(mu_);
    lists_.assign(lists.begin(), lists.end());
  }
  // Every watch opened, in order.
  sync::Receiver<std::shared_ptr<WatchFeed>>& watches() { return watches_; }
  std::vector<kube::ListOptions> list_options() {
    std::lock_guard<std::mutex> guard(mu_);
    return list_options_;
  }

 private:
  class Stream final : public kube::WatchStream {
   public:
    explicit Stream(std::shared_ptr<WatchFeed> feed) : feed_(std::move(feed)) {}
    Result<std::optional<kube::WatchEvent>> Next() override {
      auto next = feed_->events.Receive();
      if (!next.has_value()) return std::optional<kube::WatchEvent>();
      return std::move(*next);
    }
    void Stop() override { feed_->events.Close(); }

   private:
    std::shared_ptr<WatchFeed> feed_;
  };

  std::mutex mu_;
  std::deque<Result<kube::ObjectList>> lists_;   // guarded by mu_
  std::vector<kube::ListOptions> list_options_;  // guarded by mu_
  sync::Channel<std::shared_ptr<WatchFeed>> watches_{1024};
};

}  // namespace arkvale::cache

#endif  // ARKVALE_PLATFORM_CACHE_FAKE_LISTER_WATCHER_H_
