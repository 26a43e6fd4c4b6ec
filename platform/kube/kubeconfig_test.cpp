/*
 * Exercises the way from kubeconfig files to a RestConfig stage by stage: loading and merging,
 * reading the environment, resolving and validating a context, and falling back to the pod. The
 * files are written to temporary directories, so expected paths are built from the directory's
 * path. Many error texts are compared in full, which means that a change of wording in the
 * implementation has to be repeated here. The tables of cases pair an input with its expected
 * message or host and run through one loop.
 */
#include "platform/kube/kubeconfig.h"

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/kube/testing.h"
#include "platform/testing/testing.h"

namespace arkvale::kube {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// Two files that define some names twice: the first definition must win.
constexpr char kFirst[] = R"(
apiVersion: v1
kind: Config
current-context: one
clusters:
- name: shared
  cluster:
    server: https://first.example:6443
    certificate-authority: pki/ca.crt
    tls-server-name: api.internal
- name: only-first
  cluster:
    server: https://only-first.example
contexts:
- name: one
  context: {cluster: shared, user: alice}
users:
- name: alice
  user:
    client-certificate: pki/alice.crt
    client-key: /abs/alice.key
)";

// Repeats the cluster shared, the context one and the user alice with different values, so that a
// wrong winner shows up in the merged result. The other entries exist only here and must survive
// the merge.
constexpr char kSecond[] = R"(
current-context: two
clusters:
- name: shared
  cluster:
    server: https://second.example:6443
- name: only-second
  cluster:
    server: https://only-second.example/
    certificate-authority-data: aGVsbG8=
contexts:
- name: one
  context: {cluster: only-second, user: bob}
- name: two
  context: {cluster: only-second, user: bob}
users:
- name: bob
  user:
    tokenFile: secrets/token
    as: jane
    as-uid: "42"
    as-groups: [devs, ops]
    as-user-extra: {scopes: [read, write]}
- name: alice
  user:
    token: ignored
)";

TEST(LoadKubeconfigTest, MergesFilesFirstDefinitionWins) {
  TempDir dir;
  std::string first = dir.Write("a/config", kFirst);
  std::string second = dir.Write("b/config", kSecond);
  LoadingRules rules;
  // The missing file stands between the two real ones, so the test also shows that skipping it
  // does not end the loop before the second file is read.
  rules.precedence = {first, dir.path() + "/missing/config", second};

  Result<Kubeconfig> merged = LoadKubeconfig(rules);
  ASSERT_TRUE(merged.ok()) << merged.status().message();
  // Both files set a current context; the later "two" must not replace it.
  EXPECT_EQ(merged->current_context, "one");
  // The files hold four cluster entries, but shared occurs in both, which leaves shared,
  // only-first and only-second.
  ASSERT_EQ(merged->clusters.size(), 3u);
  EXPECT_EQ(merged->clusters["shared"].server, "https://first.example:6443");
  EXPECT_EQ(merged->contexts["one"].user, "alice");
  // The second file gives alice a token and the first does not. An empty token proves that the
  // first entry was kept whole and not filled in from the second.
  EXPECT_EQ(merged->users["alice"].token, "");
  EXPECT_EQ(merged->users["bob"].impersonate.groups, (std::vector<std::string>{"devs", "ops"}));
  // Relative paths are resolved against the directory of the file that defines them.
  EXPECT_EQ(merged->clusters["shared"].ca_file, dir.path() + "/a/pki/ca.crt");
  EXPECT_EQ(merged->users["alice"].cert_file, dir.path() + "/a/pki/alice.crt");
  // An absolute path must pass through unchanged, although it stands beside a relative one in the
  // same entry.
  EXPECT_EQ(merged->users["alice"].key_file, "/abs/alice.key");
  // The token file comes from the second file, so its base is b and not a. Resolving after the
  // merge could not tell the two apart.
  EXPECT_EQ(merged->users["bob"].token_file, dir.path() + "/b/secrets/token");
  // Data fields are base64 in the file and must already be decoded in the Kubeconfig.
  EXPECT_EQ(merged->clusters["only-second"].ca_data, "hello");
}

