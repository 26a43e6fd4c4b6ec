/*
 * Turns print, format and structured calls into one-line records and writes them to standard error
 * or to a test sink. Each calling style runs the installed filter, if there is one, builds its
 * message text and hands it to Emit, which puts the header in front and passes the line to
 * WriteLine. All of them share one Settings object that lives until the process ends. A fatal
 * record ends the process from within Emit, after its line has been written.
 */
#include "platform/log/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace arkvale::log {
namespace {

// Facility settings. The filter and the output switch are written once at start-up
// before other threads exist and only read afterwards; verbosity and the sink are atomics.
struct Settings {
  // Loggers use a raw pointer to this filter without a lock, so replacing it while another thread
  // logs would destroy it under that thread.
  std::unique_ptr<MessageFilter> filter;
  std::atomic<int> verbosity{0};
  std::atomic<LineSink> sink{nullptr};
  bool registered = false;
  bool to_stderr = true;
};

Settings& settings() {
  static Settings* s = new Settings();  // never destroyed: threads may log during exit
  return *s;
}

// Serialises writes to standard error so that lines never interleave.
std::mutex& writeMutex() {
  // Leaked like the settings, so that a thread logging during exit still finds a live mutex.
  static std::mutex* m = new std::mutex();
  return *m;
}

char severityLetter(Severity s) {
  switch (s) {
    case Severity::kInfo:
      return 'I';
    case Severity::kWarning:
      return 'W';
    case Severity::kError:
      return 'E';
    case Severity::kFatal:
      return 'F';
  }
  return 'I';
}

// The result points into `file`, which must outlive it. A path such as "a/b/x.cpp" gives "x.cpp",
// and a name without a slash is returned whole.
std::string_view baseName(const char* file) {
  std::string_view f(file);
  auto slash = f.find_last_of('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

// Print-style rendering: blanks between operands when neither side is a text.
std::string sprint(const std::vector<Value>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    // The operands 1, 2, "x", 3 give "1 2x3": only the first pair has no text in it.
    if (i > 0 && !values[i - 1].is_string && !values[i].is_string) out.push_back(' ');
    out += values[i].text;
  }
  return out;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nothing sensible to do when standard error is gone
    }
    // write may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void RegisterSettings() { settings().registered = true; }

void SetMessageFilter(std::unique_ptr<MessageFilter> filter) { settings().filter = std::move(filter); }

const MessageFilter* GetMessageFilter() { return settings().filter.get(); }

Status SetOutputToStderr() {
  settings().to_stderr = true;
  return Status();
}

void SetVerbosity(int level) { settings().verbosity.store(level, std::memory_order_relaxed); }

int Verbosity() { return settings().verbosity.load(std::memory_order_relaxed); }

void SetLineSinkForTesting(LineSink sink) { settings().sink.store(sink); }

// Adds no newline, so the caller must pass a finished line. A sink is called without the mutex and
// has to do its own locking.
void WriteLine(std::string_view line) {
  if (LineSink sink = settings().sink.load(); sink != nullptr) {
    sink(line);
    return;
  }
  // Held across the whole of writeAll, so that a line needing several writes is not split by
  // another thread's line.
  std::lock_guard<std::mutex> lock(writeMutex());
  writeAll(STDERR_FILENO, line);
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Keep a well-formed UTF-8 sequence as it is; escape stray bytes.
      size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      // The high bits of the lead byte give the length: 0xC3 announces 2 bytes. If it is the last
      // byte of the text, i + 2 passes the end and it is escaped instead.
      bool valid = len != 0 && i + len <= text.size();
      for (size_t k = 1; valid && k < len; ++k) {
        valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      }
      if (valid) {
        out.append(text.substr(i, len));
        i += len;
      } else {
        out += fmt::format("\\x{:02x}", c);
        // Only the one bad byte is skipped, so a good sequence right after it is still recognised.
        ++i;
      }
      // Skips the increment at the end of the loop, since i has already been moved.
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

// Items are joined as they are, without quoting, so an item that holds a blank looks like two.
std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

namespace internal {

void Emit(Severity severity, const char* file, int line, std::string_view message) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm tm {};
  localtime_r(&tv.tv_sec, &tm);
  std::string_view base = file != nullptr ? baseName(file) : std::string_view("???");
  if (file == nullptr) line = 1;
  std::string out = fmt::format("{}{:02d}{:02d} {:02d}:{:02d}:{:02d}.{:06d} {:>7} {}:{}] ", severityLetter(severity),
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                static_cast<long>(tv.tv_usec), static_cast<long>(getpid()), base, line);
  out += message;
  // The header makes `out` non-empty, so back() is valid even for an empty message.
  if (out.back() != '\n') out.push_back('\n');
  WriteLine(out);
  if (severity == Severity::kFatal) {
    // _Exit runs no destructors or exit handlers and need not flush stdio, so pending standard
    // output is flushed by hand.
    std::fflush(stdout);
    std::_Exit(255);
  }
}

void PrintStyle(Severity severity, const char* file, int line, std::vector<Value> values) {
  if (const MessageFilter* f = GetMessageFilter(); f != nullptr) values = f->Filter(std::move(values));
  Emit(severity, file, line, sprint(values));
}

void FormatStyle(Severity severity, const char* file, int line, fmt::string_view format, fmt::format_args args) {
  const MessageFilter* f = GetMessageFilter();
  std::string text =
      f != nullptr ? f->FilterF(std::string_view(format.data(), format.size()), args) : fmt::vformat(format, args);
  Emit(severity, file, line, text);
}

void Structured(Severity severity, const char* file, int line, std::string_view message,
                std::vector<Value> keys_and_values) {
  std::string msg;
  if (const MessageFilter* f = GetMessageFilter(); f != nullptr) {
    // Must run before the loop below, because the filter may change the values in place and the
    // loop prints them.
    msg = f->FilterS(message, keys_and_values);
  } else {
    msg = std::string(message);
  }
  std::string out = Quote(msg);
  // Takes two entries at a time. An odd count leaves the last key without a value: "a", 1, "b"
  // gives a=1 b="(MISSING)".
  for (size_t i = 0; i < keys_and_values.size(); i += 2) {
    out.push_back(' ');
    out += keys_and_values[i].text;
    out.push_back('=');
    if (i + 1 >= keys_and_values.size()) {
      out += "\"(MISSING)\"";
    } else {
      const Value& v = keys_and_values[i + 1];
      out += v.is_string ? Quote(v.text) : v.text;
    }
  }
  Emit(severity, file, line, out);
}

}  // namespace internal
}  // namespace arkvale::log
