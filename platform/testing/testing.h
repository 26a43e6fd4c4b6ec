// Helpers shared by the tests of every module: a scratch directory, a capture of the log
// facility's lines, a guard over environment variables and a runner of programs.
//
// Test code only; nothing here is linked into the program.
#ifndef ARKVALE_PLATFORM_TESTING_TESTING_H_
#define ARKVALE_PLATFORM_TESTING_TESTING_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arkvale::testutil {

// A fresh directory under the temporary directory ($TMPDIR, else /tmp), made by mkdtemp; a
// failure to make it fails the test. Removed with everything in it on destruction.
//
// Owns the directory. Not thread-safe; the accessors may be used from any thread while no
// other thread changes the directory through this object.
class TempDir {
 public:
  // `prefix` begins the directory's name ("arkvale-" by default).
  explicit TempDir(std::string_view prefix = "arkvale-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's absolute, lexically normal path; empty when it could not be made.
  const std::string& path() const { return path_; }

  // Writes `content` to path()/relative (creating directories), gives it `mode` and returns
  // the full path.
  std::string Write(const std::string& relative, const std::string& content, int mode = 0644) const;
  // Content of path()/relative; empty when it cannot be read.
  std::string Read(const std::string& relative) const;
  // Every entry below the directory, relative to it, sorted.
  std::vector<std::string> Tree() const;

 private:
  std::string path_;
};

// Sets or removes environment variables and restores their earlier values on destruction,
// in reverse order.
//
// Not thread-safe: the environment is process-wide, so use it where no other thread reads
// the environment.
class EnvGuard {
 public:
  EnvGuard() = default;
  // Applies each change in order: a value sets the variable, nullopt removes it.
  EnvGuard(std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Sets `name` to `value` (nullopt removes it); the first value seen is the one restored.
  void Set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // earlier values
};

// Captures every line the log facility writes while it lives, through
// log::SetLineSinkForTesting, instead of standard error; restores standard error on
// destruction. At most one LogCapture may live at a time (the facility has one sink).
//
// Thread-safe: lines may be logged from any thread while the accessors are used; the lines
// are guarded by a lock of the capture's own.
class LogCapture {
 public:
  // A `verbosity` sets the facility's verbosity for the capture's life (restored after).
  explicit LogCapture(std::optional<int> verbosity = std::nullopt);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines, as written (header, message, line end).
  std::vector<std::string> Lines() const;
  // Messages without their headers and line ends, each behind its severity letter: "E:text".
  std::vector<std::string> Messages() const;
  // Messages of one severity ('E', 'W', 'I'), without header, letter or line end.
  std::vector<std::string> Messages(char severity) const;
  // Number of Messages() equal to `severity_and_message` ("E:text").
  int Count(const std::string& severity_and_message) const;
  // Whether any line holds `text`.
  bool Contains(std::string_view text) const;
  // Waits until a line holds `text`, for at most `timeout`; returns whether one did.
  bool WaitForSubstring(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Forgets the lines captured so far.
  void Clear();

 private:
  std::optional<int> old_verbosity_;
};

// The message of a log line (between the header and the line end) and its severity letter.
std::string_view LogLineMessage(std::string_view line);

// The names of a directory's own entries (not recursive), sorted.
std::vector<std::string> ListDir(const std::string& dir);

struct ProcessResult {
  int exit_status = -1;  // -1 when the program did not exit normally (killed, not started)
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

struct ProcessOptions {
  // Changes to this process's environment for the child: a value sets the variable, nullopt
  // removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;           // empty: this process's
  int timeout_seconds = 60;  // then the program (and its process group) is killed
};

// Runs argv[0] (searched on PATH unless it holds a '/') with the rest of `argv` as its
// arguments and empty standard input; collects its standard output and error.
//
// Thread-safe, as process::Run.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The whole content of the file at `path` ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// Replaces the content of the file at `path` with `bytes`, creating it when missing.
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace arkvale::testutil

#endif  // ARKVALE_PLATFORM_TESTING_TESTING_H_
