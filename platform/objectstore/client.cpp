/*
 * Uploads, downloads and lists objects in an S3-style store through libcurl. Each operation fills
 * in a Request and gives it to send, which repeats attempt with growing pauses while the failure
 * looks temporary. One attempt signs and runs one transfer, and curl's callbacks collect headers,
 * body and errors in a Transfer on its stack. Bodies of successful answers go to the request's
 * sink if it has one, otherwise into the response. Large files are uploaded in parts by several
 * threads, and content is tied together end to end by a SHA-256 kept in the object's metadata.
 */
#include "platform/objectstore/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/text/text.h"

namespace arkvale::objectstore {

namespace internal {

struct Response;

// One Request serves all attempts of an operation, so whatever an attempt changes outside it has
// to be undone by `reset`.
struct Request {
  std::string method = "GET";
  std::string bucket;
  std::string key;
  std::string query;  // canonical: sorted, "name=value" pairs, escaped
  std::vector<std::string> headers;
  // Only a view: the bytes must stay alive and unchanged until send returns, repeats included.
  std::string_view body;  // the signed payload of a PUT or POST
  bool head = false;
  // When false, send and the progress callback ignore the caller's wish to stop. This is for steps
  // that would leave state behind on the server if they were broken off.
  bool cancellable = true;
  // Takes the body of a 2xx answer as it arrives, with the answer's headers; without one
  // the body is kept in the response. Called again from the start when the request is
  // repeated (after `reset`).
  std::function<Status(const Response&, const char*, size_t)> sink;
  // Called before every attempt, the first one included.
  std::function<Status()> reset;
};

struct Response {
  long code = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

}  // namespace internal

namespace {

using internal::Request;
using internal::Response;

constexpr long kConnectTimeoutSeconds = 30;
// A transfer that stays below one byte per second for this long is given up. There is no limit on
// the total time, so a large object may take as long as it needs while data flows.
constexpr long kStallSeconds = 120;
constexpr size_t kMaxErrorBody = 64 << 10;
constexpr size_t kMaxListBody = 16 << 20;
// S3 allows at most this many parts in one multipart upload.
constexpr uint64_t kMaxParts = 10000;
constexpr std::chrono::milliseconds kMaxBackoff{8000};
// The longest sleep between two checks for cancellation while waiting to repeat a request.
constexpr std::chrono::milliseconds kPollPeriod{50};
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Must run before the first curl handle is made. call_once also makes parallel callers wait until
// it is done. The SIGPIPE setting applies to the whole process, not just to this client.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL a write to a connection the server closed can raise SIGPIPE
    // inside TLS; it must fail the request, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

std::string hex(const unsigned char* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0xA7 gives "a7".
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

// An incremental digest (SHA-256 or MD5).
class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()), md_(md) { EVP_DigestInit_ex(ctx_, md_, nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  // A copy would free the same context twice.
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  void Reset() { EVP_DigestInit_ex(ctx_, md_, nullptr); }
  // Finishes the digest, so Reset is needed before more data can be added.
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return hex(out, n);
  }

