// Archives that hold everything a restore needs: backups of a source cluster restored into
// a target cluster, both private to this program (scripts/cluster); kubectl, as the
// clusters' admin, tells what is there. The tests share the clusters and run in the order
// written.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/util/zip_testing.h"
#include "platform/kube/cluster_testing.h"
#include "platform/kube/testing.h"
#include "platform/testing/testing.h"
#include "platform/yaml/yaml.h"

namespace arkvale::restore {
namespace {

using kube::testing::CommandResult;
using kube::testing::Kubectl;
using kube::testing::PrivateCluster;
using kube::testing::TempDir;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A headless Service and the StatefulSet that names it; a namespace of ordinary objects;
// and an apps Deployment beside a custom Deployment of the same name and namespace.
constexpr char kSource[] = R"(
apiVersion: v1
kind: Namespace
metadata: {name: headless}
---
apiVersion: v1
kind: Service
metadata: {name: db, namespace: headless}
spec:
  clusterIP: None
  selector: {app: db}
  ports: [{name: pg, port: 5432}]
---
apiVersion: apps/v1
kind: StatefulSet
metadata: {name: db, namespace: headless}
spec:
  serviceName: db
  replicas: 1
  selector: {matchLabels: {app: db}}
  template:
    metadata: {labels: {app: db}}
    spec: {containers: [{name: pg, image: registry.example/pg:16}]}
---
apiVersion: v1
kind: Namespace
metadata: {name: shop, labels: {team: checkout}}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: settings, namespace: shop}
data: {currency: EUR}
---
apiVersion: v1
kind: Secret
metadata: {name: token, namespace: shop}
stringData: {value: not-a-real-one}
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: cart, namespace: shop}
---
apiVersion: v1
kind: Service
metadata: {name: cart, namespace: shop}
spec:
  selector: {app: cart}
  ports: [{port: 80}]
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: cart, namespace: shop}
spec:
  selector: {matchLabels: {app: cart}}
  template:
    metadata: {labels: {app: cart}}
    spec: {containers: [{name: cart, image: registry.example/cart:1}]}
---
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: deployments.twins.example.com}
spec:
  group: twins.example.com
  scope: Namespaced
  names: {plural: deployments, singular: deployment, kind: Deployment, listKind: DeploymentList}
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}
---
apiVersion: v1
kind: Namespace
metadata: {name: twins}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: twins}
spec:
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec: {containers: [{name: web, image: registry.example/web:2}]}
)";

// Applied once the definition is served.
constexpr char kCustomDeployment[] = R"(
apiVersion: twins.example.com/v1
kind: Deployment
metadata: {name: web, namespace: twins}
spec: {rollout: blue-green}
)";

testutil::ProcessResult arkvale(const std::string& command, const std::string& cluster_dir,
                                std::vector<std::string> args, const std::string& cwd) {
  std::vector<std::string> argv = {ARKVALE_BINARY, command, "-k", cluster_dir + "/admin.kubeconfig"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::RunProcess(argv, {.env = {{"KUBECONFIG", std::nullopt}}, .cwd = cwd, .timeout_seconds = 300});
}

json kubectlJson(const std::string& args, const std::string& cluster_dir) {
  CommandResult r = Kubectl("get " + args + " -o json", cluster_dir);
  EXPECT_EQ(r.status, 0) << args << ": " << r.output;
  return json::parse(r.output, nullptr, false);
}

// "kind/name" of every object of the namespace's usual kinds, as kubectl lists them.
std::set<std::string> objectsIn(const std::string& ns, const std::string& cluster_dir) {
  const json list = kubectlJson(
      "-n " + ns + " configmaps,secrets,serviceaccounts,services,deployments.apps," + "statefulsets.apps", cluster_dir);
  std::set<std::string> out;
  for (const json& o : list["items"]) out.insert(o.value("kind", "") + "/" + o["metadata"].value("name", ""));
  return out;
}

class RoundTripTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    source_ = new PrivateCluster(dir_->path() + "/source");
    target_ = new PrivateCluster(dir_->path() + "/target");
    std::filesystem::create_directories(work());
    std::ofstream(work() + "/source.yaml") << kSource;
    std::ofstream(work() + "/custom.yaml") << kCustomDeployment;
    CommandResult applied = Kubectl("apply -f " + work() + "/source.yaml", source_->dir());
    ASSERT_EQ(applied.status, 0) << applied.output;
    CommandResult established =
        Kubectl("wait --for condition=Established --timeout=60s crd deployments.twins.example.com", source_->dir());
    ASSERT_EQ(established.status, 0) << established.output;
    CommandResult custom = Kubectl("apply -f " + work() + "/custom.yaml", source_->dir());
    ASSERT_EQ(custom.status, 0) << custom.output;
  }
  static void TearDownTestSuite() {
    delete target_;
    delete source_;
    delete dir_;
  }
  static std::string work() { return dir_->path() + "/work"; }
  // Backs the source up into work()/NAME.zip; returns the archive's files below its top.
  static std::map<std::string, std::string> backup(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"-d", name});
    testutil::ProcessResult run = arkvale("backup", source_->dir(), args, work());
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    return util::testing::ReadZipBelowTop(work() + "/" + name + ".zip");
  }

  static TempDir* dir_;
  static PrivateCluster* source_;
  static PrivateCluster* target_;
};

