/*
 * Gives tests scratch files, temporary environment changes, captured log lines and child programs.
 * TempDir, EnvGuard and LogCapture make their change when built or used and undo it in their
 * destructors. Captured lines go from the log sink into one process-wide store, whose mutex guards
 * both the appending and the reading; waiting readers are notified of each new line. RunProcess
 * builds the child's environment from this process's own plus the requested changes and hands the
 * rest to process::Run.
 */
#include "platform/testing/testing.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/log/log.h"
#include "platform/process/process.h"

extern char** environ;

namespace arkvale::testutil {
namespace stdfs = std::filesystem;

// ---- TempDir

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  stdfs::path base = stdfs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so `tmpl` holds the real name afterwards. On failure
  // path_ stays empty, which tells the destructor to remove nothing.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a scratch directory from " << tmpl;
    return;
  }
  path_ = stdfs::absolute(stdfs::path(tmpl)).lexically_normal().string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) stdfs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& relative, const std::string& content, int mode) const {
  stdfs::path full = stdfs::path(path_) / relative;
  std::error_code ec;
  stdfs::create_directories(full.parent_path(), ec);
  // The temporary stream closes at the end of this statement, so the content is written before the
  // mode changes. A new file can thus be given a read-only mode, and chmod, unlike file creation,
  // is not subject to the umask.
  std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
  ::chmod(full.c_str(), static_cast<mode_t>(mode));
  return full.string();
}

std::string TempDir::Read(const std::string& relative) const {
  std::ifstream in(stdfs::path(path_) / relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> TempDir::Tree() const {
  std::vector<std::string> out;
  // Directories are listed as well as files. The iterator throws when the directory cannot be
  // opened.
  for (const auto& e : stdfs::recursive_directory_iterator(path_)) {
    out.push_back(e.path().lexically_relative(path_).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- EnvGuard

EnvGuard::EnvGuard(std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes) {
  for (const auto& [name, value] : changes) Set(name, value);
}

namespace {

void setOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

void EnvGuard::Set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = ::getenv(name.c_str());
  // The old value is copied before the change, since setenv may invalidate the pointer from
  // getenv. nullopt records a variable that was not set, as distinct from an empty one.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  setOrUnset(name, value);
}

EnvGuard::~EnvGuard() {
  // Undoing from the back makes the earliest saved value win: for a variable that was "old", then
  // removed, then set to "second", saved_ holds "old" and nullopt, and "old" is put back last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) setOrUnset(it->first, it->second);
}

// ---- LogCapture

namespace {

// The lines of the living capture. The facility's sink is a plain function, so they live here.
struct Captured {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;  // guarded by mu
};

Captured& captured() {
  static Captured c;
  return c;
}

void captureLine(std::string_view line) {
  Captured& c = captured();
  std::lock_guard<std::mutex> lock(c.mu);
  c.lines.emplace_back(line);
  c.cv.notify_all();
}

bool anyHolds(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
}

}  // namespace

std::string_view LogLineMessage(std::string_view line) {
  // The header ends at the first "] ", so a later "] " inside the message is kept. A line without
  // one is taken whole.
  size_t pos = line.find("] ");
  std::string_view message = pos == line.npos ? line : line.substr(pos + 2);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return message;
}

LogCapture::LogCapture(std::optional<int> verbosity) {
  // The store outlives each capture, so lines of an earlier one must go before the sink is
  // installed.
  Clear();
  if (verbosity) {
    old_verbosity_ = log::Verbosity();
    log::SetVerbosity(*verbosity);
  }
  log::SetLineSinkForTesting(&captureLine);
}

LogCapture::~LogCapture() {
  if (old_verbosity_) log::SetVerbosity(*old_verbosity_);
  log::SetLineSinkForTesting(nullptr);
}

std::vector<std::string> LogCapture::Lines() const {
  // The caller gets a copy made under the lock and can search it while other threads go on
  // logging.
  Captured& c = captured();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.lines;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const std::string& l : Lines()) {
    out.push_back(l.substr(0, 1) + ":" + std::string(LogLineMessage(l)));
  }
  return out;
}

std::vector<std::string> LogCapture::Messages(char severity) const {
  std::vector<std::string> out;
  for (const std::string& l : Lines()) {
    if (!l.empty() && l[0] == severity) out.emplace_back(LogLineMessage(l));
  }
  return out;
}

int LogCapture::Count(const std::string& severity_and_message) const {
  std::vector<std::string> m = Messages();
  return static_cast<int>(std::count(m.begin(), m.end(), severity_and_message));
}

bool LogCapture::Contains(std::string_view text) const { return anyHolds(Lines(), text); }

bool LogCapture::WaitForSubstring(std::string_view text, std::chrono::milliseconds timeout) const {
  Captured& c = captured();
  std::unique_lock<std::mutex> lock(c.mu);
  // The lines are checked before the first sleep, so one captured earlier counts at once. The
  // predicate runs with c.mu held and therefore reads c.lines directly; Lines() would lock the
  // same mutex again.
  return c.cv.wait_for(lock, timeout, [&] { return anyHolds(c.lines, text); });
}

void LogCapture::Clear() {
  Captured& c = captured();
  std::lock_guard<std::mutex> lock(c.mu);
  c.lines.clear();
}

// ---- RunProcess

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  // An empty command starts nothing and returns the defaults, with exit_status -1.
  if (argv.empty()) return result;
  process::Options run;
  if (options.cwd.empty()) {
    run.program = argv[0];
    run.args.assign(argv.begin() + 1, argv.end());
  } else {
    // process::Run starts the child in this process's directory; env(1) changes it first.
    run.program = "env";
    // "--" ends env's own options, so a program name that begins with a dash is not read as one.
    run.args = {"-C", options.cwd, "--"};
    run.args.insert(run.args.end(), argv.begin(), argv.end());
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Inherited entries that options.env names are left out here. The loop below adds back those
    // with a value, so an override never appears beside the old entry and a nullopt stays removed.
    if (options.env.count(entry.substr(0, entry.find('='))) == 0) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : options.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  run.env = std::move(env);
  run.timeout = std::chrono::seconds(options.timeout_seconds);
  // Tests read whole outputs: the caps are far above anything a test program writes.
  run.max_stdout = size_t{1} << 30;
  run.max_stderr = size_t{1} << 30;
  process::Outcome outcome = process::Run(run);
  // A program that could not be started reports 127, as a shell does for an unknown command. With
  // a cwd, env itself starts and exits with 127 when the program is missing.
  result.exit_status = outcome.start_error != 0 ? 127 : outcome.exit_code;
  result.timed_out = outcome.timed_out;
  result.out = std::move(outcome.out);
  result.err = std::move(outcome.err);
  return result;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  // Throws when `dir` is missing or cannot be opened.
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // Unlike TempDir::Write, this creates no parent directories. The stream closes on return, so the
  // bytes can be read back right after the call.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace arkvale::testutil