 private:
  EVP_MD_CTX* ctx_;
  const EVP_MD* md_;
};

std::string sha256Hex(std::string_view data) {
  Digest d(EVP_sha256());
  d.Update(data.data(), data.size());
  return d.Hex();
}

// The result is a view into the caller's text and lives no longer than it.
std::string_view trim(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

// XML: the few elements of S3's answers. Texts are decoded from the five entities and
// numeric character references.
std::string xmlDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const size_t semi = text.find(';', i);
    // An ampersand with no semicolon after it starts no reference, so the rest is copied
    // unchanged.
    if (semi == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    const std::string_view entity = text.substr(i + 1, semi - i - 1);
    if (entity == "amp") {
      out += '&';
    } else if (entity == "lt") {
      out += '<';
    } else if (entity == "gt") {
      out += '>';
    } else if (entity == "quot") {
      out += '"';
    } else if (entity == "apos") {
      out += '\'';
    } else if (entity.starts_with('#')) {
      // stoul throws when there are no digits or the number is too large, and the character then
      // becomes '?'.
      unsigned long cp = 0;
      try {
        cp = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X')
                 ? std::stoul(std::string(entity.substr(2)), nullptr, 16)
                 : std::stoul(std::string(entity.substr(1)));
      } catch (const std::exception&) {
        cp = '?';
      }
      // Writes the code point as UTF-8, the number of bytes depending on its size. The reference
      // "&#xE9;" gives 0xE9, which takes the two-byte form: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
      // 0xA9.
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      // An unknown entity is kept as written, with its ampersand and semicolon.
      out += text.substr(i, semi - i + 1);
    }
    // The loop's own increment then steps past the semicolon.
    i = semi;
  }
  return out;
}

// The raw content of every element <name>...</name> in `xml`, in order.
std::vector<std::string_view> xmlElements(std::string_view xml, std::string_view name) {
  std::vector<std::string_view> out;
  const std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
  for (size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at)) {
    const size_t start = at + open.size();
    const size_t end = xml.find(close, start);
    if (end == std::string_view::npos) break;
    out.push_back(xml.substr(start, end - start));
    at = end + close.size();
  }
  return out;
}

// Takes the first match at any depth and decodes it. A missing element and an empty one both give
// an empty text, so callers cannot tell them apart.
std::string xmlText(std::string_view xml, std::string_view name) {
  std::vector<std::string_view> all = xmlElements(xml, name);
  return all.empty() ? "" : xmlDecode(all.front());
}

std::string unquote(std::string_view etag) {
  etag = trim(etag);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

// The ETag of a multipart upload ends in a dash and the part count, so it fails this test and is
// not mistaken for an MD5 of the content.
bool isPlainMD5(std::string_view etag) {
  return etag.size() == 32 &&
         std::all_of(etag.begin(), etag.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Curl failures worth another attempt: the connection, not the request, failed.
bool retryableCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// A file mapped into memory read-only; unmapped and closed on destruction.
class MappedFile {
 public:
  static Result<std::unique_ptr<MappedFile>> Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::Errorf("open {}: {}", path, std::strerror(errno));
    // The object takes over the descriptor at once, so that every error return below closes it.
    auto file = std::unique_ptr<MappedFile>(new MappedFile(fd));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Status::Errorf("stat {}: {}", path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Status::Errorf("{} is not a regular file", path);
    file->size_ = static_cast<uint64_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file stays unmapped and data() returns an empty
    // text instead of null.
    if (file->size_ > 0) {
      void* p = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) return Status::Errorf("read {}: {}", path, std::strerror(errno));
      file->data_ = static_cast<const char*>(p);
    }
    return file;
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
    ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const char* data() const { return data_ != nullptr ? data_ : ""; }
  uint64_t size() const { return size_; }

 private:
  explicit MappedFile(int fd) : fd_(fd) {}
  int fd_;
  const char* data_ = nullptr;
  uint64_t size_ = 0;
};

// What curl's callbacks of one attempt share.
struct Transfer {
  CURL* curl = nullptr;
  Request* request = nullptr;
  Response response;
  Status sinkError;
  const std::function<Status()>* cancelled = nullptr;
  Status cancelError;
};

// Curl calls this once per header line, and a return value other than the full length would abort
// the transfer. If a header name repeats, the last value wins.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new answer (after 100 Continue)
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon only, so values may contain colons. Trimming also removes the line
    // end.
    t->response.headers[text::ToLower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t bytes = size * n;
  long code = 0;
  // The status line comes before the body, so the code is already known here.
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code / 100 == 2 && t->request->sink) {
    if (Status s = t->request->sink(t->response, data, bytes); !s.ok()) {
      t->sinkError = s;
      // Returning less than was offered makes curl stop the transfer; attempt then reports
      // sinkError.
      return 0;
    }
    return bytes;
  }
  const size_t cap = code / 100 == 2 ? kMaxListBody : kMaxErrorBody;
  // A chunk that would pass the cap is never kept in part. With 60000 bytes of error text held,
  // another 16000 would pass 65536, so that chunk is dropped and the transfer goes on. For a 2xx
  // answer the same case is an error, since a cut listing would be wrong.
  if (t->response.body.size() + bytes > cap) {
    if (code / 100 == 2) {
      t->sinkError = Status::Errorf("the answer is larger than {} bytes", cap);
      return 0;
    }
    return bytes;  // an error's text beyond the cap is not needed
  }
  t->response.body.append(data, bytes);
  return bytes;
}

// Curl calls this again and again during a transfer, even when no data moves, which is what lets a
// stalled request be cancelled. A non-zero return aborts the transfer.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  if (!t->request->cancellable || t->cancelled == nullptr || !*t->cancelled) return 0;
  Status s = (*t->cancelled)();
  if (s.ok()) return 0;
  t->cancelError = s;
  return 1;
}

}  // namespace

Client::Client(Settings settings, Options options) : settings_(std::move(settings)), options_(std::move(options)) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::New(Settings settings, Options options) {
  globalInit();
  ARK_ASSIGN_OR_RETURN(settings.endpoint, CheckEndpoint(settings.endpoint));
  // The limit is 5242880 bytes, the smallest size S3 accepts for every part but the last.
  if (options.part_size < (uint64_t{5} << 20)) return Status::Error("a part must be at least 5 MiB");
  // Zero or a negative number becomes 1; without a thread no part would be uploaded, and send
  // makes one attempt in any case.
  options.parallel_parts = std::max(1, options.parallel_parts);
  options.max_attempts = std::max(1, options.max_attempts);
  return std::unique_ptr<Client>(new Client(std::move(settings), std::move(options)));
}

std::string Client::scrub(std::string text) const {
  for (const std::string* secret : {&settings_.secret_access_key, &settings_.session_token, &settings_.access_key_id}) {
    // An empty text is found at every position, so the loop below would insert stars without end.
    if (secret->empty()) continue;
    for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) {
      text.replace(at, secret->size(), "***");
    }
  }
  return text;
}

// Without a callback the operation counts as not cancelled.
Status Client::cancelled() const { return options_.cancelled ? options_.cancelled() : Status(); }

// Path style puts the bucket after the host, as the first part of the path. The other style puts
// it in front of the host name, followed by a dot. The key is escaped in both, while `query` must
// arrive escaped.
std::string Client::url(const std::string& bucket, const std::string& key, const std::string& query) const {
  std::string out;
  if (settings_.path_style) {
    out = settings_.endpoint + "/" + bucket;
    if (!key.empty()) out += "/" + EscapePath(key);
  } else {
    // Finds where the host begins: with an https endpoint "://" is at 5, so the first 8 characters
    // are kept and the bucket goes in after them.
    const size_t scheme = settings_.endpoint.find("://") + 3;
    out =
        settings_.endpoint.substr(0, scheme) + bucket + "." + settings_.endpoint.substr(scheme) + "/" + EscapePath(key);
  }
  if (!query.empty()) out += "?" + query;
  return out;
}

// Runs the request once. `retry` is set only for connection failures, answers of 500 and above,
// and 429; cancellation, sink errors and other answers are final.
Result<Response> Client::attempt(Request& request, bool* retry) {
  *retry = false;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Status::Error("cannot start a transfer");
  // Frees the handle and the header list on every return. Curl does not copy the list, so it has
  // to live until the transfer is over.
  struct Cleanup {
    CURL* curl;
    curl_slist* headers = nullptr;
    ~Cleanup() {
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
    }
  } cleanup{curl};

  Transfer t;
  t.curl = curl;
  t.request = &request;
  t.cancelled = &options_.cancelled;
  const std::string target = url(request.bucket, request.key, request.query);
  // Names the signature's providers, region and service, for example "aws:amz:eu-west-1:s3".
  const std::string signing = "aws:amz:" + settings_.region + ":s3";
  const std::string payloadHash = request.body.empty() ? kEmptySha256 : sha256Hex(request.body);

  // The payload hash is given as the header S3 requires; libcurl hashes the same bytes
  // (the POST fields) for the signature.
  std::vector<std::string> lines = request.headers;
  lines.push_back("x-amz-content-sha256: " + payloadHash);
  if (!settings_.session_token.empty()) lines.push_back("x-amz-security-token: " + settings_.session_token);
  if (!request.body.empty() || request.method == "PUT" || request.method == "POST") {
    bool typed = std::any_of(lines.begin(), lines.end(),
                             [](const std::string& h) { return text::ToLower(h).starts_with("content-type:"); });
    // Without this curl would label the POST fields as a web form.
    if (!typed) lines.push_back("Content-Type: application/octet-stream");
  }
  for (const std::string& line : lines) cleanup.headers = curl_slist_append(cleanup.headers, line.c_str());

  // Starts out zeroed, so an empty first character later means that curl gave no detail. The
  // buffer must outlive the transfer.
  std::array<char, CURL_ERROR_SIZE> errorText{};
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would not work with several threads
  // transferring at once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The signature covers the host, so a redirect to another host could not reuse it. A 301 is
  // reported as an error further down.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // This and the next option work as a pair: less than 1 byte per second for 120 seconds ends the
  // transfer with a timeout, which counts as worth repeating.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText.data());
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, signing.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.access_key_id.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, settings_.secret_access_key.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, cleanup.headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Curl calls the progress function only when this is switched off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (request.head) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT" || request.method == "POST") {
    // A PUT is sent as POST fields with the method name replaced. The size is given explicitly
    // because the body may hold zero bytes, and curl reads the body in place without copying it.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const auto began = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(curl);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::string what = fmt::format("{} {}", request.method, scrub(target));
  // The callbacks' own errors are looked at before curl's code, which in these cases only says
  // that a callback stopped the transfer. Both leave `retry` false.
  if (!t.cancelError.ok()) return t.cancelError;
  if (!t.sinkError.ok()) return t.sinkError.Wrap(what);
  if (rc != CURLE_OK) {
    ARK_VINFOF(6, "{} failed after {:.3f}s", what, seconds);
    *retry = retryableCurlCode(rc);
    const std::string detail = errorText[0] != '\0' ? errorText.data() : curl_easy_strerror(rc);
    return Status::Errorf("{}: {}", what, scrub(detail));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.response.code);
  ARK_VINFOF(6, "{} {} in {:.3f}s", what, t.response.code, seconds);
  const long code = t.response.code;
  // Integer division, so every code from 200 to 299 is a success.
  if (code / 100 == 2) return std::move(t.response);
  *retry = code >= 500 || code == 429;
  // S3's error document: <Error><Code>..</Code><Message>..</Message>...; only these two are
  // shown (the rest may echo the signed request).
  std::string reason = xmlText(t.response.body, "Code");
  std::string message = xmlText(t.response.body, "Message");
  // An answer without an error document still gets a reason and, for the common codes, a message.
  if (reason.empty()) {
    switch (code) {
      case 301:
        reason = "PermanentRedirect";
        message = "the bucket is in another region or needs another endpoint";
        break;
      case 403:
        reason = "Forbidden";
        message = "access denied";
        break;
      case 404:
        reason = "NotFound";
        message = "no such bucket or object";
        break;
      default:
        reason = "HTTP" + std::to_string(code);
        break;
    }
  }
  std::string text = fmt::format("{}: {} {}", what, code, reason);
  if (!message.empty()) text += ": " + message;
  // The numeric code travels with the error; uploadParts relies on it to recognise a 404.
  return Status::ApiError(static_cast<int>(code), reason, scrub(text));
}

// Repeats the request until it succeeds, fails for good or runs out of attempts. With a backoff of
// 1000 ms, `wait` goes 1000, 2000, 4000, 8000 and then stays at 8000. The first pause lies between
// 500 and 1000 ms.
Result<Response> Client::send(Request& request) {
  std::chrono::milliseconds wait = options_.backoff;
  std::mt19937 jitter(std::random_device{}());
  for (int n = 1;; ++n) {
    if (request.cancellable) ARK_RETURN_IF_ERROR(cancelled());
    if (request.reset) ARK_RETURN_IF_ERROR(request.reset());
    bool retry = false;
    Result<Response> r = attempt(request, &retry);
    // n counts from 1, so a limit of 3 allows three attempts in all, and the last failure is what
    // the caller sees.
    if (r.ok() || !retry || n >= options_.max_attempts) return r;
    // A wait of between half and all of `wait`, so that parallel requests spread out.
    const auto pause =
        std::chrono::milliseconds(wait.count() / 2 + static_cast<long>(jitter() % (wait.count() / 2 + 1)));
    ARK_VINFOF(4, "{}; attempt {} of {} in {} ms", r.status().message(), n + 1, options_.max_attempts, pause.count());
    // Sleeps in slices of at most 50 ms, so that a cancellation is noticed long before an 8 second
    // pause is over.
    for (auto until = std::chrono::steady_clock::now() + pause; std::chrono::steady_clock::now() < until;) {
      if (request.cancellable) ARK_RETURN_IF_ERROR(cancelled());
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(kPollPeriod, until - std::chrono::steady_clock::now()));
    }
    wait = std::min(wait * 2, kMaxBackoff);
  }
}

