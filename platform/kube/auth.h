// Authenticator: the credentials each request carries, from a RestConfig.
//
// Static credentials (client certificate and key, token, basic auth) are read when the
// authenticator is built, so that unreadable files fail early: a file that cannot be read,
// is larger than kMaxCredentialSize, or (a token file) holds no token is an error naming
// the file. A token file is read again when the last read is older than a minute, so that
// rotated tokens (a pod's projected service-account token) are picked up; a re-read that
// fails is logged and keeps the token read before. An exec plugin's credential is renewed on expiry
// and, once, after the server answered 401.
//
// Thread-safe. Credentials are secrets: never log them, nor texts built from them.
#ifndef ARKVALE_PLATFORM_KUBE_AUTH_H_
#define ARKVALE_PLATFORM_KUBE_AUTH_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kube/exec_credential.h"
#include "platform/kube/rest_config.h"
#include "platform/status/status.h"

namespace arkvale::kube {

struct Credentials {
  // The Authorization header's value ("Bearer ...", "Basic ..."), or empty.
  std::string authorization;
  // Client certificate and key for TLS (PEM), or empty.
  std::string cert_pem;
  std::string key_pem;
  // The exec credential these came from, if any.
  std::optional<ExecCredential> exec;
};

class Authenticator {
 public:
  static Result<std::shared_ptr<Authenticator>> New(const RestConfig& config);

  Result<Credentials> Get();

  // The server answered 401 to a request sent with `used`. Returns true when renewed
  // credentials may be accepted (an exec plugin will run again), so the request is worth
  // repeating once.
  bool RenewAfterUnauthorized(const Credentials& used);

 private:
  Authenticator() = default;

  std::string cert_pem_;  // immutable after New
  std::string key_pem_;
  std::string basic_;
  std::string token_;
  std::string token_file_;
  std::shared_ptr<ExecCredentialProvider> exec_;

  std::mutex mu_;
  std::string file_token_;                              // guarded by mu_
  std::chrono::steady_clock::time_point file_read_at_;  // guarded by mu_
};

}  // namespace arkvale::kube

#endif  // ARKVALE_PLATFORM_KUBE_AUTH_H_
