// The restore command run as a whole: a backup of a seeded cluster restored into a fresh
// one, both private to this program (scripts/cluster); kubectl, as the clusters' admin,
// tells what is there.
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/restore/restore_testing.h"
#include "pkg/util/zip_testing.h"
#include "platform/kube/cluster_testing.h"
#include "platform/kube/testing.h"
#include "platform/testing/testing.h"

namespace arkvale::restore {
namespace {

using kube::testing::CommandResult;
using kube::testing::Kubectl;
using kube::testing::PrivateCluster;
using kube::testing::RunCommand;
using kube::testing::TempDir;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The objects of the seeded cluster that a restore leaves to their controllers: the
// ReplicaSets of its Deployment, and the API services that the API server writes itself
// (in a test cluster all of them).
bool leftToController(const std::string& file) {
  // Events are the source's history, skipped too; the API server writes some at times, so
  // an archive may or may not hold them.
  const std::string base = file.substr(file.rfind('/') + 1);
  return file.starts_with("demo-web/replicaset-") || file.starts_with("apiservice-") || base.starts_with("event-") ||
         base.starts_with("event.");
}

// The object files of the archive that a restore takes in hand (all but those above).
int restoredCount(const std::vector<std::string>& files) {
  return static_cast<int>(
      std::count_if(files.begin(), files.end(), [](const std::string& f) { return !leftToController(f); }));
}

// One seeded source cluster, its backup, and one fresh cluster to restore into, shared by
// the tests of this program (they run in the order written).
class RestoreClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    source_ = new PrivateCluster(dir_->path() + "/source");
    CommandResult seeded = RunCommand(std::string(ARKVALE_SOURCE_DIR) + "/test/fixtures/seed " + source_->dir() +
                                      "/admin.kubeconfig 2>&1");
    ASSERT_EQ(seeded.status, 0) << seeded.output;
    std::filesystem::create_directories(dir_->path() + "/work");
    auto backup = arkvale("backup", source_->dir(), {"-d", "dump"}, work());
    ASSERT_EQ(backup.exit_status, 0) << backup.err;
    fresh_ = new PrivateCluster(dir_->path() + "/fresh");
  }
  static void TearDownTestSuite() {
    delete fresh_;
    delete source_;
    delete dir_;
  }
  static std::string work() { return dir_->path() + "/work"; }
  static std::string archive() { return work() + "/dump.zip"; }

  static TempDir* dir_;
  static PrivateCluster* source_;
  static PrivateCluster* fresh_;
};

TempDir* RestoreClusterTest::dir_ = nullptr;
PrivateCluster* RestoreClusterTest::source_ = nullptr;
PrivateCluster* RestoreClusterTest::fresh_ = nullptr;

