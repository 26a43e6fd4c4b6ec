/*
 * Sends requests to one API server through curl, either buffered whole (Do) or as a body read
 * while it arrives (Open). Both pass an attempt function to withRetries, which fetches
 * credentials, runs the attempt and then decides between another attempt, an error and success.
 * Each attempt has configure set up a curl handle whose callbacks write into an HttpAttempt, so
 * that object must outlive the handle's use of it. Do borrows handles from a pool guarded by a
 * mutex, to reuse open connections; a stream owns its handle and frees it when destroyed.
 */
#include "platform/kube/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "platform/fs/read.h"
#include "platform/kube/errors.h"
#include "platform/kube/util.h"
#include "platform/log/log.h"

namespace arkvale::kube {

namespace {

// Limits only how many unused handles are kept, not how many requests run at once: returnHandle
// frees a handle that finds the pool full.
constexpr size_t kMaxIdleHandles = 16;
// Covers the connection phase alone. No limit is set on the whole transfer, since a healthy one
// may run for long.
constexpr long kConnectTimeoutSeconds = 30;
// A buffered request fails when no byte arrived for this long.
constexpr long kStallSeconds = 120;
constexpr int kMaxRetryAfterSeconds = 30;

// Runs once per process, before the first handle is made. The change to SIGPIPE holds for the
// whole process, not only for curl's threads.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL (required with threads) a write to a connection the server
    // closed can raise SIGPIPE inside TLS; it must fail the request, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

// Header names are case-insensitive, and HTTP/2 sends them in lower case. The casts matter because
// tolower is undefined for a negative char.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Returns a view into the caller's text, so a result that has to last must be copied, as onHeader
// does by assigning it to a string.
std::string_view TrimSpace(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

// "GET" -> "Get", as transfer errors name the method.
std::string MethodWord(const std::string& method) {
  std::string out = method;
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// Turns a Retry-After value into a wait of 1 to 30 seconds: "5" gives 5, "0" gives 1 and "120"
// gives 30. Where stoi throws, on an empty value, an HTTP date or a number too large for int, the
// initial 1 stays.
int RetryAfterSeconds(const std::string& value) {
  int seconds = 1;
  try {
    seconds = std::stoi(value);
  } catch (...) {
  }
  return std::clamp(seconds, 1, kMaxRetryAfterSeconds);
}

struct HostParts {
  std::string scheme;     // "https"
  std::string user_info;  // "admin:pw@", may be empty
  std::string host;       // "127.0.0.1", "[::1]"
  std::string port;
  std::string prefix;  // path prefix, may be empty
};

HostParts SplitHost(const std::string& url) {
  HostParts p;
  size_t scheme_end = url.find("://");
  p.scheme = url.substr(0, scheme_end);
  size_t auth_begin = scheme_end + 3;
  size_t path_begin = url.find('/', auth_begin);
  std::string authority =
      url.substr(auth_begin, path_begin == std::string::npos ? std::string::npos : path_begin - auth_begin);
  if (path_begin != std::string::npos) p.prefix = url.substr(path_begin);
  // The last '@' is the separator, so one inside the password stays in user_info. It is removed
  // before the search for the port, because user information has a colon of its own.
  if (size_t at = authority.rfind('@'); at != std::string::npos) {
    p.user_info = authority.substr(0, at + 1);
    authority.erase(0, at + 1);
  }
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // A colon before the closing bracket belongs to an IPv6 address. In "[::1]" the last colon is at
  // 3 and the bracket at 4, so the port is the scheme's default; in "[::1]:6443" the colon at 5
  // starts the port.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    p.host = authority.substr(0, colon);
    p.port = authority.substr(colon + 1);
  } else {
    p.host = authority;
    p.port = p.scheme == "http" ? "80" : "443";
  }
  return p;
}

// configure passes this text to curl as a C string through data(), so it must stay a whole literal
// with its terminating zero, in curl's comma-separated format.
constexpr std::string_view kServerSchemes = "http,https";
constexpr std::string_view kProxySchemes = "http,https,socks4,socks4a,socks5,socks5h";

// Fails unless `url` names one of `schemes` (comma-separated). `what` names the setting.
Status CheckScheme(std::string_view what, const std::string& url, std::string_view schemes, std::string_view allowed) {
  std::string scheme = internal::UrlScheme(url);
  std::string_view list = schemes;
  // Compares whole entries, so "http" does not match "https" by its prefix. For "https" in
  // "http,https", the first round drops "http" and the second, finding no comma, compares all that
  // is left. An empty scheme skips the loop and gets its own error below.
  while (!scheme.empty() && !list.empty()) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == scheme) return Status();
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  std::string shown = log::Quote(internal::HideUserInfo(url));
  if (scheme.empty()) return Status::Errorf("the {} {} has no scheme; only {} are allowed", what, shown, allowed);
  return Status::Errorf("the {} {} has the unsupported scheme {}; only {} are allowed", what, shown, log::Quote(scheme),
                        allowed);
}

}  // namespace

// The state of one request on one curl handle: what curl's callbacks fill in, and what
// must outlive the transfer.
struct internal::HttpAttempt {
  // Borrowed: the pool or the stream frees it, not this struct. The methods that ask curl for the
  // response code need it before it is reset or freed.
  CURL* curl = nullptr;
  std::string url;
  std::string shown_url;  // url without its user information, for errors and log lines
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  // curl writes its message here during the transfer. It stays empty when curl has no details, and
  // transferError then uses the general text for the code.
  char error[CURL_ERROR_SIZE] = {};
  std::string content_type;
  std::string retry_after;
  bool proxied = false;  // through the configured proxy
  // Set by onHeader at the end of a final response's headers; CurlStream::Start waits for it.
  bool headers_done = false;
  // Borrowed, and must be set before the transfer starts, since onBody uses it without a check.
  std::string* sink = nullptr;  // receives the body
  // When set, the transfer pauses while the sink holds this many bytes (paused is then
  // true) until the reader has taken them: a body is never buffered whole.
  size_t pause_above = 0;
  bool paused = false;
  // Each attempt has its own start time, so the logged duration leaves out earlier attempts and
  // the waits between them.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // curl does not copy these lists, so they may be freed only once the handle has been reset or
  // cleaned up, or will not be used again. Freeing a null list does nothing.
  ~HttpAttempt() {
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }

