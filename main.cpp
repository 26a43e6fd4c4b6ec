// The program entry: installs the log desensitizer, builds the command tree and runs the
// command the arguments name. An error that reaches here is printed on standard output and
// ends the process with status 255 (2 for a restore that could not restore every object, 1
// for a diff that found differences).
// SIGINT and SIGTERM stop the command, which cleans up after itself and returns; the process
// then ends with status 128 + the signal's number (130, 143), whatever the command returned.
#include <malloc.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "extension/logfilter/filter.h"
#include "pkg/cmds/cmds.h"
#include "platform/cli/parallelism.h"
#include "platform/log/log.h"
#include "platform/signal/signal.h"
#include "security/log/desensitizer.h"

int main(int argc, char** argv) {
  // glibc gives each of a backup's many threads (three per resource type) a heap of its own,
  // up to eight per CPU, and memory freed in one is not reused by another: two keep the peak
  // of a large backup near what its objects take.
  ::mallopt(M_ARENA_MAX, 2);

  // 1-3: logging first, so that every message from here on is masked.
  arkvale::log::RegisterSettings();
  auto d = arkvale::security::NewDesensitizer();
  arkvale::log::SetMessageFilter(std::make_unique<arkvale::logfilter::Filter>(d));
  if (arkvale::Status s = arkvale::log::SetOutputToStderr(); !s.ok()) std::cout << s.message() << '\n';

  // Before any other thread exists, so that every thread inherits the blocked signals. A
  // write past the file-size limit fails like any other write instead of killing the process.
  arkvale::signals::IgnoreFileSizeSignal();
  auto watcher = arkvale::signals::InterruptWatcher::Start();
  if (!watcher.ok())
    ARK_WARNINGF("SIGINT and SIGTERM end the process without clean-up: {}", watcher.status().message());

  // 4-5: the command tree, then the parallelism limit (platform/cli/parallelism.h).
  auto root = arkvale::cmds::NewRootCmd();
  arkvale::cli::InitParallelismLimit();

  // 6-7.
  std::vector<std::string> args(argv + 1, argv + argc);
  arkvale::Status s = root->Execute(args);
  // An error without a text (differences found, a report already written) prints nothing.
  if (!s.ok() && !s.message().empty()) std::cout << s.message() << '\n';
  if (int signo = arkvale::signals::ReceivedSignal(); signo != 0) return 128 + signo;
  return arkvale::cmds::ExitStatus(s);
}