// Every object of the backup reaches the fresh cluster as it was, except the
// PersistentVolume whose reclaim policy is Delete; objects the fresh cluster has from its
// start are left untouched. The archive's top directory in the working directory, if one
// stands there already, is not touched either.
TEST_F(RestoreClusterTest, FreshClusterGetsEveryObjectButTheDeletingVolume) {
  ASSERT_NE(fresh_, nullptr);
  const std::vector<std::string> files = archiveFiles(archive());
  ASSERT_THAT(files, Not(IsEmpty()));
  const std::set<std::string> kinds = kindsOf(files);
  // A directory named like the archive's top directory, with user data in it.
  std::string top;
  {
    int err = 0;
    zip_t* z = zip_open(archive().c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    top = zip_get_name(z, 0, 0);
    top = top.substr(0, top.find('/'));
    zip_close(z);
  }
  std::filesystem::create_directories(work() + "/" + top);
  std::ofstream(work() + "/" + top + "/keep.txt") << "user data\n";
  const std::vector<std::string> before_dir = testutil::ListDir(work());

  const std::map<std::string, json> source = objectsOf(kinds, source_->dir());
  const std::map<std::string, json> preexisting = objectsOf(kinds, fresh_->dir());

  auto r = arkvale("restore", fresh_->dir(), {"-d", "dump.zip"}, work());
  const int n = restoredCount(files);
  const int skipped = static_cast<int>(files.size()) - n;
  EXPECT_GE(skipped, 3);
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_EQ(r.out, "1 of " + std::to_string(n) + " objects could not be restored\n");
  EXPECT_EQ(countLines(r.err, "] Restore(" + std::to_string(n) + ") finished, 1 resources restore tasks failed, " +
                                  std::to_string(n - 1) + " resources restore tasks success, " +
                                  std::to_string(skipped) + " skipped"),
            1)
      << r.err;
  EXPECT_EQ(countLines(r.err, "] Skipped 2 ReplicaSet objects (apps/v1): their Deployment creates them"), 1);
  EXPECT_EQ(countLines(r.err,
                       "] create resource obj pv-delete error: skipping restore for PersistentVolume pv-delete: "
                       "ReclaimPolicy is 'Delete'. Please manually restore this resource"),
            1);
  EXPECT_EQ(countLines(r.err, "E1"), 1) << r.err;
  EXPECT_EQ(testutil::ListDir(work()), before_dir);
  EXPECT_EQ(std::ifstream(work() + "/" + top + "/keep.txt").rdbuf() != nullptr, true);

  const std::map<std::string, json> restored = objectsOf(kinds, fresh_->dir());
  int compared = 0;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    if (f == "persistentvolume-pv-delete.yaml" || leftToController(f)) {
      // Not created (the API server writes its API services itself, also for the restored
      // definition).
      if (!f.starts_with("apiservice-")) {
        EXPECT_FALSE(restored.contains(f));
      }
      continue;
    }
    ASSERT_TRUE(restored.contains(f));
    if (auto pre = preexisting.find(f); pre != preexisting.end()) {
      // Left untouched (the API server renews its own lease, which has the same name in
      // every cluster of this machine).
      if (pre->second.value("kind", "") != "Lease") {
        EXPECT_EQ(restored.at(f)["metadata"]["resourceVersion"], pre->second["metadata"]["resourceVersion"]);
      }
      continue;
    }
    ASSERT_TRUE(source.contains(f));
    EXPECT_EQ(withoutServerFields(restored.at(f)), withoutServerFields(source.at(f)));
    ++compared;
  }
  // The seed's own objects are all among the compared ones.
  for (const char* f : {"namespace-demo-web.yaml", "demo-web/deployment-web.yaml", "demo-data/widget-blue.yaml",
                        "demo-data/job-migrate.yaml", "persistentvolume-pv-retain.yaml",
                        "customresourcedefinition-widgets.demo.arkvale.io.yaml", "demo-data/statefulset-db.yaml"}) {
    EXPECT_FALSE(preexisting.contains(f)) << f;
    EXPECT_TRUE(restored.contains(f)) << f;
  }
  EXPECT_GE(compared, 30);
}

// Restoring the same archive again changes nothing: every object is logged as existing
// and counted as restored.
TEST_F(RestoreClusterTest, SecondRestoreFindsEveryObjectExisting) {
  ASSERT_NE(fresh_, nullptr);
  const int n = restoredCount(archiveFiles(archive()));
  // A first restore of the archive: every test may run in a process of its own, with a
  // fresh cluster of its own, so this one does not count on an earlier test's restore.
  auto first = arkvale("restore", fresh_->dir(), {"-d", "dump.zip"}, work());
  EXPECT_EQ(first.exit_status, 2) << first.err;
  auto r = arkvale("restore", fresh_->dir(), {"-d", "dump.zip"}, work());
  EXPECT_EQ(r.exit_status, 2) << r.err;
  // "Resource(kind=K, NS/NAME) is already exists", of which the desensitizer may have
  // masked the end.
  EXPECT_EQ(countLines(r.err, "] Resource(kind="), n - 1) << r.err;
  EXPECT_EQ(countLines(r.err, "] Created resource("), 0);
  EXPECT_EQ(countLines(r.err, "] Restore(" + std::to_string(n) + ") finished, 1 resources restore tasks failed, " +
                                  std::to_string(n - 1) + " resources restore tasks success, " +
                                  std::to_string(archiveFiles(archive()).size() - n) + " skipped"),
            1);
}