TEST(LoadKubeconfigTest, EnvironmentListDropsDuplicatesAndEmptyEntries) {
  // The list has an empty entry between the two colons and names /x/one twice. What remains must
  // keep the order of first appearance, since that order decides the merge.
  testutil::EnvGuard env({{"KUBECONFIG", "/x/one::/x/two:/x/one:/x/three"}});
  LoadingRules rules = LoadingRules::FromEnvironment("");
  EXPECT_EQ(rules.precedence, (std::vector<std::string>{"/x/one", "/x/two", "/x/three"}));

  // An empty KUBECONFIG must behave like an unset one and lead to the file under HOME.
  env.Set("KUBECONFIG", "");
  env.Set("HOME", "/home/someone");
  // The default list is filled in even when an explicit path is given; it is LoadKubeconfig that
  // ignores the list in that case.
  rules = LoadingRules::FromEnvironment("/explicit");
  EXPECT_EQ(rules.explicit_path, "/explicit");
  EXPECT_EQ(rules.precedence, (std::vector<std::string>{"/home/someone/.kube/config"}));
}

// Covers the two ways to write an exec command, with a directory part and as a bare name, and the
// remaining exec fields. The file has users but no contexts, which loading accepts because
// references are checked only in ClientConfig.
TEST(LoadKubeconfigTest, ExecCommandPaths) {
  TempDir dir;
  std::string path = dir.Write("k/config", R"(
users:
- name: rel
  user:
    exec: {command: ./bin/plugin, apiVersion: client.authentication.k8s.io/v1, args: [a, b],
           env: [{name: K, value: V}], installHint: get it, provideClusterInfo: true}
- name: onpath
  user:
    exec: {command: plugin, apiVersion: client.authentication.k8s.io/v1beta1}
)");
  Result<Kubeconfig> config = LoadKubeconfigFile(path);
  ASSERT_TRUE(config.ok()) << config.status().message();
  const ExecConfig& rel = config->users["rel"].exec;
  // The "./" is gone because the joined path is normalized: the directory k plus ./bin/plugin
  // gives k/bin/plugin.
  EXPECT_EQ(rel.command, dir.path() + "/k/bin/plugin");
  EXPECT_EQ(rel.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rel.env, (std::vector<std::pair<std::string, std::string>>{{"K", "V"}}));
  EXPECT_EQ(rel.install_hint, "get it");
  EXPECT_TRUE(rel.provide_cluster_info);
  // Without a slash the name must stay as it is; joined with the directory it could no longer be
  // looked up on PATH.
  EXPECT_EQ(config->users["onpath"].exec.command, "plugin");
}

TEST(LoadKubeconfigTest, FileErrors) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string error;
  };
  // The first case fails inside the YAML parser and the others in the checks of Parse, so both
  // catch branches of LoadKubeconfigFile are covered.
  const Case cases[] = {
      {"clusters: [", "error loading config file"},
      {"clusters: {a: b}", "clusters must be a list"},
      {"clusters:\n- cluster: {server: x}\n", "an entry of clusters has no name"},
      {"clusters:\n- name: c\n  cluster: {certificate-authority-data: '***'}\n",
       "illegal base64 data in certificate-authority-data of cluster \"c\""},
      {"clusters:\n- name: c\n  cluster: {insecure-skip-tls-verify: maybe}\n",
       "insecure-skip-tls-verify must be true or false"},
  };
  for (const Case& c : cases) {
    // Each round writes the same file name again, so a case must not rely on the content of an
    // earlier one.
    std::string path = dir.Write("config", c.content);
    Result<Kubeconfig> config = LoadKubeconfigFile(path);
    ASSERT_FALSE(config.ok()) << c.content;
    EXPECT_THAT(config.status().message(), HasSubstr(c.error)) << c.content;
    // The path must appear in the message, because with several files in KUBECONFIG the user could
    // not otherwise tell which one is malformed.
    EXPECT_THAT(config.status().message(), HasSubstr(path)) << c.content;
  }

  LoadingRules rules;
  rules.explicit_path = dir.path() + "/nope";
  Result<Kubeconfig> missing = LoadKubeconfig(rules);
  ASSERT_FALSE(missing.ok());
  // The message starts with stat because the explicit path is checked for existence before any
  // attempt to read it.
  EXPECT_EQ(missing.status().message(), "stat " + dir.path() + "/nope: no such file or directory");
}