// Returns the SHA-256 of the file. The sum has to be known before anything is sent, because it
// travels as metadata in the first request, so the file is read once for hashing and again for
// sending.
Result<std::string> Client::Upload(const ObjectURL& dest, const std::string& path) {
  const std::string context = fmt::format("upload {} to {}", path, dest.String());
  Result<std::unique_ptr<MappedFile>> file = MappedFile::Open(path);
  if (!file.ok()) return file.status().Wrap(context);
  // A view into the mapping, so `file` has to stay alive until the last request has returned.
  const std::string_view data((*file)->data(), (*file)->size());
  const std::string sha256 = sha256Hex(data);
  // A file of exactly the threshold still goes up in a single PUT.
  if (data.size() > options_.multipart_threshold) {
    ARK_RETURN_IF_ERROR(uploadParts(dest, data.data(), data.size(), sha256).Wrap(context));
    return sha256;
  }
  Request put;
  put.method = "PUT";
  put.bucket = dest.bucket;
  put.key = dest.key;
  put.body = data;
  put.headers = {"x-amz-meta-sha256: " + sha256};
  ARK_RETURN_IF_ERROR(send(put).status().Wrap(context));
  return sha256;
}

// Starts a multipart upload, sends the parts from several threads, then completes it. Once the
// server has given an id, every failure goes through the abort at the end.
Status Client::uploadParts(const ObjectURL& dest, const char* data, uint64_t size, const std::string& sha256) {
  // Raises the part size when the configured one would need too many parts. For 100000000000 bytes
  // and parts of 5 MiB, the second value is 10000000 and wins, which gives exactly 10000 parts.
  const uint64_t partSize = std::max(options_.part_size, (size + kMaxParts - 1) / kMaxParts);
  // Rounds up: 12 MiB in parts of 5 MiB makes 3 parts, the last one of 2 MiB.
  const uint64_t parts = (size + partSize - 1) / partSize;

  Request create;
  create.method = "POST";
  create.bucket = dest.bucket;
  create.key = dest.key;
  // The signed query needs a name and a value, so the equals sign stays although the value is
  // empty.
  create.query = "uploads=";
  create.headers = {"x-amz-meta-sha256: " + sha256};
  // Once sent, starting is not broken off either: the server may have started the upload
  // before its answer came, and only its UploadId lets an interrupted run abort it.
  ARK_RETURN_IF_ERROR(cancelled());
  create.cancellable = false;
  ARK_ASSIGN_OR_RETURN(Response created, send(create));
  const std::string uploadId = xmlText(created.body, "UploadId");
  // Without an id there is nothing that could be aborted, so this returns directly.
  if (uploadId.empty()) return Status::Error("the server started no multipart upload (no UploadId in its answer)");
  const std::string idQuery = "uploadId=" + EscapeQuery(uploadId);
  ARK_VINFOF(4, "uploading {} bytes to {} in {} parts of {} bytes", size, dest.String(), parts, partSize);

  // etags[i] is written by the one thread that uploads part i + 1 and read after the join.
  std::vector<std::string> etags(parts);
  // Hands out part indexes: each increment gives a different one, so no two threads send the same
  // part.
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  Status firstError;  // guarded by mu
  auto worker = [&] {
    // After a failure no thread takes a new part, but requests already under way run to their end.
    for (uint64_t i = next++; i < parts && !failed; i = next++) {
      Request part;
      part.method = "PUT";
      part.bucket = dest.bucket;
      part.key = dest.key;
      // Sorted: partNumber before uploadId.
      part.query = fmt::format("partNumber={}&{}", i + 1, idQuery);
      // The minimum shortens only the last part, which takes whatever is left.
      part.body = std::string_view(data + i * partSize, std::min(partSize, size - i * partSize));
      Result<Response> r = send(part);
      // A part without an ETag counts as failed, because the completing request has to name the
      // ETag of every part.
      if (r.ok() && r->headers.count("etag") != 0) {
        etags[i] = r->headers["etag"];
        continue;
      }
      std::lock_guard<std::mutex> lock(mu);
      // exchange returns the old value, so only the first failure is stored and later ones cannot
      // replace it.
      if (!failed.exchange(true)) {
        firstError = r.ok() ? Status::Errorf("part {}: the server gave no ETag", i + 1) : r.status();
      }
    }
  };
  std::vector<std::thread> threads;
  // Starts no more threads than there are parts.
  for (int i = 0; i < options_.parallel_parts && static_cast<uint64_t>(i) < parts; ++i) threads.emplace_back(worker);
  // firstError and etags are read without a lock below, which is sound only after all workers have
  // ended.
  for (std::thread& th : threads) th.join();

  Status result = firstError;
  // A cancellation that arrives after the last part still leads to the abort instead of the
  // completion.
  if (result.ok()) result = cancelled();
  if (result.ok()) {
    std::string xml = "<CompleteMultipartUpload>";
    // S3 wants the parts in ascending order of number, whatever order the threads finished in.
    for (uint64_t i = 0; i < parts; ++i) {
      xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, etags[i]);
    }
    xml += "</CompleteMultipartUpload>";
    Request complete;
    complete.method = "POST";
    complete.bucket = dest.bucket;
    complete.key = dest.key;
    complete.query = idQuery;
    complete.headers = {"Content-Type: application/xml"};
    // The body is a view of `xml`, which stays in scope until send has returned.
    complete.body = xml;
    // Once sent, completing is not broken off: an upload half-completed is worse than one
    // completed just after an interruption.
    complete.cancellable = false;
    Result<Response> r = send(complete);
    // A 200 answer may still carry an error document.
    if (r.ok() && !xmlText(r->body, "Code").empty()) {
      result = Status::Errorf("completing the multipart upload failed: {}: {}", xmlText(r->body, "Code"),
                              scrub(xmlText(r->body, "Message")));
    } else {
      result = r.status();
    }
    if (result.ok()) return Status();
  }

  // Parts already sent stay stored on the server until the upload is completed or aborted.
  Request abort;
  abort.method = "DELETE";
  abort.bucket = dest.bucket;
  abort.key = dest.key;
  abort.query = idQuery;
  abort.cancellable = false;
  // A 404 means that the upload no longer exists, which is the state wanted here, so the original
  // error is returned alone.
  if (Result<Response> r = send(abort); !r.ok() && r.status().code() != 404) {
    return Status::Errorf("{}; aborting the multipart upload failed too, its parts may remain: {}", result.message(),
                          r.status().message());
  }
  ARK_VINFOF(4, "aborted the multipart upload of {}", dest.String());
  return result;
}