// The restore configuration's worked example: image repositories and storage class names
// rewritten where the configuration says, everything else as it was. Every object is
// created (status 0), the namespace's objects before its Namespace included.
TEST_F(RestoreClusterTest, RestoreConfigurationRewritesImagesAndStorageClasses) {
  ASSERT_NE(fresh_, nullptr);
  TempDir dir;
  const std::string pod_spec = R"("containers":[{"name":"web","image":"old-registry:5000/team/web:1.4"}],
      "initContainers":[{"name":"init","image":"busybox:1.36"}])";
  const std::map<std::string, std::string> files = {
      {"d/rewrite/deployment-web.yaml", R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web",
        "namespace":"rewrite"},"spec":{"selector":{"matchLabels":{"app":"web"}},"template":{"metadata":{"labels":
        {"app":"web"}},"spec":{)" + pod_spec +
                                            "}}}}"},
      {"d/rewrite/pod-nginx.yaml", R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"nginx","namespace":"rewrite"},
        "spec":{"containers":[{"name":"a","image":"library/nginx"},{"name":"b","image":"localhost/tools:2"}]}})"},
      {"d/rewrite/statefulset-db.yaml", R"({"apiVersion":"apps/v1","kind":"StatefulSet","metadata":{"name":"db",
        "namespace":"rewrite"},"spec":{"serviceName":"db","selector":{"matchLabels":{"app":"db"}},"template":{"metadata":
        {"labels":{"app":"db"}},"spec":{"containers":[{"name":"db","image":"db:1"}]}},"volumeClaimTemplates":[{"metadata":
        {"name":"data"},"spec":{"accessModes":["ReadWriteOnce"],"storageClassName":"csi-disk-fast","resources":
        {"requests":{"storage":"1Gi"}}}}]}})"},
      {"d/rewrite/persistentvolumeclaim-a.yaml", R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":
        {"name":"a","namespace":"rewrite"},"spec":{"accessModes":["ReadWriteOnce"],"storageClassName":"csi-disk",
        "resources":{"requests":{"storage":"1Gi"}}}})"},
      {"d/rewrite/persistentvolumeclaim-b.yaml", R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":
        {"name":"b","namespace":"rewrite"},"spec":{"accessModes":["ReadWriteOnce"],"storageClassName":"csi-disk-fast",
        "resources":{"requests":{"storage":"1Gi"}}}})"},
      {"d/rewrite/cronjob-nightly.yaml", R"({"apiVersion":"batch/v1","kind":"CronJob","metadata":{"name":"nightly",
        "namespace":"rewrite"},"spec":{"schedule":"0 3 * * *","jobTemplate":{"spec":{"template":{"spec":{"restartPolicy":
        "Never","containers":[{"name":"job","image":"old-registry:5000/team/job:1"}]}}}}}})"},
      {"d/rewrite/configmap-cfg.yaml", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cfg","namespace":
        "rewrite"},"data":{"image":"old-registry:5000/team/web:1.4"}})"},
      {"d/namespace-rewrite.yaml", R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"rewrite"}})"},
  };
  writeArchive(dir.path() + "/rewrite.zip", files);
  std::ofstream(dir.path() + "/conf.json") << R"({"ImageRepo":{"old-registry:5000/team":"new-registry:5000/team",
    "NoRepo":"new-registry:5000/mirror"},"StorageClass":{"csi-disk":"csi-disk-ssd"}})";

  auto r = arkvale("restore", fresh_->dir(), {"-d", "rewrite.zip", "-f", "conf.json"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(countLines(r.err,
                       "] Restore(8) finished, 0 resources restore tasks failed, 8 resources restore tasks "
                       "success"),
            1)
      << r.err;
  EXPECT_THAT(testutil::ListDir(dir.path()), ElementsAre("conf.json", "rewrite.zip"));

  auto get = [&](const std::string& what, const std::string& path) {
    CommandResult g = Kubectl("-n rewrite get " + what + " -o jsonpath='" + path + "'", fresh_->dir());
    EXPECT_EQ(g.status, 0) << g.output;
    return g.output;
  };
  EXPECT_EQ(get("deployment web", "{.spec.template.spec.containers[0].image}"), "new-registry:5000/team/web:1.4");
  EXPECT_EQ(get("deployment web", "{.spec.template.spec.initContainers[0].image}"),
            "new-registry:5000/mirror/busybox:1.36");
  EXPECT_EQ(get("pod nginx", "{.spec.containers[*].image}"),
            "new-registry:5000/mirror/library/nginx localhost/tools:2");
  EXPECT_EQ(get("statefulset db", "{.spec.volumeClaimTemplates[0].spec.storageClassName}"), "csi-disk-ssd-fast");
  EXPECT_EQ(get("pvc a", "{.spec.storageClassName}"), "csi-disk-ssd");
  EXPECT_EQ(get("pvc b", "{.spec.storageClassName}"), "csi-disk-fast");
  EXPECT_EQ(get("cronjob nightly", "{.spec.jobTemplate.spec.template.spec.containers[0].image}"),
            "old-registry:5000/team/job:1");
  EXPECT_EQ(get("configmap cfg", "{.data.image}"), "old-registry:5000/team/web:1.4");
}

// The exit status tells a restore that could not start (255, the error on standard output)
// from one that could not restore every object (2) and from a complete one (0); a failed
// preparation step leaves the working directory as it was.
TEST_F(RestoreClusterTest, PreparationFailuresExitWith255AndLeaveNothing) {
  ASSERT_NE(fresh_, nullptr);
  TempDir dir;
  std::ofstream(dir.path() + "/not-a-zip.zip") << "plain text\n";
  std::ofstream(dir.path() + "/conf.txt") << "{}";
  std::ofstream(dir.path() + "/bad.json") << R"({"ImageRepo":{"a":1}})";
  writeArchive(dir.path() + "/broken.zip", {{"d/configmap-x.yaml", "kind: [\n"}});
  writeArchive(dir.path() + "/three.zip",
               {{"d/configmap-a.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a, namespace: default}\n"},
                {"d/configmap-b.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: b, namespace: default}\n"},
                {"d/configmap-c.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c, namespace: default}\n"}});
  const std::vector<std::string> before = testutil::ListDir(dir.path());
  struct Case {
    std::vector<std::string> args;
    std::string printed;  // prefix of standard output
  };
  const Case cases[] = {
      {{"-d", "missing.zip"}, "depress zip failed: missing.zip: open the zip file error: "},
      {{"-d", "not-a-zip.zip"}, "depress zip failed: not-a-zip.zip: open the zip file error: "},
      {{"-d", "three.zip", "--max-entries", "2"},
       "depress zip failed: three.zip: too many files will be unzip (it holds 3 entries, more than 2; restore it with "
       "--max-entries=3)"},
      {{"-d", "broken.zip"}, "decode backup resource file error: "},
      {{"-d", "three.zip", "-f", "conf.txt"}, "decode restore-conf file error: config conf.txt is not json file"},
      {{"-d", "three.zip", "-f", "bad.json"}, "decode restore-conf file error: unmarshal config error: "},
      {{"-d", "three.zip", "-s", "https://127.0.0.1:1"}, "failed to create a client: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = arkvale("restore", fresh_->dir(), c.args, dir.path());
    EXPECT_EQ(r.exit_status, 255) << r.err;
    EXPECT_THAT(r.out, StartsWith(c.printed));
    EXPECT_EQ(countLines(r.err, "] processing restore fail: " + r.out.substr(0, r.out.size() - 1)), 1) << r.err;
    EXPECT_EQ(testutil::ListDir(dir.path()), before);
  }
  // The same archive restores.
  auto r = arkvale("restore", fresh_->dir(), {"-d", "three.zip"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(countLines(r.err, "] Created resource(kind=ConfigMap, default/"), 3) << r.err;
  EXPECT_EQ(testutil::ListDir(dir.path()), before);
}

// The number of lines of `text` that end with `end`.
int countLinesEnding(const std::string& text, const std::string& end) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.ends_with(end) ? 1 : 0;
  return n;
}

// The lines of `err` that contain `part`.
std::vector<std::string> linesWith(const std::string& err, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The keys ("ns/kind-name.yaml") of the objects that were added, removed or changed
// between `before` and `after`, leaving out the leases that the API server renews itself.
std::vector<std::string> changedKeys(const std::map<std::string, json>& before,
                                     const std::map<std::string, json>& after) {
  auto version = [](const std::map<std::string, json>& objects, const std::string& key) {
    auto it = objects.find(key);
    return it == objects.end() ? std::string("(none)") : it->second["metadata"].value("resourceVersion", "");
  };
  std::set<std::string> keys;
  for (const auto* objects : {&before, &after}) {
    for (const auto& [key, o] : *objects) {
      if (o.value("kind", "") != "Lease") keys.insert(key);
    }
  }
  std::vector<std::string> out;
  for (const std::string& key : keys) {
    if (version(before, key) != version(after, key)) out.push_back(key);
  }
  return out;
}

// A dry run into a cluster that has none of the backup's own objects: each of them would
// be created (the server checks those it can; the ones whose Namespace or definition the
// dry run would create are marked as not validated), the objects every cluster has exist,
// the volume that would delete its storage would fail, and kubectl finds the cluster
// unchanged.
TEST_F(RestoreClusterTest, DryRunIntoEmptyClusterWritesNothing) {
  ASSERT_NE(source_, nullptr);
  PrivateCluster empty(dir_->path() + "/empty");
  const std::vector<std::string> files = archiveFiles(archive());
  const std::set<std::string> kinds = kindsOf(files);
  const std::map<std::string, json> before = objectsOf(kinds, empty.dir());

  auto r = arkvale("restore", empty.dir(), {"-d", "dump.zip", "--dry-run"}, work());
  const int n = restoredCount(files);
  int existing = 0;
  for (const std::string& f : files) existing += before.contains(f) && !leftToController(f) ? 1 : 0;
  const int would_create = n - existing - 1;
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_EQ(r.out, "1 of " + std::to_string(n) + " objects would fail to restore (dry run, nothing was written)\n");
  // Warnings; the desensitizer may mask the end of a line ("...credentials" names).
  std::vector<std::string> unvalidated = linesWith(r.err, "] Dry run: would create resource(");
  std::erase_if(unvalidated, [](const std::string& line) { return !line.starts_with("W"); });
  EXPECT_EQ(countLines(r.err, "] Dry run: would create resource("), would_create) << r.err;
  EXPECT_EQ(countLines(r.err, "] Dry run: resource("), existing);
  EXPECT_EQ(countLines(r.err,
                       "] Dry run: would fail to create resource(kind=PersistentVolume, /pv-delete): skipping restore "
                       "for PersistentVolume pv-delete: ReclaimPolicy is 'Delete'. Please manually restore this "
                       "resource"),
            1);
  EXPECT_EQ(countLines(r.err, "E1"), 1) << r.err;
  EXPECT_EQ(countLines(r.err, "] Dry run of restore(" + std::to_string(n) +
                                  ") finished: " + std::to_string(would_create) + " would be created (" +
                                  std::to_string(unvalidated.size()) + " of them not validated by the server), " +
                                  std::to_string(existing) + " already exist, 1 would fail, " +
                                  std::to_string(files.size() - n) + " skipped; nothing was written to the cluster"),
            1)
      << r.err;
  EXPECT_EQ(countLines(r.err, "] Skipped 2 ReplicaSet objects (apps/v1): their Deployment creates them"), 1);
  EXPECT_EQ(countLines(r.err, "] Restore("), 0);
  EXPECT_EQ(countLines(r.err, "] Created resource("), 0);
  // The seed's namespaced objects wait for their Namespace, its custom objects for their
  // definition; the server checked the cluster-scoped ones.
  EXPECT_GE(unvalidated.size(), 20u);
  EXPECT_EQ(countLines(r.err,
                       "] Dry run: would create resource(kind=Widget, demo-data/blue), not validated by the "
                       "server: its kind Widget of demo.arkvale.io/v1 would be defined by this restore"),
            1)
      << r.err;
  EXPECT_EQ(countLines(r.err,
                       "] Dry run: would create resource(kind=Deployment, demo-web/web), not validated by "
                       "the server: its namespace \"demo-web\" would be created by this restore"),
            1)
      << r.err;
  EXPECT_EQ(countLinesEnding(r.err, "] Dry run: would create resource(kind=PersistentVolume, /pv-retain)"), 1);
  EXPECT_EQ(countLinesEnding(r.err,
                             "] Dry run: would create resource(kind=CustomResourceDefinition, "
                             "/widgets.demo.arkvale.io)"),
            1);

  EXPECT_THAT(changedKeys(before, objectsOf(kinds, empty.dir())), IsEmpty());
  EXPECT_NE(Kubectl("get namespace demo-web", empty.dir()).status, 0);
}

// A dry run into the cluster the backup came from finds every object there and changes
// nothing; the volume that would delete its storage is refused as in a restore.
TEST_F(RestoreClusterTest, DryRunIntoSourceClusterFindsEveryObjectExisting) {
  ASSERT_NE(source_, nullptr);
  const std::vector<std::string> files = archiveFiles(archive());
  const std::set<std::string> kinds = kindsOf(files);
  const std::map<std::string, json> before = objectsOf(kinds, source_->dir());
  auto r = arkvale("restore", source_->dir(), {"-d", "dump.zip", "--dry-run"}, work());
  const int n = restoredCount(files);
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_EQ(countLines(r.err, "] Dry run: resource("), n - 1) << r.err;
  EXPECT_EQ(countLines(r.err, "] Dry run: would create resource("), 0) << r.err;
  EXPECT_EQ(countLines(r.err, "] Dry run: would fail to create resource(kind=PersistentVolume, /pv-delete): "), 1);
  EXPECT_EQ(countLines(r.err, "] Dry run of restore(" + std::to_string(n) +
                                  ") finished: 0 would be created (0 of them not validated by the server), " +
                                  std::to_string(n - 1) + " already exist, 1 would fail, " +
                                  std::to_string(files.size() - n) + " skipped; nothing was written to the cluster"),
            1)
      << r.err;
  EXPECT_THAT(changedKeys(before, objectsOf(kinds, source_->dir())), IsEmpty());
}

// The server checks each object it can: an invalid field fails with the server's reason,
// a valid object would be created, and objects that need a Namespace or a kind that only
// this restore would create are marked as not validated. Nothing is written; without an
// object that would fail the status is 0.
TEST_F(RestoreClusterTest, DryRunReportsTheServersReasons) {
  ASSERT_NE(fresh_, nullptr);
  TempDir dir;
  const std::string crd = R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":"gizmos.dryrun.arkvale.io"},"spec":{"group":"dryrun.arkvale.io","scope":"Namespaced",
    "names":{"plural":"gizmos","singular":"gizmo","kind":"Gizmo"},"versions":[{"name":"v1","served":true,
    "storage":true,"schema":{"openAPIV3Schema":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}}]}})";
  std::map<std::string, std::string> files = {
      {"d/customresourcedefinition-gizmos.dryrun.arkvale.io.yaml", crd},
      {"d/namespace-dry-run-new.yaml", R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"dry-run-new"}})"},
      {"d/dry-run-new/configmap-inside.yaml",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"inside","namespace":"dry-run-new"}})"},
      {"d/default/gizmo-g.yaml",
       R"({"apiVersion":"dryrun.arkvale.io/v1","kind":"Gizmo","metadata":{"name":"g","namespace":"default"}})"},
      {"d/default/configmap-dry-run-ok.yaml",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"dry-run-ok","namespace":"default"}})"},
  };
  writeArchive(dir.path() + "/good.zip", files);
  files["d/default/service-dry-run-bad-port.yaml"] =
      R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"dry-run-bad-port","namespace":"default"},
        "spec":{"ports":[{"port":70000,"targetPort":8080}]}})";
  writeArchive(dir.path() + "/bad.zip", files);

  auto bad = arkvale("restore", fresh_->dir(), {"-d", "bad.zip", "--dry-run"}, dir.path());
  EXPECT_EQ(bad.exit_status, 2) << bad.err;
  EXPECT_EQ(bad.out, "1 of 6 objects would fail to restore (dry run, nothing was written)\n");
  EXPECT_EQ(countLines(bad.err,
                       "] Dry run: would fail to create resource(kind=Service, default/dry-run-bad-port): "
                       "Service \"dry-run-bad-port\" is invalid: spec.ports[0].port: Invalid value: 70000: "
                       "must be between 1 and 65535, inclusive"),
            1)
      << bad.err;
  EXPECT_EQ(countLines(bad.err, "E1"), 1) << bad.err;

  auto good = arkvale("restore", fresh_->dir(), {"-d", "good.zip", "--dry-run"}, dir.path());
  EXPECT_EQ(good.exit_status, 0) << good.err;
  EXPECT_EQ(good.out, "");
  for (const std::string* err : {&bad.err, &good.err}) {
    for (const char* line : {
             "] Dry run: would create resource(kind=CustomResourceDefinition, /gizmos.dryrun.arkvale.io)",
             "] Dry run: would create resource(kind=Namespace, /dry-run-new)",
             "] Dry run: would create resource(kind=ConfigMap, default/dry-run-ok)",
             "] Dry run: would create resource(kind=ConfigMap, dry-run-new/inside), not validated by the server: its "
             "namespace \"dry-run-new\" would be created by this restore",
             "] Dry run: would create resource(kind=Gizmo, default/g), not validated by the server: its kind Gizmo of "
             "dryrun.arkvale.io/v1 would be defined by this restore",
         }) {
      EXPECT_EQ(countLinesEnding(*err, line), 1) << line << *err;
    }
  }
  EXPECT_EQ(countLines(good.err,
                       "] Dry run of restore(5) finished: 5 would be created (2 of them not validated by "
                       "the server), 0 already exist, 0 would fail; nothing was written to the cluster"),
            1)
      << good.err;
  EXPECT_THAT(testutil::ListDir(dir.path()), ElementsAre("bad.zip", "good.zip"));
  for (const char* what : {"crd gizmos.dryrun.arkvale.io", "namespace dry-run-new", "-n default configmap dry-run-ok",
                           "-n default service dry-run-bad-port"}) {
    CommandResult got = Kubectl(std::string("get ") + what, fresh_->dir());
    EXPECT_NE(got.status, 0) << what << ": " << got.output;
    EXPECT_THAT(got.output, ::testing::HasSubstr("NotFound")) << what;
  }
}