  // Gives 0 while no response has arrived, for example after a failed connection.
  long code() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // The proxy's URL is left out: it may hold a password.
  Status transferError(const std::string& method, CURLcode rc) const {
    // With a proxy configured, curl connects to the proxy and not to the server, so a failed
    // connection points at the proxy.
    bool unreachable_proxy = proxied && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY);
    return Status::Errorf("{} {}: {}{}", MethodWord(method), log::Quote(shown_url),
                          unreachable_proxy ? "cannot reach the proxy: " : "",
                          error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  }

  void logDone(const std::string& method) const {
    ARK_VINFOF(
        6, "{} {} {} in {} milliseconds", method, shown_url, code(),
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  }

  // curl calls this once per complete header line, line ending included, and takes a return value
  // other than the line's size as a failure.
  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* a = static_cast<HttpAttempt*>(self);
    std::string_view line(data, size * n);
    // A status line starts a new response, which may follow an interim one in the same transfer.
    // Values kept from the earlier response must not be taken for those of the final one.
    if (line.starts_with("HTTP/")) {
      a->content_type.clear();
      a->retry_after.clear();
    } else if (TrimSpace(line).empty()) {
      // The empty line ends a header block. After an interim 1xx answer the real headers are still
      // to come, so only a code of 200 or more counts.
      if (a->code() >= 200) a->headers_done = true;
    } else if (StartsWithNoCase(line, "content-type:")) {
      a->content_type = TrimSpace(line.substr(13));
    } else if (StartsWithNoCase(line, "retry-after:")) {
      a->retry_after = TrimSpace(line.substr(12));
    }
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* a = static_cast<HttpAttempt*>(self);
    // The check comes before the append, so the sink can pass the limit by one piece: with 262143
    // bytes waiting the next piece is still taken, with 262144 the transfer pauses. A limit of 0,
    // as in Do, turns pausing off.
    if (a->pause_above > 0 && a->sink->size() >= a->pause_above) {
      a->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes over again after the pause
    }
    a->sink->append(data, size * n);
    return size * n;
  }
};

namespace {

using Attempt = internal::HttpAttempt;

// How much of a streamed body may wait for its reader before the transfer pauses.
constexpr size_t kStreamBuffer = 256 << 10;

// A response body read as it arrives, through a multi handle of its own so that Read can
// wait for data and Stop can wake it (curl_multi_wakeup is safe from any thread). At most
// about kStreamBuffer bytes wait for the reader: a server that sends faster than the reader
// takes is held back.
class CurlStream : public HttpStream {
 public:
  // Takes over both the handle and the attempt. configure has already given curl the attempt's
  // address; moving the unique_ptr leaves the object where it is, so those pointers stay valid.
  CurlStream(CURL* curl, std::unique_ptr<Attempt>* attempt, std::string method)
      : curl_(curl), multi_(curl_multi_init()), method_(std::move(method)) {
    attempt_ = std::move(*attempt);
    attempt_->sink = &pending_;
    attempt_->pause_above = kStreamBuffer;
    curl_multi_add_handle(multi_, curl_);
  }
  ~CurlStream() override {
    // The easy handle must leave the multi handle before either is freed. The attempt, with the
    // lists and error buffer curl points to, is a member and so goes after this body has run.
    curl_multi_remove_handle(multi_, curl_);
    curl_easy_cleanup(curl_);
    curl_multi_cleanup(multi_);
  }

