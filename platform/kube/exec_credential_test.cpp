#include "platform/kube/exec_credential.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/kube/testing.h"
#include "platform/kube/util.h"

namespace arkvale::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

constexpr char kV1[] = "client.authentication.k8s.io/v1";

// A plugin that records each run, its arguments, MYVAR and KUBERNETES_EXEC_INFO in its
// directory and prints the credential stored in ./reply.
std::string WritePlugin(const TempDir& dir) {
  return dir.Write("plugin.sh", R"(#!/bin/sh
dir=$(dirname "$0")
echo run >> "$dir/runs"
echo "$@" > "$dir/args"
printf '%s' "$MYVAR" > "$dir/myvar"
printf '%s' "$KUBERNETES_EXEC_INFO" > "$dir/info"
cat "$dir/reply"
)",
                   0755);
}

std::string Credential(const std::string& status) {
  return std::string(R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":)") + status +
         "}";
}

int Runs(const TempDir& dir) {
  Result<std::string> runs = internal::ReadFile(dir.path() + "/runs");
  return runs.ok() ? static_cast<int>(std::count(runs->begin(), runs->end(), '\n')) : 0;
}

RestConfig PluginConfig(const std::string& command) {
  RestConfig config;
  config.host = "https://api.example:6443";
  config.tls.ca_data = "CA PEM";
  config.has_exec = true;
  config.exec.command = command;
  config.exec.api_version = kV1;
  config.exec.args = {"--flag", "value"};
  config.exec.env = {{"MYVAR", "from-config"}};
  return config;
}

TEST(ExecCredentialTest, CachesUntilExpiry) {
  TempDir dir;
  RestConfig config = PluginConfig(WritePlugin(dir));
  dir.Write("reply", Credential(R"({"token":"t1","expirationTimestamp":"2999-01-01T00:00:00Z"})"));
  ExecCredentialProvider provider(config.exec, ExecCredentialProvider::ExecInfo(config));

  Result<ExecCredential> first = provider.Get();
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->token, "t1");
  ASSERT_TRUE(first->expiry.has_value());
  Result<ExecCredential> second = provider.Get();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->token, "t1");
  EXPECT_EQ(Runs(dir), 1);

  // A credential that has expired is replaced at the next use.
  dir.Write("reply", Credential(R"({"token":"t2","expirationTimestamp":"2000-01-01T10:00:00.5+02:00"})"));
  ASSERT_TRUE(provider.Invalidate(*second));
  EXPECT_EQ(provider.Get()->token, "t2");
  EXPECT_EQ(provider.Get()->token, "t2");
  EXPECT_EQ(Runs(dir), 3);
}

TEST(ExecCredentialTest, InvalidateDropsOnlyTheCredentialInUse) {
  TempDir dir;
  RestConfig config = PluginConfig(WritePlugin(dir));
  dir.Write("reply", Credential(R"({"token":"t"})"));  // no expiry: kept until rejected
  ExecCredentialProvider provider(config.exec, ExecCredentialProvider::ExecInfo(config));
  Result<ExecCredential> used = provider.Get();
  ASSERT_TRUE(used.ok());
  // Two requests were refused with the same credential: the plugin runs once more, not twice.
  EXPECT_TRUE(provider.Invalidate(*used));
  Result<ExecCredential> renewed = provider.Get();
  ASSERT_TRUE(renewed.ok());
  EXPECT_FALSE(provider.Invalidate(*used));
  EXPECT_EQ(provider.Get()->generation, renewed->generation);
  EXPECT_EQ(Runs(dir), 2);
}

TEST(ExecCredentialTest, ConcurrentCallersShareOneRun) {
  TempDir dir;
  RestConfig config = PluginConfig(WritePlugin(dir));
  dir.Write("reply", Credential(R"({"token":"t"})"));
  ExecCredentialProvider provider(config.exec, ExecCredentialProvider::ExecInfo(config));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_EQ(provider.Get()->token, "t"); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Runs(dir), 1);
}

TEST(ExecCredentialTest, PassesArgumentsEnvironmentAndExecInfo) {
  TempDir dir;
  RestConfig config = PluginConfig(WritePlugin(dir));
  config.exec.provide_cluster_info = true;
  config.tls.server_name = "api.internal";
  dir.Write("reply", Credential(R"({"clientCertificateData":"CERT","clientKeyData":"KEY"})"));
  ExecCredentialProvider provider(config.exec, ExecCredentialProvider::ExecInfo(config));
  Result<ExecCredential> cred = provider.Get();
  ASSERT_TRUE(cred.ok()) << cred.status().message();
  EXPECT_EQ(cred->cert_pem, "CERT");
  EXPECT_EQ(cred->key_pem, "KEY");
  EXPECT_EQ(*internal::ReadFile(dir.path() + "/args"), "--flag value\n");
  EXPECT_EQ(*internal::ReadFile(dir.path() + "/myvar"), "from-config");
  nlohmann::json info = nlohmann::json::parse(*internal::ReadFile(dir.path() + "/info"));
  EXPECT_EQ(info["apiVersion"], kV1);
  EXPECT_EQ(info["kind"], "ExecCredential");
  EXPECT_EQ(info["spec"]["interactive"], false);
  EXPECT_EQ(info["spec"]["cluster"]["server"], "https://api.example:6443");
  EXPECT_EQ(info["spec"]["cluster"]["tls-server-name"], "api.internal");
  EXPECT_EQ(info["spec"]["cluster"]["certificate-authority-data"], internal::Base64Encode("CA PEM"));

  // Without provideClusterInfo the cluster stays out of it.
  config.exec.provide_cluster_info = false;
  EXPECT_FALSE(nlohmann::json::parse(ExecCredentialProvider::ExecInfo(config))["spec"].contains("cluster"));
}

TEST(ExecCredentialTest, Failures) {
  TempDir dir;
  std::string plugin = WritePlugin(dir);
  struct Case {
    std::string command;
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {dir.path() + "/absent", "", "exec: executable \"" + dir.path() + "/absent\" not found. Install it from x."},
      {"arkvale-no-such-plugin", "", "exec: executable \"arkvale-no-such-plugin\" not found. Install it from x."},
      {dir.Write("failing.sh", "#!/bin/sh\necho 'token expired, log in again' >&2\nexit 3\n", 0755), "",
       "failed with exit code 3: token expired, log in again"},
      {plugin, "SECRET-not-json", "did not print an ExecCredential in JSON"},
      {plugin, R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{}})",
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin returned version "
       "client.authentication.k8s.io/v1beta1"},
      {plugin, Credential("{}"), "returned no token or cert/key pair"},
      {plugin, Credential(R"({"clientCertificateData":"C"})"),
       "returned only one of clientCertificateData and clientKeyData"},
      {plugin, Credential(R"({"token":"SECRET","expirationTimestamp":"tomorrow"})"),
       "returned an invalid expirationTimestamp \"tomorrow\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.reply);
    dir.Write("reply", c.reply);
    ExecConfig exec = PluginConfig(c.command).exec;
    exec.install_hint = "Install it from x.";
    ExecCredentialProvider provider(exec, "{}");
    Result<ExecCredential> cred = provider.Get();
    ASSERT_FALSE(cred.ok());
    EXPECT_THAT(cred.status().message(), HasSubstr(c.error));
    EXPECT_THAT(cred.status().message(), Not(HasSubstr("SECRET")));
  }
}

}  // namespace
}  // namespace arkvale::kube