// Selection and namespace mapping run against the shared cluster, on archives of
// namespaces and cluster-scoped objects named for the test alone.
class RestoreSelectTest : public ::testing::Test {
 protected:
  RestoreSelectTest()
      : shop_(kube::testing::UniqueName("sel-shop")),
        web_(kube::testing::UniqueName("sel-web")),
        role_(kube::testing::UniqueName("sel-role")) {
    const std::string top = "dump/";
    auto file = [&](const std::string& ns, const std::string& kind, const std::string& name, const std::string& rest) {
      std::string lower = kind;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::string path = top + (ns.empty() ? "" : ns + "/") + lower + "-" + name + ".yaml";
      const std::string api = kind == "Deployment"                     ? "apps/v1"
                              : kind.find("Role") != std::string::npos ? "rbac.authorization.k8s.io/v1"
                                                                       : "v1";
      files_[path] = "apiVersion: " + api + "\nkind: " + kind + "\nmetadata:\n  name: " + name + "\n" +
                     (ns.empty() ? "" : "  namespace: " + ns + "\n") + rest;
    };
    const std::string labels = "  labels:\n    kubernetes.io/metadata.name: ";
    file("", "Namespace", shop_, labels + shop_ + "\n");
    file("", "Namespace", web_, labels + web_ + "\n");
    file("", "ClusterRole", role_, "rules:\n- apiGroups: ['']\n  resources: [configmaps]\n  verbs: [get]\n");
    file("", "ClusterRoleBinding", role_,
         "roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: " + role_ +
             "}\nsubjects:\n- {kind: ServiceAccount, name: deployer, namespace: " + shop_ + "}\n");
    file(shop_, "Deployment", "web",
         "spec:\n  selector: {matchLabels: {app: web}}\n  template:\n    metadata: {labels: {app: web}}\n"
         "    spec:\n      containers: [{name: web, image: 'nginx:1.25'}]\n");
    file(shop_, "ConfigMap", "settings", "data: {color: blue}\n");
    file(shop_, "Service", "web", "spec:\n  ports: [{port: 80}]\n  selector: {app: web}\n");
    file(shop_, "ServiceAccount", "deployer", "");
    file(shop_, "RoleBinding", "admins",
         "roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: " + role_ +
             "}\nsubjects:\n- {kind: ServiceAccount, name: deployer, namespace: " + shop_ +
             "}\n- {kind: User, name: alice, apiGroup: rbac.authorization.k8s.io}\n");
    file(web_, "ConfigMap", "settings", "data: {color: red}\n");
    file(web_, "ConfigMap", "other", "data: {a: b}\n");
    writeArchive(dir_.path() + "/dump.zip", files_);
  }
  ~RestoreSelectTest() override {
    std::string namespaces;
    for (const std::string& ns : created_) namespaces += " " + ns;
    Kubectl("delete namespace --wait=false --ignore-not-found" + namespaces);
    Kubectl("delete clusterrole,clusterrolebinding --ignore-not-found " + role_);
  }

