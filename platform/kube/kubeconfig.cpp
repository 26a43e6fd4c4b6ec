/*
 * Turns kubeconfig text, environment variables and pod files into one RestConfig. Parse builds a
 * Kubeconfig through typed readers that throw, and LoadKubeconfigFile turns those exceptions into
 * a Status. LoadKubeconfig merges the parsed files, then ClientConfig follows one context to its
 * cluster and user and copies their fields out. Parsing checks shape only; missing references and
 * conflicting credentials are found in ClientConfig, for the selected context alone, so a bad
 * entry that is not in use does not block the rest. BuildRestConfig runs the chain and chooses
 * between it and InClusterConfig.
 */
#include "platform/kube/kubeconfig.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <yaml-cpp/yaml.h>

#include "platform/fs/fs.h"
#include "platform/fs/read.h"
#include "platform/kube/util.h"
#include "platform/log/log.h"

namespace arkvale::kube {

namespace {

namespace fs = std::filesystem;
using ::arkvale::fs::ErrnoText;
using internal::Base64Decode;

// An unset variable and an empty one both give "", so callers need only test for empty.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Resolves a path found in a kubeconfig against the directory of that file.
std::string ResolvePath(const std::string& path, const fs::path& dir) {
  // An empty path stays empty because later code reads that as "not set"; joined with dir it would
  // become the directory itself. Otherwise "../pki/ca.crt" in /home/a/.kube becomes
  // /home/a/pki/ca.crt.
  if (path.empty() || fs::path(path).is_absolute()) return path;
  return (dir / path).lexically_normal().string();
}

// Thrown inside the parser only; turned into a Status at its edge.
struct ParseError {
  std::string message;
};

// A missing key and an explicit null both give "". The !v test must come first, since yaml-cpp
// throws when a node that does not exist is asked for its type. Scalars are returned as written,
// so an unquoted 42 gives "42".
std::string Text(const YAML::Node& node, const char* key) {
  YAML::Node v = node[key];
  if (!v || v.IsNull()) return "";
  if (!v.IsScalar()) throw ParseError{fmt::format("{} must be a text", key)};
  return v.Scalar();
}

bool Bool(const YAML::Node& node, const char* key) {
  YAML::Node v = node[key];
  if (!v || v.IsNull()) return false;
  bool out = false;
  // decode reports failure by its return value instead of throwing, which lets the error name the
  // key. It also takes the other YAML spellings, such as yes and off.
  if (!v.IsScalar() || !YAML::convert<bool>::decode(v, out)) {
    throw ParseError{fmt::format("{} must be true or false", key)};
  }
  return out;
}

std::vector<std::string> Texts(const YAML::Node& node, const char* key) {
  std::vector<std::string> out;
  YAML::Node v = node[key];
  if (!v || v.IsNull()) return out;
  if (!v.IsSequence()) throw ParseError{fmt::format("{} must be a list", key)};
  for (const auto& item : v) {
    if (!item.IsScalar()) throw ParseError{fmt::format("{} must be a list of texts", key)};
    out.push_back(item.Scalar());
  }
  return out;
}

// Reads a base64 field and returns its decoded bytes. The owner, for example user "bob", appears
// only in the error text. An absent field returns before decoding and so stays empty, meaning "not
// set".
std::string Data(const YAML::Node& node, const char* key, const std::string& owner) {
  std::string text = Text(node, key);
  if (text.empty()) return text;
  Result<std::string> data = Base64Decode(text);
  if (!data.ok()) throw ParseError{fmt::format("illegal base64 data in {} of {}", key, owner)};
  return std::move(data).value();
}

// Calls fn(name, body) for each {name: ..., <field>: {...}} entry of a named list.
template <typename Fn>
void ForEachNamed(const YAML::Node& root, const char* list, const char* field, Fn fn) {
  YAML::Node entries = root[list];
  if (!entries || entries.IsNull()) return;
  if (!entries.IsSequence()) throw ParseError{fmt::format("{} must be a list", list)};
  for (const auto& entry : entries) {
    if (!entry.IsMap()) throw ParseError{fmt::format("entries of {} must be maps", list)};
    std::string name = Text(entry, "name");
    // The name becomes the map key, and the messages of later stages identify the entry by it, so
    // an entry without one is refused here.
    if (name.empty()) throw ParseError{fmt::format("an entry of {} has no name", list)};
    YAML::Node body = entry[field];
    if (body && !body.IsNull() && !body.IsMap()) {
      throw ParseError{fmt::format("{} of {} {} must be a map", field, list, log::Quote(name))};
    }
    // An entry with no body is handed on as an empty map, so fn finds each key absent. "- name: x"
    // alone thus defines x with default fields instead of failing.
    fn(name, body ? body : YAML::Node(YAML::NodeType::Map));
  }
}

// Collects the fields of one user without judging how they combine. ValidateUser does that later,
// and only for the user that the chosen context names.
Kubeconfig::User ParseUser(const std::string& name, const YAML::Node& u, const fs::path& dir) {
  Kubeconfig::User user;
  std::string owner = fmt::format("user {}", log::Quote(name));
  user.cert_file = ResolvePath(Text(u, "client-certificate"), dir);
  user.cert_data = Data(u, "client-certificate-data", owner);
  user.key_file = ResolvePath(Text(u, "client-key"), dir);
  user.key_data = Data(u, "client-key-data", owner);
  user.token = Text(u, "token");
  user.token_file = ResolvePath(Text(u, "tokenFile"), dir);
  user.username = Text(u, "username");
  user.password = Text(u, "password");
  user.impersonate.user = Text(u, "as");
  user.impersonate.uid = Text(u, "as-uid");
  user.impersonate.groups = Texts(u, "as-groups");
  if (YAML::Node extra = u["as-user-extra"]; extra && !extra.IsNull()) {
    if (!extra.IsMap()) throw ParseError{"as-user-extra must be a map"};
    for (const auto& kv : extra) {
      // Texts looks its list up by key, so the value is wrapped in a one-key map to get the same
      // list and null handling as the other fields.
      YAML::Node holder;
      holder["v"] = kv.second;
      // A key that is not a scalar makes as() throw a YAML exception, which LoadKubeconfigFile
      // catches alongside ParseError.
      user.impersonate.extra[kv.first.as<std::string>()] = Texts(holder, "v");
    }
  }
  if (YAML::Node ap = u["auth-provider"]; ap && !ap.IsNull()) {
    if (!ap.IsMap()) throw ParseError{"auth-provider must be a map"};
    user.auth_provider = Text(ap, "name");
    // ValidateUser detects a provider by this string being non-empty. Without the placeholder, an
    // auth-provider entry that has no name would pass unnoticed.
    if (user.auth_provider.empty()) user.auth_provider = "(unnamed)";
  }
  if (YAML::Node ex = u["exec"]; ex && !ex.IsNull()) {
    if (!ex.IsMap()) throw ParseError{"exec must be a map"};
    // Presence is recorded apart from the command, so "exec: {}" still counts as an exec user and
    // is then rejected by ValidateUser for its missing command.
    user.has_exec = true;
    ExecConfig& e = user.exec;
    e.command = Text(ex, "command");
    // A relative command with a directory part is relative to the kubeconfig; a bare name
    // is looked up on PATH.
    if (e.command.find('/') != std::string::npos) e.command = ResolvePath(e.command, dir);
    e.args = Texts(ex, "args");
    if (YAML::Node env = ex["env"]; env && !env.IsNull()) {
      if (!env.IsSequence()) throw ParseError{"exec env must be a list"};
      for (const auto& item : env) {
        if (!item.IsMap()) throw ParseError{"exec env entries must be maps"};
        // Variables keep their order in the file, and repeated names are kept too. A missing name
        // or value becomes an empty string.
        e.env.emplace_back(Text(item, "name"), Text(item, "value"));
      }
    }
    e.api_version = Text(ex, "apiVersion");
    e.install_hint = Text(ex, "installHint");
    e.provide_cluster_info = Bool(ex, "provideClusterInfo");
    e.interactive_mode = Text(ex, "interactiveMode");
  }
  return user;
}

// Builds the Kubeconfig of one file; dir must be that file's absolute directory for the stored
// paths to be absolute. Throws ParseError or a YAML exception, so it has to be called inside the
// try block of LoadKubeconfigFile.
Kubeconfig Parse(const std::string& content, const fs::path& dir) {
  Kubeconfig config;
  YAML::Node root = YAML::Load(content);
  // An empty file, or one with only comments, loads as a null node and counts as a valid
  // configuration without entries.
  if (!root || root.IsNull()) return config;
  if (!root.IsMap()) throw ParseError{"the file is not a YAML map"};
  ForEachNamed(root, "clusters", "cluster", [&](const std::string& name, const YAML::Node& c) {
    Kubeconfig::Cluster cluster;
    cluster.server = Text(c, "server");
    cluster.ca_file = ResolvePath(Text(c, "certificate-authority"), dir);
    cluster.ca_data = Data(c, "certificate-authority-data", fmt::format("cluster {}", log::Quote(name)));
    cluster.insecure = Bool(c, "insecure-skip-tls-verify");
    cluster.tls_server_name = Text(c, "tls-server-name");
    cluster.proxy_url = Text(c, "proxy-url");
    cluster.disable_compression = Bool(c, "disable-compression");
    // emplace leaves an existing key alone, so a name repeated within one file keeps its first
    // definition, the same rule that LoadKubeconfig applies between files.
    config.clusters.emplace(name, std::move(cluster));
  });
  ForEachNamed(root, "users", "user", [&](const std::string& name, const YAML::Node& u) {
    config.users.emplace(name, ParseUser(name, u, dir));
  });
  ForEachNamed(root, "contexts", "context", [&](const std::string& name, const YAML::Node& c) {
    config.contexts.emplace(name, Kubeconfig::Context{Text(c, "cluster"), Text(c, "user"), Text(c, "namespace")});
  });
  config.current_context = Text(root, "current-context");
  return config;
}

// Sets *err only when it returns false. stat follows symbolic links, so a dangling link counts as
// missing, while a directory counts as existing and is left for the read to reject.
bool Exists(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  *err = errno;
  return false;
}

std::string NormalizeHost(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!host.empty() && host.find("://") == std::string::npos) host = "https://" + host;
  return host;
}

Status Invalid(const std::string& message) { return Status::Error("invalid configuration: " + message); }

Status ValidateUser(const std::string& name, const Kubeconfig::User& u) {
  std::string q = log::Quote(name);
  if (!u.auth_provider.empty()) {
    return Invalid(
        fmt::format("user {} uses the auth provider {}, which is not supported; use an exec credential "
                    "plugin instead",
                    q, log::Quote(u.auth_provider)));
  }
  // Either half of the pair may come from a file or from inline data, so client-certificate
  // together with client-key-data is accepted.
  bool has_cert = !u.cert_file.empty() || !u.cert_data.empty();
  bool has_key = !u.key_file.empty() || !u.key_data.empty();
  if (has_cert && !has_key) {
    return Invalid(
        fmt::format("client-key-data or client-key must be specified for {} to use the clientCert "
                    "authentication method",
                    q));
  }
  if (has_key && !has_cert) {
    return Invalid(
        fmt::format("client-certificate-data or client-certificate must be specified for {} to use the "
                    "clientCert authentication method",
                    q));
  }
  // A client certificate is not counted here, so it may accompany one of these methods. token and
  // tokenFile together count once; a token plus a username gives two entries and fails.
  std::vector<std::string> methods;
  if (!u.token.empty() || !u.token_file.empty()) methods.push_back("token");
  if (!u.username.empty() || !u.password.empty()) methods.push_back("basicAuth");
  if (u.has_exec) methods.push_back("exec");
  if (methods.size() > 1) {
    return Invalid(fmt::format("more than one authentication method found for {}; found {}, only one is allowed", q,
                               log::List(methods)));
  }
  if (u.has_exec) {
    if (u.exec.command.empty()) return Invalid(fmt::format("exec plugin of user {}: command must be specified", q));
    if (u.exec.api_version != "client.authentication.k8s.io/v1" &&
        u.exec.api_version != "client.authentication.k8s.io/v1beta1") {
      return Invalid(
          fmt::format("exec plugin of user {}: unsupported apiVersion {}", q, log::Quote(u.exec.api_version)));
    }
    // An empty mode means the key was absent and is accepted, unlike an empty apiVersion, which
    // fails the test above.
    const std::string& mode = u.exec.interactive_mode;
    if (!mode.empty() && mode != "Never" && mode != "IfAvailable" && mode != "Always") {
      return Invalid(fmt::format("exec plugin of user {}: invalid interactiveMode {}", q, log::Quote(mode)));
    }
  }
  return Status();
}

}  // namespace