  // Drives the transfer until the status and headers arrived (or it ended).
  Status Start() {
    while (!attempt_->headers_done && !finished_ && !stopped_.load()) ARK_RETURN_IF_ERROR(step());
    // A transfer that ended well before this point is no error: a short answer can be complete
    // already, and its body waits in pending_ for the first Read.
    if (finished_ && result_ != CURLE_OK) return attempt_->transferError(method_, result_);
    attempt_->logDone(method_);
    return Status();
  }

  // For an answer that is not 2xx: the whole (small) error body.
  Result<std::string> ReadAll() {
    std::string body;
    while (true) {
      // Read appends to what body already holds, so the pieces join up in order.
      ARK_ASSIGN_OR_RETURN(bool more, Read(&body));
      if (!more) return body;
    }
  }

  long code() const { return attempt_->code(); }
  const std::string& retryAfter() const { return attempt_->retry_after; }

  // Returns true after adding bytes to `out`, false at the end of the body or after Stop, and an
  // error when the transfer failed. Waiting bytes are handed over before the end, a stop or a
  // failure is looked at, so what arrived before a broken connection is not lost.
  Result<bool> Read(std::string* out) override {
    while (true) {
      if (!pending_.empty()) {
        if (out->empty()) {
          // The swap saves copying up to a whole buffer when the caller passes an empty string.
          out->swap(pending_);
        } else {
          out->append(pending_);
        }
        pending_.clear();
        if (attempt_->paused) {
          // Cleared before the transfer resumes, because curl may call onBody from within
          // curl_easy_pause and pause again; clearing it afterwards would lose that new pause and
          // leave the stream stuck.
          attempt_->paused = false;
          curl_easy_pause(curl_, CURLPAUSE_CONT);  // may refill pending_ at once
        }
        return true;
      }
      if (stopped_.load()) return false;
      if (finished_) {
        if (result_ != CURLE_OK) return attempt_->transferError(method_, result_);
        return false;
      }
      ARK_RETURN_IF_ERROR(step());
    }
  }

  void Stop() override {
    // The flag is set before the wakeup, so that the reader finds it when it wakes. A wakeup sent
    // while nobody is polling makes the next poll return at once, so a Stop just before the poll
    // is not missed.
    stopped_.store(true);
    curl_multi_wakeup(multi_);
  }