// A kubeconfig that cannot be read, or is larger than any real one (4 MiB), fails naming
// the file and the reason, whether it is named on its own or in the KUBECONFIG list.
TEST(LoadKubeconfigTest, UnreadableAndOversizedFiles) {
  TempDir dir;
  std::string sub = dir.path() + "/sub";
  std::filesystem::create_directories(sub);
  // The content is 4194306 bytes, two more than the limit of 4194304. It is a single YAML comment,
  // so it would parse as an empty configuration and only its size can make it fail.
  std::string big = dir.Write("big", "# " + std::string(4 << 20, '#'));
  std::string fine = dir.Write("fine", "current-context: x\n");
  struct Case {
    std::string path;
    std::string error;
  };
  // All three paths exist, so they pass the existence check and fail in the read. On Linux,
  // /proc/self/mem can be opened by its own process, but reading at offset 0 fails because nothing
  // is mapped there.
  const Case cases[] = {
      {sub, "read " + sub + ": is a directory"},
      {"/proc/self/mem", "read /proc/self/mem: input/output error"},
      {big, "read " + big + ": larger than 4 MiB (the limit for a kubeconfig)"},
  };
  for (const Case& c : cases) {
    LoadingRules explicit_file;
    explicit_file.explicit_path = c.path;
    LoadingRules listed;
    // The readable file comes first to show that a later failure is not covered up by what was
    // already loaded.
    listed.precedence = {fine, c.path};
    for (const LoadingRules& rules : {explicit_file, listed}) {
      Result<Kubeconfig> config = LoadKubeconfig(rules);
      ASSERT_FALSE(config.ok()) << c.path;
      EXPECT_EQ(config.status().message(), c.error);
    }
  }
}

// Each context leads to one outcome in ClientConfig, and most are named after the fault they
// reach. To add a case, add a context here and a row to the table in the test that follows.
constexpr char kValidation[] = R"(
current-context: good
clusters:
- name: c
  cluster: {server: "https://c.example:6443/", certificate-authority-data: Q0E=, tls-server-name: sni.example,
            proxy-url: "http://proxy:3128", disable-compression: true}
- name: noserver
  cluster: {}
- name: insecure-ca
  cluster: {server: "https://x", insecure-skip-tls-verify: true, certificate-authority: /ca}
- name: insecure
  cluster: {server: "x.example:443", insecure-skip-tls-verify: true}
contexts:
- name: good
  context: {cluster: c, user: u}
- name: other
  context: {cluster: insecure, user: basic}
- name: lost-cluster
  context: {cluster: gone, user: u}
- name: lost-user
  context: {cluster: c, user: gone}
- name: no-server
  context: {cluster: noserver, user: u}
- name: insecure-ca
  context: {cluster: insecure-ca}
- name: half-cert
  context: {cluster: c, user: half-cert}
- name: two-methods
  context: {cluster: c, user: two-methods}
- name: provider
  context: {cluster: c, user: provider}
- name: bad-exec
  context: {cluster: c, user: bad-exec}
users:
- name: u
  user: {token: secret-token, client-certificate-data: Q0VSVA==, client-key-data: S0VZ}
- name: basic
  user: {username: ann, password: pw}
- name: half-cert
  user: {client-certificate: /c.crt}
- name: two-methods
  user: {token: t, username: ann}
- name: provider
  user:
    auth-provider: {name: gcp}
- name: bad-exec
  user:
    exec: {command: x, apiVersion: client.authentication.k8s.io/v2}
)";

