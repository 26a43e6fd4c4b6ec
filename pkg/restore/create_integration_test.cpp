// Waiting for a new CustomResourceDefinition to be established, against the shared test
// cluster; kubectl tells what the server holds.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/restore/create.h"
#include "platform/kube/cluster_testing.h"
#include "platform/kube/dynamic.h"
#include "platform/testing/testing.h"

namespace arkvale::restore {
namespace {

using kube::testing::Kubectl;
using ::testing::HasSubstr;

std::shared_ptr<kube::DynamicClient> adminClient() {
  Result<std::shared_ptr<kube::DynamicClient>> client = kube::DynamicClient::New(kube::testing::LoadConfig("admin"));
  EXPECT_TRUE(client.ok()) << client.status().message();
  return client.ok() ? *client : nullptr;
}

// Right after its create the definition is not established yet; once the wait returns,
// the server says it is and serves its kind: an object of it is created at once.
TEST(CreateIntegrationTest, AwaitEstablishedReturnsOnceTheKindIsServed) {
  std::shared_ptr<kube::DynamicClient> client = adminClient();
  ASSERT_NE(client, nullptr);
  const std::string group = kube::testing::UniqueName("await") + ".demo.arkvale.io";
  const std::string name = "gizmos." + group;
  kube::Object definition = {{"apiVersion", "apiextensions.k8s.io/v1"},
                             {"kind", "CustomResourceDefinition"},
                             {"metadata", {{"name", name}}},
                             {"spec",
                              {{"group", group},
                               {"scope", "Cluster"},
                               {"names", {{"plural", "gizmos"}, {"singular", "gizmo"}, {"kind", "Gizmo"}}},
                               {"versions",
                                {{{"name", "v1"},
                                  {"served", true},
                                  {"storage", true},
                                  {"schema", {{"openAPIV3Schema", {{"type", "object"}}}}}}}}}}};
  Result<kube::Object> created =
      client->Resource({"apiextensions.k8s.io", "v1", "customresourcedefinitions"}).Namespace("")->Create(definition);
  ASSERT_TRUE(created.ok()) << created.status().message();

  Status established = awaitEstablished(*client, name, std::chrono::seconds(30));
  EXPECT_TRUE(established.ok()) << established.message();
  kube::testing::CommandResult condition =
      Kubectl("get crd " + name + " -o jsonpath='{.status.conditions[?(@.type==\"Established\")].status}'");
  EXPECT_EQ(condition.output, "True");
  testutil::TempDir dir;
  const std::string file = dir.path() + "/gizmo.yaml";
  std::ofstream(file) << "apiVersion: " << group << "/v1\nkind: Gizmo\nmetadata:\n  name: first\n";
  kube::testing::CommandResult gizmo = Kubectl("create -f " + file);
  EXPECT_EQ(gizmo.status, 0) << gizmo.output;
  Kubectl("delete crd " + name + " --wait=false");
}

// A definition that does not exist is waited for until the time is up, and the error says so.
TEST(CreateIntegrationTest, AwaitEstablishedGivesUpOnAMissingDefinition) {
  std::shared_ptr<kube::DynamicClient> client = adminClient();
  ASSERT_NE(client, nullptr);
  auto start = std::chrono::steady_clock::now();
  Status established = awaitEstablished(*client, "nothings.missing.arkvale.io", std::chrono::milliseconds(1));
  EXPECT_THAT(established.message(), HasSubstr("nothings.missing.arkvale.io is not established after 1 s"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace arkvale::restore
