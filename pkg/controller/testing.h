// Helpers for this module's tests: a stand-in serializer and a collector of notifications.
#ifndef ARKVALE_PKG_CONTROLLER_TESTING_H_
#define ARKVALE_PKG_CONTROLLER_TESTING_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/controller/controller.h"
#include "pkg/event/event.h"
#include "platform/sync/select.h"

namespace arkvale::controller::testing {

// Stands in for the YAML serializer: the object's JSON text. Fails for objects named "bad".
class JsonSerializer final : public Serializer {
 public:
  Result<std::string> ToYaml(const kube::Object& obj) const override {
    if (obj["metadata"].value("name", "") == "bad") return Status::Error("boom");
    return obj.dump();
  }
};

// Receives every notification on a thread of its own until Finish.
class Collector {
 public:
  explicit Collector(const std::shared_ptr<event::Notifier>& notifier)
      : thread_([this, notifier] {
          auto& events = notifier->ReadChan();
          std::optional<event::Notification> n;
          while (sync::Select({sync::SelectCase(events, &n), sync::SelectCase(stop_)}) == 0) {
            std::lock_guard<std::mutex> guard(mu_);
            got_.push_back(std::move(*n));
            cv_.notify_all();
          }
        }) {}
  ~Collector() { Finish(); }

  // Ends the collection (after every completed send) and returns what was received.
  std::vector<event::Notification> Finish() {
    stop_.Close();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> guard(mu_);
    return got_;
  }
  // Waits up to `timeout` for a notification that satisfies `match`; returns it.
  std::optional<event::Notification> WaitFor(std::function<bool(const event::Notification&)> match,
                                             std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<event::Notification> found;
    cv_.wait_for(lock, timeout, [&] {
      auto it = std::find_if(got_.begin(), got_.end(), match);
      if (it != got_.end()) found = *it;
      return found.has_value();
    });
    return found;
  }

  // "upsert configmap ns/name" or "delete configmap ns/name".
  static std::string Describe(const event::Notification& n) {
    return std::string(n.Action == event::Upsert ? "upsert " : "delete ") + n.Kind + " " + n.Key;
  }

 private:
  sync::Signal stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<event::Notification> got_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace arkvale::controller::testing

#endif  // ARKVALE_PKG_CONTROLLER_TESTING_H_
