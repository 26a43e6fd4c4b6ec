// Helpers for this module's tests: a stand-in serializer, a log capture and a collector of
// notifications.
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
#include "platform/log/log.h"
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

// Collects every log line at verbosity 4 while it lives; lets a test wait for one.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> guard(mu_);
    lines_.clear();
    log::SetLineSinkForTesting(&sink);
    log::SetVerbosity(4);
  }
  ~LogCapture() {
    log::SetVerbosity(0);
    log::SetLineSinkForTesting(nullptr);
  }
  // Messages without their headers, each behind its severity letter: "E:text".
  static std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> guard(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      auto pos = l.find("] ");
      out.push_back(l.substr(0, 1) + ":" + l.substr(pos + 2, l.size() - pos - 3));
    }
    return out;
  }
  static int Count(const std::string& severity_and_message) {
    auto m = Messages();
    return static_cast<int>(std::count(m.begin(), m.end(), severity_and_message));
  }
  static void WaitForSubstring(const std::string& text) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    });
  }

 private:
  static void sink(std::string_view line) {
    std::lock_guard<std::mutex> guard(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline std::vector<std::string> lines_;  // guarded by mu_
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
