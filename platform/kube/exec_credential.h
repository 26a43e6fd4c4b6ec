// Exec credential plugins: a program named by the kubeconfig prints an ExecCredential
// (client.authentication.k8s.io/v1 or v1beta1) with a token or a client certificate.
//
// The plugin runs without a terminal and without a shell (standard input is /dev/null),
// in a process group of its own, with the configured environment added and
// KUBERNETES_EXEC_INFO describing the request. A run is bounded: after ExecConfig::timeout
// (kDefaultExecTimeout, 60 seconds, unless set otherwise) the plugin and everything it
// started are killed and the run fails with an error naming the plugin; output beyond
// kMaxCredentialSize fails the run at once. Its credential is kept until its
// expirationTimestamp (for ever without one) or until the server rejects it. Its standard
// error is captured and only shown when the plugin fails.
#ifndef ARKVALE_PLATFORM_KUBE_EXEC_CREDENTIAL_H_
#define ARKVALE_PLATFORM_KUBE_EXEC_CREDENTIAL_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/kube/rest_config.h"
#include "platform/status/status.h"

namespace arkvale::kube {

struct ExecCredential {
  std::string token;
  std::string cert_pem;
  std::string key_pem;
  std::optional<std::chrono::sys_seconds> expiry;  // seconds: far dates do not overflow
  // Counts plugin runs of one provider; tells a stale credential from a renewed one.
  uint64_t generation = 0;
};

// Thread-safe. The plugin runs without the provider's lock held; callers of Get that
// arrive while a run is under way wait for it and share its outcome (a failure too), so
// concurrent callers cause one run.
class ExecCredentialProvider {
 public:
  // `exec_info` is the KUBERNETES_EXEC_INFO text (ExecInfo builds it).
  ExecCredentialProvider(ExecConfig config, std::string exec_info);

  // One provider per distinct plugin setup and cluster, shared by every client of the
  // process, so that a plugin runs once for all of them.
  static std::shared_ptr<ExecCredentialProvider> Shared(const RestConfig& config);

  // KUBERNETES_EXEC_INFO for `config`: the ExecCredential request, with the cluster's
  // address and CA when the plugin asks for them.
  static std::string ExecInfo(const RestConfig& config);

  // The cached credential, or a new one from the plugin when none is cached or it expired.
  Result<ExecCredential> Get();

  // The server rejected `used` (401): drop it, so that the next Get runs the plugin
  // again. Returns false when `used` was replaced already by another caller's renewal.
  bool Invalidate(const ExecCredential& used);

 private:
  // One plugin run and the callers waiting for its outcome.
  struct Flight {
    bool done = false;                             // guarded by mu_
    std::optional<Result<ExecCredential>> result;  // guarded by mu_; set when done
  };

  Result<ExecCredential> run() const;

  const ExecConfig config_;
  const std::string exec_info_;
  std::mutex mu_;
  std::condition_variable landed_;        // signalled (under mu_) when a flight is done
  std::optional<ExecCredential> cached_;  // guarded by mu_
  std::shared_ptr<Flight> flight_;        // the run under way, if any; guarded by mu_
  uint64_t runs_ = 0;                     // guarded by mu_
};

}  // namespace arkvale::kube

#endif  // ARKVALE_PLATFORM_KUBE_EXEC_CREDENTIAL_H_
