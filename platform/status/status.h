// Status and Result: errors as values.
//
// A Status is either OK or an error carrying a message. Errors that come from the
// Kubernetes API server also carry the HTTP code and the API status reason
// ("AlreadyExists", "NotFound", ...), so that callers can tell them apart after the
// error has been wrapped with context.
//
// Status and Result<T> are plain values: copyable, movable, no shared state, safe to
// pass between threads.
#ifndef ARKVALE_PLATFORM_STATUS_STATUS_H_
#define ARKVALE_PLATFORM_STATUS_STATUS_H_

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/core.h>

namespace arkvale {

// A Status must be looked at: dropping one silently loses an error.
class [[nodiscard]] Status {
 public:
  // OK.
  Status() = default;

  static Status Error(std::string message) { return Status(std::move(message), 0, {}); }
  // An error answered by an HTTP API: `code` is the HTTP status code, `reason` the
  // machine-readable reason (may be empty).
  static Status ApiError(int code, std::string reason, std::string message) {
    return Status(std::move(message), code, std::move(reason));
  }
  template <typename... Args>
  static Status Errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }

  // The error text; empty for OK.
  const std::string& message() const { return message_; }
  // HTTP code of an API error, 0 otherwise.
  int code() const { return code_; }
  // API status reason of an API error, empty otherwise.
  const std::string& reason() const { return reason_; }

  // Returns this error with `context` and ": " put before its message, keeping code and
  // reason. Wrapping OK yields OK.
  Status Wrap(std::string_view context) const {
    if (ok()) return *this;
    return Status(fmt::format("{}: {}", context, message_), code_, reason_);
  }
  // Returns this error with its message replaced by fmt::format(format, message),
  // keeping code and reason: Wrapf("failed to create a client: {}").
  Status Wrapf(fmt::format_string<const std::string&> format) const {
    if (ok()) return *this;
    return Status(fmt::format(format, message_), code_, reason_);
  }

  bool IsAlreadyExists() const { return reason_ == "AlreadyExists" || (code_ == 409 && reason_.empty()); }
  bool IsNotFound() const { return reason_ == "NotFound" || (code_ == 404 && reason_.empty()); }
  bool IsForbidden() const { return reason_ == "Forbidden" || code_ == 403; }
  bool IsUnauthorized() const { return reason_ == "Unauthorized" || code_ == 401; }
  bool IsGone() const { return reason_ == "Gone" || reason_ == "Expired" || code_ == 410; }
  bool IsTooManyRequests() const { return reason_ == "TooManyRequests" || code_ == 429; }

 private:
  Status(std::string message, int code, std::string reason)
      : error_(true), code_(code), message_(std::move(message)), reason_(std::move(reason)) {}

  bool error_ = false;
  int code_ = 0;
  std::string message_;
  std::string reason_;
};

// Result<T> holds either a value or an error Status.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}        // NOLINT(google-explicit-constructor)
  Result(Status status) : v_(std::move(status)) {  // NOLINT(google-explicit-constructor)
    assert(!std::get<Status>(v_).ok() && "Result built from an OK status");
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  // The error; OK when a value is held.
  Status status() const { return ok() ? Status() : std::get<Status>(v_); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace arkvale

// Returns early from the enclosing function when `expr` (a Status) is an error.
#define ARK_RETURN_IF_ERROR(expr)              \
  do {                                         \
    ::arkvale::Status ark_status_ = (expr);    \
    if (!ark_status_.ok()) return ark_status_; \
  } while (0)

// Evaluates `expr` (a Result<T>); when it holds an error, returns that error from the
// enclosing function, otherwise moves the value into `lhs`, which may declare a variable:
//   ARK_ASSIGN_OR_RETURN(HttpResponse response, transport.Do(request));
#define ARK_ASSIGN_OR_RETURN(lhs, expr) ARK_ASSIGN_OR_RETURN_IMPL_(ARK_STATUS_CONCAT_(ark_result_, __LINE__), lhs, expr)
// `result` is a fresh name and `lhs` may be a declaration, so neither can be parenthesized.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ARK_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr) \
  auto result = (expr);                               \
  if (!result.ok()) return result.status();           \
  lhs = std::move(result).value()
// NOLINTEND(bugprone-macro-parentheses)
#define ARK_STATUS_CONCAT_(a, b) ARK_STATUS_CONCAT_INNER_(a, b)
#define ARK_STATUS_CONCAT_INNER_(a, b) a##b

#endif  // ARKVALE_PLATFORM_STATUS_STATUS_H_
