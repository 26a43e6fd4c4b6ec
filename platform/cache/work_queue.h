// A rate-limited work queue of keys for controllers.
//
// Keys are handed out in the order in which they were first added. A key is held at most
// once in the queue (adding a queued key again changes nothing) and is never handed to two
// workers at once: a key added while it is being processed is held back and queued again
// when the worker calls Done. Keys can also be added after a delay, or after the delay
// that the rate limiter sets for them.
//
// ShutDown stops the queue from accepting keys and drops the keys still waiting for their
// delay; keys already queued are still handed out, after which Get reports the shutdown.
//
// Thread-safe. Time is read from the clock given at construction, so a test with a
// FakeClock decides when delayed keys become due.
#ifndef ARKVALE_PLATFORM_CACHE_WORK_QUEUE_H_
#define ARKVALE_PLATFORM_CACHE_WORK_QUEUE_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>

#include "platform/cache/rate_limiter.h"
#include "platform/sync/clock.h"

namespace arkvale::cache {

class RateLimitingQueue {
 public:
  explicit RateLimitingQueue(std::unique_ptr<RateLimiter> limiter, sync::Clock& clock = sync::RealClock());
  ~RateLimitingQueue();
  RateLimitingQueue(const RateLimitingQueue&) = delete;
  RateLimitingQueue& operator=(const RateLimitingQueue&) = delete;

  // Queues the key, unless it is queued already, or is being processed (then it is queued
  // again at Done), or the queue is shutting down.
  void Add(const std::string& key);
  // Adds the key once `delay` has passed (at once when it is not positive). A key already
  // waiting keeps the earlier of its two due times.
  void AddAfter(const std::string& key, sync::Duration delay);
  // Adds the key after the delay the rate limiter sets for it.
  void AddRateLimited(const std::string& key);
  // Clears the key's failure count in the rate limiter.
  void Forget(const std::string& key);
  int NumRequeues(const std::string& key);

  // Blocks until a key can be handed out and returns it, now marked as being processed;
  // std::nullopt once the queue is shut down and empty.
  std::optional<std::string> Get();
  // Ends the processing of `key`.
  void Done(const std::string& key);
  // The number of queued keys (without those being processed or waiting for a delay).
  size_t Len();

  void ShutDown();
  bool ShuttingDown();

 private:
  // Moves the delayed keys that are due into the queue. Called with mu_ held.
  void promoteDueLocked();
  void addLocked(const std::string& key);

  std::unique_ptr<RateLimiter> limiter_;
  sync::Clock& clock_;
  std::mutex mu_;
  sync::TimedCondition cond_;              // over mu_
  std::unordered_set<std::string> dirty_;  // guarded by mu_; keys to be processed
  // Guarded by mu_: the keys of dirty_ that are not being processed, in hand-out order, each
  // once. They point into dirty_ (its elements never move) rather than copy a key per entry,
  // since a large listing queues every one of its keys at once.
  std::deque<const std::string*> queue_;
  std::unordered_set<std::string> processing_;  // guarded by mu_; keys handed out, not yet Done
  bool shutting_down_ = false;                  // guarded by mu_
  // Keys waiting for a delay, by due time then insertion order; guarded by mu_.
  std::set<std::tuple<sync::TimePoint, uint64_t, std::string>> waiting_;
  std::map<std::string, std::tuple<sync::TimePoint, uint64_t>> waiting_due_;  // guarded by mu_
  uint64_t waiting_seq_ = 0;                                                  // guarded by mu_
};

}  // namespace arkvale::cache

#endif  // ARKVALE_PLATFORM_CACHE_WORK_QUEUE_H_