Status Client::Download(const ObjectURL& src, const std::string& path, uint64_t max_size) {
  // O_EXCL makes an existing file an error. It is therefore not overwritten, and the cleanup below
  // removes only a file created here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Errorf("create {}: {}", path, std::strerror(errno));
  struct Output {
    int fd;
    const std::string& path;
    // Set only at the very end, so every earlier return deletes the incomplete file.
    bool keep = false;
    ~Output() {
      ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } out{fd, path};

  // One GET: its headers give the size, checked before the first byte is written, and the
  // sums that the content is checked against.
  Digest shaDigest(EVP_sha256()), md5Digest(EVP_md5());
  uint64_t written = 0;
  std::optional<uint64_t> size;
  // Kept apart from the sink's error so that the caller gets it without the request text that
  // attempt puts in front.
  Status tooLarge;
  auto sizeOf = [&](const Response& r) -> Status {
    if (size.has_value()) return Status();
    auto it = r.headers.find("content-length");
    try {
      // A missing header becomes an empty text, on which stoull throws, so it ends in the same
      // error as a malformed number.
      size = std::stoull(it == r.headers.end() ? std::string() : it->second);
    } catch (const std::exception&) {
      return Status::Error("no Content-Length in the answer");
    }
    if (*size > max_size) {
      tooLarge =
          Status::Error(ErrorKind::kTooLarge, kObjectTooLarge,
                        fmt::format("{} is {} bytes, more than the limit of {} bytes", src.String(), *size, max_size));
      return tooLarge;
    }
    return Status();
  };
  Request get;
  get.bucket = src.bucket;
  get.key = src.key;
  // Drops all that a broken attempt left behind: the bytes in the file, both digests and the
  // announced size. The seek is needed because truncating does not move the file position, and the
  // next write would leave a gap of zeros.
  get.reset = [&]() -> Status {
    written = 0;
    size.reset();
    shaDigest.Reset();
    md5Digest.Reset();
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
      return Status::Errorf("truncate {}: {}", path, std::strerror(errno));
    }
    return Status();
  };
  get.sink = [&](const Response& r, const char* data, size_t n) -> Status {
    ARK_RETURN_IF_ERROR(sizeOf(r));
    // Checked before writing, so the file never grows past the announced size.
    if (written + n > *size) return Status::Errorf("the object is longer than the {} bytes announced", *size);
    shaDigest.Update(data, n);
    md5Digest.Update(data, n);
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    for (size_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Status::Errorf("write {}: {}", path, std::strerror(errno));
      done += static_cast<size_t>(w);
    }
    written += n;
    return Status();
  };
  Result<Response> r = send(get);
  if (!tooLarge.ok()) return tooLarge;
  ARK_RETURN_IF_ERROR(r.status());
  // For an empty object the sink is not called, so the size is read here for the first time.
  // Otherwise this returns at once with the size already known.
  if (Status s = sizeOf(*r); !s.ok()) return tooLarge.ok() ? s.Wrap("GET " + src.String()) : tooLarge;
  if (written != *size) {
    return Status::Errorf("GET {}: {} bytes arrived of the {} announced", src.String(), written, *size);
  }
  // Looking up a missing header this way gives an empty text, which the checks below treat as
  // absent.
  const std::string etag = unquote(r->headers["etag"]);
  const std::string sha256 = r->headers["x-amz-meta-sha256"];
  const bool kms = r->headers["x-amz-server-side-encryption"].starts_with("aws:kms");
  // The SHA-256 from the metadata is preferred. The ETag is compared only without one, and only if
  // it looks like an MD5 and the object is not encrypted with KMS, where the ETag is not the MD5
  // of the content.
  if (!sha256.empty()) {
    if (shaDigest.Hex() != text::ToLower(sha256)) {
      return Status::Errorf("GET {}: the content does not match its SHA-256 {}", src.String(), sha256);
    }
  } else if (isPlainMD5(etag) && !kms) {
    if (md5Digest.Hex() != etag) {
      return Status::Errorf("GET {}: the content does not match its ETag {}", src.String(), etag);
    }
  } else {
    ARK_VINFOF(2, "{} has neither a SHA-256 of ours nor an MD5 ETag; its content is checked by the archive's own sums",
               src.String());
  }
  // Done before `keep` is set, so a failure to reach the disk deletes the file instead of
  // reporting success.
  if (::fsync(fd) != 0) return Status::Errorf("write {}: {}", path, std::strerror(errno));
  out.keep = true;
  return Status();
}