 private:
  // One round of the transfer: let curl do what it can without blocking, note whether the transfer
  // ended, then wait if there is nothing to hand over. Only the reading thread may call it, as it
  // runs the callbacks that fill pending_.
  Status step() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      // This is a failure of the multi handle itself; a failed transfer shows up in result_
      // instead.
      return Status::Errorf("{} {}: {}", method_, log::Quote(attempt_->shown_url), curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    // Waiting with bytes in hand would delay the reader, and waiting after the end would be for
    // nothing. The poll returns early on network activity or a wakeup, and after one second at the
    // latest.
    if (!finished_ && pending_.empty() && !stopped_.load()) {
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    return Status();
  }

  CURL* const curl_;
  CURLM* const multi_;
  const std::string method_;
  std::unique_ptr<Attempt> attempt_;
  // The fields below are used only by the reading thread, except stopped_.
  std::string pending_;
  // Set once curl reports the transfer done; result_ has a meaning only from then on.
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::atomic<bool> stopped_{false};
};

}  // namespace

// Checks the configuration, loads the CA and sets up authentication without contacting the server.
// An unreadable CA file fails here rather than at the first request.
Result<std::shared_ptr<Transport>> Transport::New(const RestConfig& config) {
  GlobalInit();
  if (config.host.empty()) return Status::Error("host must be a URL or a host:port pair");
  // Refused before anything connects; curl is held to the same schemes for every request
  // and redirect.
  ARK_RETURN_IF_ERROR(CheckScheme("server address", config.host, kServerSchemes, "https and http"));
  if (!config.proxy_url.empty()) {
    ARK_RETURN_IF_ERROR(
        CheckScheme("proxy-url", config.proxy_url, kProxySchemes, "http, https, socks4, socks4a, socks5 and socks5h"));
  }
  // The CA is read once, here: the authenticator's exec plugin gets it from memory.
  RestConfig loaded = config;
  // Inline data wins over the file. The text goes into ca_pem_ below, so a CA file replaced later
  // has no effect on this transport.
  if (loaded.tls.ca_data.empty() && !loaded.tls.ca_file.empty()) {
    Result<std::string> ca = fs::ReadFileBounded(loaded.tls.ca_file, kMaxCredentialSize, "certificate authority");
    if (!ca.ok()) return Status::Errorf("unable to read the certificate authority: {}", ca.status().message());
    loaded.tls.ca_data = std::move(ca).value();
  }
  ARK_ASSIGN_OR_RETURN(std::shared_ptr<Authenticator> auth, Authenticator::New(loaded));
  std::shared_ptr<Transport> t(new Transport(config, std::move(auth)));
  t->ca_pem_ = loaded.tls.ca_data;
  return t;
}

// url_base_ is initialized from config_, so config_ must be declared before it in the class.
Transport::Transport(RestConfig config, std::shared_ptr<Authenticator> auth)
    : config_(std::move(config)), auth_(std::move(auth)), url_base_(config_.host) {
  // curl takes the name for SNI and certificate checks from the URL, so the URL carries the server
  // name while connect_to_ leads the connection to the real host. For host "node", port 6443 and
  // server name "api", the URL names api:6443 and connect_to_ is "api:6443:node:6443".
  if (!config_.tls.server_name.empty()) {
    HostParts p = SplitHost(config_.host);
    url_base_ = fmt::format("{}://{}{}:{}{}", p.scheme, p.user_info, config_.tls.server_name, p.port, p.prefix);
    connect_to_ = fmt::format("{}:{}:{}:{}", config_.tls.server_name, p.port, p.host, p.port);
  }
  shown_base_ = internal::HideUserInfo(url_base_);
}

Transport::~Transport() {
  // Frees only the pooled handles: one in use is not in the list, and streams free their own.
  for (void* curl : idle_) curl_easy_cleanup(curl);
}

// The newest idle handle goes first, as its connection is the likeliest to be still open. The
// result is null when curl cannot create a handle, which the caller must check.
void* Transport::takeHandle() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      void* curl = idle_.back();
      idle_.pop_back();
      return curl;
    }
  }
  return curl_easy_init();
}

void Transport::returnHandle(void* curl) {
  // The reset also drops the pointers into the finished attempt and its credentials, so the next
  // borrower starts from defaults. It must come after the last use of the handle's response code.
  curl_easy_reset(curl);  // keeps the open connections
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < kMaxIdleHandles) {
    idle_.push_back(curl);
    return;
  }
  curl_easy_cleanup(curl);
}

