// RestConfig: everything needed to reach one API server - its address, the TLS settings
// and the credentials. Built by the kubeconfig loader (kubeconfig.h) or by the in-cluster
// configuration; read by the transport (transport.h). A plain value: copyable, no shared
// state. It holds credentials, so it is never logged.
#ifndef ARKVALE_PLATFORM_KUBE_REST_CONFIG_H_
#define ARKVALE_PLATFORM_KUBE_REST_CONFIG_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace arkvale::kube {

// The most the connection reads of one credential: a certificate, key or CA file, a token
// file, an exec plugin's output. Larger ones fail with an error naming the file (or plugin).
inline constexpr size_t kMaxCredentialSize = 1 << 20;

// How long an exec credential plugin may run before it is killed, with everything it
// started, and the request that needed it fails.
inline constexpr std::chrono::milliseconds kDefaultExecTimeout = std::chrono::seconds(60);

struct TLSConfig {
  // Certificate authorities (PEM). Data wins over the file; with neither, the system
  // trust store is used.
  std::string ca_file;
  std::string ca_data;
  // Client certificate and key (PEM), each from data or else from a file.
  std::string cert_file;
  std::string cert_data;
  std::string key_file;
  std::string key_data;
  // Skips verification of the server's certificate. Only ever set from a kubeconfig that
  // asks for it.
  bool insecure = false;
  // Name used for SNI and for verifying the server's certificate instead of the host.
  std::string server_name;

  bool operator==(const TLSConfig&) const = default;
};

// An exec credential plugin (client.authentication.k8s.io/v1 or v1beta1).
struct ExecConfig {
  // Program to run; looked up on PATH unless it holds a '/'.
  std::string command;
  std::vector<std::string> args;
  // Added to (and overriding) the environment the plugin inherits.
  std::vector<std::pair<std::string, std::string>> env;
  std::string api_version;
  // Shown to the user when the plugin cannot be run.
  std::string install_hint;
  // Passes the cluster's address and CA to the plugin in KUBERNETES_EXEC_INFO.
  bool provide_cluster_info = false;
  // "Never", "IfAvailable" or "Always"; this program never runs a plugin interactively.
  std::string interactive_mode;
  // The time limit of one run. Not read from a kubeconfig.
  std::chrono::milliseconds timeout = kDefaultExecTimeout;

  bool operator==(const ExecConfig&) const = default;
};

// Requests are sent on behalf of another user (Impersonate-* headers).
struct ImpersonationConfig {
  std::string user;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> extra;

  bool operator==(const ImpersonationConfig&) const = default;
};

struct RestConfig {
  // Scheme (https or http), host, port and an optional path prefix, without a trailing
  // '/': "https://127.0.0.1:6443". User information in it is never shown: errors and log
  // lines carry "https://***@host".
  std::string host;
  TLSConfig tls;

  // At most one way of authenticating is set (the loader checks it). A token file is
  // re-read from time to time, so that rotated tokens are picked up.
  std::string bearer_token;
  std::string bearer_token_file;
  std::string username;
  std::string password;
  bool has_exec = false;
  ExecConfig exec;

  ImpersonationConfig impersonate;

  // Proxy for every request (an http, https, socks4, socks4a, socks5 or socks5h URL),
  // whatever the environment's no_proxy says; empty: the environment's https_proxy/no_proxy
  // settings apply.
  std::string proxy_url;
  // Do not ask the server to compress responses.
  bool disable_compression = false;

  bool operator==(const RestConfig&) const = default;
};

}  // namespace arkvale::kube

#endif  // ARKVALE_PLATFORM_KUBE_REST_CONFIG_H_
