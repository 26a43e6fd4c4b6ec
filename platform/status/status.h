// Status and Result: errors as values.
//
// A Status is either OK or an error carrying a kind and a message. Callers decide on the
// kind (and, for finer distinctions, on the reason), never on the message: the message is
// for people and may change. Errors that come from the Kubernetes API server also carry
// the HTTP code, the API status reason ("AlreadyExists", "NotFound", ...) and the resource
// the answer is about; errors of a system call carry its errno. All of it survives Wrap.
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

// What kind of failure an error is. API errors take theirs from the HTTP code and reason.
enum class ErrorKind {
  kUnknown,          // none of the below (and OK)
  kNotFound,         // what was named does not exist
  kAlreadyExists,    // what was to be created exists
  kInvalid,          // the request or the data is not valid (400, 422, a malformed file)
  kForbidden,        // not allowed (403)
  kUnauthorized,     // not authenticated (401), or no key of ours opens the data
  kConflict,         // a conflict other than "already exists" (409)
  kGone,             // the resource version is too old (410, an expired watch)
  kTooManyRequests,  // try again later (429)
  kUnavailable,      // the server cannot answer now (5xx)
  kInterrupted,      // a signal asked the program to stop
  kIo,               // a system call failed; errno() says why
  kNotServed,        // the API serves no such kind
  kCorrupt,          // data fails its integrity check (a MAC, a checksum, a manifest)
  kIncomplete,       // the work was done in part: some of its items failed
  kDiffers,          // a comparison found differences
  kTooLarge,         // over a size limit
};

// A Status must be looked at: dropping one silently loses an error.
class [[nodiscard]] Status {
 public:
  // OK.
  Status() = default;

  static Status Error(std::string message) { return Status(ErrorKind::kUnknown, std::move(message)); }
  static Status Error(ErrorKind kind, std::string message) { return Status(kind, std::move(message)); }
  // An error of `kind` that a module subdivides further by a machine-readable `reason`.
  static Status Error(ErrorKind kind, std::string reason, std::string message) {
    Status s(kind, std::move(message));
    s.reason_ = std::move(reason);
    return s;
  }
  // A failed system call: `err` is its errno.
  static Status IoError(int err, std::string message) {
    Status s(ErrorKind::kIo, std::move(message));
    s.errno_ = err;
    return s;
  }
  // An error answered by an HTTP API: `code` is the HTTP status code, `reason` the
  // machine-readable reason (may be empty), `resource` what the answer is about (the API
  // status's details.kind, "namespaces"; may be empty).
  static Status ApiError(int code, std::string reason, std::string message, std::string resource = {}) {
    Status s(KindOf(code, reason), std::move(message));
    s.code_ = code;
    s.reason_ = std::move(reason);
    s.resource_ = std::move(resource);
    return s;
  }
  template <typename... Args>
  static Status Errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }

  // The error text; empty for OK.
  const std::string& message() const { return message_; }
  // What kind of failure; kUnknown for OK.
  ErrorKind kind() const { return kind_; }
  // HTTP code of an API error, 0 otherwise.
  int code() const { return code_; }
  // The API status reason of an API error, or the reason given to Error; empty otherwise.
  const std::string& reason() const { return reason_; }
  // The resource an API error is about ("namespaces"); empty when the answer names none.
  const std::string& resource() const { return resource_; }
  // The errno of an I/O error, 0 otherwise.
  int errno_value() const { return errno_; }
  bool Is(ErrorKind kind) const { return !ok() && kind_ == kind; }

  // Returns this error with `context` and ": " put before its message, keeping code and
  // reason. Wrapping OK yields OK.
  Status Wrap(std::string_view context) const {
    if (ok()) return *this;
    Status s = *this;
    s.message_ = fmt::format("{}: {}", context, message_);
    return s;
  }
  // Returns this error with its message replaced by fmt::format(format, message),
  // keeping code and reason: Wrapf("failed to create a client: {}").
  Status Wrapf(fmt::format_string<const std::string&> format) const {
    if (ok()) return *this;
    Status s = *this;
    s.message_ = fmt::format(format, message_);
    return s;
  }

  // Returns this error with its message replaced by `message`, keeping the rest.
  Status WithMessage(std::string message) const {
    if (ok()) return *this;
    Status s = *this;
    s.message_ = std::move(message);
    return s;
  }

  bool IsAlreadyExists() const { return Is(ErrorKind::kAlreadyExists); }
  bool IsNotFound() const { return Is(ErrorKind::kNotFound); }
  bool IsForbidden() const { return Is(ErrorKind::kForbidden); }
  bool IsUnauthorized() const { return Is(ErrorKind::kUnauthorized); }
  bool IsGone() const { return Is(ErrorKind::kGone); }
  bool IsTooManyRequests() const { return Is(ErrorKind::kTooManyRequests); }

  // The kind of an API answer with HTTP `code` and `reason`. A reason the server gave
  // decides; without one, the code does ("AlreadyExists" is the server's to say: a bare 409
  // is a conflict).
  static ErrorKind KindOf(int code, std::string_view reason) {
    if (reason == "AlreadyExists") return ErrorKind::kAlreadyExists;
    if (reason == "NotFound") return ErrorKind::kNotFound;
    if (reason == "Forbidden" || code == 403) return ErrorKind::kForbidden;
    if (reason == "Unauthorized" || code == 401) return ErrorKind::kUnauthorized;
    if (reason == "Gone" || reason == "Expired" || code == 410) return ErrorKind::kGone;
    if (reason == "TooManyRequests" || code == 429) return ErrorKind::kTooManyRequests;
    if (reason == "BadRequest" || reason == "Invalid" || code == 400 || code == 422) return ErrorKind::kInvalid;
    if (code == 404) return ErrorKind::kNotFound;
    if (reason == "Conflict" || code == 409) return ErrorKind::kConflict;
    if (reason == "ServiceUnavailable" || reason == "InternalError" || reason == "Timeout" ||
        reason == "ServerTimeout" || code >= 500) {
      return ErrorKind::kUnavailable;
    }
    return ErrorKind::kUnknown;
  }

 private:
  Status(ErrorKind kind, std::string message) : error_(true), kind_(kind), message_(std::move(message)) {}

  bool error_ = false;
  ErrorKind kind_ = ErrorKind::kUnknown;
  int code_ = 0;
  int errno_ = 0;
  std::string message_;
  std::string reason_;
  std::string resource_;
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
