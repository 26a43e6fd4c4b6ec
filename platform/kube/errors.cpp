/*
 * Builds the error for a failed API request from its HTTP code and body. A reason and message are
 * first derived from the code alone; a body that is a Status object then replaces whichever of the
 * two it supplies and may add the resource concerned. Any other body leaves the derived pair in
 * place.
 */
#include "platform/kube/errors.h"

#include <string>

#include <nlohmann/json.hpp>

#include "platform/log/log.h"

namespace arkvale::kube {

namespace {

// The fallback reason and message; the reason is empty for a code that has none.
struct Generic {
  std::string reason;
  std::string message;
};

// What to say about an answer that carries no Status object.
Generic GenericError(int code, std::string_view body) {
  switch (code) {
    case 400:
      return {"BadRequest", "the server rejected our request for an unknown reason"};
    case 401:
      return {"Unauthorized", "the server has asked for the client to provide credentials"};
    case 403:
      return {"Forbidden", "the server does not allow access to the requested resource"};
    case 404:
      return {"NotFound", "the server could not find the requested resource"};
    case 405:
      return {"MethodNotAllowed", "the server does not allow this method on the requested resource"};
    case 406:
      return {"NotAcceptable", "the server was unable to respond with a content type that the client supports"};
    case 409:
      return {"Conflict", "the server reported a conflict"};
    case 410:
      return {"Gone", "the server reported that the requested resource version is gone"};
    case 415:
      return {"UnsupportedMediaType", "the server does not support the content type of the request"};
    case 422:
      return {"Invalid", "the server rejected our request due to an error in our request"};
    case 429:
      return {"TooManyRequests", "the server has received too many requests and has asked us to try again later"};
    case 503:
      return {"ServiceUnavailable", "the server is currently unable to handle the request"};
    case 504:
      return {"Timeout",
              "the server was unable to return a response in the time allotted, but may still be processing the "
              "request"};
    default:
      break;
  }
  // Server errors without a case of their own, such as 500 and 502, quote the body, as it may be
  // the only hint at the cause. It is cut to 512 bytes first and trimmed at the end after that, so
  // "boom\n" is shown as "boom".
  if (code >= 500) {
    constexpr size_t kMaxBody = 512;
    std::string_view shown = body.substr(0, kMaxBody);
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r' || shown.back() == ' ')) {
      shown.remove_suffix(1);
    }
    return {"InternalError",
            fmt::format("an error on the server ({}) has prevented the request from succeeding", log::Quote(shown))};
  }
  return {"", fmt::format("the server responded with the status code {} but did not return more information", code)};
}

}  // namespace

Status ErrorFromResponse(int code, std::string_view body) {
  Generic generic = GenericError(code, body);
  // A body that is not JSON, such as "404 page not found", gives a discarded value instead of an
  // exception and fails the object test below.
  nlohmann::json status = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (status.is_object() && status.value("kind", "") == "Status") {
    // A missing or non-string field becomes empty and is filled from the code below, each on its
    // own: a 410 Status with a message but no reason keeps its message and gets "Gone".
    std::string reason =
        status.contains("reason") && status["reason"].is_string() ? status["reason"].get<std::string>() : "";
    std::string message =
        status.contains("message") && status["message"].is_string() ? status["message"].get<std::string>() : "";
    if (reason.empty()) reason = generic.reason;
    if (message.empty()) message = generic.message;
    // Stays empty unless details.kind is a string; for a missing namespace the server sends
    // "namespaces" there.
    std::string resource;
    if (auto details = status.find("details"); details != status.end() && details->is_object()) {
      if (auto kind = details->find("kind"); kind != details->end() && kind->is_string()) resource = *kind;
    }
    // The code is the one of the HTTP answer; a code field within the body is not read.
    return Status::ApiError(code, std::move(reason), std::move(message), std::move(resource));
  }
  return Status::ApiError(code, std::move(generic.reason), std::move(generic.message));
}

}  // namespace arkvale::kube
