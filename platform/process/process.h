// Running a program as a child process, with a time limit and its output captured.
//
//   process::Options options{.program = "kubelogin", .args = {"get-token"}};
//   options.timeout = std::chrono::seconds(60);
//   process::Outcome out = process::Run(options);
//   if (out.start_error != 0) ...          // could not be started (errno)
//   else if (out.timed_out) ...            // killed at the time limit
//   else if (out.exit_code == 0) use(out.out);
//
// The program is started without a shell (its arguments are passed as they are), in a
// process group of its own, with standard input from /dev/null and signal dispositions and
// mask reset to their defaults. Standard output and error are captured, each up to its cap.
// When the time limit passes, or this process is interrupted by SIGINT or SIGTERM
// (platform/signal), the whole process group is killed (SIGKILL), so helpers the program
// started go too; the child is always reaped before Run returns.
//
// Thread-safe: Run may be called from any number of threads at once.
#ifndef ARKVALE_PLATFORM_PROCESS_PROCESS_H_
#define ARKVALE_PLATFORM_PROCESS_PROCESS_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace arkvale::process {

struct Options {
  // Looked up on PATH unless it holds a '/'; it is also the child's argv[0].
  std::string program;
  std::vector<std::string> args;
  // The child's whole environment ("NAME=value" entries); unset: this process's environment.
  std::optional<std::vector<std::string>> env;
  // The child and its process group are killed when they run longer.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // Standard output beyond this many bytes ends the run at once: the process group is
  // killed and `out_exceeded` is set.
  size_t max_stdout = 1 << 20;
  // Standard error is kept up to this many bytes; the rest is read and dropped.
  size_t max_stderr = 64 << 10;
};

struct Outcome {
  // errno when the program could not be started (ENOENT: not found); nothing else is set then.
  int start_error = 0;
  // The exit status when the program exited, else -1.
  int exit_code = -1;
  // The signal that ended the program, else 0 (SIGKILL after a time-out or excess output).
  int term_signal = 0;
  bool timed_out = false;
  bool out_exceeded = false;
  // The process was interrupted (platform/signal) while the program ran: the process group
  // was killed (SIGKILL) within a tenth of a second.
  bool interrupted = false;
  std::string out;  // at most max_stdout bytes
  std::string err;  // at most max_stderr bytes
};

Outcome Run(const Options& options);

}  // namespace arkvale::process

#endif  // ARKVALE_PLATFORM_PROCESS_PROCESS_H_
