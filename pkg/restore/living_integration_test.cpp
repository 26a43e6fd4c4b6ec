// A restore into a cluster whose controllers run: the seed-living application backed up from
// one living cluster (scripts/cluster up DIR --full) and restored into a second one, both
// private to this program; kubectl, as the clusters' admin, tells what is there. The cases
// run in the order written and share the two clusters.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/restore/restore_testing.h"
#include "platform/kube/cluster_testing.h"
#include "platform/kube/testing.h"
#include "platform/testing/testing.h"

namespace arkvale::restore {
namespace {

using kube::testing::CommandResult;
using kube::testing::Kubectl;
using kube::testing::RunCommand;
using kube::testing::TempDir;
using nlohmann::json;
using ::testing::IsEmpty;

// A living cluster of the test's own, stopped and removed on destruction.
class LivingCluster {
 public:
  explicit LivingCluster(std::string dir) : dir_(std::move(dir)) {
    CommandResult up = RunCommand(script() + " up " + dir_ + " --full 2>&1");
    EXPECT_EQ(up.status, 0) << up.output;
  }
  ~LivingCluster() {
    CommandResult down = RunCommand(script() + " down " + dir_ + " 2>&1");
    EXPECT_EQ(down.status, 0) << down.output;
  }
  LivingCluster(const LivingCluster&) = delete;
  LivingCluster& operator=(const LivingCluster&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  static std::string script() { return std::string(ARKVALE_SOURCE_DIR) + "/scripts/cluster"; }
  std::string dir_;
};

json getJson(const std::string& what, const std::string& dir) {
  CommandResult r = Kubectl("get " + what + " -o json", dir);
  EXPECT_EQ(r.status, 0) << what << ": " << r.output.substr(0, 2000);
  return json::parse(r.output, nullptr, false);
}

// Waits until `done` holds, for at most `seconds`; returns whether it did.
bool waitFor(int seconds, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return true;
}

// Whether a restore leaves the object of the source to a controller or never restores it,
// told from the object as the source cluster has it (an oracle of its own, independent of
// the program's rules).
bool notRestored(const json& o) {
  const std::string kind = o.value("kind", "");
  const std::string api_version = o.value("apiVersion", "");
  const json& m = o["metadata"];
  if (kind == "Node" || kind == "Event" || kind == "CSINode" || kind == "VolumeAttachment" ||
      kind == "ControllerRevision" || kind == "Pod") {
    return true;  // the application's pods all belong to its controllers
  }
  if (kind == "Lease" && m.value("namespace", "") == "kube-node-lease") return true;
  if (kind == "EndpointSlice") {
    return m.contains("labels") &&
           m["labels"].value("endpointslice.kubernetes.io/managed-by", "") == "endpointslice-controller.k8s.io";
  }
  for (const json& ref : m.value("ownerReferences", json::array())) {
    if (!ref.value("controller", false)) continue;
    if ((kind == "ReplicaSet" && ref.value("kind", "") == "Deployment") ||
        (kind == "Job" && ref.value("kind", "") == "CronJob")) {
      return true;
    }
  }
  return false;
}

// withoutServerFields, less what a restore into a living cluster rewrites or the target's
// controllers write anew: owner uids, the volume binder's marks, a finished Job's suspension.
json comparable(json o) {
  o = withoutServerFields(std::move(o));
  json& m = o["metadata"];
  if (m.contains("ownerReferences")) {
    for (json& ref : m["ownerReferences"]) ref.erase("uid");
  }
  if (m.contains("annotations")) {
    for (const char* a :
         {"pv.kubernetes.io/bind-completed", "pv.kubernetes.io/bound-by-controller", "backup.arkvale.io/finished"}) {
      m["annotations"].erase(a);
    }
    if (m["annotations"].empty()) m.erase("annotations");
  }
  const std::string kind = o.value("kind", "");
  if (kind == "PersistentVolume" && o["spec"].contains("claimRef")) {
    o["spec"]["claimRef"].erase("uid");
    o["spec"]["claimRef"].erase("resourceVersion");
  }
  if (kind == "Job") o["spec"].erase("suspend");
  return o;
}

std::string uidOf(const json& o) { return o["metadata"].value("uid", ""); }

// The two living clusters, the seeded application's backup and the objects of both.
class LivingRestoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    source_ = new LivingCluster(dir_->path() + "/source");
    CommandResult seeded = RunCommand(std::string(ARKVALE_SOURCE_DIR) + "/test/fixtures/seed-living " + source_->dir() +
                                      "/admin.kubeconfig 2>&1");
    ASSERT_EQ(seeded.status, 0) << seeded.output;
    std::filesystem::create_directories(work());
    auto backup = arkvale("backup", source_->dir(), {"-d", "dump"}, work());
    ASSERT_EQ(backup.exit_status, 0) << backup.err;
    target_ = new LivingCluster(dir_->path() + "/target");
  }
  static void TearDownTestSuite() {
    delete target_;
    delete source_;
    delete dir_;
  }
  static std::string work() { return dir_->path() + "/work"; }

