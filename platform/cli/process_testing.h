// Test support: runs a program and collects what it writes.
#ifndef ARKVALE_PLATFORM_CLI_PROCESS_TESTING_H_
#define ARKVALE_PLATFORM_CLI_PROCESS_TESTING_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace arkvale::cli::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when the program did not exit normally (killed, not started)
  std::string out;       // standard output
  std::string err;       // standard error
};

struct ProcessOptions {
  // Changes to this process's environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;           // empty: this process's
  int timeout_seconds = 60;  // then the program is killed
};

// Runs argv[0] (searched on PATH) with `argv` and empty standard input.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace arkvale::cli::testing

#endif  // ARKVALE_PLATFORM_CLI_PROCESS_TESTING_H_
