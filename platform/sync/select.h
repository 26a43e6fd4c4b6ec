// One-shot signals, timers, tickers, and Select: wait for whichever of several events
// comes first (a signal closed, a value offered on a channel, a tick).
//
//   sync::Ticker ticker(clock, period);
//   std::optional<Notification> n;
//   switch (sync::Select({sync::SelectCase(stop), sync::SelectCase(ticker), sync::SelectCase(events, &n)})) {
//     case 0: return;           // stop closed
//     case 1: sweep(); break;   // a tick
//     case 2: handle(*n); break;
//   }
#ifndef ARKVALE_PLATFORM_SYNC_SELECT_H_
#define ARKVALE_PLATFORM_SYNC_SELECT_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/sync/clock.h"

namespace arkvale::sync {

namespace internal {
struct Waiter;
}
class SelectCase;

// Base of everything whose state other threads change and that Select can wait for.
// The derived class guards its state with mu_, blocks its own callers on cv_, and calls
// wakeLocked() (holding mu_) after each change that may make it ready.
class Selectable {
 public:
  Selectable(const Selectable&) = delete;
  Selectable& operator=(const Selectable&) = delete;

 protected:
  Selectable() = default;
  ~Selectable() = default;
  void wakeLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;

 private:
  friend size_t Select(std::initializer_list<SelectCase> cases);
  void addWaiter(internal::Waiter* w);
  void removeWaiter(internal::Waiter* w);

  std::vector<internal::Waiter*> waiters_;  // guarded by mu_
};

// A one-shot signal: open until Close, then closed for good. Closing releases every
// current and future waiter. Thread-safe.
class Signal : public Selectable {
 public:
  Signal() = default;
  // Idempotent.
  void Close();
  bool IsClosed() const;
  void Wait();
  // Waits at most `d` on `clock`; true when the signal was closed by then.
  bool WaitFor(Duration d, Clock& clock = RealClock());

 private:
  bool closed_ = false;  // guarded by mu_
};

// Fires once, `d` after its creation on `clock`. Used by one thread.
class Timer {
 public:
  Timer(Clock& clock, Duration d) : clock_(clock), due_(clock.Now() + d) {}
  Clock& clock() const { return clock_; }
  TimePoint due() const { return due_; }
  // True once, when the timer has fired and its firing was not taken before.
  bool TryTake();

 private:
  Clock& clock_;
  TimePoint due_;
  bool taken_ = false;
};

// Ticks every `period` (which must be positive) after its creation on `clock`. A tick not taken is kept until the
// next one is due; ticks missed beyond that are dropped. Used by one thread.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period) : clock_(clock), period_(period), next_(clock.Now() + period) {}
  Clock& clock() const { return clock_; }
  TimePoint due() const { return next_; }
  // True when a tick is due; takes it.
  bool TryTake();

 private:
  Clock& clock_;
  Duration period_;
  TimePoint next_;
};

template <typename T>
class Receiver;

// One alternative of Select. Holds references only: the sources must outlive the Select.
class SelectCase {
 public:
  // Ready once `s` is closed.
  SelectCase(Signal& s);  // NOLINT(google-explicit-constructor)
  SelectCase(Timer& t);   // NOLINT(google-explicit-constructor)
  SelectCase(Ticker& t);  // NOLINT(google-explicit-constructor)
  // Ready when a value can be received from `r`, or `r` is closed and drained; the value
  // (std::nullopt for closed) is stored into *out.
  template <typename T>
  SelectCase(Receiver<T>& r, std::optional<T>* out) : source_(&r), try_take_([&r, out] { return r.TryReceive(out); }) {}

 private:
  friend size_t Select(std::initializer_list<SelectCase> cases);
  Selectable* source_ = nullptr;  // null for timers and tickers
  std::function<bool()> try_take_;
  Clock* clock_ = nullptr;  // timers and tickers
  std::function<TimePoint()> due_;
};

// Blocks until one of `cases` is ready, takes that one, and returns its index. When
// several are ready, the first in the list is taken.
size_t Select(std::initializer_list<SelectCase> cases);

}  // namespace arkvale::sync

#endif  // ARKVALE_PLATFORM_SYNC_SELECT_H_
