/*
 * Turns log records into timestamped lines on standard output. LogwWithDepth joins the message
 * with its key-value pairs and passes the text to the shared console driver, which adds the level
 * tag; its LineWriter adds the time and writes under a mutex. Levels 0 and 1 write their line
 * first and only then throw or end the process.
 */
#include "core/log/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace arkvale::corelog {

std::string_view String(Level level) {
  switch (level) {
    case Level::kPanic:
      return "Panic";
    case Level::kFatal:
      return "Fatal";
    case Level::kError:
      return "Error";
    case Level::kWarn:
      return "Warn";
    case Level::kInfo:
      return "Info";
    case Level::kDebug:
      return "Debug";
  }
  throw PanicError("invalid level");
}

void LineWriter::Println(std::string_view text) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 print as 2000/01.
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(now.tv_usec), text);
  // The time prefix keeps the line from being empty, so back() is valid even for an empty text.
  if (line.back() != '\n') line.push_back('\n');
  // Only the write and flush are locked. The time was taken earlier, so lines from two threads can
  // appear slightly out of time order.
  std::lock_guard<std::mutex> lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void ConsoleDriver::Log(Level level, std::string_view message, std::string_view /*location*/, std::int64_t /*line*/,
                        std::int64_t /*task_id*/) {
  switch (level) {
    case Level::kPanic: {
      std::string text = fmt::format("[Panic] {}", message);
      logger.Println(text);
      throw PanicError(text);
    }
    case Level::kFatal:
      logger.Println(fmt::format("[Fatal] {}", message));
      // Like an immediate exit: no destructors run while other threads may still work.
      std::fflush(nullptr);
      // _Exit need not flush stdio buffers, so the flush above has to come first.
      std::_Exit(1);
    default:
      std::string_view name = String(level);  // throws before writing when out of range
      logger.Println(fmt::format("[{}] {}", name, message));
  }
}

// The driver holds a mutex and can be neither copied nor moved; returning a temporary works
// because it is constructed directly in the caller's object.
ConsoleDriver NewConsoleDriver() { return ConsoleDriver(stdout); }

ConsoleDriver& DefaultConsoleDriver() {
  // Initialisation of a local static is thread-safe, so concurrent first callers share one driver
  // and therefore one mutex.
  static ConsoleDriver driver = NewConsoleDriver();
  return driver;
}

// For "/src/core/log/log.cpp" the base is "log.cpp" and dir shrinks from "/src/core/log" to "log",
// giving "log/log.cpp". A path without a directory yields the base name alone.
std::pair<std::string, std::int64_t> PackageName(Caller caller) {
  std::string_view path = caller.file == nullptr ? "" : caller.file;
  if (path.empty()) return {"", -1};
  std::string_view base = path;
  std::string_view dir;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
    base = path.substr(slash + 1);
    dir = path.substr(0, slash);
    if (auto up = dir.rfind('/'); up != std::string_view::npos) dir = dir.substr(up + 1);
  }
  std::string location = dir.empty() ? std::string(base) : fmt::format("{}/{}", dir, base);
  return {location, static_cast<std::int64_t>(caller.line)};
}

std::int64_t TaskID() {
  pid_t tid = gettid();
  return tid > 0 ? static_cast<std::int64_t>(tid) : -1;
}

std::string structured(std::string_view message, const std::vector<std::string>& keys_and_values) {
  std::string text(message);
  for (std::size_t i = 0; i < keys_and_values.size(); i += 2) {
    if (!text.empty()) text += ", ";
    text += keys_and_values[i];
    text += ": ";
    if (i + 1 < keys_and_values.size()) text += keys_and_values[i + 1];
  }
  return text;
}

void LogwWithDepth(Caller caller, Level level, std::string_view message,
                   const std::vector<std::string>& keys_and_values) {
  auto [location, line] = PackageName(caller);
  std::string text = structured(message, keys_and_values);
  DefaultConsoleDriver().Log(level, text, location, line, TaskID());
  if (level == Level::kPanic || level == Level::kFatal) throw PanicError(text);
}

void Panicw(std::string_view message, const std::vector<std::string>& keys_and_values, Caller caller) {
  // The driver's exception is the one that leaves this function, so its text starts with "[Panic]
  // ".
  LogwWithDepth(caller, Level::kPanic, message, keys_and_values);
  throw PanicError(structured(message, keys_and_values));  // not reached: level 0 throws
}

}  // namespace arkvale::corelog
