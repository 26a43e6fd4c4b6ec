// Interruption by SIGINT or SIGTERM as a process-wide cancellation state.
//
//   int main() {
//     auto watcher = signals::InterruptWatcher::Start();  // before any other thread
//     ... long waits select on signals::Interrupted() or poll signals::IsInterrupted(),
//     ... return signals::InterruptedError() and clean up on the normal return path ...
//     if (int signo = signals::ReceivedSignal(); signo != 0) return 128 + signo;
//   }
//
// SIGINT and SIGTERM are blocked in every thread and taken by one watching thread
// (signalfd), which never runs other code of the program. The first signal closes
// Interrupted() and is logged; a second one, while the program is still cleaning up, ends
// the process at once with status 128 + its number (a user who presses Ctrl-C twice
// wants out now, clean-up or not).
//
// Child processes do not inherit the blocked signals: platform/process resets the signal
// mask and dispositions of every child it starts.
//
// Thread-safety: Interrupted, IsInterrupted, ReceivedSignal, InterruptedError,
// IsInterruptedError and Interrupt may be called from any thread at any time, and
// RemoveOnForcedExit objects made and destroyed on any thread (their list has a lock).
// InterruptWatcher::Start is called once, on the main thread, before any other thread
// exists (threads inherit the signal mask of the thread that creates them); the watcher is
// destroyed on that thread too. IgnoreFileSizeSignal likewise belongs to start-up.
#ifndef ARKVALE_PLATFORM_SIGNAL_SIGNAL_H_
#define ARKVALE_PLATFORM_SIGNAL_SIGNAL_H_

#include <signal.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/status/status.h"
#include "platform/sync/select.h"

namespace arkvale::signals {

// Closed when the process is interrupted; never opened again. Lives until the process
// ends.
sync::Signal& Interrupted();

// True once the process is interrupted.
bool IsInterrupted();

// The signal that interrupted the process (SIGINT or SIGTERM), or 0.
int ReceivedSignal();

// The error of an operation that stopped because the process was interrupted:
// "interrupted by SIGINT" (or SIGTERM). Wrapping keeps what IsInterruptedError checks.
Status InterruptedError();
bool IsInterruptedError(const Status& status);

// Marks the process interrupted by `signo` unless it already is. The watcher calls it; tests
// call it to interrupt without a signal.
void Interrupt(int signo);

// Has SIGXFSZ ignored, so that a write beyond the file-size limit (RLIMIT_FSIZE) fails with
// EFBIG and is reported like any failing write, instead of killing the process.
void IgnoreFileSizeSignal();

// Keeps the directory `path` on the list of directories that are removed, with everything
// in them, when a second signal ends the process at once (the program's own clean-up has
// no time to run then); takes it off the list on destruction. For directories that hold
// what must not outlive the process (decrypted content). Movable neither way.
class RemoveOnForcedExit {
 public:
  explicit RemoveOnForcedExit(std::string path);
  ~RemoveOnForcedExit();
  RemoveOnForcedExit(const RemoveOnForcedExit&) = delete;
  RemoveOnForcedExit& operator=(const RemoveOnForcedExit&) = delete;

 private:
  std::string path_;
};

// The thread that takes SIGINT and SIGTERM. Movable neither way.
class InterruptWatcher {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it creates
  // later) and starts the watching thread. Error: the system's, when the signals cannot be
  // blocked or watched (nothing is changed then).
  static Result<std::unique_ptr<InterruptWatcher>> Start();

  // Ends the watching thread and restores the calling thread's earlier signal mask.
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  InterruptWatcher(int signal_fd, int wake_fd, const sigset_t& previous);
  void run();

  const int signal_fd_;  // signalfd of SIGINT and SIGTERM
  const int wake_fd_;    // eventfd written by the destructor
  const sigset_t previous_;
  std::thread thread_;
};

}  // namespace arkvale::signals

#endif  // ARKVALE_PLATFORM_SIGNAL_SIGNAL_H_