  static TempDir* dir_;
  static LivingCluster* source_;
  static LivingCluster* target_;
  // Filled by the first case, read by the second.
  static std::map<std::string, json>* restored_;
};

TempDir* LivingRestoreTest::dir_ = nullptr;
LivingCluster* LivingRestoreTest::source_ = nullptr;
LivingCluster* LivingRestoreTest::target_ = nullptr;
std::map<std::string, json>* LivingRestoreTest::restored_ = nullptr;

// The dry run tells the decisions the restore will make, and writes nothing; then the
// restore: every object of the source that is not a controller's child is in the target
// as it was, and stays; the workloads run again from what was restored.
TEST_F(LivingRestoreTest, SeededApplicationRestoredIntoALivingCluster) {
  ASSERT_NE(target_, nullptr);
  const std::vector<std::string> files = archiveFiles(work() + "/dump.zip");
  const std::set<std::string> kinds = kindsOf(files);
  const std::map<std::string, json> source = objectsOf(kinds, source_->dir());
  const std::map<std::string, json> before = objectsOf(kinds, target_->dir());
  const json target_nodes = getJson("nodes", target_->dir());

  auto dry = arkvale("restore", target_->dir(), {"-d", "dump.zip", "--dry-run"}, work());
  EXPECT_EQ(dry.exit_status, 0) << dry.err;
  EXPECT_EQ(countLines(dry.err, "] Skipped 2 Node objects (v1): they describe the source cluster's machines"), 1)
      << dry.err;
  EXPECT_EQ(countLines(dry.err, "] Skipped 1 ReplicaSet objects (apps/v1): their Deployment creates them"), 1);
  EXPECT_EQ(countLines(dry.err, "] Skipped 1 Job objects (batch/v1): their CronJob creates them when they are due"), 1);
  EXPECT_EQ(countLines(dry.err,
                       "] Skipped 8 Pod objects (v1): their ReplicaSet, StatefulSet, DaemonSet or Job "
                       "creates them"),
            1);
  // (The desensitizer masks what follows "session" in these lines.)
  EXPECT_EQ(countLines(dry.err, "] Dry run: would re-link resource(kind=ConfigMap, shop/session"), 1);
  EXPECT_EQ(countLines(dry.err, " -> the uid of the owner this restore creates"), 2);
  EXPECT_EQ(countLines(dry.err,
                       "] Creating 1 objects after every other one, so that an admission webhook or API "
                       "service whose backend does not run yet cannot refuse the others: "
                       "ValidatingWebhookConfiguration policy-guard"),
            1);
  EXPECT_NE(Kubectl("get namespace shop", target_->dir()).status, 0);

  auto r = arkvale("restore", target_->dir(), {"-d", "dump.zip", "--settle", "30"}, work());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(countLines(r.err, "] Waiting 30s for the restored objects to settle"), 1) << r.err;
  EXPECT_EQ(countLines(r.err, " resources restore tasks failed"), 1);
  EXPECT_EQ(countLines(r.err, ") finished, 0 resources restore tasks failed, "), 1) << r.err;
  EXPECT_EQ(countLines(r.err, "] Job shop/migrate had finished (Complete) in the source cluster: created suspended"),
            1);
  EXPECT_EQ(countLines(r.err, "E1"), 0) << r.err;
  EXPECT_EQ(countLines(r.err, "] Re-linked resource(kind=ConfigMap, shop/session"), 1);
  EXPECT_EQ(countLines(r.err, "] Re-linked resource(kind=Secret, shop/session"), 1);

  // Every object of the source that is restored is there as it was, after the restore's
  // settle of 30 s.
  std::map<std::string, json> after = objectsOf(kinds, target_->dir());
  int compared = 0;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    auto src = source.find(f);
    if (src == source.end()) continue;  // gone from the source since the backup (a pod, an event)
    if (notRestored(src->second)) {
      // Not created by the restore: a Node, a pod, a child of a controller.
      const json& m = src->second["metadata"];
      EXPECT_EQ(countLines(r.err, "] Created resource(kind=" + src->second.value("kind", "") + ", " +
                                      m.value("namespace", "") + "/" + m.value("name", "") + ")"),
                0);
      continue;
    }
    ASSERT_TRUE(after.contains(f));
    // Existed, or written by the target's controllers as they see fit: endpoints, and the
    // cluster's CA bundle that the root-CA publisher puts into every namespace.
    if (before.contains(f) || src->second.value("kind", "") == "Endpoints" ||
        f.ends_with("/configmap-kube-root-ca.crt.yaml")) {
      continue;
    }
    EXPECT_EQ(comparable(after.at(f)), comparable(src->second));
    ++compared;
  }
  EXPECT_GE(compared, 40);
  restored_ = new std::map<std::string, json>(after);

