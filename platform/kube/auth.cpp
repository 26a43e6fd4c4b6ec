/*
 * Turns a RestConfig into the header value and TLS material for a request. New reads the static
 * sources once, Get combines them with a reread token file and the exec plugin's credential, and
 * RenewAfterUnauthorized discards a refused exec credential so that the next Get can obtain
 * another. The static fields are set before New returns the object, so Get reads them without the
 * mutex.
 */
#include "platform/kube/auth.h"

#include "platform/fs/read.h"
#include "platform/kube/util.h"
#include "platform/log/log.h"

namespace arkvale::kube {

namespace {

constexpr auto kTokenFileReread = std::chrono::minutes(1);

std::string TrimSpace(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// `what` names the credential in errors: "client-cert: ..." and "(the limit for a client certificate)".
Result<std::string> ReadPem(const std::string& data, const std::string& file, const char* what, const char* kind) {
  // Inline data wins over a file. With neither set the result is empty, which means no such
  // credential and is not an error.
  if (!data.empty() || file.empty()) return data;
  Result<std::string> read = fs::ReadFileBounded(file, kMaxCredentialSize, kind);
  if (!read.ok()) return Status::Errorf("unable to read {}: {}", what, read.status().message());
  return read;
}

// The token in a token file, without surrounding white space; an empty one is an error,
// never an empty bearer token.
Result<std::string> ReadToken(const std::string& file) {
  Result<std::string> read = fs::ReadFileBounded(file, kMaxCredentialSize, "token file");
  if (!read.ok()) return read.status().Wrapf("unable to read the token file: {}");
  std::string token = TrimSpace(*read);
  if (token.empty()) return Status::Errorf("the token file {} is empty", file);
  return token;
}

}  // namespace

Result<std::shared_ptr<Authenticator>> Authenticator::New(const RestConfig& config) {
  std::shared_ptr<Authenticator> auth(new Authenticator());
  ARK_ASSIGN_OR_RETURN(auth->cert_pem_,
                       ReadPem(config.tls.cert_data, config.tls.cert_file, "client-cert", "client certificate"));
  ARK_ASSIGN_OR_RETURN(auth->key_pem_, ReadPem(config.tls.key_data, config.tls.key_file, "client-key", "client key"));
  // Either one is enough: a password alone is encoded as ":password".
  if (!config.username.empty() || !config.password.empty()) {
    auth->basic_ = "Basic " + internal::Base64Encode(config.username + ":" + config.password);
  }
  auth->token_ = config.bearer_token;
  // A literal token hides the token file, which is then not even opened.
  if (auth->token_.empty() && !config.bearer_token_file.empty()) {
    auth->token_file_ = config.bearer_token_file;
    ARK_ASSIGN_OR_RETURN(auth->file_token_, ReadToken(auth->token_file_));
    auth->file_read_at_ = std::chrono::steady_clock::now();
  }
  if (config.has_exec) auth->exec_ = ExecCredentialProvider::Shared(config);
  return auth;
}

Result<Credentials> Authenticator::Get() {
  Credentials out;
  out.cert_pem = cert_pem_;
  out.key_pem = key_pem_;
  // The first source that is set wins: basic auth, then the literal token, then the token file.
  if (!basic_.empty()) {
    out.authorization = basic_;
  } else if (!token_.empty()) {
    out.authorization = "Bearer " + token_;
  } else if (!token_file_.empty()) {
    // Held during the reread, so concurrent callers wait for one read and then share its token.
    std::lock_guard<std::mutex> lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (now - file_read_at_ >= kTokenFileReread) {
      // A failed re-read (a rotation under way) keeps the token read before.
      if (Result<std::string> token = ReadToken(token_file_); token.ok()) {
        file_token_ = std::move(token).value();
      } else {
        ARK_WARNINGF("{}; the token read before stays in use", token.status().message());
      }
      // Advanced after a failure too, so a broken file is tried once a minute and not on each
      // request.
      file_read_at_ = now;
    }
    out.authorization = "Bearer " + file_token_;
  }
  if (exec_) {
    Result<ExecCredential> cred = exec_->Get();
    if (!cred.ok()) return cred.status().Wrapf("getting credentials: {}");
    // A plugin's token replaces whatever was chosen above; without one, the static authorization
    // stays.
    if (!cred->token.empty()) out.authorization = "Bearer " + cred->token;
    // Certificate and key are replaced together, so a plugin's certificate is not paired with the
    // static key.
    if (!cred->cert_pem.empty()) {
      out.cert_pem = cred->cert_pem;
      out.key_pem = cred->key_pem;
    }
    // Moved last, since the fields above are copied from it. RenewAfterUnauthorized needs it to
    // name the refused credential.
    out.exec = std::move(cred).value();
  }
  return out;
}

bool Authenticator::RenewAfterUnauthorized(const Credentials& used) {
  if (!exec_ || !used.exec) return false;
  exec_->Invalidate(*used.exec);
  return true;
}

}  // namespace arkvale::kube
