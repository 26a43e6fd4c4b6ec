/*
 * Turns SIGINT and SIGTERM into a process-wide interrupted state. InterruptWatcher blocks both
 * signals and reads them from a signalfd on its own thread: the first calls Interrupt(), which
 * records the number and closes the shared signal; one that arrives once the state is set deletes
 * the registered paths and exits at once. RemoveOnForcedExit objects keep that list of paths.
 * Start the watcher before other threads, since they inherit the blocked mask only if created
 * afterwards.
 */
#include "platform/signal/signal.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "platform/log/log.h"

namespace arkvale::signals {

namespace {

struct State {
  sync::Signal interrupted;
  // 0 until interrupted, then the number of the first signal.
  std::atomic<int> signo{0};
  std::mutex removalsMu;
  std::multiset<std::string> removals;  // guarded by removalsMu
};

// Never destroyed: threads may look at it while the process exits.
State& state() {
  static State* s = new State();
  return *s;
}

const char* signalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

sync::Signal& Interrupted() { return state().interrupted; }

bool IsInterrupted() { return state().signo.load(std::memory_order_acquire) != 0; }

int ReceivedSignal() { return state().signo.load(std::memory_order_acquire); }

Status InterruptedError() {
  return Status::Error(ErrorKind::kInterrupted, fmt::format("interrupted by {}", signalName(ReceivedSignal())));
}

bool IsInterruptedError(const Status& status) { return status.Is(ErrorKind::kInterrupted); }

void Interrupt(int signo) {
  int expected = 0;
  // Only the call that changes 0 to signo closes the signal, so later calls neither close it again
  // nor replace the number. The number is stored before Close().
  if (state().signo.compare_exchange_strong(expected, signo, std::memory_order_acq_rel)) state().interrupted.Close();
}

// With the signal ignored, a write past the file size limit fails with EFBIG instead of killing
// the process.
void IgnoreFileSizeSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

Result<std::unique_ptr<InterruptWatcher>> InterruptWatcher::Start() {
  const sigset_t set = watchedSignals();
  sigset_t previous;
  // Must come before signalfd(): an unblocked signal would still take its normal action. The call
  // returns its error instead of setting errno.
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, &previous); err != 0) {
    return Status::Errorf("block SIGINT and SIGTERM: {}", std::strerror(err));
  }
  int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd < 0) {
    // Saved first, because the cleanup calls may change errno.
    int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return Status::Errorf("signalfd: {}", std::strerror(err));
  }
  int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    int err = errno;
    ::close(signal_fd);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return Status::Errorf("eventfd: {}", std::strerror(err));
  }
  return std::unique_ptr<InterruptWatcher>(new InterruptWatcher(signal_fd, wake_fd, previous));
}

RemoveOnForcedExit::RemoveOnForcedExit(std::string path) : path_(std::move(path)) {
  std::lock_guard<std::mutex> lock(state().removalsMu);
  state().removals.insert(path_);
}

RemoveOnForcedExit::~RemoveOnForcedExit() {
  std::lock_guard<std::mutex> lock(state().removalsMu);
  // Erases one entry by iterator; erasing by value would also drop the entries of other objects
  // with the same path.
  if (auto it = state().removals.find(path_); it != state().removals.end()) state().removals.erase(it);
}

InterruptWatcher::InterruptWatcher(int signal_fd, int wake_fd, const sigset_t& previous)
    : signal_fd_(signal_fd), wake_fd_(wake_fd), previous_(previous) {
  // Started in the body, when the descriptors run() reads are already set.
  thread_ = std::thread([this] { run(); });
}

InterruptWatcher::~InterruptWatcher() {
  const std::uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  // Joining before the closes keeps run() from polling a closed or reused descriptor.
  thread_.join();
  ::close(wake_fd_);
  ::close(signal_fd_);
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void InterruptWatcher::run() {
  for (;;) {
    std::array<pollfd, 2> fds = {pollfd{signal_fd_, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      ARK_ERRORF("waiting for SIGINT and SIGTERM failed: {}", std::strerror(errno));
      return;
    }
    // Checked first, so shutdown wins over a signal that is ready at the same time.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    ssize_t n = ::read(signal_fd_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    const int signo = static_cast<int>(info.ssi_signo);
    // Also true if Interrupt() was called directly. _exit() runs no destructors, hence the removal
    // here; the exit status is 130 for SIGINT (128 + 2).
    if (IsInterrupted()) {
      ARK_WARNINGF("received {} while cleaning up: exiting at once", signalName(signo));
      {
        std::lock_guard<std::mutex> lock(state().removalsMu);
        for (const std::string& path : state().removals) {
          // The error_code overload does not throw on a failed removal, so the remaining paths are
          // still tried.
          std::error_code ec;
          std::filesystem::remove_all(path, ec);
        }
      }
      ::_exit(128 + signo);
    }
    ARK_WARNINGF("received {}: stopping and cleaning up; another SIGINT or SIGTERM exits at once", signalName(signo));
    Interrupt(signo);
  }
}

}  // namespace arkvale::signals