  // Owners and their objects: re-linked, the operator's data kept.
  const json cache = getJson("-n shop cache sessions", target_->dir());
  const json secret = getJson("-n shop secret sessions-credentials", target_->dir());
  EXPECT_EQ(secret["data"]["password"], source.at("shop/secret-sessions-credentials.yaml")["data"]["password"]);
  EXPECT_EQ(secret["metadata"]["ownerReferences"][0]["uid"], cache["metadata"]["uid"]);
  EXPECT_TRUE(secret["metadata"]["ownerReferences"][0].value("blockOwnerDeletion", false));
  EXPECT_EQ(getJson("-n shop configmap sessions-config", target_->dir())["metadata"]["ownerReferences"][0]["uid"],
            cache["metadata"]["uid"]);
  // The webhook-guarded custom resource, created before its webhook.
  EXPECT_EQ(Kubectl("-n shop get policy default-policy", target_->dir()).status, 0);
  // No Node of the source; the target's nodes are its own.
  const json nodes = getJson("nodes", target_->dir());
  std::set<std::string> node_names;
  for (const json& n : nodes["items"]) node_names.insert(n["metadata"].value("name", ""));
  std::set<std::string> own_names;
  for (const json& n : target_nodes["items"]) own_names.insert(n["metadata"].value("name", ""));
  EXPECT_EQ(node_names, own_names);
  const json source_nodes = getJson("nodes", source_->dir());
  for (const json& n : source_nodes["items"]) {
    EXPECT_FALSE(node_names.contains(n["metadata"].value("name", ""))) << n["metadata"]["name"];
  }

  // Claims Bound to the restored volumes, each to the volume it had.
  EXPECT_TRUE(waitFor(60, [&] {
    const json pending = getJson("-n shop pvc", target_->dir());
    for (const json& c : pending["items"]) {
      if (c["status"].value("phase", "") != "Bound") return false;
    }
    return true;
  }));
  const json claims = getJson("-n shop pvc", target_->dir());
  EXPECT_EQ(claims["items"].size(), 3u);
  for (const json& c : claims["items"]) {
    const std::string name = c["metadata"].value("name", "");
    SCOPED_TRACE(name);
    EXPECT_EQ(c["status"].value("phase", ""), "Bound");
    const std::string volume = c["spec"].value("volumeName", "");
    EXPECT_EQ(volume, source.at("shop/persistentvolumeclaim-" + name + ".yaml")["spec"].value("volumeName", "-"));
    const json pv = getJson("pv " + volume, target_->dir());
    EXPECT_EQ(pv["status"].value("phase", ""), "Bound");
    EXPECT_EQ(pv["spec"]["claimRef"].value("uid", ""), uidOf(c));
  }

