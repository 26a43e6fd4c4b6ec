// The program entry: installs the log desensitizer, builds the command tree and runs the
// command the arguments name. An error that reaches here is printed on standard output and
// ends the process with status 255 (2 for a restore that could not restore every object).
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "extension/logfilter/filter.h"
#include "pkg/cmds/cmds.h"
#include "platform/cli/parallelism.h"
#include "platform/log/log.h"
#include "security/log/desensitizer.h"

int main(int argc, char** argv) {
  // 1-3: logging first, so that every message from here on is masked.
  arkvale::log::RegisterSettings();
  auto d = arkvale::security::NewDesensitizer();
  arkvale::log::SetMessageFilter(std::make_unique<arkvale::logfilter::Filter>(d));
  if (arkvale::Status s = arkvale::log::SetOutputToStderr(); !s.ok()) std::cout << s.message() << '\n';

  // 4-5: the command tree, then the parallelism limit (platform/cli/parallelism.h).
  auto root = arkvale::cmds::NewRootCmd();
  arkvale::cli::InitParallelismLimit();

  // 6-7.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (arkvale::Status s = root->Execute(args); !s.ok()) {
    std::cout << s.message() << '\n';
    return arkvale::cmds::ExitStatus(s);
  }
  return 0;
}