// Asks for at most one key, which is enough to learn whether the bucket can be reached and listed
// with these credentials.
Status Client::Probe(const std::string& bucket) {
  Request list;
  list.bucket = bucket;
  list.query = "list-type=2&max-keys=1";
  return send(list).status();
}

// Collects all pages before returning. An error on a later page discards what earlier pages gave.
Result<std::vector<ObjectInfo>> Client::List(const std::string& bucket, const std::string& prefix) {
  std::vector<ObjectInfo> out;
  std::string token;
  for (;;) {
    Request list;
    list.bucket = bucket;
    // Sorted: continuation-token, list-type, prefix.
    if (!token.empty()) list.query = "continuation-token=" + EscapeQuery(token) + "&";
    // The first page has no token and starts with list-type. Later pages put the token in front,
    // which keeps the names in the sorted order that the signature needs.
    list.query += "list-type=2&prefix=" + EscapeQuery(prefix);
    ARK_ASSIGN_OR_RETURN(Response r, send(list));
    for (std::string_view item : xmlElements(r.body, "Contents")) {
      ObjectInfo info;
      info.key = xmlText(item, "Key");
      info.last_modified = xmlText(item, "LastModified");
      info.etag = unquote(xmlText(item, "ETag"));
      try {
        // A missing size is an empty text and makes stoull throw, so it fails the listing instead
        // of passing as 0.
        info.size = std::stoull(xmlText(item, "Size"));
      } catch (const std::exception&) {
        return Status::Errorf("listing {}: an object without a size", ObjectURL{bucket, prefix}.String());
      }
      out.push_back(std::move(info));
    }
    // An answer without this element also counts as the last page.
    if (xmlText(r.body, "IsTruncated") != "true") break;
    std::string next = xmlText(r.body, "NextContinuationToken");
    // A repeated token would fetch the same page for ever.
    if (next.empty() || next == token) {
      return Status::Errorf("listing {}: the server gave no usable continuation token",
                            ObjectURL{bucket, prefix}.String());
    }
    token = std::move(next);
  }
  return out;
}

}  // namespace arkvale::objectstore