TEST(ClientConfigTest, OverridesAndValidation) {
  TempDir dir;
  // Loading must succeed although many entries are faulty, since a fault counts only once its
  // context is selected.
  Result<Kubeconfig> config = LoadKubeconfigFile(dir.Write("config", kValidation));
  ASSERT_TRUE(config.ok()) << config.status().message();

  struct Case {
    ConfigOverrides overrides;
    std::string error;  // empty: success
    std::string host;
  };
  const Case cases[] = {
      {{}, "", "https://c.example:6443"},
      {{.server = "https://10.1.1.1:6443/"}, "", "https://10.1.1.1:6443"},
      {{.server = "10.1.1.1:6443"}, "", "https://10.1.1.1:6443"},
      {{.context = "other"}, "", "https://x.example:443"},
      {{.server = "https://y", .context = "other"}, "", "https://y"},
      {{.context = "nope"}, "invalid configuration: context \"nope\" does not exist", ""},
      {{.server = "https://y", .context = "nope"}, "invalid configuration: context \"nope\" does not exist", ""},
      {{.context = "lost-cluster"},
       "invalid configuration: cluster \"gone\" of context \"lost-cluster\" does not exist",
       ""},
      {{.context = "lost-user"}, "invalid configuration: user \"gone\" of context \"lost-user\" does not exist", ""},
      {{.context = "no-server"}, "invalid configuration: no server found for cluster \"noserver\"", ""},
      {{.server = "https://z", .context = "no-server"}, "", "https://z"},
      {{.context = "insecure-ca"},
       "invalid configuration: specifying a root certificates file with the insecure flag is not allowed for cluster "
       "\"insecure-ca\"",
       ""},
      {{.context = "half-cert"},
       "invalid configuration: client-key-data or client-key must be specified for \"half-cert\" to use the "
       "clientCert authentication method",
       ""},
      {{.context = "two-methods"},
       "invalid configuration: more than one authentication method found for \"two-methods\"; found [token "
       "basicAuth], only one is allowed",
       ""},
      {{.context = "provider"},
       "invalid configuration: user \"provider\" uses the auth provider \"gcp\", which is not supported; use an exec "
       "credential plugin instead",
       ""},
      {{.context = "bad-exec"},
       "invalid configuration: exec plugin of user \"bad-exec\": unsupported apiVersion "
       "\"client.authentication.k8s.io/v2\"",
       ""},
  };
  for (const Case& c : cases) {
    // Adds the overrides to any failure message, as the rows share the same assertions.
    SCOPED_TRACE(c.overrides.server + " / " + c.overrides.context);
    Result<RestConfig> rc = ClientConfig(*config, c.overrides);
    if (!c.error.empty()) {
      ASSERT_FALSE(rc.ok());
      EXPECT_EQ(rc.status().message(), c.error);
      // A failed result holds no RestConfig, so the host comparison below has to be skipped.
      continue;
    }
    ASSERT_TRUE(rc.ok()) << rc.status().message();
    EXPECT_EQ(rc->host, c.host);
  }

  // The default context: every field carried over.
  Result<RestConfig> good = ClientConfig(*config, {});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->tls.ca_data, "CA");
  EXPECT_EQ(good->tls.cert_data, "CERT");
  EXPECT_EQ(good->tls.key_data, "KEY");
  EXPECT_EQ(good->tls.server_name, "sni.example");
  EXPECT_FALSE(good->tls.insecure);
  // This user has a token as well as a client certificate and key. Both are carried over because a
  // certificate is not counted as a competing method.
  EXPECT_EQ(good->bearer_token, "secret-token");
  EXPECT_EQ(good->proxy_url, "http://proxy:3128");
  EXPECT_TRUE(good->disable_compression);

  // A server override keeps the credentials and the CA, and drops the server name that
  // belonged to the old address.
  Result<RestConfig> moved = ClientConfig(*config, {.server = "https://10.1.1.1:6443"});
  ASSERT_TRUE(moved.ok());
  // Starting from the full result and changing two fields lets one comparison cover the rest,
  // instead of repeating each assertion above.
  RestConfig expected = *good;
  expected.host = "https://10.1.1.1:6443";
  expected.tls.server_name = "";
  EXPECT_EQ(*moved, expected);

  Result<RestConfig> basic = ClientConfig(*config, {.context = "other"});
  ASSERT_TRUE(basic.ok());
  // Skipping verification is accepted here because this cluster names no CA; the insecure-ca
  // context covers the refused combination.
  EXPECT_TRUE(basic->tls.insecure);
  EXPECT_EQ(basic->username, "ann");
  EXPECT_EQ(basic->password, "pw");
}