TempDir* RoundTripTest::dir_ = nullptr;
PrivateCluster* RoundTripTest::source_ = nullptr;
PrivateCluster* RoundTripTest::target_ = nullptr;

// The archive keeps the headless Service's "None" (an allocated address is no part of an
// object, "None" is), so the restored Service is headless again and the StatefulSet's pods
// keep their DNS names.
TEST_F(RoundTripTest, HeadlessServiceAndItsStatefulSetKeepClusterIPNone) {
  const std::map<std::string, std::string> files = backup("headless", {"-n", "headless"});
  ASSERT_EQ(files.count("headless/service-db.yaml"), 1u);
  const Result<json> dumped = yaml::ToJson(files.at("headless/service-db.yaml"));
  ASSERT_TRUE(dumped.ok()) << dumped.status().message();
  EXPECT_EQ((*dumped)["spec"]["clusterIP"], "None");
  EXPECT_EQ((*dumped)["spec"]["clusterIPs"], json::array({"None"}));

  testutil::ProcessResult run = arkvale("restore", target_->dir(), {"-d", "headless.zip"}, work());
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  const json service = kubectlJson("-n headless service db", target_->dir());
  EXPECT_EQ(service["spec"]["clusterIP"], "None");
  EXPECT_EQ(service["spec"]["clusterIPs"], json::array({"None"}));
  EXPECT_EQ(kubectlJson("-n headless statefulset db", target_->dir())["spec"]["serviceName"], "db");
}

// A backup of selected namespaces holds their Namespace objects, so that it restores into
// a cluster without them: every object created, labels of the namespace included.
TEST_F(RoundTripTest, NamespaceBackupRestoresIntoAClusterWithoutTheNamespace) {
  const std::map<std::string, std::string> files = backup("shop", {"-n", "shop"});
  EXPECT_EQ(files.count("namespace-shop.yaml"), 1u);
  for (const auto& [name, content] : files) {
    EXPECT_TRUE(name == "namespace-shop.yaml" || name.starts_with("shop/")) << name << ": not of namespace shop";
  }
  ASSERT_NE(Kubectl("get namespace shop", target_->dir()).status, 0) << "the target has no shop yet";

  testutil::ProcessResult run = arkvale("restore", target_->dir(), {"-d", "shop.zip"}, work());
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("bare Namespace"))) << "the archive holds it";
  EXPECT_EQ(kubectlJson("namespace shop", target_->dir())["metadata"]["labels"]["team"], "checkout");
  const std::set<std::string> want = objectsIn("shop", source_->dir());
  EXPECT_THAT(want, Contains("Deployment/cart"));
  std::set<std::string> got = objectsIn("shop", target_->dir());
  got.erase("ServiceAccount/default");  // a namespace's own, where a cluster makes it
  std::set<std::string> wantNoDefault = want;
  wantNoDefault.erase("ServiceAccount/default");
  EXPECT_EQ(got, wantNoDefault);
}