  // The workloads run again, from one ReplicaSet; the finished Job does not.
  auto running = [&](const std::string& app) {
    int n = 0;
    const json pods = getJson("-n shop pods -l app=" + app, target_->dir());
    for (const json& p : pods["items"]) {
      n += p["status"].value("phase", "") == "Running" ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(waitFor(120, [&] { return running("web") == 2 && running("db") == 2; }))
      << running("web") << " web and " << running("db") << " db pods running";
  const json sets = getJson("-n shop replicasets", target_->dir());
  ASSERT_EQ(sets["items"].size(), 1u) << sets.dump();
  EXPECT_EQ(sets["items"][0]["metadata"]["ownerReferences"][0]["uid"],
            getJson("-n shop deployment web", target_->dir())["metadata"]["uid"]);
  const json migrate = getJson("-n shop job migrate", target_->dir());
  EXPECT_TRUE(migrate["spec"].value("suspend", false));
  EXPECT_EQ(migrate["metadata"]["annotations"].value("backup.arkvale.io/finished", ""), "Complete");
  EXPECT_THAT(getJson("-n shop pods -l job-name=migrate", target_->dir())["items"], IsEmpty());
  EXPECT_NE(Kubectl("-n shop get job report-manual", target_->dir()).status, 0);

  // Still the same objects, at least 30 s later.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const std::map<std::string, json> later = objectsOf(kinds, target_->dir());
  for (const auto& [key, o] : after) {
    if (o.value("kind", "") == "Pod" || o.value("kind", "") == "Event" || o.value("kind", "") == "Lease" ||
        o.value("kind", "") == "EndpointSlice") {
      continue;  // the controllers' own
    }
    auto now = later.find(key);
    ASSERT_TRUE(now != later.end()) << key;
    EXPECT_EQ(uidOf(now->second), uidOf(o)) << key;
  }
}

// A second restore finds everything existing and changes nothing.
TEST_F(LivingRestoreTest, SecondRestoreChangesNothing) {
  ASSERT_NE(restored_, nullptr);
  const std::vector<std::string> files = archiveFiles(work() + "/dump.zip");
  auto r = arkvale("restore", target_->dir(), {"-d", "dump.zip"}, work());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(countLines(r.err, "] Created resource("), 0) << r.err;
  const int existing = countLines(r.err, "] Resource(kind=");
  EXPECT_EQ(countLines(r.err, "] Restore(" + std::to_string(existing) +
                                  ") finished, 0 resources restore tasks "
                                  "failed, " +
                                  std::to_string(existing) + " resources restore tasks success, "),
            1)
      << r.err;
  EXPECT_GE(existing, 40);
  // --include-kind naming a kind that is left to controllers restores it (here: finds the
  // target's ReplicaSet of the same name, which its Deployment made).
  auto named =
      arkvale("restore", target_->dir(), {"-d", "dump.zip", "--dry-run", "--include-kind", "replicaset"}, work());
  EXPECT_EQ(named.exit_status, 0) << named.err;
  EXPECT_EQ(countLines(named.err, "] Skipped "), 0) << named.err;
  EXPECT_EQ(countLines(named.err, "] Dry run: resource(kind=ReplicaSet, shop/web-"), 1) << named.err;
  const std::map<std::string, json> now = objectsOf(kindsOf(files), target_->dir());
  for (const auto& [key, o] : *restored_) {
    const std::string kind = o.value("kind", "");
    if (kind == "Pod" || kind == "Event" || kind == "Lease" || kind == "EndpointSlice" || kind == "Endpoints") {
      continue;  // the controllers' own
    }
    auto it = now.find(key);
    ASSERT_TRUE(it != now.end()) << key;
    EXPECT_EQ(uidOf(it->second), uidOf(o)) << key;
    EXPECT_EQ(comparable(it->second), comparable(o)) << key;
  }
}

// An archive made by hand, restored into the living target: `files` ("ns/kind-name.yaml" ->
// YAML) under the top directory "dump".
std::string writeHandmade(const std::string& dir, const std::string& name,
                          const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> entries;
  for (const auto& [path, yaml] : files) entries["dump/" + path] = yaml;
  writeArchive(dir + "/" + name, entries);
  return name;
}

std::string configMap(const std::string& ns, const std::string& name, const std::string& owner = "",
                      const std::string& owner_uid = "") {
  std::string yaml = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name + "\n  namespace: " + ns + "\n";
  if (!owner.empty()) {
    yaml += "  ownerReferences:\n  - {apiVersion: v1, kind: ConfigMap, name: " + owner + ", uid: " + owner_uid +
            ", blockOwnerDeletion: true}\n";
  }
  return yaml + "data: {kept: \"yes\"}\n";
}

// An owner in neither the archive nor the cluster: the reference goes, the object stays
// (the collector would have deleted it at once). An owner of the archive that sorts after
// its object is created first and named by its new uid.
TEST_F(LivingRestoreTest, OwnerMissingFromArchiveAndClusterIsUnlinked) {
  ASSERT_NE(target_, nullptr);
  const std::string ns = "owners";
  const std::string archive =
      writeHandmade(work(), "owners.zip",
                    {{"namespace-" + ns + ".yaml", "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: " + ns + "\n"},
                     {ns + "/configmap-a-child.yaml", configMap(ns, "a-child", "z-owner", "src-owner-uid")},
                     {ns + "/configmap-orphan.yaml", configMap(ns, "orphan", "ghost", "src-ghost-uid")},
                     {ns + "/configmap-z-owner.yaml", configMap(ns, "z-owner")}});
  auto r = arkvale("restore", target_->dir(), {"-d", archive, "--settle", "20"}, work());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(countLines(r.err,
                       "] Removed the owner reference of resource(kind=ConfigMap, owners/orphan) to ConfigMap "
                       "ghost: the owner is neither in the archive nor in the cluster"),
            1)
      << r.err;
  EXPECT_EQ(countLines(r.err,
                       "] Re-linked resource(kind=ConfigMap, owners/a-child) to its owner ConfigMap z-owner: "
                       "uid src-owner-uid -> "),
            1);
  // Checked by kubectl after the restore's settle of 20 s: both are still there.
  const json orphan = getJson("-n owners configmap orphan", target_->dir());
  EXPECT_FALSE(orphan["metadata"].contains("ownerReferences")) << orphan.dump();
  EXPECT_EQ(orphan["data"]["kept"], "yes");
  const json child = getJson("-n owners configmap a-child", target_->dir());
  EXPECT_EQ(child["metadata"]["ownerReferences"][0]["uid"],
            getJson("-n owners configmap z-owner", target_->dir())["metadata"]["uid"]);
  EXPECT_TRUE(child["metadata"]["ownerReferences"][0].value("blockOwnerDeletion", false));
}

// An object whose owner is deleted during the settle is deleted by the collector; the
// check after the settle finds it and says why, and the restore fails (status 2).
TEST_F(LivingRestoreTest, SettleCheckCatchesADeletion) {
  ASSERT_NE(target_, nullptr);
  const std::string ns = "settle";
  const std::string archive =
      writeHandmade(work(), "settle.zip",
                    {{"namespace-" + ns + ".yaml", "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: " + ns + "\n"},
                     {ns + "/configmap-s-child.yaml", configMap(ns, "s-child", "s-owner", "src-uid")},
                     {ns + "/configmap-s-owner.yaml", configMap(ns, "s-owner")}});
  // The restore in the background; once it waits for the settle, the owner is deleted.
  const std::string kubeconfig = target_->dir() + "/admin.kubeconfig";
  const std::string script = "cd " + work() + " && (env -u KUBECONFIG " + ARKVALE_BINARY + " restore -k " + kubeconfig +
                             " -d " + archive +
                             " --settle 20 >settle.out 2>settle.err; echo $? >settle.rc) & "
                             "for i in $(seq 1200); do grep -q 'for the restored objects to settle' " +
                             work() + "/settle.err 2>/dev/null && break; sleep 0.1; done; kubectl --kubeconfig " +
                             kubeconfig + " -n settle delete configmap s-owner --wait=false >/dev/null; wait";
  CommandResult run = RunCommand(script + " 2>&1");
  ASSERT_EQ(run.status, 0) << run.output;
  auto read = [&](const std::string& file) {
    std::ifstream in(work() + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string err = read("settle.err");
  EXPECT_EQ(read("settle.rc"), "2\n") << err;
  EXPECT_EQ(read("settle.out"), "2 of 3 objects could not be restored\n");
  EXPECT_EQ(countLines(err,
                       "] Restored resource(kind=ConfigMap, settle/s-child) was deleted after it was created: "
                       "its owner ConfigMap s-owner (uid "),
            1)
      << err;
  EXPECT_EQ(countLines(err, "does not exist, and the garbage collector deletes what it owns"), 1);
  EXPECT_EQ(countLines(err,
                       "] Restored resource(kind=ConfigMap, settle/s-owner) was deleted after it was created: "
                       "something in the cluster"),
            1);
  EXPECT_EQ(countLines(err,
                       "] Restore(3) finished, 2 resources restore tasks failed, 1 resources restore tasks "
                       "success"),
            1);
  EXPECT_NE(Kubectl("-n settle get configmap s-child", target_->dir()).status, 0);
}

}  // namespace
}  // namespace arkvale::restore
