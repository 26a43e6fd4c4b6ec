// A client of S3-compatible object storage on libcurl: uploads a file as an object (in parts
// when large), downloads an object into a file, and lists the objects under a key prefix.
//
// Every request is signed with AWS Signature Version 4 by libcurl itself (CURLOPT_AWS_SIGV4),
// its payload hash included (x-amz-content-sha256). Query strings are written in their
// canonical form (parameters sorted, each with "=", percent-encoded), so that libcurl
// versions that sign the query as it stands sign the same text as the server checks.
//
// Requests are repeated, with a doubling wait, on connection failures, 5xx and 429 answers,
// up to Options::max_attempts in all. Request lines are logged at verbosity 6 (method, URL,
// status, time); headers, bodies and credentials never are, and no error text holds a
// credential or a signature.
//
// Thread-safety: a Client may be used from several threads at once; it keeps only
// immutable settings. Upload runs its parts on threads of its own and joins them before
// it returns.
#ifndef ARKVALE_PLATFORM_OBJECTSTORE_CLIENT_H_
#define ARKVALE_PLATFORM_OBJECTSTORE_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/objectstore/settings.h"
#include "platform/objectstore/url.h"
#include "platform/status/status.h"

namespace arkvale::objectstore {

namespace internal {
struct Request;
struct Response;
}  // namespace internal

// The reason() of Download's error for an object over its size limit (kind kTooLarge).
inline constexpr char kObjectTooLarge[] = "ObjectTooLarge";

struct ObjectInfo {
  std::string key;
  uint64_t size = 0;
  std::string last_modified;  // as the server wrote it: "2026-12-16T10:00:00.000Z"
  std::string etag;           // without quotes
};

class Client {
 public:
  struct Options {
    // Files larger than this go up as a multipart upload.
    uint64_t multipart_threshold = uint64_t{64} << 20;
    // Size of each part but the last (raised when a file would need more than 10000).
    uint64_t part_size = uint64_t{16} << 20;
    // Parts in flight at once.
    int parallel_parts = 2;
    // Attempts of one request in all (the first included).
    int max_attempts = 5;
    // Wait before the first repetition; doubled for each further one, at most 8 seconds.
    std::chrono::milliseconds backoff{250};
    // Polled during transfers and waits: an error stops every transfer with that error.
    // Requests that clean up after a stopped upload are sent regardless. Default: never.
    std::function<Status()> cancelled;
  };

  static Result<std::unique_ptr<Client>> New(Settings settings, Options options);
  static Result<std::unique_ptr<Client>> New(Settings settings) { return New(std::move(settings), Options()); }
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Uploads the regular file at `path` as the object `dest`, with its SHA-256 in the
  // object's metadata (x-amz-meta-sha256). A file up to multipart_threshold goes up in one
  // request; a larger one as a multipart upload that is completed only when every part is
  // in, and aborted on any failure or cancellation, so that neither a partial object nor
  // orphaned parts remain. Returns the file's SHA-256 (lower-case hex). Errors:
  // "upload FILE to s3://B/K: ...".
  Result<std::string> Upload(const ObjectURL& dest, const std::string& path);

  // Streams the object `src` into a new file `path` (created exclusively, mode 0600), which
  // is removed again on failure. An object larger than `max_size` bytes fails before
  // anything is written ("s3://B/K is N bytes, more than the limit of M bytes", reason
  // kObjectTooLarge), and so does a body longer than announced. The content is checked
  // against the object's SHA-256 metadata when it has one, else against its ETag when that
  // is a plain MD5 (one-part upload, no KMS encryption); a mismatch fails. An object of
  // another program uploaded in parts has neither; the archive's own sums check it then.
  Status Download(const ObjectURL& src, const std::string& path, uint64_t max_size);

  // Checks that the bucket exists and that the credentials may list it, with one listing of
  // at most one key. The error is the server's (404 NoSuchBucket, 403
  // SignatureDoesNotMatch or AccessDenied, ...) or the connection's.
  Status Probe(const std::string& bucket);

  // Every object whose key begins with `prefix`, in the server's (key) order.
  Result<std::vector<ObjectInfo>> List(const std::string& bucket, const std::string& prefix);

 private:
  Client(Settings settings, Options options);

  Result<internal::Response> send(internal::Request& request);
  Result<internal::Response> attempt(internal::Request& request, bool* retry);
  Status uploadParts(const ObjectURL& dest, const char* data, uint64_t size, const std::string& sha256);
  std::string url(const std::string& bucket, const std::string& key, const std::string& query) const;
  // `text` without any credential in it.
  std::string scrub(std::string text) const;
  Status cancelled() const;

  const Settings settings_;
  const Options options_;
};

}  // namespace arkvale::objectstore

#endif  // ARKVALE_PLATFORM_OBJECTSTORE_CLIENT_H_