TEST(ClientConfigTest, EmptyConfig) {
  Kubeconfig empty;
  // With neither a context nor a server there is nothing to resolve, and ClientConfig itself
  // reports it. The pod fallback belongs to BuildRestConfig and plays no part here.
  Result<RestConfig> rc = ClientConfig(empty, {});
  ASSERT_FALSE(rc.ok());
  EXPECT_EQ(rc.status().message(), "invalid configuration: no configuration has been provided");

  // A server alone is enough: the function returns before looking for a cluster or user, so the
  // token below must be empty.
  rc = ClientConfig(empty, {.server = "https://only.server:1"});
  ASSERT_TRUE(rc.ok()) << rc.status().message();
  EXPECT_EQ(rc->host, "https://only.server:1");
  EXPECT_EQ(rc->bearer_token, "");
}

TEST(BuildRestConfigTest, InClusterFallback) {
  TempDir sa;
  sa.Write("token", "pod-token");
  sa.Write("ca.crt", "pod-ca");
  // dir points at the temporary directory in place of the standard mount path, so the test does
  // not depend on running inside a pod.
  InClusterSource pod{.host = "10.96.0.1", .port = "443", .dir = sa.path()};
  ASSERT_TRUE(pod.Possible());

  TempDir dir;
  LoadingRules nothing;
  // A listed file that does not exist is skipped, which makes this an empty configuration and not
  // an error. Only explicit_path insists on the file.
  nothing.precedence = {dir.path() + "/absent"};

  // No kubeconfig anywhere: the pod's configuration.
  Result<RestConfig> rc = BuildRestConfig(nothing, {}, pod);
  ASSERT_TRUE(rc.ok()) << rc.status().message();
  EXPECT_EQ(rc->host, "https://10.96.0.1:443");
  // The path of the token file is expected, not its content, which InClusterConfig reads only as a
  // check.
  EXPECT_EQ(rc->bearer_token_file, sa.path() + "/token");
  EXPECT_EQ(rc->tls.ca_file, sa.path() + "/ca.crt");

  InClusterSource pod6 = pod;
  // The colons in the address must bring out the brackets, or the port could not be told from the
  // address.
  pod6.host = "fd00::1";
  rc = BuildRestConfig(nothing, {}, pod6);
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ(rc->host, "https://[fd00::1]:443");

  // A kubeconfig that names a server wins over the pod.
  std::string file = dir.Write("config", kValidation);
  LoadingRules with_file;
  // The file's current context is good, whose cluster has a server, so the pod is not used even
  // though Possible() is true.
  with_file.precedence = {file};
  rc = BuildRestConfig(with_file, {}, pod);
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ(rc->host, "https://c.example:6443");

  // So does a server given on its own.
  rc = BuildRestConfig(nothing, {.server = "https://given:1"}, pod);
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ(rc->host, "https://given:1");

  // An unknown context stays an error inside a pod.
  rc = BuildRestConfig(with_file, {.context = "nope"}, pod);
  ASSERT_FALSE(rc.ok());
  EXPECT_EQ(rc.status().message(), "invalid configuration: context \"nope\" does not exist");

  // An explicit kubeconfig that does not exist is an error even inside a pod.
  LoadingRules explicit_missing;
  explicit_missing.explicit_path = dir.path() + "/absent";
  rc = BuildRestConfig(explicit_missing, {}, pod);
  ASSERT_FALSE(rc.ok());
  EXPECT_THAT(rc.status().message(), HasSubstr(dir.path() + "/absent"));

  // Outside a pod (no token mounted, or no service address) there is no fallback.
  for (const InClusterSource& outside : {InClusterSource{.host = "10.96.0.1", .port = "443", .dir = dir.path()},
                                         InClusterSource{.host = "", .port = "443", .dir = sa.path()}}) {
    // The first source has a service address but no token file in its directory; the second has
    // the token but no host. Either gap alone must rule out the pod.
    EXPECT_FALSE(outside.Possible());
    rc = BuildRestConfig(nothing, {}, outside);
    ASSERT_FALSE(rc.ok());
    // The error must be the one from ClientConfig, which shows that the in-cluster branch, with
    // its own message about the missing variables, was not entered.
    EXPECT_EQ(rc.status().message(), "invalid configuration: no configuration has been provided");
  }
}

}  // namespace
}  // namespace arkvale::kube
