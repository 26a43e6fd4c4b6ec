// The process-wide leveled logging facility.
//
// Severities info, warning, error and fatal, plus verbose info at numbered levels (shown
// when the verbosity, 0 by default, is at least the level). Every record is one line on
// standard error:
//
//   Lmmdd hh:mm:ss.uuuuuu ppppppp file.cpp:123] message
//
// (severity letter, month and day, local time with microseconds, process id right-aligned
// in seven columns, base name of the calling source file and line). Lines written from
// several threads never interleave. A fatal record is written and then ends the process
// with status 255.
//
// Three calling styles exist, and each passes through the installed MessageFilter:
//   print style       ARK_INFO(values...)                 -> MessageFilter::Filter
//   format style      ARK_INFOF("x {}: {}", a, b)          -> MessageFilter::FilterF
//   structured style  ARK_INFOS("msg", "key", v, ...)     -> MessageFilter::FilterS
// Format strings use the {fmt} syntax. Helpers below render values in the notation the
// program's messages use: Quote (a double-quoted, escaped text) and List ("[a b]").
//
// Thread-safety: every function here may be called from any thread, except
// SetMessageFilter, SetVerbosity and SetOutputToStderr, which are called once at start-up
// before other threads exist.
#ifndef ARKVALE_PLATFORM_LOG_LOG_H_
#define ARKVALE_PLATFORM_LOG_LOG_H_

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>

#include "platform/status/status.h"

namespace arkvale::log {

enum class Severity { kInfo, kWarning, kError, kFatal };

// One value of a print-style or structured call, already in its default text form.
// `is_string` records whether the value was a text, since a print-style call without a
// filter puts blanks only between operands of which neither is a text.
struct Value {
  std::string text;
  bool is_string = false;
};

// The message filter: called for every record, from whichever thread logs.
// Implementations must be thread-safe.
class MessageFilter {
 public:
  virtual ~MessageFilter() = default;
  // Print style: returns the values to print one after another.
  virtual std::vector<Value> Filter(std::vector<Value> values) const = 0;
  // Format style: returns the finished message text, written unchanged.
  virtual std::string FilterF(std::string_view format, fmt::format_args args) const = 0;
  // Structured style: may change values of `keys_and_values` in place; returns the message.
  virtual std::string FilterS(std::string_view message, std::vector<Value>& keys_and_values) const = 0;
};

// Registers the facility's own settings (verbosity, output) on its private settings table,
// which the command line never reaches. Called once at start-up, before anything logs.
void RegisterSettings();

// Installs the process-wide filter (owned by the facility from then on).
void SetMessageFilter(std::unique_ptr<MessageFilter> filter);
// The installed filter, or nullptr.
const MessageFilter* GetMessageFilter();

// Sends all log output to standard error. Returns an error when the facility refuses.
Status SetOutputToStderr();

// Verbosity for verbose records; 0 by default.
void SetVerbosity(int level);
int Verbosity();
inline bool V(int level) { return Verbosity() >= level; }

// Renders a text as a double-quoted literal with special characters escaped
// (\" \\ \n \t, \x.. for other control bytes, \u.... for non-printing code points).
std::string Quote(std::string_view text);
// Renders a list of texts as "[a b c]".
std::string List(const std::vector<std::string>& items);

// Default text form of a value for print-style and structured calls.
template <typename T>
Value ToValue(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value{std::string(std::string_view(v)), true};
  } else if constexpr (std::is_same_v<T, Status>) {
    return Value{v.ok() ? std::string("<nil>") : v.message(), false};
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value{v ? "true" : "false", false};
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return Value{List(v), false};
  } else {
    return Value{fmt::format("{}", v), false};
  }
}

// Sink for output written by the facility; tests may redirect it. Writes one whole line.
void WriteLine(std::string_view line);
// Replaces the sink (nullptr restores standard error). For tests.
using LineSink = void (*)(std::string_view line);
void SetLineSinkForTesting(LineSink sink);

namespace internal {
void Emit(Severity severity, const char* file, int line, std::string_view message);
void PrintStyle(Severity severity, const char* file, int line, std::vector<Value> values);
void FormatStyle(Severity severity, const char* file, int line, fmt::string_view format, fmt::format_args args);
void Structured(Severity severity, const char* file, int line, std::string_view message,
                std::vector<Value> keys_and_values);

template <typename... Args>
void Print(Severity severity, const char* file, int line, const Args&... args) {
  PrintStyle(severity, file, line, std::vector<Value>{ToValue(args)...});
}
template <typename... Args>
void Format(Severity severity, const char* file, int line, fmt::format_string<Args...> format, Args&&... args) {
  FormatStyle(severity, file, line, static_cast<fmt::string_view>(format), fmt::make_format_args(args...));
}
template <typename... Args>
void Struct(Severity severity, const char* file, int line, std::string_view message, const Args&... args) {
  Structured(severity, file, line, message, std::vector<Value>{ToValue(args)...});
}
}  // namespace internal

}  // namespace arkvale::log

#define ARK_LOG_SEV_(sev) ::arkvale::log::Severity::sev, __FILE__, __LINE__

// Format style.
#define ARK_INFOF(...) ::arkvale::log::internal::Format(ARK_LOG_SEV_(kInfo), __VA_ARGS__)
#define ARK_WARNINGF(...) ::arkvale::log::internal::Format(ARK_LOG_SEV_(kWarning), __VA_ARGS__)
#define ARK_ERRORF(...) ::arkvale::log::internal::Format(ARK_LOG_SEV_(kError), __VA_ARGS__)
#define ARK_FATALF(...) ::arkvale::log::internal::Format(ARK_LOG_SEV_(kFatal), __VA_ARGS__)
// Verbose info, format style: shown only when the verbosity is at least `level`; the
// arguments are not evaluated otherwise.
#define ARK_VINFOF(level, ...)                                                                        \
  do {                                                                                                \
    if (::arkvale::log::V(level)) ::arkvale::log::internal::Format(ARK_LOG_SEV_(kInfo), __VA_ARGS__); \
  } while (0)

// Print style.
#define ARK_INFO(...) ::arkvale::log::internal::Print(ARK_LOG_SEV_(kInfo), __VA_ARGS__)
#define ARK_WARNING(...) ::arkvale::log::internal::Print(ARK_LOG_SEV_(kWarning), __VA_ARGS__)
#define ARK_ERROR(...) ::arkvale::log::internal::Print(ARK_LOG_SEV_(kError), __VA_ARGS__)
#define ARK_FATAL(...) ::arkvale::log::internal::Print(ARK_LOG_SEV_(kFatal), __VA_ARGS__)

// Structured style: a message, then alternating keys and values.
#define ARK_INFOS(...) ::arkvale::log::internal::Struct(ARK_LOG_SEV_(kInfo), __VA_ARGS__)
#define ARK_ERRORS(...) ::arkvale::log::internal::Struct(ARK_LOG_SEV_(kError), __VA_ARGS__)
#define ARK_VINFOS(level, ...)                                                                        \
  do {                                                                                                \
    if (::arkvale::log::V(level)) ::arkvale::log::internal::Struct(ARK_LOG_SEV_(kInfo), __VA_ARGS__); \
  } while (0)

#endif  // ARKVALE_PLATFORM_LOG_LOG_H_
