#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs/fd.h"
#include "platform/signal/signal.h"

extern char** environ;

namespace arkvale::process {

namespace {

using Clock = std::chrono::steady_clock;

// Once the program exited, output still arriving from helpers that kept its pipes open is
// read for this long at most.
constexpr auto kDrainAfterExit = std::chrono::seconds(1);
// Without a pidfd, how often the child is checked for its exit.
constexpr auto kExitCheckInterval = std::chrono::milliseconds(20);
// How often a running child is checked against the process's interruption.
constexpr auto kInterruptCheckInterval = std::chrono::milliseconds(100);

// posix_spawn's attributes and file actions, destroyed with the scope.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

int PollMillis(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
}

void Decode(int wstatus, Outcome* outcome) {
  if (WIFEXITED(wstatus)) outcome->exit_code = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) outcome->term_signal = WTERMSIG(wstatus);
}

}  // namespace

Outcome Run(const Options& options) {
  Outcome outcome;
  std::vector<std::string> arg_storage = {options.program};
  arg_storage.insert(arg_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = Pointers(arg_storage);
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  if (options.env) {
    env_storage = *options.env;
    envp = Pointers(env_storage);
  }

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    outcome.start_error = errno;
    return outcome;
  }
  fs::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    outcome.start_error = errno;
    return outcome;
  }
  fs::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnSetup setup;
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  // A process group of its own, so that a time-out can kill what the program started;
  // default signal handling (this process ignores SIGPIPE, which a child would inherit).
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, options.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                          options.env ? envp.data() : environ);
  out_write.reset();
  err_write.reset();
  if (rc != 0) {
    outcome.start_error = rc;
    return outcome;
  }

  // Readable once the child exited. -1 on old kernels: the exit is then checked for at intervals.
  fs::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const Clock::time_point deadline = Clock::now() + options.timeout;
  std::optional<Clock::time_point> drain_until;  // set once the child was reaped
  bool reaped = false;
  char buf[16384];

  while (true) {
    if (!reaped) {
      int wstatus = 0;
      pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
      // ECHILD: reaped already, where SIGCHLD is ignored; its status is lost.
      if (done == pid || (done < 0 && errno == ECHILD)) {
        reaped = true;
        if (done == pid) Decode(wstatus, &outcome);
        drain_until = Clock::now() + kDrainAfterExit;
      }
    }
    bool pipes_open = out_read.get() >= 0 || err_read.get() >= 0;
    if (reaped && !pipes_open) break;
    Clock::time_point now = Clock::now();
    if (reaped && now >= *drain_until) break;
    if (!reaped && now >= deadline) {
      outcome.timed_out = true;
      break;
    }
    if (!reaped && signals::IsInterrupted()) {
      outcome.interrupted = true;
      break;
    }

    Clock::time_point until = reaped ? std::min(*drain_until, deadline) : deadline;
    if (!reaped && pidfd.get() < 0) until = std::min(until, now + kExitCheckInterval);
    if (!reaped) until = std::min(until, now + kInterruptCheckInterval);
    pollfd fds[3] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}, {reaped ? -1 : pidfd.get(), POLLIN, 0}};
    int ready = ::poll(fds, 3, PollMillis(now, until));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;

    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      fs::UniqueFd& fd = i == 0 ? out_read : err_read;
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fd.reset();
        continue;
      }
      std::string& sink = i == 0 ? outcome.out : outcome.err;
      size_t cap = i == 0 ? options.max_stdout : options.max_stderr;
      size_t keep = std::min(static_cast<size_t>(n), cap - std::min(cap, sink.size()));
      sink.append(buf, keep);
      if (i == 0 && keep < static_cast<size_t>(n)) outcome.out_exceeded = true;
    }
    if (outcome.out_exceeded) break;
  }

  // Still running: past the time limit, over the output cap, interrupted, or poll failed.
  if (!reaped) {
    ::kill(-pid, SIGKILL);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    Decode(wstatus, &outcome);
  }
  return outcome;
}

}  // namespace arkvale::process
