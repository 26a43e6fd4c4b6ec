// RestClient::New without a cluster: what fails in New and what only fails later.
#include "pkg/client/client.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/kube/testing.h"
#include "platform/testing/testing.h"

namespace arkvale::client {
namespace {

using kube::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kConfig[] = R"(
current-context: main
clusters:
- name: c
  cluster: {server: "https://127.0.0.1:1", insecure-skip-tls-verify: true}
contexts:
- name: main
  context: {cluster: c, user: u}
- name: lost-cert
  context: {cluster: c, user: lost-cert}
users:
- name: u
  user: {token: t}
- name: lost-cert
  user: {client-certificate: certs/missing.crt, client-key: certs/missing.key}
)";

TEST(RestClientTest, NewFailures) {
  TempDir dir;
  std::string path = dir.Write("config", kConfig);
  struct Case {
    std::string api_server;
    std::string context;
    std::string kubeconfig;
    std::string error;
  };
  const Case cases[] = {
      {"", "nope", path, "failed to build a restconfig: invalid configuration: context \"nope\" does not exist"},
      {"https://10.0.0.1", "nope", path,
       "failed to build a restconfig: invalid configuration: context \"nope\" does not exist"},
      {"", "", dir.path() + "/absent",
       "failed to build a restconfig: stat " + dir.path() + "/absent: no such file or directory"},
      // The configuration loads; the transport cannot read the certificate: its own error.
      {"", "lost-cert", path, "unable to read client-cert: open " + dir.path() + "/certs/missing.crt"},
      // Files that cannot be read used to load as an empty configuration.
      {"", "", dir.path(), "failed to build a restconfig: read " + dir.path() + ": is a directory"},
      {"", "", "/proc/self/mem", "failed to build a restconfig: read /proc/self/mem: input/output error"},
      // Schemes other than https and http are refused before any connection.
      {"file:///etc/passwd", "", path, "the server address \"file:///etc/passwd\" has the unsupported scheme \"file\""},
      {"gopher://127.0.0.1:1", "", path, "has the unsupported scheme \"gopher\""},
  };
  for (const Case& c : cases) {
    Result<RestClient> client = RestClient::New(c.api_server, c.context, c.kubeconfig, kube::InClusterSource{});
    ASSERT_FALSE(client.ok()) << c.context;
    EXPECT_THAT(client.status().message(), HasSubstr(c.error));
  }
}

TEST(RestClientTest, UnreachableServerFailsAtTheFirstRequestOnly) {
  TempDir dir;
  std::string path = dir.Write("config", kConfig);
  Result<RestClient> client = RestClient::New("", "", path, kube::InClusterSource{});
  ASSERT_TRUE(client.ok()) << client.status().message();
  EXPECT_EQ(client->GetRestConfig().host, "https://127.0.0.1:1");
  EXPECT_EQ(client->GetRestConfig().bearer_token, "t");
  Result<kube::RESTMapping> mapping = client->GetRestMapper()->Mapping({"", "v1", "ConfigMap"});
  ASSERT_FALSE(mapping.ok());
  EXPECT_THAT(mapping.status().message(), HasSubstr("Get \"https://127.0.0.1:1/api\": "));
}

// A password in the server address never shows in an error text.
TEST(RestClientTest, ServerAddressUserInformationIsHidden) {
  TempDir dir;
  std::string path = dir.Write("config", kConfig);
  Result<RestClient> client = RestClient::New("https://admin:s3cret@127.0.0.1:1", "", path, kube::InClusterSource{});
  ASSERT_TRUE(client.ok()) << client.status().message();
  Result<kube::RESTMapping> mapping = client->GetRestMapper()->Mapping({"", "v1", "ConfigMap"});
  ASSERT_FALSE(mapping.ok());
  EXPECT_THAT(mapping.status().message(), HasSubstr("Get \"https://***@127.0.0.1:1/api\": "));
  EXPECT_THAT(mapping.status().message(), Not(HasSubstr("s3cret")));
}

TEST(RestClientTest, EmptyKubeconfigSearchesTheEnvironment) {
  TempDir dir;
  std::string path = dir.Write("env/config", kConfig);
  testutil::EnvGuard env({{"KUBECONFIG", dir.path() + "/absent:" + path}});
  Result<RestClient> client = RestClient::New("https://override:6443", "", "", kube::InClusterSource{});
  ASSERT_TRUE(client.ok()) << client.status().message();
  EXPECT_EQ(client->GetRestConfig().host, "https://override:6443");
  EXPECT_EQ(client->GetRestConfig().bearer_token, "t");

  env.Set("KUBECONFIG", "");
  env.Set("HOME", dir.path());  // no .kube/config there
  client = RestClient::New("", "", "", kube::InClusterSource{});
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.status().message(),
            "failed to build a restconfig: invalid configuration: no configuration has been provided");
}

}  // namespace
}  // namespace arkvale::client
