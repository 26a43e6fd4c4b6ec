// inspect on the archive of a real backup: its per-kind counts are what kubectl, as the
// cluster's admin, lists in the source cluster (seeded with test/fixtures/seed).
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/kube/cluster_testing.h"
#include "platform/kube/testing.h"
#include "platform/testing/testing.h"

namespace arkvale::inspect {
namespace {

using kube::testing::CommandResult;
using kube::testing::KubeconfigPath;
using kube::testing::Kubectl;
using kube::testing::RunCommand;
using kube::testing::TempDir;

// How many objects kubectl lists for `resource` in namespace `ns`.
int kubectlCount(const std::string& resource, const std::string& ns) {
  CommandResult r = Kubectl("get " + resource + " -n " + ns + " -o json");
  EXPECT_EQ(r.status, 0) << r.output;
  nlohmann::json list = nlohmann::json::parse(r.output, nullptr, false);
  // The value -1 marks output without an item list. Unlike 0 it cannot be taken for an empty
  // namespace, and the caller's check for more than 0 fails on it.
  return list.is_object() && list.contains("items") ? static_cast<int>(list["items"].size()) : -1;
}

// kubectl counts after the backup was taken, so the match needs the seeded objects to stay the
// same in number in between.
TEST(InspectClusterTest, CountsOfABackupMatchTheSourceCluster) {
  CommandResult seeded =
      RunCommand(std::string(ARKVALE_SOURCE_DIR) + "/test/fixtures/seed " + KubeconfigPath("admin") + " 2>&1");
  ASSERT_EQ(seeded.status, 0) << seeded.output;
  TempDir dir;
  testutil::ProcessResult backup =
      testutil::RunProcess({ARKVALE_BINARY, "backup", "-k", KubeconfigPath("admin"), "-d", dir.path() + "/out"},
                           {.env = {{"KUBECONFIG", std::nullopt}}, .cwd = dir.path(), .timeout_seconds = 300});
  ASSERT_EQ(backup.exit_status, 0) << backup.out << backup.err;

  testutil::ProcessResult run =
      testutil::RunProcess({ARKVALE_BINARY, "inspect", "-o", "json", dir.path() + "/out.zip"}, {.cwd = dir.path()});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.out;
  // An unreadable file would be missing from the counts, so the comparison below rests on this
  // list being empty.
  EXPECT_EQ(report["problems"], nlohmann::json::array());
  // A pair without a row counts as 0, so a missing kind shows up as a plain mismatch, such as 0
  // against 3.
  auto counted = [&](const std::string& ns, const std::string& kind) {
    for (const auto& row : report["kinds"]) {
      if (row["namespace"] == ns && row["kind"] == kind) return row["objects"].get<int>();
    }
    return 0;
  };

  struct Case {
    std::string ns, kind, resource;
  };
  // The group in names like deployments.apps keeps kubectl from choosing a type of the same name
  // in another group.
  const Case cases[] = {
      {"demo-web", "Deployment", "deployments.apps"},
      {"demo-web", "ReplicaSet", "replicasets.apps"},
      {"demo-web", "ConfigMap", "configmaps"},
      {"demo-web", "Service", "services"},
      {"demo-web", "Secret", "secrets"},
      {"demo-web", "ServiceAccount", "serviceaccounts"},
      {"demo-data", "StatefulSet", "statefulsets.apps"},
      {"demo-data", "Widget", "widgets.demo.arkvale.io"},
      {"demo-ops", "DaemonSet", "daemonsets.apps"},
      {"demo-ops", "CronJob", "cronjobs.batch"},
  };
  int64_t total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns + " " + c.kind);
    const int want = kubectlCount(c.resource, c.ns);
    // Without this, a kind absent from both the cluster and the archive would pass as 0 equal to
    // 0.
    EXPECT_GT(want, 0) << "the seed holds some";
    EXPECT_EQ(counted(c.ns, c.kind), want);
    total += want;
  }
  // The cases cover part of the kinds; Namespace objects, for one, add to the total, so it may
  // exceed the sum.
  EXPECT_GE(report["total"]["objects"].get<int64_t>(), total);

  // The table shows the same rows.
  testutil::ProcessResult table =
      testutil::RunProcess({ARKVALE_BINARY, "inspect", dir.path() + "/out.zip"}, {.cwd = dir.path()});
  ASSERT_EQ(table.exit_status, 0) << table.out << table.err;
  EXPECT_THAT(table.out, ::testing::StartsWith("NAMESPACE "));
  // The spaces around the number pin it whole: an expected count of 1 does not match a row with
  // 12.
  EXPECT_THAT(table.out, ::testing::ContainsRegex("\ndemo-data +StatefulSet +" +
                                                  std::to_string(counted("demo-data", "StatefulSet")) + " "));
  EXPECT_THAT(table.out, ::testing::ContainsRegex("\n<cluster> +Namespace +[0-9]+ "));
}

}  // namespace
}  // namespace arkvale::inspect
