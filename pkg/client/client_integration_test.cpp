// RestClient against the local test cluster.
#include "pkg/client/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/kube/cluster_testing.h"
#include "platform/kube/testing.h"
#include "platform/kube/util.h"
#include "platform/log/log.h"
#include "platform/testing/testing.h"

namespace arkvale::client {
namespace {

using kube::testing::ClusterDir;
using kube::testing::KubeconfigPath;
using ::testing::HasSubstr;
using ::testing::Not;

const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

std::string ServerPort() {
  std::string host = kube::testing::LoadConfig("admin").host;
  return host.substr(host.rfind(':') + 1);
}

class RestClientKubeconfigTest : public ::testing::TestWithParam<std::string> {};

// Each kubeconfig: the mapper discovers on first use, and the dynamic client lists.
TEST_P(RestClientKubeconfigTest, MapsAndLists) {
  Result<RestClient> client = RestClient::New("", "", KubeconfigPath(GetParam()));
  ASSERT_TRUE(client.ok()) << client.status().message();
  Result<kube::RESTMapping> mapping = client->GetRestMapper()->Mapping({"", "v1", "ConfigMap"});
  ASSERT_TRUE(mapping.ok()) << mapping.status().message();
  EXPECT_EQ(mapping->resource, kConfigMaps);
  Result<kube::ObjectList> list = client->GetDynamicClientSet()->Resource(mapping->resource).Namespace("")->List({});
  ASSERT_TRUE(list.ok()) << list.status().message();
}

INSTANTIATE_TEST_SUITE_P(Kubeconfigs, RestClientKubeconfigTest,
                         ::testing::Values("admin", "cert", "exec", "restricted"),
                         [](const auto& info) { return info.param; });

TEST(RestClientTest, ApiServerOverrideKeepsCredentials) {
  // localhost is in the server's certificate, and the cluster's CA stays in use.
  std::string server = "https://localhost:" + ServerPort();
  Result<RestClient> client = RestClient::New(server, "", KubeconfigPath("cert"));
  ASSERT_TRUE(client.ok()) << client.status().message();
  EXPECT_EQ(client->GetRestConfig().host, server);
  // Secrets need the kubeconfig's client certificate.
  Result<kube::ObjectList> secrets =
      client->GetDynamicClientSet()->Resource({"", "v1", "secrets"}).Namespace("kube-system")->List({});
  EXPECT_TRUE(secrets.ok()) << secrets.status().message();
}

TEST(RestClientTest, UnknownContextFailsInNew) {
  Result<RestClient> client = RestClient::New("", "no-such-context", KubeconfigPath("admin"));
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.status().message(),
            "failed to build a restconfig: invalid configuration: context \"no-such-context\" does not exist");
}

TEST(RestClientTest, UnreachableServerFailsAtTheFirstRequest) {
  Result<RestClient> client = RestClient::New("https://127.0.0.1:1", "", KubeconfigPath("admin"));
  ASSERT_TRUE(client.ok()) << client.status().message();
  Result<kube::ObjectList> list = client->GetDynamicClientSet()->Resource(kConfigMaps).Namespace("")->List({});
  ASSERT_FALSE(list.ok());
  EXPECT_THAT(list.status().message(), HasSubstr("Get \"https://127.0.0.1:1/api/v1/configmaps\""));
}

// A pod's configuration: no kubeconfig anywhere, the service address in the environment
// and a mounted token and CA.
TEST(RestClientTest, InClusterConfiguration) {
  kube::testing::TempDir home, sa;
  sa.Write("token", kube::testing::LoadConfig("admin").bearer_token);
  sa.Write("ca.crt", *kube::testing::ReadFile(ClusterDir() + "/pki/ca.crt"));
  testutil::EnvGuard env({{"KUBECONFIG", ""}, {"HOME", home.path()}});
  kube::InClusterSource pod{.host = "127.0.0.1", .port = ServerPort(), .dir = sa.path()};
  Result<RestClient> client = RestClient::New("", "", "", pod);
  ASSERT_TRUE(client.ok()) << client.status().message();
  EXPECT_EQ(client->GetRestConfig().bearer_token_file, sa.path() + "/token");
  Result<kube::ObjectList> list = client->GetDynamicClientSet()->Resource(kConfigMaps).Namespace("")->List({});
  EXPECT_TRUE(list.ok()) << list.status().message();

  // An explicit kubeconfig that does not exist is not replaced by the pod's configuration.
  client = RestClient::New("", "", home.path() + "/.kube/config", pod);
  ASSERT_FALSE(client.ok());
  EXPECT_THAT(client.status().message(), HasSubstr("failed to build a restconfig: stat " + home.path()));
}

// Standard error, at the highest verbosity, while every kind of credential is in use:
// request lines appear, credentials never.
TEST(RestClientTest, NoCredentialOnStandardError) {
  kube::testing::TempDir dir;
  std::string captured = dir.path() + "/stderr";
  int saved = ::dup(STDERR_FILENO);
  int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  log::SetVerbosity(100);

  std::string ns = kube::testing::UniqueName("stderr");
  for (const char* name : {"admin", "cert", "exec", "restricted"}) {
    Result<RestClient> client = RestClient::New("", "", KubeconfigPath(name));
    ASSERT_TRUE(client.ok());
    (void)client->GetRestMapper()->Mapping({"", "v1", "Secret"});
    auto dyn = client->GetDynamicClientSet();
    (void)dyn->Resource({"", "v1", "secrets"}).Namespace("")->List({});
    (void)dyn->Resource({"", "v1", "namespaces"})
        .Namespace("")
        ->Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
    if (auto watch = dyn->Resource(kConfigMaps).Namespace(ns)->Watch({}); watch.ok()) (*watch)->Stop();
  }
  // A plugin that fails still shows no credential.
  kube::RestConfig failing = kube::testing::LoadConfig("exec");
  failing.exec.args = {dir.path() + "/missing-token-file"};
  (void)kube::DynamicClient::New(failing).value()->Resource(kConfigMaps).Namespace("")->List({});

  log::SetVerbosity(0);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::string err = *kube::testing::ReadFile(captured);
  EXPECT_THAT(err, HasSubstr("GET https://127.0.0.1:" + ServerPort() + "/api/v1/secrets 200"));
  EXPECT_THAT(err, HasSubstr("POST https://127.0.0.1:" + ServerPort() + "/api/v1/namespaces 201"));
  EXPECT_THAT(err, HasSubstr("running the exec credential plugin"));
  std::vector<std::string> secrets = {kube::testing::LoadConfig("admin").bearer_token,
                                      kube::testing::LoadConfig("restricted").bearer_token,
                                      *kube::testing::ReadFile(ClusterDir() + "/exec.token"),
                                      "Authorization",
                                      "Bearer",
                                      "PRIVATE KEY"};
  std::string key = *kube::testing::ReadFile(ClusterDir() + "/pki/client.key");
  // Each line of the key's body.
  for (size_t pos = 0, end; (end = key.find('\n', pos)) != std::string::npos; pos = end + 1) {
    std::string line = key.substr(pos, end - pos);
    if (line.size() > 20 && line.find("-----") == std::string::npos) secrets.push_back(line);
  }
  for (std::string secret : secrets) {
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == ' ')) secret.pop_back();
    ASSERT_FALSE(secret.empty());
    EXPECT_THAT(err, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace arkvale::client