LoadingRules LoadingRules::FromEnvironment(std::string explicit_path) {
  LoadingRules rules;
  rules.explicit_path = std::move(explicit_path);
  std::string list = Getenv("KUBECONFIG");
  std::set<std::string> seen;
  size_t start = 0;
  // For "/a::/b", of size 6, the items start at 0, 3 and 4 and are "/a", "" and "/b"; start then
  // becomes 7 and the loop ends. An empty list gives one empty item, which is dropped.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    // Duplicates are found by comparing text, so two spellings of the same path both stay. The set
    // only filters; the vector keeps the order of first appearance, which decides who wins in the
    // merge.
    if (!item.empty() && seen.insert(item).second) rules.precedence.push_back(item);
    start = end + 1;
  }
  // This tests the result rather than the variable, so a KUBECONFIG of ":" also falls back to the
  // home directory. With no home either, the list stays empty and LoadKubeconfig returns an empty
  // configuration.
  if (rules.precedence.empty()) {
    std::string home = Getenv("HOME");
    if (home.empty()) home = Getenv("USERPROFILE");
    if (!home.empty()) rules.precedence.push_back((fs::path(home) / ".kube" / "config").string());
  }
  return rules;
}

InClusterSource InClusterSource::FromEnvironment() {
  InClusterSource s;
  s.host = Getenv("KUBERNETES_SERVICE_HOST");
  s.port = Getenv("KUBERNETES_SERVICE_PORT");
  return s;
}