  testutil::ProcessResult restore(std::vector<std::string> args) {
    args.insert(args.begin(), {"-d", "dump.zip"});
    return arkvale("restore", kube::testing::ClusterDir(), args, dir_.path());
  }

  // The names of the namespace's objects of the given kinds ("configmap/settings"), or
  // "(no namespace)" when it does not exist.
  std::vector<std::string> objectsIn(const std::string& ns) {
    created_.insert(ns);
    if (Kubectl("get namespace " + ns).status != 0) return {"(no namespace)"};
    CommandResult r = Kubectl("get deployments,configmaps,services,serviceaccounts,rolebindings -o name -n " + ns);
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> names;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
  }

  bool exists(const std::string& what) { return Kubectl("get " + what).status == 0; }

  json get(const std::string& what) {
    CommandResult r = Kubectl("get " + what + " -o json");
    EXPECT_EQ(r.status, 0) << r.output;
    return json::parse(r.output, nullptr, false);
  }

  TempDir dir_;
  const std::string shop_, web_, role_;
  std::map<std::string, std::string> files_;
  std::set<std::string> created_;  // namespaces to delete
};

// Each restore creates exactly the objects its flags choose, and kubectl finds no other.
TEST_F(RestoreSelectTest, SelectiveRestoreCreatesExactlyTheChosenObjects) {
  // A namespace (with its Namespace object), less a kind named by its short name and one
  // object: no cluster-scoped object, nothing of the other namespace.
  auto r = restore({"-n", shop_, "--exclude-kind", "svc", "--exclude-object", "configmap:" + shop_ + "/settings"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(countLines(r.err, "] Selected 4 of the archive's 11 objects"), 1) << r.err;
  EXPECT_THAT(objectsIn(shop_), ElementsAre("deployment.apps/web", "rolebinding.rbac.authorization.k8s.io/admins",
                                            "serviceaccount/deployer"));
  EXPECT_THAT(objectsIn(web_), ElementsAre("(no namespace)"));
  EXPECT_FALSE(exists("clusterrole " + role_));
  EXPECT_FALSE(exists("clusterrolebinding " + role_));

  // Single objects, one of them cluster-scoped, and a kind by its plural.
  r = restore({"--include-object", "namespace:" + web_ + ",configmap:" + web_ + "/other,clusterrole:" + role_, "-z",
               "clusterrolebinding:" + role_, "--include-kind", "configmaps,namespaces,clusterroles"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_THAT(objectsIn(web_), ElementsAre("configmap/other"));
  EXPECT_TRUE(exists("clusterrole " + role_));
  EXPECT_FALSE(exists("clusterrolebinding " + role_));
  EXPECT_THAT(objectsIn(shop_), ElementsAre("deployment.apps/web", "rolebinding.rbac.authorization.k8s.io/admins",
                                            "serviceaccount/deployer"));
}

// The namespace's objects, the Namespace itself and the ServiceAccount subjects of its role
// bindings move to the new name; nothing is created under the old one.
TEST_F(RestoreSelectTest, RemappedRestoreRecreatesANamespaceUnderTheNewName) {
  const std::string store = kube::testing::UniqueName("sel-store");
  const std::string site = kube::testing::UniqueName("sel-site");
  auto r = restore({"--namespace-mapping", shop_ + "=" + store + "," + web_ + "=" + site});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(countLines(r.err, "] The objects of namespace " + shop_ + " are restored in namespace " + store), 1)
      << r.err;
  EXPECT_THAT(objectsIn(store),
              ElementsAre("configmap/settings", "deployment.apps/web", "rolebinding.rbac.authorization.k8s.io/admins",
                          "service/web", "serviceaccount/deployer"));
  EXPECT_THAT(objectsIn(site), ElementsAre("configmap/other", "configmap/settings"));
  EXPECT_THAT(objectsIn(shop_), ElementsAre("(no namespace)"));
  EXPECT_THAT(objectsIn(web_), ElementsAre("(no namespace)"));
  EXPECT_EQ(get("namespace " + store)["metadata"]["labels"]["kubernetes.io/metadata.name"], store);
  EXPECT_EQ(get("configmap settings -n " + store)["data"]["color"], "blue");

  const json subjects = get("rolebinding admins -n " + store)["subjects"];
  ASSERT_EQ(subjects.size(), 2u) << subjects;
  EXPECT_EQ(subjects[0]["namespace"], store);
  EXPECT_FALSE(subjects[1].contains("namespace")) << subjects;
  EXPECT_EQ(get("clusterrolebinding " + role_)["subjects"][0]["namespace"], store);
  // The mapped subject is the one the server authorizes.
  CommandResult can =
      Kubectl("auth can-i get configmaps -n " + store + " --as system:serviceaccount:" + store + ":deployer");
  EXPECT_EQ(can.output, "yes\n");
}

// Bad selection flags and mappings fail with status 255 before anything is created.
TEST_F(RestoreSelectTest, BadFlagsAndMappingsCreateNothing) {
  const std::string x = kube::testing::UniqueName("sel-x");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--namespace-mapping", shop_ + "=" + x + "," + web_ + "=" + x},
       "the namespace-mapping maps both " + shop_ + " and " + web_ + " to " + x + "\n"},
      {{"--namespace-mapping", shop_ + "=" + x, "--namespace-mapping", shop_ + "=" + x + "-2"},
       "the namespace-mapping maps namespace " + shop_ + " twice: to " + x + " and to " + x + "-2\n"},
      {{"--namespace-mapping", shop_ + "=" + web_},
       "the namespace-mapping maps " + shop_ + " to " + web_ + ", which the archive holds objects of too\n"},
      {{"--namespace-mapping", shop_ + "=Shop"}, "the namespace-mapping Shop violates RFC 1123 standard: "},
      {{"--namespace-mapping", shop_}, "the namespace-mapping " + shop_ + " is invalid: want OLD=NEW\n"},
      {{"--include-kind", "Deployment"}, "the include-kind Deployment violates RFC 1123 standard: "},
      {{"-e", "temp.*"}, "the exclude-namespace temp.* violates RFC 1123 standard: "},
      {{"-z", "ConfigMap:default/x"}, "the format of include-object ConfigMap:default/x is invalid\n"},
      {{"-z", "configmap:settings"},
       "the format is error, include-object configmap:settings should specify the "
       "namespace\n"},
      {{"-n", shop_, "-e", "kube"}, "cannot use both namespace and exclude-namespaces flags at the same time\n"},
  };
  for (const auto& [args, printed] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = restore(args);
    EXPECT_EQ(r.exit_status, 255) << r.err;
    EXPECT_THAT(r.out, StartsWith(printed));
    EXPECT_EQ(countLines(r.err, "] Created resource"), 0) << r.err;
  }
  for (const std::string& ns : {shop_, web_, x, x + "-2"}) EXPECT_THAT(objectsIn(ns), ElementsAre("(no namespace)"));
  EXPECT_FALSE(exists("clusterrole " + role_));
}

}  // namespace
}  // namespace arkvale::restore