// Sets all options that buffered and streamed requests share; stall limits are left to the
// callers. It expects a new or reset handle, because an option that is skipped here keeps its
// earlier value.
void Transport::configure(void* handle, const HttpRequest& request, const Credentials& creds,
                          internal::HttpAttempt* attempt) const {
  CURL* curl = handle;
  attempt->curl = curl;
  attempt->url = url_base_ + request.path;
  attempt->shown_url = shown_base_ + request.path;
  curl_easy_setopt(curl, CURLOPT_URL, attempt->url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kServerSchemes.data());
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kServerSchemes.data());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // HTTP/2 is negotiated over TLS only; plain http stays with HTTP/1.1.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "arkvale");
  // curl unpacks the body itself, so onBody and its limit count unpacked bytes.
  if (!config_.disable_compression) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // A quiet stream may have no stall limit, so the probes are what finds a peer that vanished
  // without closing the connection.
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, attempt->error);
  if (!connect_to_.empty()) {
    attempt->connect_to = curl_slist_append(nullptr, connect_to_.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, attempt->connect_to);
  }

  // TLS: verified unless the configuration says otherwise; the configured CAs alone when
  // given, the system trust store otherwise.
  if (!ca_pem_.empty()) {
    // The copy flag lets curl keep its own bytes; the blob struct itself is needed only for the
    // call.
    curl_blob ca{const_cast<char*>(ca_pem_.data()), ca_pem_.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    // Clears curl's built-in CA locations, which would otherwise be accepted beside the configured
    // CA.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  if (config_.tls.insecure) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!creds.cert_pem.empty()) {
    curl_blob cert{const_cast<char*>(creds.cert_pem.data()), creds.cert_pem.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(creds.key_pem.data()), creds.key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (!config_.proxy_url.empty()) {
    // The configured proxy carries every request: no_proxy in the environment must not
    // route some of them around it.
    curl_easy_setopt(curl, CURLOPT_PROXY, config_.proxy_url.c_str());
    // An empty list set explicitly overrides the environment; leaving the option unset would let
    // no_proxy apply.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    attempt->proxied = true;
  }

  // A body goes out as POST's does, under the request's own method (PUT) where it is another.
  if (request.method == "POST" || (request.method != "GET" && !request.body.empty())) {
    // The size is given because a body may contain zero bytes. curl keeps a pointer to the body
    // and does not copy it, so the request must live until it has been sent. An empty POST still
    // passes a non-null pointer with size 0, which keeps curl from asking a read callback for
    // data.
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  }
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  auto add = [&](const std::string& header) { attempt->headers = curl_slist_append(attempt->headers, header.c_str()); };
  add("Accept: " + request.accept);
  if (!request.content_type.empty()) add("Content-Type: " + request.content_type);
  // A header without a value removes curl's own. Otherwise curl may send "Expect: 100-continue"
  // with a larger body and wait for the server's go-ahead.
  add("Expect:");
  if (!creds.authorization.empty()) add("Authorization: " + creds.authorization);
  const ImpersonationConfig& as = config_.impersonate;
  if (!as.user.empty()) add("Impersonate-User: " + as.user);
  if (!as.uid.empty()) add("Impersonate-Uid: " + as.uid);
  for (const std::string& group : as.groups) add("Impersonate-Group: " + group);
  for (const auto& [key, values] : as.extra) {
    // The key becomes part of a header name, where characters such as '/' are not allowed, hence
    // the escaping. A key with two values gives two headers.
    for (const std::string& value : values) add("Impersonate-Extra-" + internal::QueryEscape(key) + ": " + value);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, attempt->headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Attempt::onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, attempt);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Attempt::onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, attempt);
}

// Runs `attempt` until its answer is final. Only a renewed credential after a 401 and throttling
// lead to another round; a transfer error is returned at once. With one renewal at most, a request
// is sent no more than kMaxThrottleRetries + 2 times.
template <typename Fn>
auto Transport::withRetries(const HttpRequest& request, Fn attempt)
    -> decltype(attempt(std::declval<const Credentials&>())) {
  bool renewed = false;
  int throttled = 0;
  while (true) {
    // Fetched anew in each round, so that a renewed credential is used by the next attempt.
    ARK_ASSIGN_OR_RETURN(Credentials creds, auth_->Get());
    auto outcome = attempt(creds);
    if (!outcome.ok()) return outcome;
    long code = outcome->code;
    // A second 401 after a renewal falls through to the error, which keeps a credential the server
    // refuses from looping.
    if (code == 401 && !renewed && auth_->RenewAfterUnauthorized(creds)) {
      ARK_VINFOF(4, "the server rejected the exec plugin's credential; running the plugin again");
      renewed = true;
      continue;
    }
    if (code == 429 && request.retry_throttled && throttled < kMaxThrottleRetries) {
      ++throttled;
      int seconds = RetryAfterSeconds(outcome->retry_after);
      ARK_VINFOF(4, "the server throttled {} {}; retrying in {} seconds", request.method, request.path, seconds);
      // Blocks the calling thread, for up to 30 seconds each time.
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      continue;
    }
    // Whatever is not 2xx becomes an error here, including redirects, which curl is not told to
    // follow. Callers therefore see 2xx outcomes only.
    if (code < 200 || code >= 300) return ErrorFromResponse(static_cast<int>(code), outcome->body);
    return outcome;
  }
}

namespace {
// withRetries reads code, retry_after and body by name from either outcome type, so both must keep
// these members.
struct BufferedOutcome {
  long code = 0;
  std::string retry_after;
  std::string content_type;
  std::string body;
};
struct StreamOutcome {
  long code = 0;
  std::string retry_after;
  std::string body;  // error answers only
  std::unique_ptr<CurlStream> stream;
};
}  // namespace

Result<HttpResponse> Transport::Do(const HttpRequest& request) {
  Result<BufferedOutcome> outcome = withRetries(request, [&](const Credentials& creds) -> Result<BufferedOutcome> {
    CURL* curl = takeHandle();
    if (!curl) return Status::Error("curl_easy_init failed");
    BufferedOutcome out;
    Attempt attempt;
    // The body goes straight into the outcome, with no limit on its size.
    attempt.sink = &out.body;
    configure(curl, request, creds, &attempt);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.stall_seconds > 0 ? request.stall_seconds : kStallSeconds);
    CURLcode rc = curl_easy_perform(curl);
    // The error text, the code and the log line need the handle and the attempt as they are, so
    // all are taken before returnHandle resets the handle.
    Status failed = rc == CURLE_OK ? Status() : attempt.transferError(request.method, rc);
    if (rc == CURLE_OK) attempt.logDone(request.method);
    out.code = attempt.code();
    out.retry_after = std::move(attempt.retry_after);
    out.content_type = std::move(attempt.content_type);
    returnHandle(curl);
    if (!failed.ok()) return failed;
    return out;
  });
  if (!outcome.ok()) return outcome.status();
  return HttpResponse{static_cast<int>(outcome->code), std::move(outcome->content_type), std::move(outcome->body)};
}

