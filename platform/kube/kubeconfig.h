// Kubeconfig loading: from kubeconfig files (with the merging rules kubectl users know),
// server and context overrides, and the in-cluster configuration of a pod, to one
// RestConfig.
//
//   auto rules = LoadingRules::FromEnvironment(path_flag);
//   Result<RestConfig> cfg = BuildRestConfig(rules, {.server = s, .context = c},
//                                            InClusterSource::FromEnvironment());
//
// Loading reads files only; nothing here talks to a server. All functions are
// thread-compatible (no shared state); FromEnvironment reads the process environment.
#ifndef ARKVALE_PLATFORM_KUBE_KUBECONFIG_H_
#define ARKVALE_PLATFORM_KUBE_KUBECONFIG_H_

#include <map>
#include <string>
#include <vector>

#include "platform/kube/rest_config.h"
#include "platform/status/status.h"

namespace arkvale::kube {

// The largest kubeconfig file read; a larger one fails at once naming the file and the
// limit. Real files, even with many clusters and embedded certificates, stay far below it,
// and parsing a file of this size already takes about a quarter of a gigabyte. Credential
// files it names have their own limit, kMaxCredentialSize.
inline constexpr size_t kMaxKubeconfigSize = 4 << 20;

// One kubeconfig (a single file or several merged). File paths inside it are absolute:
// relative ones were resolved against the directory of the file that defined them.
// Data fields hold decoded bytes (PEM), not base64.
struct Kubeconfig {
  struct Cluster {
    std::string server;
    std::string ca_file;
    std::string ca_data;
    bool insecure = false;
    std::string tls_server_name;
    std::string proxy_url;
    bool disable_compression = false;
  };
  struct User {
    std::string cert_file;
    std::string cert_data;
    std::string key_file;
    std::string key_data;
    std::string token;
    std::string token_file;
    std::string username;
    std::string password;
    ImpersonationConfig impersonate;
    bool has_exec = false;
    ExecConfig exec;
    // Name of an auth-provider entry; such providers are not supported.
    std::string auth_provider;
  };
  struct Context {
    std::string cluster;
    std::string user;
    std::string namespace_;
  };

  std::map<std::string, Cluster> clusters;
  std::map<std::string, User> users;
  std::map<std::string, Context> contexts;
  std::string current_context;
};

// Where kubeconfig files come from.
struct LoadingRules {
  // When set, exactly this file is read, and it must exist.
  std::string explicit_path;
  // Otherwise these files are merged in order: files that do not exist are skipped; the
  // first file that defines a cluster, user or context name wins for that name, and the
  // first non-empty current-context wins.
  std::vector<std::string> precedence;

  // explicit_path as given; precedence from KUBECONFIG (split at ':', empty entries and
  // duplicates dropped), or $HOME/.kube/config when KUBECONFIG is empty.
  static LoadingRules FromEnvironment(std::string explicit_path);
};

// Values that replace what the kubeconfig says. Empty values replace nothing.
struct ConfigOverrides {
  // Replaces the server address of the selected cluster; its CA and the user's
  // credentials stay. The cluster's tls-server-name belongs to the replaced address and is
  // dropped.
  std::string server;
  // Selects this context instead of the current context.
  std::string context;
};

// What a pod offers for the in-cluster configuration.
struct InClusterSource {
  static constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

  std::string host;  // KUBERNETES_SERVICE_HOST
  std::string port;  // KUBERNETES_SERVICE_PORT
  // Holds "token" and "ca.crt".
  std::string dir = kServiceAccountDir;

  // From the environment and the standard mount path.
  static InClusterSource FromEnvironment();
  // True when host and port are set and the token file exists.
  bool Possible() const;
};

// Reads and parses one kubeconfig file. Errors: "open PATH: ..." or "read PATH: ..." when
// it cannot be read (a directory, a device that fails, a file larger than
// kMaxKubeconfigSize), "error loading config file \"PATH\": ..." when it is malformed.
Result<Kubeconfig> LoadKubeconfigFile(const std::string& path);

// Loads and merges the files `rules` name. With an explicit path that does not exist the
// error names the path; with no file at all the result is an empty Kubeconfig.
Result<Kubeconfig> LoadKubeconfig(const LoadingRules& rules);

// Resolves the context (overrides.context, else the current context), its cluster and
// user, applies overrides.server and validates the result. Errors start with
// "invalid configuration: " and name what is missing.
Result<RestConfig> ClientConfig(const Kubeconfig& config, const ConfigOverrides& overrides);

// The in-cluster configuration: https://HOST:PORT, the CA from DIR/ca.crt, the token
// file DIR/token.
Result<RestConfig> InClusterConfig(const InClusterSource& source);

// LoadKubeconfig, then ClientConfig. When neither the kubeconfig nor the overrides name a
// server and source.Possible(), the in-cluster configuration is used instead. Errors are
// returned unwrapped.
Result<RestConfig> BuildRestConfig(const LoadingRules& rules, const ConfigOverrides& overrides,
                                   const InClusterSource& source);

}  // namespace arkvale::kube

#endif  // ARKVALE_PLATFORM_KUBE_KUBECONFIG_H_
