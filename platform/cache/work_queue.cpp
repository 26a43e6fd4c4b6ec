/*
 * Moves keys between a delayed set, a hand-out queue and a set of keys in progress, all under one
 * mutex. No background thread promotes delayed keys: Add, AddAfter, Get and Len move the due ones
 * themselves, and a blocked Get sleeps until the earliest due time. A worker calls Get, then Done
 * for that key, and Forget separately when the failure count should restart.
 */
#include "platform/cache/work_queue.h"

#include <utility>

namespace arkvale::cache {

RateLimitingQueue::RateLimitingQueue(std::unique_ptr<RateLimiter> limiter, sync::Clock& clock)
    : limiter_(std::move(limiter)), clock_(clock), cond_(clock, mu_) {}

RateLimitingQueue::~RateLimitingQueue() = default;

void RateLimitingQueue::addLocked(const std::string& key) {
  if (shutting_down_) return;
  auto [it, added] = dirty_.insert(key);
  // A key in progress stays in dirty_ without a queue entry, which is how Done learns that it must
  // run again.
  if (!added || processing_.count(key) != 0) return;
  queue_.push_back(&*it);
  cond_.NotifyAll();
}

void RateLimitingQueue::promoteDueLocked() {
  const sync::TimePoint now = clock_.Now();
  while (!waiting_.empty() && std::get<0>(*waiting_.begin()) <= now) {
    auto node = waiting_.extract(waiting_.begin());
    std::string& key = std::get<2>(node.value());
    waiting_due_.erase(key);
    addLocked(key);
  }
}

void RateLimitingQueue::Add(const std::string& key) {
  std::lock_guard<std::mutex> guard(mu_);
  // Delayed keys already due go in first, ahead of the new key.
  promoteDueLocked();
  addLocked(key);
}

void RateLimitingQueue::AddAfter(const std::string& key, sync::Duration delay) {
  std::lock_guard<std::mutex> guard(mu_);
  if (shutting_down_) return;
  promoteDueLocked();
  if (delay <= sync::Duration::zero()) {
    addLocked(key);
    return;
  }
  const sync::TimePoint due = clock_.Now() + delay;
  auto it = waiting_due_.find(key);
  if (it != waiting_due_.end()) {
    // With a due time of 10 s stored, a new one of 12 s is ignored, while 3 s replaces it in both
    // containers.
    if (std::get<0>(it->second) <= due) return;
    waiting_.erase({std::get<0>(it->second), std::get<1>(it->second), key});
    waiting_due_.erase(it);
  }
  const uint64_t seq = waiting_seq_++;
  waiting_.emplace(due, seq, key);
  waiting_due_.emplace(key, std::make_tuple(due, seq));
  // A Get waiting for a later due time must now wake earlier.
  cond_.NotifyAll();
}

// The limiter is asked before mu_ is taken, and counts the failure even if AddAfter then drops the
// key.
void RateLimitingQueue::AddRateLimited(const std::string& key) { AddAfter(key, limiter_->When(key)); }

void RateLimitingQueue::Forget(const std::string& key) { limiter_->Forget(key); }

int RateLimitingQueue::NumRequeues(const std::string& key) { return limiter_->NumRequeues(key); }

std::optional<std::string> RateLimitingQueue::Get() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    promoteDueLocked();
    if (!queue_.empty()) break;
    if (shutting_down_) return std::nullopt;
    // With nothing delayed, only a notification ends the wait.
    const sync::TimePoint due = waiting_.empty() ? sync::TimePoint::max() : std::get<0>(*waiting_.begin());
    cond_.WaitUntil(lock, due);
  }
  // The front pointer refers to the very element extracted here, so it must be popped before the
  // lock is released.
  std::string key = std::move(dirty_.extract(*queue_.front()).value());
  queue_.pop_front();
  processing_.insert(key);
  return key;
}

void RateLimitingQueue::Done(const std::string& key) {
  std::lock_guard<std::mutex> guard(mu_);
  processing_.erase(key);
  if (auto it = dirty_.find(key); it != dirty_.end()) {
    // Shutdown is not checked: a key accepted before it is still queued.
    queue_.push_back(&*it);
    cond_.NotifyAll();
  }
}

size_t RateLimitingQueue::Len() {
  std::lock_guard<std::mutex> guard(mu_);
  promoteDueLocked();
  return queue_.size();
}

void RateLimitingQueue::ShutDown() {
  std::lock_guard<std::mutex> guard(mu_);
  shutting_down_ = true;
  waiting_.clear();
  waiting_due_.clear();
  cond_.NotifyAll();
}

bool RateLimitingQueue::ShuttingDown() {
  std::lock_guard<std::mutex> guard(mu_);
  return shutting_down_;
}

}  // namespace arkvale::cache