// An archive without the Namespace object (made before backups recorded it) restores all
// the same: the restore creates the namespace bare, and a dry run reports that it would.
TEST_F(RoundTripTest, MissingNamespaceIsCreatedBareAndReportedByTheDryRun) {
  std::map<std::string, std::string> files = util::testing::ReadZipBelowTop(work() + "/shop.zip");
  ASSERT_EQ(files.erase("namespace-shop.yaml"), 1u);
  std::map<std::string, std::string> old;
  for (const auto& [name, content] : files) old["old-20240101000000/" + name] = content;
  util::testing::WriteZip(work() + "/old.zip", old);
  // Into a namespace that the target does not have either.
  const std::vector<std::string> args = {"-d", "old.zip", "--namespace-mapping", "shop=shop-old"};

  std::vector<std::string> dry = args;
  dry.push_back("--dry-run");
  testutil::ProcessResult dryRun = arkvale("restore", target_->dir(), dry, work());
  EXPECT_EQ(dryRun.exit_status, 0) << dryRun.out << dryRun.err;
  EXPECT_THAT(dryRun.err, HasSubstr("Dry run: the archive holds objects of namespace shop-old but no Namespace "
                                    "object, and the cluster has none: a bare Namespace shop-old would be created"));
  EXPECT_NE(Kubectl("get namespace shop-old", target_->dir()).status, 0) << "a dry run writes nothing";

  testutil::ProcessResult run = arkvale("restore", target_->dir(), args, work());
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("the archive holds objects of namespace shop-old but no Namespace object, and the "
                                 "cluster has none: creating a bare Namespace shop-old"));
  EXPECT_EQ(objectsIn("shop-old", target_->dir()).count("Deployment/cart"), 1u);
  const json ns = kubectlJson("namespace shop-old", target_->dir());
  EXPECT_FALSE(ns["metadata"].contains("labels") && ns["metadata"]["labels"].contains("team")) << "bare";

  // Once the cluster has it, nothing is said about it.
  testutil::ProcessResult again = arkvale("restore", target_->dir(), args, work());
  EXPECT_EQ(again.exit_status, 0) << again.out << again.err;
  EXPECT_THAT(again.err, Not(HasSubstr("bare Namespace")));
}

// Two kinds named Deployment: the apps one keeps the plain file name, the custom one's
// name carries its group; both objects are in the archive and both are restored.
TEST_F(RoundTripTest, KindsSharingANameInDifferentGroupsAreBothRestored) {
  const std::map<std::string, std::string> files = backup("twins", {});
  ASSERT_EQ(files.count("twins/deployment-web.yaml"), 1u);
  ASSERT_EQ(files.count("twins/deployment.twins.example.com-web.yaml"), 1u);
  EXPECT_THAT(files.at("twins/deployment-web.yaml"), HasSubstr("apiVersion: apps/v1"));
  EXPECT_THAT(files.at("twins/deployment.twins.example.com-web.yaml"), HasSubstr("apiVersion: twins.example.com/v1"));
  EXPECT_THAT(files.at("twins/deployment.twins.example.com-web.yaml"), HasSubstr("rollout: blue-green"));

  // The definition, the namespace and both Deployments, from the one archive.
  testutil::ProcessResult run = arkvale("restore", target_->dir(),
                                        {"-d", "twins.zip", "--include-kind", "customresourcedefinition",
                                         "--include-kind", "namespace", "--include-kind", "deployment"},
                                        work());
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("Created resource(kind=Deployment, twins/web)"));
  EXPECT_EQ(kubectlJson("-n twins deployments.apps web",
                        target_->dir())["spec"]["template"]["spec"]["containers"][0]["image"],
            "registry.example/web:2");
  EXPECT_EQ(kubectlJson("-n twins deployments.twins.example.com web", target_->dir())["spec"]["rollout"], "blue-green");
}

// Errors name what the user can act on: the archive's path, and an object file as the
// archive names it, not the extraction directory that is gone by the time they are read.
TEST_F(RoundTripTest, ErrorsNameTheArchiveAndTheEntry) {
  TempDir dir;
  std::ofstream(dir.path() + "/not-a-zip.zip") << "plain text\n";
  std::filesystem::create_directory(dir.path() + "/a-directory.zip");
  util::testing::WriteZip(dir.path() + "/broken.zip",
                          {{"d/namespace-shop.yaml", "kind: Namespace\n"}, {"d/shop/configmap-x.yaml", "kind: [\n"}});
  struct Case {
    std::string archive;
    std::string printed;  // standard output, from its start
  };
  const Case cases[] = {
      {"missing.zip", "depress zip failed: missing.zip: open the zip file error: No such file"},
      {"not-a-zip.zip", "depress zip failed: not-a-zip.zip: open the zip file error: Not a zip archive"},
      {dir.path() + "/a-directory.zip", "depress zip failed: " + dir.path() + "/a-directory.zip: open the zip file "},
      {"broken.zip",
       "decode backup resource file error: shop dir not exist: unmarshal yaml file shop/configmap-x.yaml error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    testutil::ProcessResult r = arkvale("restore", target_->dir(), {"-d", c.archive}, dir.path());
    EXPECT_EQ(r.exit_status, 255) << r.err;
    EXPECT_THAT(r.out, StartsWith(c.printed));
    EXPECT_THAT(r.out, Not(HasSubstr("arkvale-restore-"))) << "the private extraction directory";
  }
}

}  // namespace
}  // namespace arkvale::restore
