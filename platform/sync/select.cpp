/*
 * Waits for the first of several events by polling. Select puts a Waiter into the list of each
 * case that has a source, tries the cases in order, and sleeps until a source wakes it or the
 * earliest due time comes. A source wakes it while holding its own mutex and then takes the
 * Waiter's, so Select polls and registers without holding the Waiter's. Timers and tickers wake
 * nobody; they act only through their due time.
 */
#include "platform/sync/select.h"

#include <algorithm>

namespace arkvale::sync {

namespace internal {

// One thread inside Select. Sources wake it after their state changed; it then polls
// every case again.
struct Waiter {
  explicit Waiter(Clock& clock) : cond(clock, mu) {}
  void Wake() {
    std::lock_guard<std::mutex> guard(mu);
    woken = true;
    cond.NotifyAll();
  }

  std::mutex mu;
  bool woken = false;  // guarded by mu
  TimedCondition cond;
};

}  // namespace internal

void Selectable::wakeLocked() {
  cv_.notify_all();
  for (internal::Waiter* w : waiters_) w->Wake();
}

void Selectable::addWaiter(internal::Waiter* w) {
  std::lock_guard<std::mutex> guard(mu_);
  waiters_.push_back(w);
}

void Selectable::removeWaiter(internal::Waiter* w) {
  std::lock_guard<std::mutex> guard(mu_);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
}

void Signal::Close() {
  std::lock_guard<std::mutex> guard(mu_);
  if (closed_) return;
  closed_ = true;
  wakeLocked();
}

bool Signal::IsClosed() const {
  std::lock_guard<std::mutex> guard(mu_);
  return closed_;
}

void Signal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

bool Signal::WaitFor(Duration d, Clock& clock) {
  Timer timer(clock, d);
  // The signal is listed first, so it wins when the time is up as well.
  return Select({SelectCase(*this), SelectCase(timer)}) == 0;
}

bool Timer::TryTake() {
  if (taken_ || clock_.Now() < due_) return false;
  taken_ = true;
  return true;
}

bool Ticker::TryTake() {
  TimePoint now = clock_.Now();
  if (now < next_) return false;
  // Drops missed ticks but keeps the rhythm: with period_ 300, next_ 300 and now 1201, 901 / 300 +
  // 1 = 4 periods move next_ to 1500.
  next_ += period_ * ((now - next_) / period_ + 1);
  return true;
}

SelectCase::SelectCase(Signal& s) : source_(&s), try_take_([&s] { return s.IsClosed(); }) {}

SelectCase::SelectCase(Timer& t)
    : try_take_([&t] { return t.TryTake(); }), clock_(&t.clock()), due_([&t] { return t.due(); }) {}

SelectCase::SelectCase(Ticker& t)
    : try_take_([&t] { return t.TryTake(); }), clock_(&t.clock()), due_([&t] { return t.due(); }) {}

size_t Select(std::initializer_list<SelectCase> cases) {
  // The wait runs on one clock, that of the first timed case, so timed cases in one list must
  // share it.
  Clock* clock = &RealClock();
  for (const SelectCase& c : cases) {
    if (c.clock_ != nullptr) {
      clock = c.clock_;
      break;
    }
  }
  internal::Waiter waiter(*clock);
  // Registering before the first poll lets a change between a poll and the wait still set `woken`.
  for (const SelectCase& c : cases) {
    if (c.source_ != nullptr) c.source_->addWaiter(&waiter);
  }
  size_t taken = cases.size();
  while (taken == cases.size()) {
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases.begin()[i].try_take_()) {
        taken = i;
        break;
      }
    }
    if (taken != cases.size()) break;
    TimePoint deadline = TimePoint::max();
    for (const SelectCase& c : cases) {
      if (c.due_) deadline = std::min(deadline, c.due_());
    }
    std::unique_lock<std::mutex> lock(waiter.mu);
    // A source that changed after its poll above has set `woken`; otherwise wait.
    if (!waiter.woken) waiter.cond.WaitUntil(lock, deadline);
    waiter.woken = false;
  }
  // The waiter lives in this stack frame, so the sources must drop their pointers to it before the
  // return.
  for (const SelectCase& c : cases) {
    if (c.source_ != nullptr) c.source_->removeWaiter(&waiter);
  }
  return taken;
}

}  // namespace arkvale::sync
