/*
 * Runs timed waits either on the steady clock or on a clock moved by hand. A TimedCondition
 * registers with its clock for its whole lifetime and passes its timed waits to that clock. A step
 * of the fake clock first changes the time, then drops the deadlines it reached, then notifies the
 * registered conditions. Waits can return early, so callers must re-check their condition and the
 * time.
 */
#include "platform/sync/clock.h"

#include <algorithm>

namespace arkvale::sync {

class RealClockImpl final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

 private:
  void waitUntil(TimedCondition& cond, std::unique_lock<std::mutex>& lock, TimePoint deadline) override {
    // The largest time point stands for no deadline, leaving a plain wait for notification.
    if (deadline == TimePoint::max()) {
      cond.cv_.wait(lock);
    } else {
      cond.cv_.wait_until(lock, deadline);
    }
  }
};

Clock& RealClock() {
  static RealClockImpl clock;
  return clock;
}

// A fake clock starts at an arbitrary point well away from the epoch, so that code which
// subtracts durations from Now() stays in range.
FakeClock::FakeClock() : now_((TimePoint() + std::chrono::hours(24 * 365)).time_since_epoch().count()) {}

TimePoint FakeClock::Now() const { return TimePoint(Duration(now_.load())); }

void FakeClock::Step(Duration d) {
  now_.fetch_add(d.count());
  advanced();
}

void FakeClock::SetTime(TimePoint t) {
  now_.store(t.time_since_epoch().count());
  advanced();
}

void FakeClock::advanced() {
  const TimePoint now = Now();
  {
    // This lock is released before any condition's mutex is taken below: a waiter enters waitUntil
    // holding its mutex and then takes waiters_mu_, so nesting them the other way round could
    // deadlock.
    std::lock_guard<std::mutex> guard(waiters_mu_);
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(), [now](const TimePoint* d) { return *d <= now; }),
                   waiters_.end());
  }
  // Held through the loop, so a condition being destroyed blocks in detach until its pointer is no
  // longer in use.
  std::lock_guard<std::mutex> guard(listeners_mu_);
  for (TimedCondition* cond : listeners_) {
    // Taking the waiter's mutex orders this wake-up after its check of the time, or before
    // it: a waiter that read the old time is already blocked in its wait.
    std::lock_guard<std::mutex> waiter(cond->mu_);
    cond->cv_.notify_all();
  }
}

void FakeClock::BlockUntilWaiters(size_t n) {
  std::unique_lock<std::mutex> lock(waiters_mu_);
  waiters_cv_.wait(lock, [&] { return waiters_.size() >= n; });
}

size_t FakeClock::Waiters() {
  std::lock_guard<std::mutex> guard(waiters_mu_);
  return waiters_.size();
}

void FakeClock::attach(TimedCondition* cond) {
  std::lock_guard<std::mutex> guard(listeners_mu_);
  listeners_.push_back(cond);
}

void FakeClock::detach(TimedCondition* cond) {
  std::lock_guard<std::mutex> guard(listeners_mu_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), cond), listeners_.end());
}

void FakeClock::waitUntil(TimedCondition& cond, std::unique_lock<std::mutex>& lock, TimePoint deadline) {
  if (Now() >= deadline) return;
  const bool timed = deadline != TimePoint::max();
  if (timed) {
    std::lock_guard<std::mutex> guard(waiters_mu_);
    // The address of this call's own parameter identifies the waiter, so two waits with equal
    // deadlines count as two and each removes its own entry.
    waiters_.push_back(&deadline);
    waiters_cv_.notify_all();
  }
  cond.cv_.wait(lock);
  if (timed) {
    std::lock_guard<std::mutex> guard(waiters_mu_);
    // The entry is already gone if a step reached the deadline, but remains after a plain
    // notification or a spurious wake-up.
    auto it = std::find(waiters_.begin(), waiters_.end(), &deadline);
    if (it != waiters_.end()) waiters_.erase(it);
  }
}

TimedCondition::TimedCondition(Clock& clock, std::mutex& mu) : clock_(clock), mu_(mu) { clock_.attach(this); }

TimedCondition::~TimedCondition() { clock_.detach(this); }

void TimedCondition::WaitUntil(std::unique_lock<std::mutex>& lock, TimePoint deadline) {
  clock_.waitUntil(*this, lock, deadline);
}

}  // namespace arkvale::sync
