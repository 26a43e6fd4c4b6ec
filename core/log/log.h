// A small leveled logging front end with one console driver on standard output.
//
// It is separate from the process-wide logging facility (platform/log): records written
// here are not filtered and go to standard output, each line prefixed with the local date
// and time ("2006/01/02 15:04:05.000000 "). Its only user reports a failed desensitizer
// set-up at level 0.
//
// Level 0 (Panic) writes its line and then throws PanicError carrying the text; uncaught,
// that ends the process. Level 1 (Fatal) writes its line and ends the process with
// status 1. An out-of-range level throws PanicError("invalid level") without writing.
//
// Thread-safety: every function may be called from any thread; lines never interleave.
#ifndef ARKVALE_CORE_LOG_LOG_H_
#define ARKVALE_CORE_LOG_LOG_H_

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arkvale::corelog {

enum class Level : std::uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
};

// "Panic", "Fatal", "Error", "Warn", "Info" or "Debug"; throws PanicError("invalid level")
// for a value above 5.
std::string_view String(Level level);

// The exception of a level-0 record (and of an invalid level); what() is the text.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes whole lines to a stdio stream, each prefixed with the local date and time
// ("YYYY/MM/DD hh:mm:ss.uuuuuu ") and ended by a line break unless the text already ends
// with one. Each line is flushed at once. Write errors are ignored.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  void Println(std::string_view text);

 private:
  std::mutex mu_;  // guards writes to out_
  std::FILE* const out_;
};

class ConsoleDriver {
 public:
  // `out` is the stream lines go to (standard output for the default driver).
  explicit ConsoleDriver(std::FILE* out) : logger(out) {}

  // Writes "[<level>] <message>"; levels 0 and 1 then abort or exit (see the file
  // comment). The location, line and task id are not written.
  void Log(Level level, std::string_view message, std::string_view location, std::int64_t line, std::int64_t task_id);

 private:
  LineWriter logger;
};

// A driver on standard output.
ConsoleDriver NewConsoleDriver();
// The process's default driver (created on first use, never replaced).
ConsoleDriver& DefaultConsoleDriver();

// Position of a caller in the source, as __builtin_FILE() and __builtin_LINE() give it
// (std::source_location is not usable by every tool the code base is checked with).
struct Caller {
  const char* file;
  int line;
};

// Source location of a caller: the directory name of its source file, '/', the file's base
// name ("log/desensitizer.cpp"), and the line; "" and -1 when the file is unknown.
std::pair<std::string, std::int64_t> PackageName(Caller caller);

// Kernel thread id of the calling thread, or -1 when it cannot be read.
std::int64_t TaskID();

// Writes a record through the default driver. Instead of a count of call frames the
// caller's position is passed in; wrappers forward the position of their own caller.
// keys_and_values alternate keys and values, already in their text form.
void LogwWithDepth(Caller caller, Level level, std::string_view message,
                   const std::vector<std::string>& keys_and_values);

// A level-0 record: writes it and throws PanicError.
[[noreturn]] void Panicw(std::string_view message, const std::vector<std::string>& keys_and_values,
                         Caller caller = {__builtin_FILE(), __builtin_LINE()});

// "message, key: value, key2: value2": each pair is appended after ", " (omitted while
// the text is empty) as the key, ": " and the value (nothing when the list ends after
// the key). Exposed for tests.
std::string structured(std::string_view message, const std::vector<std::string>& keys_and_values);

}  // namespace arkvale::corelog

#endif  // ARKVALE_CORE_LOG_LOG_H_