// A cheap test that only looks at the token file's type. Whether the file can be read is checked
// by InClusterConfig.
bool InClusterSource::Possible() const {
  if (host.empty() || port.empty()) return false;
  struct stat st;
  return ::stat((fs::path(dir) / "token").c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<Kubeconfig> LoadKubeconfigFile(const std::string& path) {
  ARK_ASSIGN_OR_RETURN(std::string content, ::arkvale::fs::ReadFileBounded(path, kMaxKubeconfigSize, "kubeconfig"));
  // A relative path is taken from the current directory now, so the stored paths no longer depend
  // on it later. For "config" read in /work, dir is /work.
  fs::path dir = fs::absolute(fs::path(path)).parent_path();
  try {
    return Parse(content, dir);
  } catch (const ParseError& e) {
    return Status::Errorf("error loading config file {}: {}", log::Quote(path), e.message);
  } catch (const YAML::Exception& e) {
    return Status::Errorf("error loading config file {}: {}", log::Quote(path), e.what());
  }
}

Result<Kubeconfig> LoadKubeconfig(const LoadingRules& rules) {
  if (!rules.explicit_path.empty()) {
    int err = 0;
    if (!Exists(rules.explicit_path, &err)) {
      return Status::Errorf("stat {}: {}", rules.explicit_path, ErrnoText(err));
    }
    return LoadKubeconfigFile(rules.explicit_path);
  }
  Kubeconfig merged;
  for (const std::string& path : rules.precedence) {
    int err = 0;
    if (!Exists(path, &err)) {
      // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist
      // either. Other errors, such as a denied permission, stop the load instead of silently
      // dropping a configured file.
      if (err == ENOENT || err == ENOTDIR) continue;
      return Status::Errorf("stat {}: {}", path, ErrnoText(err));
    }
    ARK_ASSIGN_OR_RETURN(Kubeconfig one, LoadKubeconfigFile(path));
    // Entries win whole: a user from an earlier file gains no fields from a later one of the same
    // name. The losing entries stay behind in one and go away with it.
    merged.clusters.merge(one.clusters);  // keeps the entries already present
    merged.users.merge(one.users);
    merged.contexts.merge(one.contexts);
    if (merged.current_context.empty()) merged.current_context = one.current_context;
  }
  return merged;
}

Result<RestConfig> ClientConfig(const Kubeconfig& config, const ConfigOverrides& overrides) {
  RestConfig out;
  const std::string& context_name = overrides.context.empty() ? config.current_context : overrides.context;
  // Without a context there is no cluster or user to follow, so a server override alone gives a
  // configuration with just a host: no CA and no credentials.
  if (context_name.empty()) {
    if (overrides.server.empty()) return Invalid("no configuration has been provided");
    out.host = NormalizeHost(overrides.server);
    return out;
  }
  auto ctx = config.contexts.find(context_name);
  if (ctx == config.contexts.end()) return Invalid(fmt::format("context {} does not exist", log::Quote(context_name)));
  const Kubeconfig::Context& context = ctx->second;

  // A copy, because the overrides below change it while config stays as loaded. A context without
  // a cluster leaves it at its defaults, and the server override can still supply the address.
  Kubeconfig::Cluster cluster;
  if (!context.cluster.empty()) {
    auto it = config.clusters.find(context.cluster);
    if (it == config.clusters.end()) {
      return Invalid(fmt::format("cluster {} of context {} does not exist", log::Quote(context.cluster),
                                 log::Quote(context_name)));
    }
    cluster = it->second;
  }
  // Must run before the check for an empty server, so that an override can rescue a cluster that
  // has none.
  if (!overrides.server.empty()) {
    cluster.server = overrides.server;
    cluster.tls_server_name.clear();
  }
  if (cluster.server.empty()) {
    return Invalid(fmt::format("no server found for cluster {}", log::Quote(context.cluster)));
  }
  if (cluster.insecure && (!cluster.ca_file.empty() || !cluster.ca_data.empty())) {
    return Invalid(
        fmt::format("specifying a root certificates file with the insecure flag is not allowed for "
                    "cluster {}",
                    log::Quote(context.cluster)));
  }
  out.host = NormalizeHost(cluster.server);
  out.tls.ca_file = cluster.ca_file;
  out.tls.ca_data = cluster.ca_data;
  out.tls.insecure = cluster.insecure;
  out.tls.server_name = cluster.tls_server_name;
  out.proxy_url = cluster.proxy_url;
  out.disable_compression = cluster.disable_compression;

  // A context may leave out its user; the result then carries the cluster settings and no
  // credentials.
  if (context.user.empty()) return out;
  auto usr = config.users.find(context.user);
  if (usr == config.users.end()) {
    return Invalid(
        fmt::format("user {} of context {} does not exist", log::Quote(context.user), log::Quote(context_name)));
  }
  const Kubeconfig::User& user = usr->second;
  ARK_RETURN_IF_ERROR(ValidateUser(context.user, user));
  out.tls.cert_file = user.cert_file;
  out.tls.cert_data = user.cert_data;
  out.tls.key_file = user.key_file;
  out.tls.key_data = user.key_data;
  // An inline token wins over tokenFile when both are set, and only one of them reaches the
  // result.
  if (!user.token.empty()) {
    out.bearer_token = user.token;
  } else {
    out.bearer_token_file = user.token_file;
  }
  out.username = user.username;
  out.password = user.password;
  out.has_exec = user.has_exec;
  out.exec = user.exec;
  out.impersonate = user.impersonate;
  return out;
}

Result<RestConfig> InClusterConfig(const InClusterSource& source) {
  if (source.host.empty() || source.port.empty()) {
    return Status::Error(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
        "defined");
  }
  RestConfig out;
  bool ipv6 = source.host.find(':') != std::string::npos;
  out.host = fmt::format("https://{}{}{}:{}", ipv6 ? "[" : "", source.host, ipv6 ? "]" : "", source.port);
  std::string token_file = (fs::path(source.dir) / "token").string();
  // The content is read only to fail early when the file is unreadable or too large. The result
  // carries the path, not the token.
  ARK_RETURN_IF_ERROR(::arkvale::fs::ReadFileBounded(token_file, kMaxCredentialSize, "token file").status());
  out.bearer_token_file = token_file;
  std::string ca_file = (fs::path(source.dir) / "ca.crt").string();
  int err = 0;
  // Unlike the token, a missing CA file is not fatal: it is logged and ca_file stays empty.
  if (Exists(ca_file, &err)) {
    out.tls.ca_file = ca_file;
  } else {
    ARK_ERRORF("Expected to load root CA config from {}, but got err: stat {}: {}", ca_file, ca_file, ErrnoText(err));
  }
  return out;
}

Result<RestConfig> BuildRestConfig(const LoadingRules& rules, const ConfigOverrides& overrides,
                                   const InClusterSource& source) {
  Result<Kubeconfig> config = LoadKubeconfig(rules);
  // Returning before the pod is considered keeps a malformed file, or a missing explicit one, from
  // being hidden by the fallback.
  if (!config.ok()) return config.status();
  if (overrides.server.empty() && source.Possible()) {
    // Does the kubeconfig name a server at all?
    const std::string& name = overrides.context.empty() ? config->current_context : overrides.context;
    auto ctx = config->contexts.find(name);
    bool names_server = false;
    if (!name.empty() && ctx != config->contexts.end()) {
      auto cl = config->clusters.find(ctx->second.cluster);
      // A context whose cluster is not defined counts as naming a server, so ClientConfig reports
      // the broken reference. Only a cluster that exists with an empty server leaves room for the
      // fallback.
      names_server = cl == config->clusters.end() || !cl->second.server.empty();
    } else if (!name.empty()) {
      names_server = true;  // an unknown context stays an error
    }
    if (!names_server) {
      ARK_VINFOF(4, "using in-cluster configuration");
      return InClusterConfig(source);
    }
  }
  return ClientConfig(*config, overrides);
}

}  // namespace arkvale::kube
