// Transport: HTTP(S) requests to one API server on libcurl.
//
// Connections are kept open and reused: a request takes a curl handle (with its open
// connections) from the transport's pool and puts it back when done, so concurrent
// requests each have their own connection. HTTP/2 is used when the server offers it,
// responses are gzip-compressed unless the configuration disables it. Certificates,
// keys and CAs are handed to curl from memory, never through files.
//
// Every request carries the authenticator's credentials; after a 401 answer to a request
// whose credentials came from an exec plugin, the plugin runs again and the request is
// repeated once. A request marked `retry_throttled` is repeated, at most
// kMaxThrottleRetries times, when the server answers 429 (after its Retry-After). Request
// lines are logged at verbosity 6 (method, URL, code, duration); headers and bodies never.
// URLs in log lines and errors never show user information ("https://***@host/...").
//
// Only https and http reach the server (redirects, which are not followed, included), and
// a proxy-url must be an http, https, socks4, socks4a, socks5 or socks5h URL: New refuses
// anything else before any connection.
//
// Thread-safe: Do and Open may be called from any number of threads.
#ifndef ARKVALE_PLATFORM_KUBE_TRANSPORT_H_
#define ARKVALE_PLATFORM_KUBE_TRANSPORT_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kube/auth.h"
#include "platform/kube/rest_config.h"
#include "platform/status/status.h"

namespace arkvale::kube {

namespace internal {
struct HttpAttempt;
}  // namespace internal

struct HttpRequest {
  std::string method = "GET";
  // Path and query, appended to the configured host: "/api/v1/namespaces?limit=500".
  std::string path;
  std::string accept = "application/json";
  std::string content_type;
  std::string body;
  // Repeat the request after a 429 answer. Only for requests that change nothing.
  bool retry_throttled = false;
  // Fail the transfer when not one byte arrived for this many seconds. Do always has such a
  // limit (0: its default of two minutes); an answer read through Open has none unless set
  // here, since a watch may rightly stay quiet for long.
  long stall_seconds = 0;
};

struct HttpResponse {
  int code = 0;
  std::string content_type;
  std::string body;
};

// The body of an answer as it arrives. Read is called by one thread at a time; Stop may be
// called from any thread, any number of times, also while Read blocks.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  // Blocks until more of the body arrived and appends it to *out; returns false (nothing
  // appended) once the body ended or Stop was called; an error when the transfer failed.
  virtual Result<bool> Read(std::string* out) = 0;
  virtual void Stop() = 0;
};

class Transport {
 public:
  static constexpr int kMaxThrottleRetries = 5;

  // Fails when the server's or the proxy's scheme is not allowed, or when the credentials
  // cannot be read (an unreadable certificate, key, CA or token file).
  static Result<std::shared_ptr<Transport>> New(const RestConfig& config);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and reads the whole answer. An answer other than 2xx is returned as
  // the API error it carries (ErrorFromResponse); a failed transfer as
  // `Get "URL": <what failed>`.
  Result<HttpResponse> Do(const HttpRequest& request);

  // Sends the request and returns once the answer's status and headers arrived; the body
  // is then read through the stream. Errors as for Do.
  Result<std::unique_ptr<HttpStream>> Open(const HttpRequest& request);

  const std::string& host() const { return config_.host; }

 private:
  Transport(RestConfig config, std::shared_ptr<Authenticator> auth);

  template <typename Fn>
  auto withRetries(const HttpRequest& request, Fn attempt) -> decltype(attempt(std::declval<const Credentials&>()));

  void configure(void* curl, const HttpRequest& request, const Credentials& creds,
                 internal::HttpAttempt* attempt) const;
  void* takeHandle();
  void returnHandle(void* curl);

  const RestConfig config_;
  const std::shared_ptr<Authenticator> auth_;
  // For tls-server-name: the URL names server_name, and curl connects to the real address.
  std::string url_base_;
  std::string shown_base_;  // url_base_ without its user information
  std::string connect_to_;
  std::string ca_pem_;  // immutable after New

  std::mutex mu_;
  std::vector<void*> idle_;  // idle curl handles with their open connections; guarded by mu_
};

}  // namespace arkvale::kube

#endif  // ARKVALE_PLATFORM_KUBE_TRANSPORT_H_
