// Clocks: the real monotonic clock, and a fake one that tests move by hand.
//
// Code that waits for a point in time takes a Clock and waits through a TimedCondition,
// so that under a FakeClock its timed waits end when a test steps the clock, never on
// their own.
#ifndef ARKVALE_PLATFORM_SYNC_CLOCK_H_
#define ARKVALE_PLATFORM_SYNC_CLOCK_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace arkvale::sync {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class TimedCondition;

// Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;

 private:
  friend class TimedCondition;
  virtual void attach(TimedCondition* /*cond*/) {}
  virtual void detach(TimedCondition* /*cond*/) {}
  // With `lock` held on the condition's mutex: blocks until the condition is notified or
  // this clock reaches `deadline`; may return spuriously.
  virtual void waitUntil(TimedCondition& cond, std::unique_lock<std::mutex>& lock, TimePoint deadline) = 0;
};

// The process's monotonic clock.
Clock& RealClock();

// A clock that stands still until Step or SetTime moves it. Moving it wakes every timed
// wait on it, so each waiter re-checks the time.
//
// Lock order: the fake clock's listener lock, then a TimedCondition's mutex. Therefore
// Step and SetTime must not be called while holding the mutex of a TimedCondition on this
// clock, and a TimedCondition must not be created or destroyed while holding its mutex.
class FakeClock final : public Clock {
 public:
  FakeClock();
  TimePoint Now() const override;
  void Step(Duration d);
  void SetTime(TimePoint t);
  // Blocks until at least `n` threads are in a timed wait on this clock whose deadline has
  // not been reached, so that a test can step the clock knowing what it wakes. A waiter
  // stops counting as soon as a step reaches its deadline, before it has woken.
  void BlockUntilWaiters(size_t n);
  size_t Waiters();

 private:
  void attach(TimedCondition* cond) override;
  void detach(TimedCondition* cond) override;
  void waitUntil(TimedCondition& cond, std::unique_lock<std::mutex>& lock, TimePoint deadline) override;
  void advanced();

  std::atomic<TimePoint::rep> now_;
  std::mutex listeners_mu_;
  std::vector<TimedCondition*> listeners_;  // guarded by listeners_mu_
  std::mutex waiters_mu_;
  std::condition_variable waiters_cv_;
  std::vector<const TimePoint*> waiters_;  // guarded by waiters_mu_; deadlines of timed waits
};

// A condition variable over a caller's mutex whose timed waits follow a Clock.
// Wait and WaitUntil are called with `mu` held; NotifyAll from any thread.
class TimedCondition {
 public:
  TimedCondition(Clock& clock, std::mutex& mu);
  ~TimedCondition();
  TimedCondition(const TimedCondition&) = delete;
  TimedCondition& operator=(const TimedCondition&) = delete;

  Clock& clock() const { return clock_; }
  void NotifyAll() { cv_.notify_all(); }
  void Wait(std::unique_lock<std::mutex>& lock) { cv_.wait(lock); }
  // Returns when notified, when the clock reaches `deadline`, or spuriously.
  void WaitUntil(std::unique_lock<std::mutex>& lock, TimePoint deadline);

 private:
  friend class FakeClock;
  friend class RealClockImpl;
  Clock& clock_;
  std::mutex& mu_;
  std::condition_variable cv_;
};

}  // namespace arkvale::sync

#endif  // ARKVALE_PLATFORM_SYNC_CLOCK_H_