Result<std::unique_ptr<HttpStream>> Transport::Open(const HttpRequest& request) {
  Result<StreamOutcome> outcome = withRetries(request, [&](const Credentials& creds) -> Result<StreamOutcome> {
    // Not taken from the pool: the stream keeps the handle for as long as it lives and then frees
    // it.
    CURL* curl = curl_easy_init();
    if (!curl) return Status::Error("curl_easy_init failed");
    auto attempt = std::make_unique<Attempt>();
    configure(curl, request, creds, attempt.get());
    // A watch may be silent for long without being broken, so a stall limit applies only where the
    // request asks for one.
    if (request.stall_seconds > 0) {
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.stall_seconds);
    }
    auto stream = std::make_unique<CurlStream>(curl, &attempt, request.method);
    ARK_RETURN_IF_ERROR(stream->Start());
    StreamOutcome out;
    out.code = stream->code();
    out.retry_after = stream->retryAfter();
    if (out.code >= 200 && out.code < 300) {
      out.stream = std::move(stream);
      return out;
    }
    // An error body is read to its end here, as withRetries needs its text; the stream is then
    // destroyed on return.
    ARK_ASSIGN_OR_RETURN(out.body, stream->ReadAll());
    return out;
  });
  if (!outcome.ok()) return outcome.status();
  // The stream is set here, since withRetries lets only 2xx outcomes through.
  return std::unique_ptr<HttpStream>(std::move(outcome->stream));
}

}  // namespace arkvale::kube
