// diff against the local test cluster: an archive against the cluster it was just taken
// from, against the same cluster after kubectl changed it, two archives against each other,
// a user who may not list every type, and server defaults that a hand-written archive
// leaves out.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/util/zip_testing.h"
#include "platform/kube/cluster_testing.h"
#include "platform/kube/testing.h"
#include "platform/testing/testing.h"

namespace arkvale::diff {
namespace {

using kube::testing::CommandResult;
using kube::testing::CreateNamespace;
using kube::testing::KubeconfigPath;
using kube::testing::Kubectl;
using kube::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Secret values before and after the change, as given and as the server stores them.
constexpr char kOldValue[] = "old-secret-value-4711";
constexpr char kOldBase64[] = "b2xkLXNlY3JldC12YWx1ZS00NzEx";
constexpr char kNewValue[] = "new-secret-value-0815";
constexpr char kNewBase64[] = "bmV3LXNlY3JldC12YWx1ZS0wODE1";

testutil::ProcessResult arkvale(std::vector<std::string> args, const std::string& cwd) {
  args.insert(args.begin(), ARKVALE_BINARY);
  return testutil::RunProcess(args, {.env = {{"KUBECONFIG", std::nullopt}}, .cwd = cwd, .timeout_seconds = 300});
}

void apply(const std::string& yaml) {
  TempDir dir;
  const std::string file = dir.Write("object.yaml", yaml);
  CommandResult r = Kubectl("apply -f " + file);
  ASSERT_EQ(r.status, 0) << r.output;
}

std::string secret(const std::string& ns, const std::string& value) {
  return "apiVersion: v1\nkind: Secret\nmetadata:\n  name: db\n  namespace: " + ns +
         "\nstringData:\n  password: " + value + "\n  user: admin\n";
}

std::string deployment(const std::string& ns, const std::string& name) {
  return "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: " + name + "\n  namespace: " + ns +
         "\nspec:\n  replicas: 1\n  selector:\n    matchLabels:\n      app: " + name +
         "\n  template:\n    metadata:\n      labels:\n        app: " + name +
         "\n    spec:\n      containers:\n      - name: main\n        image: registry.example/" + name + ":1\n";
}

// The lines of a text report that name a difference.
std::set<std::string> named(const std::string& out) {
  std::set<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string line = out.substr(start, end - start);
    for (const char* state : {"changed: ", "only in archive: ", "only in cluster: ", "only in other: "}) {
      if (line.starts_with(state)) lines.insert(line);
    }
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return lines;
}

void expectNoSecretValue(const testutil::ProcessResult& run) {
  for (const char* value : {kOldValue, kOldBase64, kNewValue, kNewBase64}) {
    EXPECT_THAT(run.out, Not(HasSubstr(value)));
    EXPECT_THAT(run.err, Not(HasSubstr(value)));
  }
}

TEST(DiffClusterTest, ArchiveAgainstItsClusterBeforeAndAfterChangesAndAgainstALaterArchive) {
  const std::string ns = CreateNamespace("diff");
  apply("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\n  namespace: " + ns +
        "\ndata:\n  color: blue\n  size: large\n");
  apply("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: untouched\n  namespace: " + ns + "\ndata:\n  a: b\n");
  apply(deployment(ns, "web"));
  apply(deployment(ns, "api"));
  apply(secret(ns, kOldValue));
  apply("apiVersion: v1\nkind: Service\nmetadata:\n  name: web\n  namespace: " + ns +
        "\nspec:\n  selector:\n    app: web\n  ports:\n  - port: 80\n");

  // Six objects and, as the backup selects a namespace, its Namespace object. Events are left
  // out: the cluster may record one about the test's objects at any time (a whole-suite run
  // found one in a fresh namespace), which is no change a user made.
  TempDir dir;
  testutil::ProcessResult backup =
      arkvale({"backup", "-k", KubeconfigPath("admin"), "-n", ns, "-x", "event", "-d", "before"}, dir.path());
  ASSERT_EQ(backup.exit_status, 0) << backup.out << backup.err;

  // The count line counts what the archive holds.
  const std::map<std::string, std::string> archived = util::testing::ReadZipBelowTop(dir.path() + "/before.zip");
  for (const std::string& file :
       {"namespace-" + ns + ".yaml", ns + "/configmap-settings.yaml", ns + "/configmap-untouched.yaml",
        ns + "/deployment-web.yaml", ns + "/deployment-api.yaml", ns + "/secret-db.yaml", ns + "/service-web.yaml"}) {
    EXPECT_TRUE(archived.contains(file)) << file;
  }
  const size_t objects = archived.size();
  const std::string among = "among " + std::to_string(objects) + " objects\n";

  // Untouched: nothing but the count line.
  testutil::ProcessResult same = arkvale({"diff", "before.zip", "-k", KubeconfigPath("admin"), "-n", ns}, dir.path());
  EXPECT_EQ(same.exit_status, 0) << same.out << same.err;
  EXPECT_EQ(same.out, "0 differences (0 changed, 0 only in archive, 0 only in cluster) " + among);

  CommandResult patched =
      Kubectl("patch configmap settings -n " + ns + " --type merge -p '{\"data\":{\"color\":\"red\"}}'");
  ASSERT_EQ(patched.status, 0) << patched.output;
  CommandResult deleted = Kubectl("delete deployment web -n " + ns);
  ASSERT_EQ(deleted.status, 0) << deleted.output;
  apply(secret(ns, kNewValue));

  const std::set<std::string> want = {"changed: ConfigMap " + ns + "/settings",
                                      "only in archive: Deployment.apps " + ns + "/web",
                                      "changed: Secret " + ns + "/db"};
  testutil::ProcessResult changed =
      arkvale({"diff", "before.zip", "-k", KubeconfigPath("admin"), "-n", ns}, dir.path());
  EXPECT_EQ(changed.exit_status, 1) << changed.out << changed.err;
  EXPECT_EQ(named(changed.out), want) << changed.out;
  EXPECT_THAT(changed.out, HasSubstr("-  color: blue\n+  color: red\n"));
  EXPECT_THAT(changed.out, HasSubstr("3 differences (2 changed, 1 only in archive, 0 only in cluster) " + among));
  EXPECT_THAT(changed.out, HasSubstr("-  password: (digest "));
  expectNoSecretValue(changed);

  testutil::ProcessResult json =
      arkvale({"diff", "before.zip", "-k", KubeconfigPath("admin"), "-n", ns, "-o", "json"}, dir.path());
  EXPECT_EQ(json.exit_status, 1) << json.out << json.err;
  nlohmann::json report = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << json.out;
  std::set<std::string> states;
  for (const auto& d : report["differences"])
    states.insert(d["state"].get<std::string>() + " " + d["kind"].get<std::string>());
  EXPECT_EQ(states, (std::set<std::string>{"changed ConfigMap", "changed Secret", "onlyInArchive Deployment"}));
  EXPECT_EQ(report["total"]["differences"], 3);
  expectNoSecretValue(json);

  // A second archive after the changes: the same three, and no cluster is asked.
  backup = arkvale({"backup", "-k", KubeconfigPath("admin"), "-n", ns, "-x", "event", "-d", "after"}, dir.path());
  ASSERT_EQ(backup.exit_status, 0) << backup.out << backup.err;
  testutil::ProcessResult archives =
      arkvale({"diff", "before.zip", "after.zip", "-k", "/nonexistent/kubeconfig"}, dir.path());
  EXPECT_EQ(archives.exit_status, 1) << archives.out << archives.err;
  EXPECT_EQ(named(archives.out), want) << archives.out;
  EXPECT_THAT(archives.out, HasSubstr("+++ other ConfigMap " + ns + "/settings\n"));
  expectNoSecretValue(archives);
  testutil::ProcessResult itself = arkvale({"diff", "after.zip", "after.zip"}, dir.path());
  EXPECT_EQ(itself.exit_status, 0) << itself.out << itself.err;

  // Selection and mapping: the archive's namespace compared with a copy under another name.
  const std::string copy = CreateNamespace("diff-copy");
  apply("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: untouched\n  namespace: " + copy + "\ndata:\n  a: b\n");
  testutil::ProcessResult mapped = arkvale({"diff", "before.zip", "-k", KubeconfigPath("admin"), "-n", ns,
                                            "--include-kind", "configmap", "--namespace-mapping", ns + "=" + copy},
                                           dir.path());
  EXPECT_EQ(mapped.exit_status, 1) << mapped.out << mapped.err;
  EXPECT_EQ(named(mapped.out), (std::set<std::string>{"only in archive: ConfigMap " + copy + "/settings",
                                                      "changed: ConfigMap " + copy + "/untouched"}))
      << mapped.out;
  // The copy was made later (and kubectl's annotation names its namespace); the mapped
  // namespace itself is no difference.
  EXPECT_THAT(mapped.out, HasSubstr("-  creationTimestamp: "));
  EXPECT_THAT(mapped.out, Not(HasSubstr("-  namespace: ")));
}

TEST(DiffClusterTest, AUserWhoMayNotListATypeGetsItNamedAndStatus255) {
  const std::string ns = CreateNamespace("diff-rbac");
  apply("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\n  namespace: " + ns + "\ndata:\n  a: b\n");
  apply(secret(ns, kOldValue));
  TempDir dir;
  testutil::ProcessResult backup = arkvale({"backup", "-k", KubeconfigPath("admin"), "-n", ns, "-d", "a"}, dir.path());
  ASSERT_EQ(backup.exit_status, 0) << backup.out << backup.err;

  // The restricted user may list configmaps and namespaces only.
  testutil::ProcessResult run = arkvale({"diff", "a.zip", "-k", KubeconfigPath("restricted"), "-n", ns}, dir.path());
  EXPECT_EQ(run.exit_status, 255) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("cannot list secrets in " + ns + ": "));
  EXPECT_THAT(run.out, HasSubstr("forbidden"));
  EXPECT_THAT(run.out, Not(HasSubstr("differences"))) << "no report when the comparison cannot be made";
  // The types it may list compare as usual.
  run = arkvale({"diff", "a.zip", "-k", KubeconfigPath("restricted"), "-n", ns, "-i", "configmap"}, dir.path());
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
}

TEST(DiffClusterTest, DefaultsTheServerAddsAreNoDifference) {
  const std::string ns = CreateNamespace("diff-defaults");
  TempDir dir;
  // Created without kubectl's annotation, so that the archive below holds every field the
  // user gave.
  const std::string file = dir.Write("web.yaml", deployment(ns, "web"));
  CommandResult created = Kubectl("create -f " + file);
  ASSERT_EQ(created.status, 0) << created.output;

  // A hand-written archive: the object as the user wrote it, without the server's defaults
  // (strategy, revisionHistoryLimit, the pod template's defaults, ...).
  util::testing::WriteZip(dir.path() + "/hand.zip", {{"dump/" + ns + "/deployment-web.yaml", deployment(ns, "web")}});
  testutil::ProcessResult run = arkvale({"diff", "hand.zip", "-k", KubeconfigPath("admin"), "-n", ns}, dir.path());
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;

  // A field the user added is a difference all the same.
  CommandResult labelled = Kubectl("label deployment web tier=front -n " + ns);
  ASSERT_EQ(labelled.status, 0) << labelled.output;
  run = arkvale({"diff", "hand.zip", "-k", KubeconfigPath("admin"), "-n", ns}, dir.path());
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("+    tier: front\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("revisionHistoryLimit"))) << "defaults are not shown as added";
}

}  // namespace
}  // namespace arkvale::diff
