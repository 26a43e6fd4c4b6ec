// The backup command run as a whole against the local test cluster, seeded with
// test/fixtures/seed; kubectl, as the cluster's admin, tells what is there.

#include <algorithm>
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
#include <re2/re2.h>

#include "pkg/util/zip_testing.h"
#include "platform/kube/cluster_testing.h"
#include "platform/kube/testing.h"
#include "platform/testing/testing.h"
#include "platform/yaml/yaml.h"

namespace arkvale::backup {
namespace {

using kube::testing::CommandResult;
using kube::testing::KubeconfigPath;
using kube::testing::Kubectl;
using kube::testing::RunCommand;
using kube::testing::TempDir;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Seeds the shared cluster once per test program (the seed is idempotent).
void seed() {
  // A function-local static runs its initializer on the first call and is skipped on later ones.
  // The lambda returns true even when the script fails, so a failed seed is reported in the first
  // test that calls seed() and is not tried again; later tests then fail on their own
  // expectations.
  static const bool done = [] {
    CommandResult r =
        RunCommand(std::string(ARKVALE_SOURCE_DIR) + "/test/fixtures/seed " + KubeconfigPath("admin") + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    return true;
  }();
  (void)done;
}

// The program is started from an argument vector without a shell, so selectors such as "a in (" or
// "!key" need no quoting here. KUBECONFIG is given no value so that the run depends on -k alone.
// The exit status is left to the caller, because many tests expect a failure.
testutil::ProcessResult arkvale(std::vector<std::string> args, const std::string& cwd,
                                const std::string& user = "admin") {
  std::vector<std::string> argv = {ARKVALE_BINARY, "backup", "-k", KubeconfigPath(user)};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::RunProcess(argv, {.env = {{"KUBECONFIG", std::nullopt}}, .cwd = cwd, .timeout_seconds = 300});
}

// The keys are paths below the archive's top directory, such as "demo-web/service-web.yaml"; the
// top directory's own name goes to `top` where a caller asks for it.
std::map<std::string, std::string> readArchive(const std::string& path, std::string* top = nullptr) {
  return util::testing::ReadZipBelowTop(path, top);
}

// Reducing the entries to their names lets the tests compare whole sets and keeps file contents
// out of failure messages.
std::set<std::string> names(const std::map<std::string, std::string>& entries) {
  std::set<std::string> out;
  for (const auto& [name, content] : entries) out.insert(name);
  return out;
}

// The lowercased kinds kubectl lists as listable and watchable.
std::set<std::string> listableKinds() {
  // kubectl returns the types that support all three verbs. A type that can be listed but not
  // watched is therefore not in the set.
  CommandResult r = Kubectl("api-resources --verbs=list,watch,get --no-headers -o wide");
  EXPECT_EQ(r.status, 0) << r.output;
  std::set<std::string> kinds;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    // NAME [SHORTNAMES] APIVERSION NAMESPACED KIND VERBS...: the kind follows true/false.
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // SHORTNAMES may be blank, so the kind has no fixed column. "configmaps cm v1 true ConfigMap
    // ..." has its boolean at index 3 and a line without a short name at index 2; in both the next
    // word is the kind, here stored as "configmap". The bound i + 1 keeps that next word inside
    // the vector.
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == "true" || w[i] == "false") {
        std::string k = w[i + 1];
        // The parameter is unsigned char because std::tolower is undefined for negative values
        // other than EOF.
        std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
        kinds.insert(k);
        break;
      }
    }
  }
  return kinds;
}

// Parsing runs with exceptions off: output that is not JSON gives a discarded value instead of
// ending the test program. The failed status is recorded and the caller carries on.
nlohmann::json kubectlJson(const std::string& args) {
  CommandResult r = Kubectl("get " + args + " -o json");
  EXPECT_EQ(r.status, 0) << r.output;
  return nlohmann::json::parse(r.output, nullptr, false);
}

// The archive is checked from three sides: a fixed list of names must be there, every entry must
// obey the naming and stripping rules, and four objects are compared field by field with what
// kubectl reads from the server.
TEST(BackupClusterTest, FullBackupHoldsEveryObjectInItsFileWithoutStatusOrVolatileFields) {
  seed();
  // A name that an earlier end-of-listing marker took for itself.
  const std::string odd = "$arkvale canary$";
  // The single quotes keep the shell from expanding the dollar signs and from splitting the name
  // at its space.
  ASSERT_EQ(Kubectl("create clusterrole '" + odd + "' --verb=get --resource=configmaps").status, 0);
  TempDir dir;
  testutil::ProcessResult run = arkvale({"-d", dir.path() + "/out"}, dir.path());
  // The role goes before the run is asserted on, because a failed ASSERT returns from the test at
  // once. It would then stay in the shared cluster, and the create above would fail the next time.
  Kubectl("delete clusterrole '" + odd + "'");
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("Backup success"));
  // Standard output carries the message of a failed run, as the tests for invalid selections show,
  // so a successful run must leave it empty. Log lines go to standard error.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"out.zip"}) << "the dump directory is removed";

  std::string top;
  const std::map<std::string, std::string> entries = readArchive(dir.path() + "/out.zip", &top);
  // The directory inside the archive has a suffix of 14 digits while the archive itself is plain
  // out.zip, which is why a later run with the same -d replaces the file.
  EXPECT_TRUE(RE2::FullMatch(top, "out-[0-9]{14}")) << top;
  const std::set<std::string> got = names(entries);
  for (const char* want :
       {"namespace-demo-web.yaml", "storageclass-fast.yaml", "persistentvolume-pv-retain.yaml",
        "clusterrole-demo-widget-reader.yaml", "clusterrolebinding-demo-widget-reader.yaml",
        "customresourcedefinition-widgets.demo.arkvale.io.yaml", "clusterrole-$arkvale canary$.yaml",
        "demo-web/deployment-web.yaml", "demo-web/replicaset-web-7d4b9c8f5.yaml", "demo-web/service-web.yaml",
        "demo-web/configmap-web-config.yaml", "demo-web/secret-web-credentials.yaml", "demo-web/pod-debug.yaml",
        "demo-web/serviceaccount-web.yaml", "demo-data/statefulset-db.yaml", "demo-data/widget-blue.yaml",
        "demo-ops/daemonset-node-agent.yaml", "demo-ops/cronjob-cleanup.yaml"}) {
    EXPECT_THAT(got, Contains(want));
  }
  // Fetched once before the loop, since each call starts a kubectl process.
  const std::set<std::string> kinds = listableKinds();
  for (const auto& [name, content] : entries) {
    // For a cluster-scoped object there is no slash: rfind gives npos, adding 1 wraps to 0, and
    // the whole name is kept. "demo-web/pod-debug.yaml" gives "pod-debug.yaml".
    const std::string file = name.substr(name.rfind('/') + 1);
    // One slash means namespace/file and none means a cluster-scoped object; deeper paths are not
    // part of the layout.
    EXPECT_LE(std::count(name.begin(), name.end(), '/'), 1) << name;
    // A lowercased kind holds no hyphen, so the first one ends it even when the object's name has
    // more: "persistentvolume-pv-retain.yaml" gives "persistentvolume".
    EXPECT_THAT(kinds, Contains(file.substr(0, file.find('-')))) << name << ": not a listable kind";
    EXPECT_NE(file.rfind("ipaddress-", 0), 0u) << name << ": the server's own IP allocations are left out";
    Result<nlohmann::json> obj = yaml::ToJson(content);
    // This has to be an ASSERT, because the checks below dereference the parsed object.
    ASSERT_TRUE(obj.ok()) << name << ": " << obj.status().message();
    EXPECT_FALSE(obj->contains("status")) << name;
    for (const char* field : {"uid", "resourceVersion", "selfLink", "generation", "managedFields"}) {
      EXPECT_FALSE((*obj)["metadata"].contains(field)) << name << " " << field;
    }
    if ((*obj)["kind"] == "Service") {
      // Allocated addresses go; a headless Service (the seed's demo-data/db) keeps its "None".
      const bool headless = name == "demo-data/service-db.yaml";
      // value() gives its default for an absent key. An ordinary Service must therefore yield ""
      // here and null for clusterIPs below, while the headless one must still hold "None" and
      // ["None"]. Losing "None" would turn it into an ordinary Service when it is created again.
      EXPECT_EQ((*obj)["spec"].value("clusterIP", ""), headless ? "None" : "") << name;
      EXPECT_EQ((*obj)["spec"].value("clusterIPs", nlohmann::json()),
                headless ? nlohmann::json::array({"None"}) : nlohmann::json())
          << name;
    }
  }
  // Apart from what is stripped, a file holds what the server holds.
  for (const auto& [file, object] : std::vector<std::pair<std::string, std::string>>{
           {"demo-web/deployment-web.yaml", "-n demo-web deployment web"},
           {"demo-web/service-web.yaml", "-n demo-web service web"},
           {"demo-web/replicaset-web-7d4b9c8f5.yaml", "-n demo-web replicaset web-7d4b9c8f5"},
           {"demo-data/widget-blue.yaml", "-n demo-data widget blue"}}) {
    // The server's copy loses the same fields that the backup strips, and the two are then
    // compared for equality. A backup that dropped or changed anything more would fail here, which
    // the absence checks above cannot show.
    nlohmann::json want = kubectlJson(object);
    want.erase("status");
    for (const char* field : {"uid", "resourceVersion", "selfLink", "generation", "managedFields"}) {
      want["metadata"].erase(field);
    }
    if (want["kind"] == "Service") {
      // Erasing the addresses without a condition fits demo-web/web, the one Service in this list.
      // A headless Service added to the list would need its "None" kept.
      want["spec"].erase("clusterIP");
      want["spec"].erase("clusterIPs");
    }
    auto it = entries.find(file);
    // The iterator is dereferenced next, so a missing file must end the test here.
    ASSERT_NE(it, entries.end()) << file;
    // Both sides are compared as JSON values, so key order, quoting and indentation of the YAML do
    // not matter.
    EXPECT_EQ(*yaml::ToJson(it->second), want) << file;
  }
  // Without -w an owned object is kept together with its owner references; the selection test
  // covers the flag that leaves such objects out.
  EXPECT_THAT(entries.at("demo-web/replicaset-web-7d4b9c8f5.yaml"), HasSubstr("ownerReferences:"));
}

// Three runs share one -d and therefore one out.zip. The ConfigMap's value changes from "one" to
// "two" between the first two, so the value found in the archive tells which run wrote it.
TEST(BackupClusterTest, SecondRunReplacesTheArchiveAndAFailedRunLeavesIt) {
  seed();
  const std::string ns = kube::testing::CreateNamespace("backup-again");
  ASSERT_EQ(Kubectl("create configmap c -n " + ns + " --from-literal=v=one").status, 0);
  TempDir dir;
  const std::string archive = dir.path() + "/out.zip";
  const std::string file = ns + "/configmap-c.yaml";
  ASSERT_EQ(arkvale({"-d", dir.path() + "/out", "-n", ns}, dir.path()).exit_status, 0);
  EXPECT_THAT(readArchive(archive).at(file), HasSubstr("v: one"));

  ASSERT_EQ(Kubectl("patch configmap c -n " + ns + " --type merge -p '{\"data\":{\"v\":\"two\"}}'").status, 0);
  // The archive of the first run still exists at this point, so success also shows that an
  // existing out.zip is no obstacle.
  ASSERT_EQ(arkvale({"-d", dir.path() + "/out", "-n", ns}, dir.path()).exit_status, 0);
  EXPECT_THAT(readArchive(archive).at(file), HasSubstr("v: two"));

  // A run that fails before archiving leaves the archive as it was.
  testutil::ProcessResult failed = arkvale({"-d", dir.path() + "/out", "-i", "ConfigMap"}, dir.path());
  // The upper-case letters in "ConfigMap" fail the check of kind names, which comes before any
  // object is read.
  EXPECT_EQ(failed.exit_status, 255);
  EXPECT_THAT(readArchive(archive).at(file), HasSubstr("v: two"));
  // The failed run must not leave a dump directory beside the old archive either.
  EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"out.zip"});
  // With --wait=false kubectl returns once the deletion is accepted, so the test does not wait for
  // the namespace to empty.
  Kubectl("delete namespace " + ns + " --wait=false");
}

// Each case is a complete backup into a directory of its own. `present` and `absent` pin single
// files, and `every` bounds the whole archive, which catches extra objects that nobody thought to
// list under `absent`.
TEST(BackupClusterTest, EachSelectionFlagChangesTheArchive) {
  seed();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    // Every entry must satisfy this pattern (RE2, full match); empty: no constraint.
    std::string every = "";
  };
  // The seed's names decide what these cases prove. "emo-w" occurs inside "demo-web" but not in
  // "demo-data" or "demo-ops", so it shows a substring match. With "-x deploy -i
  // deployments,statefulsets" the short name and the plural mean the same type, and the exclusion
  // leaves the StatefulSets alone.
  const std::vector<Case> cases = {
      {"one namespace: its objects and its Namespace object, nothing else cluster-scoped",
       {"-n", "demo-web"},
       {"demo-web/deployment-web.yaml", "demo-web/configmap-web-config.yaml", "namespace-demo-web.yaml"},
       {"namespace-demo-data.yaml", "demo-data/statefulset-db.yaml"},
       "demo-web/.*|namespace-demo-web.yaml"},
      {"two namespaces, one of them missing: no Namespace object for it",
       {"--namespace", "demo-web", "--namespace", "demo-ops", "--namespace", "no-such-namespace"},
       {"demo-web/deployment-web.yaml", "demo-ops/daemonset-node-agent.yaml", "namespace-demo-ops.yaml"},
       {"demo-data/statefulset-db.yaml", "storageclass-fast.yaml"},
       "(demo-(web|ops)/|namespace-demo-(web|ops)\\.yaml).*"},
      {"kind filters apply to the Namespace objects of namespaces",
       {"-n", "demo-web", "-x", "ns"},
       {"demo-web/deployment-web.yaml"},
       {"namespace-demo-web.yaml"},
       "demo-web/.*"},
      {"excluded namespaces match anywhere in the name; Namespace objects stay",
       {"-e", "emo-w"},
       {"namespace-demo-web.yaml", "demo-data/statefulset-db.yaml", "storageclass-fast.yaml"},
       {"demo-web/deployment-web.yaml", "demo-web/configmap-web-config.yaml"}},
      {"included kinds by plural and short name",
       {"-i", "deployments,cm"},
       {"demo-web/deployment-web.yaml", "demo-web/configmap-web-config.yaml"},
       {"demo-data/statefulset-db.yaml", "namespace-demo-web.yaml"},
       "([^/]*/)?(deployment|configmap)-.*"},
      {"excluded kinds",
       {"-x", "deploy", "-x", "configmap"},
       {"demo-web/secret-web-credentials.yaml", "namespace-demo-web.yaml"},
       {"demo-web/deployment-web.yaml", "demo-web/configmap-web-config.yaml"}},
      {"exclusion wins over inclusion",
       {"-x", "deploy", "-i", "deployments,statefulsets"},
       {"demo-data/statefulset-db.yaml"},
       {"demo-web/deployment-web.yaml"},
       "demo-data/statefulset-db.yaml"},
      {"included objects only",
       {"-z", "deployment:demo-web/web,namespace:demo-ops"},
       {"demo-web/deployment-web.yaml", "namespace-demo-ops.yaml"},
       {"demo-web/deployment-worker.yaml"},
       "demo-web/deployment-web.yaml|namespace-demo-ops.yaml"},
      {"excluded objects",
       {"-y", "deployment:demo-web/web", "-y", "storageclass:fast"},
       {"demo-web/deployment-worker.yaml", "demo-web/service-web.yaml"},
       {"demo-web/deployment-web.yaml", "storageclass-fast.yaml"}},
      {"an object both included and excluded is left out",
       {"-z", "deployment:demo-web/web,deployment:demo-web/worker", "-y", "deployment:demo-web/web"},
       {"demo-web/deployment-worker.yaml"},
       {"demo-web/deployment-web.yaml"},
       "demo-web/deployment-worker.yaml"},
      {"objects with owner references are left out",
       {"-w"},
       {"demo-web/deployment-web.yaml", "demo-web/pod-debug.yaml"},
       {"demo-web/replicaset-web-7d4b9c8f5.yaml", "demo-web/replicaset-web-5f6c7d8b9.yaml"}},
      {"-w=false keeps them", {"-w=false"}, {"demo-web/replicaset-web-7d4b9c8f5.yaml"}, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The case is const, so its arguments are copied before the output directory of this round is
    // added.
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-d", dir.path() + "/out"});
    testutil::ProcessResult run = arkvale(args, dir.path());
    // A failed run ends the whole test, cases after it included, because there may be no archive
    // to read.
    ASSERT_EQ(run.exit_status, 0) << c.name << "\n" << run.out << run.err;
    const std::set<std::string> got = names(readArchive(dir.path() + "/out.zip"));
    for (const std::string& p : c.present) EXPECT_THAT(got, Contains(p)) << c.name;
    for (const std::string& a : c.absent) EXPECT_THAT(got, Not(Contains(a))) << c.name;
    if (!c.every.empty()) {
      // FullMatch anchors the pattern as a whole, so in "demo-web/.*|namespace-demo-web.yaml" each
      // alternative has to cover the full name and not just a part of it.
      for (const std::string& n : got) EXPECT_TRUE(RE2::FullMatch(n, c.every)) << c.name << ": " << n;
    }
    EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"out.zip"}) << c.name;
  }
}

// There is no seed() here: these runs end before an object is read, so what the cluster holds has
// no influence on them.
TEST(BackupClusterTest, InvalidSelectionsFailBeforeAnyObjectIsRead) {
  // The text is compared literally, including the two spaces after 'my-name',. Tidying it would
  // break the comparison.
  const std::string label =
      "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and end "
      "with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
      "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
  // 64 characters are one more than a label may have. With a hyphen appended the name breaks both
  // rules at once, and the expected message then holds both texts in one pair of brackets,
  // separated by a space.
  const std::string long64(64, 'a');
  struct Case {
    std::vector<std::string> args;
    // The start of standard output. The rest is left open because some messages, such as that for
    // an unknown context, go on with details.
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"-e", "temp.*"}, "the exclude-namespace temp.* violates RFC 1123 standard: [" + label + "]"},
      {{"-e", "kube,-bad"}, "the exclude-namespace -bad violates RFC 1123 standard: [" + label + "]"},
      {{"-x", "Deployment"}, "the exclude-kind Deployment violates RFC 1123 standard: [" + label + "]"},
      {{"-i", long64},
       "the include-kind " + long64 + " violates RFC 1123 standard: [must be no more than 63 characters]"},
      {{"-i", long64 + "-"},
       "the include-kind " + long64 + "- violates RFC 1123 standard: [must be no more than 63 characters " + label +
           "]"},
      {{"-y", "configmap:/kube-dns"}, "the format of exclude-object configmap:/kube-dns is invalid"},
      {{"-y", "configmap:kube-system/kube-root-ca.crt"},
       "the format of exclude-object configmap:kube-system/kube-root-ca.crt is invalid"},
      {{"-z", "ConfigMap:default/x"}, "the format of include-object ConfigMap:default/x is invalid"},
      {{"-z", "configmap:settings"},
       "start the observer error: the format is error, include-object configmap:settings should specify the "
       "namespace"},
      {{"-y", "deploy:web"},
       "start the observer error: the format is error, include-object deploy:web should specify the namespace"},
      {{"--context", "nowhere"}, "failed to create a client: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Verbosity 6 writes request lines to the log. Without them the check below that no list or
    // watch was sent would pass whatever the program did.
    std::vector<std::string> args = {"-v", "6"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-d", dir.path() + "/out"});
    testutil::ProcessResult run = arkvale(args, dir.path());
    EXPECT_EQ(run.exit_status, 255) << c.want;
    EXPECT_THAT(run.out, ::testing::StartsWith(c.want)) << c.want;
    // The log line is desensitized (".crt" and what follows are masked): compare its start.
    EXPECT_THAT(run.err, HasSubstr("processing backup fail: " + c.want.substr(0, 40))) << c.want;
    // List and watch requests carry a resource version and discovery requests do not, so this
    // still allows a run that asks the server which types exist.
    EXPECT_THAT(run.err, Not(HasSubstr("resourceVersion="))) << c.want << ": no list or watch was sent";
    EXPECT_THAT(testutil::ListDir(dir.path()), IsEmpty()) << c.want << ": no dump directory, no archive";
  }
}

// The user may read ConfigMaps and Namespaces. The run has to save those and still end with a
// failure that names the other types, so that a partial archive is not taken for a full one.
TEST(BackupClusterTest, RestrictedUserGetsAnArchiveOfWhatItCanReadAndAFailure) {
  seed();
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  testutil::ProcessResult run = arkvale({"-d", dir.path() + "/out"}, dir.path(), "restricted");
  // Giving up on a refused listing takes one request, not the sync time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(run.exit_status, 255) << run.err;
  // The spaces around the type names make them match as whole items of the bracketed list, so that
  // a longer name containing one of them does not count.
  EXPECT_THAT(run.out, AllOf(::testing::StartsWith("backup incomplete: the listing of "),
                             HasSubstr(" types was not captured: ["), HasSubstr(" secrets "),
                             HasSubstr(" deployments.apps "), Not(HasSubstr(" configmaps "))));
  EXPECT_THAT(run.err, Not(HasSubstr("Backup success")));
  EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"out.zip"});
  // The archive is read although the run failed: incomplete listings do not stop it from being
  // written.
  const std::set<std::string> got = names(readArchive(dir.path() + "/out.zip"));
  EXPECT_THAT(got, Contains("namespace-demo-web.yaml"));
  EXPECT_THAT(got, Contains("demo-web/configmap-web-config.yaml"));
  for (const std::string& n : got) {
    EXPECT_TRUE(RE2::FullMatch(n, "namespace-.*|[^/]+/configmap-.*")) << n << ": the user may not read it";
  }
}

// Every object of a dump can be created as it is in a fresh cluster, with one known
// exception: a Job whose selector the server generated (the seed's demo-data/migrate) holds
// the old Job's uid in its selector and template labels, which a new Job must not carry.
// Creating such a Job needs those generated fields dropped, which the dump does not do.
TEST(BackupClusterTest, KubectlCreatesEveryObjectOfADumpInAFreshCluster) {
  seed();
  TempDir dir;
  // This run uses no filter, since the test is about all objects of the seeded cluster.
  ASSERT_EQ(arkvale({"-d", dir.path() + "/out"}, dir.path()).exit_status, 0);
  std::string top;
  const std::map<std::string, std::string> entries = readArchive(dir.path() + "/out.zip", &top);
  // Namespaces and definitions first, then everything else.
  std::vector<std::string> first, rest;
  for (const auto& [name, content] : entries) {
    const std::string path = dir.path() + "/files/" + name;
    // Several entries share a namespace directory; creating one that exists already is not an
    // error.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before kubectl reads it.
    std::ofstream(path) << content;
    // The prefix must stand at position 0. Files of namespaced objects start with their
    // namespace's directory, so a match here means a cluster-scoped Namespace or
    // CustomResourceDefinition.
    const bool early = name.rfind("namespace-", 0) == 0 || name.rfind("customresourcedefinition-", 0) == 0;
    (early ? first : rest).push_back(path);
  }
  // Declared after `dir`, inside which it lives, so that the cluster is destroyed before its
  // directory.
  kube::testing::PrivateCluster fresh(dir.path() + "/fresh");
  std::vector<std::string> generatedJobSelectors;
  // All files go into one kubectl command, which carries on after an object that fails. Its exit
  // status is not used, because objects that exist already make it nonzero; the lines of its
  // output are judged one by one instead.
  auto create = [&](const std::vector<std::string>& files) {
    std::string args = "create";
    // File names come from object names, which may hold characters that the shell treats
    // specially; the quotes keep such a path in one piece.
    for (const std::string& f : files) args += " -f '" + f + "'";
    CommandResult r = Kubectl(args, fresh.dir());
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
      // Objects that every cluster has from its start exist already.
      if (line.find("Job.batch") != std::string::npos && line.find("controller-uid") != std::string::npos) {
        // The part before " is invalid" names the file and the Job, which the last check of the
        // test relies on. Were the phrase absent, find would give npos and the whole line would be
        // kept.
        generatedJobSelectors.push_back(line.substr(0, line.find(" is invalid")));
        continue;
      }
      EXPECT_TRUE(line.find(" created") != std::string::npos || line.find("AlreadyExists") != std::string::npos ||
                  line.find("already exists") != std::string::npos)
          << line;
    }
  };
  create(first);
  // A custom resource such as the widget can be created once the server serves its definition,
  // which it reports with the condition Established. Without this wait, creating the remaining
  // files could fail for reasons that have nothing to do with the dump.
  ASSERT_EQ(Kubectl("wait --for condition=Established --timeout=60s crd --all", fresh.dir()).status, 0);
  create(rest);
  EXPECT_EQ(Kubectl("get -n demo-web deployment web", fresh.dir()).status, 0);
  EXPECT_EQ(Kubectl("get -n demo-data widget blue", fresh.dir()).status, 0);
  EXPECT_EQ(Kubectl("get persistentvolume pv-retain", fresh.dir()).status, 0);
  // The exact count keeps the exception narrow: a second Job with generated fields fails the test
  // instead of being skipped quietly. It also guards the index in the next line.
  ASSERT_EQ(generatedJobSelectors.size(), 1u) << ::testing::PrintToString(generatedJobSelectors);
  EXPECT_THAT(generatedJobSelectors[0], HasSubstr("demo-data/job-migrate.yaml"));
}

TEST(BackupClusterTest, ProgressLineOnATerminalOnlyAndAClosingLineAlways) {
  seed();
  TempDir dir;
  // script(1) gives the program a terminal.
  CommandResult tty = RunCommand("cd " + dir.path() + " && script -qec '" + ARKVALE_BINARY + " backup -k " +
                                 KubeconfigPath("admin") + " -i namespace -d out' /dev/null 2>&1");
  // The -e of script passes on the exit status of the command it ran, so this is the status of the
  // backup.
  EXPECT_EQ(tty.status, 0) << tty.output;
  // "[K" is the end of the terminal sequence that erases the rest of the line, which lets the
  // progress line be redrawn in place. Finding it shows that this is the live line and not an
  // ordinary log line.
  EXPECT_TRUE(RE2::PartialMatch(tty.output, "\\[Kbackup: [0-9]+ of [0-9]+ types synced, [0-9]+ objects written"))
      << tty.output;
  // "-i namespace" selects a single type, so both counts of types are known to be 1; objects,
  // bytes and seconds may vary.
  EXPECT_TRUE(RE2::PartialMatch(tty.output,
                                "Backup wrote [0-9]+ objects of 1 types \\(1 types listed\\) to out.zip "
                                "\\([0-9]+ bytes\\) in [0-9.]+s"))
      << tty.output;

  // The output is captured here, so the program has no terminal. The relative -d is resolved
  // against the working directory given as the second argument, and its other name keeps this
  // archive apart from the first.
  testutil::ProcessResult piped = arkvale({"-i", "namespace", "-d", "piped"}, dir.path());
  EXPECT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_THAT(piped.err, Not(HasSubstr("types synced")));
  EXPECT_THAT(piped.err, HasSubstr("Backup wrote "));
}

// `text` as a URL query value: letters, digits, '-', '_' and '.' as they are, every other
// byte as %XX.
std::string queryEscape(const std::string& text) {
  std::string escaped;
  // The bytes are taken as unsigned: a negative char would be invalid for isalnum and would give a
  // negative index into kHex below.
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.') {
      escaped += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      // The high four bits give the first digit and the low four the second: a space is 0x20 and
      // becomes %20, "=" is 0x3D and becomes %3D, so "a in (" turns into "a%20in%20%28". The
      // upper-case digits matter, because the result is searched for literally in the program's
      // log.
      escaped += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return escaped;
}

// The lines of an -v 6 log that record a controller's list or watch: discovery requests
// carry no resource version, the selector's check before the controllers start a field
// selector.
std::vector<std::string> listAndWatchLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Both conditions are needed: the first drops discovery requests and the second drops the
    // selector's check, which is sent before a controller runs.
    if (line.find("resourceVersion=") != std::string::npos && line.find("fieldSelector=") == std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

// The file names that the objects kubectl finds with `get TYPES ARGS -o json` get in a dump.
std::set<std::string> kubectlDumpNames(const std::string& types, const std::string& args) {
  // Standard error apart: kubectl warns about deprecated types there.
  CommandResult r = RunCommand("kubectl --kubeconfig " + KubeconfigPath("admin") + " get " + types + " " + args +
                               " -o json 2>/dev/null");
  // A failure is recorded without ending the caller, which is why the parsed value is checked
  // again before its items are read.
  EXPECT_EQ(r.status, 0) << args;
  const nlohmann::json list = nlohmann::json::parse(r.output, nullptr, false);
  EXPECT_TRUE(list.is_object()) << args << ": " << r.output;
  std::set<std::string> out;
  // Output that did not parse gives an empty set here; calling value() on something that is not an
  // object would throw.
  if (!list.is_object()) return out;
  for (const nlohmann::json& item : list.value("items", nlohmann::json::array())) {
    std::string kind = item["kind"].get<std::string>();
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
    const nlohmann::json& meta = item["metadata"];
    // A cluster-scoped object has no namespace, which leaves out the directory: StorageClass fast
    // becomes "storageclass-fast.yaml", while ConfigMap web-config becomes
    // "demo-web/configmap-web-config.yaml".
    const std::string ns = meta.value("namespace", "");
    std::string file = ns.empty() ? "" : ns + "/";
    file.append(kind).append("-").append(meta["name"].get<std::string>()).append(".yaml");
    out.insert(std::move(file));
  }
  return out;
}

// The types kubectl lists and watches, comma-separated for `kubectl get`.
std::string listableTypes(bool namespacedOnly) {
  // The name format includes the API group, as in "deployments.apps", so that types of the same
  // name in different groups stay distinct when the list goes to `kubectl get`.
  CommandResult r = Kubectl(std::string("api-resources --verbs=list,watch,get -o name") +
                            (namespacedOnly ? " --namespaced=true" : ""));
  EXPECT_EQ(r.status, 0) << r.output;
  std::string out;
  std::istringstream in(r.output);
  for (std::string type; std::getline(in, type);) {
    if (type.empty()) continue;
    if (!out.empty()) out += ",";
    out += type;
  }
  return out;
}

// The same selection is made twice, by kubectl and by the backup, and the two sets of file names
// must be equal. The log is then searched to show that the server did the filtering on every
// request.
TEST(BackupClusterTest, LabelSelectorBackupHoldsExactlyWhatKubectlSelects) {
  // A label key of this run alone, so that selectors that require it match only these objects.
  const std::string key = kube::testing::UniqueName("sel");
  // The ClusterRole's name is built from this one as well, since it is cluster-scoped and could
  // otherwise collide with that of another run.
  const std::string ns = kube::testing::UniqueName("labelled");
  TempDir dir;
  // Eight objects: four labelled front (Namespace, ClusterRole, ConfigMap, Secret), two labelled
  // back (ConfigMap, Deployment) and two without the key (ConfigMap, Service). The counts in the
  // cases below follow from this, so a change here has to be carried over to them.
  const std::string manifest = dir.Write(
      "objects.yaml",
      "apiVersion: v1\nkind: Namespace\nmetadata: {name: " + ns + ", labels: {" + key +
          ": front}}\n---\n"
          "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata: {name: " +
          ns + "-reader, labels: {" + key +
          ": front}}\nrules: []\n---\n"
          "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: front, namespace: " +
          ns + ", labels: {" + key +
          ": front}}\n---\n"
          "apiVersion: v1\nkind: Secret\nmetadata: {name: front, namespace: " +
          ns + ", labels: {" + key +
          ": front, tier: web}}\n---\n"
          "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: back, namespace: " +
          ns + ", labels: {" + key +
          ": back, tier: db}}\n---\n"
          "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: plain, namespace: " +
          ns +
          "}\n---\n"
          "apiVersion: v1\nkind: Service\nmetadata: {name: plain, namespace: " +
          ns +
          "}\n"
          "spec: {ports: [{port: 80}]}\n---\n"
          "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: back, namespace: " +
          ns + ", labels: {" + key +
          ": back}}\nspec: {selector: {matchLabels: {app: back}}, template: {metadata: {labels: {app: back}}, "
          "spec: {containers: [{name: c, image: busybox}]}}}\n");
  CommandResult applied = Kubectl("apply -f " + manifest);
  ASSERT_EQ(applied.status, 0) << applied.output;

  const std::string all = listableTypes(false), namespaced = listableTypes(true);
  struct Case {
    // The order matters: the loop takes the last element as the selector and looks for -n in the
    // first.
    std::vector<std::string> flags;  // the selector's flag and value, and -n where given
    std::string kubectlArgs;         // the same selection for `kubectl get`
    // An expected count of its own keeps the comparison from passing when kubectl and the backup
    // are wrong in the same way, for example when both find nothing.
    size_t want;                     // how many objects it selects
  };
  // != and notin also match objects that lack the key. So "!=front" in the namespace selects the
  // two back objects and the two unlabelled ones, 4 in all, and "tier notin (web)" keeps the
  // Deployment, which has no tier. Any further object in the namespace would change the counts of
  // the last two cases.
  const std::vector<Case> cases = {
      {{"-l", key + "=front"}, "-A", 4},
      {{"--selector", key + "==front"}, "-A", 4},
      {{"-l", key + " in (front,back)"}, "-A", 6},
      {{"-l", key + " in (back),tier notin (web)"}, "-A", 2},
      {{"-l", key}, "-A", 6},
      {{"-l", key + "=none"}, "-A", 0},
      {{"-n", ns, "-l", key + "!=front"}, "-n " + ns, 4},
      {{"-n", ns, "-l", "!" + key}, "-n " + ns, 2},
  };
  // The cluster itself may record an Event about the test's objects (a run found one about
  // `plain` in the fresh namespace): not one of the test's objects, and it may come between
  // kubectl's listing and the backup, so Events are left out on both sides.
  const auto withoutEvents = [](std::set<std::string> files) {
    // The slash and the hyphen tie the match to the kind at the start of a file name, so an object
    // of another kind with "event" in its name stays in the set.
    std::erase_if(files, [](const std::string& f) { return f.find("/event-") != std::string::npos; });
    return files;
  };
  for (const Case& c : cases) {
    const std::string selector = c.flags.back();
    const bool inNamespace = c.flags.front() == "-n";
    // With -n a backup can also hold the Namespace object, which the namespaced types do not
    // cover. The sets still agree because that object is labelled front, which both selectors used
    // with -n reject. The quotes keep the parentheses and "!" from the shell.
    const std::set<std::string> want =
        withoutEvents(kubectlDumpNames(inNamespace ? namespaced : all, c.kubectlArgs + " -l '" + selector + "'"));
    EXPECT_EQ(want.size(), c.want) << selector << ": " << ::testing::PrintToString(want);

    TempDir out;
    std::vector<std::string> args = {"-v", "6"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"-d", out.path() + "/out"});
    testutil::ProcessResult run = arkvale(args, out.path());
    ASSERT_EQ(run.exit_status, 0) << selector << "\n" << run.out << run.err;
    std::set<std::string> got = withoutEvents(names(readArchive(out.path() + "/out.zip")));
    got.erase("");  // the top directory's own entry, if any
    // Equality works in both directions: an object too many fails as well as one that is missing.
    EXPECT_EQ(got, want) << selector;
    EXPECT_EQ(testutil::ListDir(out.path()), std::vector<std::string>{"out.zip"}) << selector;
    // Every list and every watch carries the selector. (The log masks some bytes after words
    // such as "auth" in a URL, which can hide the parameter's name, not the value at its end.)
    const std::vector<std::string> requests = listAndWatchLines(run.err);
    // Without a request line the loop below would check nothing and pass.
    EXPECT_THAT(requests, Not(IsEmpty())) << selector;
    for (const std::string& line : requests) {
      // "=" before the value and "&resourceVersion=" after it enclose the whole escaped selector,
      // so a shortened or extended one does not match. This depends on the resource version
      // following the selector in the URL.
      EXPECT_THAT(line, HasSubstr("=" + queryEscape(selector) + "&resourceVersion=")) << selector;
    }
  }
  // The ClusterRole is cluster-scoped and does not go away with the namespace, so it is deleted by
  // itself.
  Kubectl("delete clusterrole " + ns + "-reader");
  Kubectl("delete namespace " + ns + " --wait=false");
}

// The message the server gives kubectl for a list with `selector`.
std::string serverMessageFor(const std::string& selector) {
  // With --raw kubectl sends the path as it is given, without checking the selector itself, so the
  // answer is the server's own. The selector has to be escaped for that, because it would
  // otherwise break the URL.
  CommandResult r = Kubectl("get --raw '/api/v1/configmaps?labelSelector=" + queryEscape(selector) + "'");
  EXPECT_NE(r.status, 0) << r.output;
  const std::string prefix = "Error from server (BadRequest): ";
  EXPECT_THAT(r.output, ::testing::StartsWith(prefix));
  // The length is capped because substr throws when its start lies past the end; output shorter
  // than the prefix then gives an empty message after the failed expectation above.
  std::string message = r.output.substr(std::min(prefix.size(), r.output.size()));
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

// The expected text is built from the answer that the server gives kubectl for the same selector,
// so the test does not depend on how a particular server words its errors.
TEST(BackupClusterTest, LabelSelectorTheServerRejectsFailsBeforeAnyControllerStarts) {
  struct Case {
    std::vector<std::string> flags;  // the selector last
    // The default lets most cases state their flags alone.
    std::string user = "admin";
  };
  const std::vector<Case> cases = {
      {{"-l", "a in ("}},
      {{"--selector", "!!x"}},
      {{"-l", "a=b=c"}},
      {{"-l", "-a"}},  // a key the server's validation refuses
      {{"-n", "default", "-l", "x y"}},
      // The user may list none of the types checked before namespaces (in key order).
      {{"-i", "endpoints,events,limitranges,namespaces,secrets", "-l", "a in ("}, "restricted"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string>& flags = c.flags;
    const std::string selector = flags.back();
    // kubectl asks as the admin in all cases, the restricted user's included: the server's
    // complaint is about the selector and not about who sent it. The final newline belongs to the
    // exact comparison below.
    const std::string want =
        "start the observer error: invalid label selector \"" + selector + "\": " + serverMessageFor(selector) + "\n";
    TempDir dir;
    std::vector<std::string> args = {"-v", "6"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"-d", dir.path() + "/out"});
    testutil::ProcessResult run = arkvale(args, dir.path(), c.user);
    EXPECT_EQ(run.exit_status, 255) << selector;
    EXPECT_EQ(run.out, want) << selector;
    EXPECT_THAT(run.err, HasSubstr("processing backup fail: start the observer error: invalid label selector"))
        << selector;
    EXPECT_THAT(run.err, Not(HasSubstr("Backup success"))) << selector;
    // No controller listed or watched anything.
    EXPECT_THAT(listAndWatchLines(run.err), IsEmpty()) << selector;
    EXPECT_THAT(run.err, Not(HasSubstr("watch=true"))) << selector;
    EXPECT_THAT(testutil::ListDir(dir.path()), IsEmpty()) << selector << ": no dump directory, no archive";
  }
}

// A server whose aggregated API does not answer: discovery fails, nothing is listed, no
// archive is written and the dump directory is gone.
TEST(BackupClusterTest, FailingDiscoveryFailsTheRunWithoutAnArchive) {
  // The test has a cluster to itself because an API service that does not answer disturbs
  // discovery for all clients of a cluster, and so would fail the other tests on the shared one.
  TempDir dir;
  kube::testing::PrivateCluster cluster(dir.path() + "/cluster");
  const std::string manifest = dir.Write("apiservice.yaml",
                                         "apiVersion: apiregistration.k8s.io/v1\n"
                                         "kind: APIService\n"
                                         "metadata: {name: v1beta1.metrics.k8s.io}\n"
                                         "spec: {group: metrics.k8s.io, version: v1beta1, groupPriorityMinimum: 100,\n"
                                         "       versionPriority: 100, insecureSkipTLSVerify: true,\n"
                                         "       service: {name: metrics-server, namespace: kube-system}}\n");
  CommandResult applied = Kubectl("apply -f " + manifest, cluster.dir());
  ASSERT_EQ(applied.status, 0) << applied.output;
  // The aggregator may take a moment to notice the missing service.
  for (int i = 0; i < 100; ++i) {
    // Up to 100 tries with 200 ms between them give the server at least 20 seconds. Running out of
    // tries is not a failure in itself; the expectations on the run then decide.
    CommandResult available =
        Kubectl("get apiservice v1beta1.metrics.k8s.io -o jsonpath='{.status.conditions[0].status}'", cluster.dir());
    if (available.output == "False") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The run gets an empty directory of its own, because `dir` already holds the cluster and the
  // manifest and could not show that nothing was left behind.
  const std::string work = dir.path() + "/work";
  std::filesystem::create_directories(work);
  // The command is spelled out because arkvale() passes the kubeconfig of the shared cluster. The
  // verbosity stands before the subcommand here, a place that the other tests do not use.
  testutil::ProcessResult run = testutil::RunProcess(
      {ARKVALE_BINARY, "-v", "6", "backup", "-k", cluster.dir() + "/admin.kubeconfig", "-d", work + "/out"},
      {.env = {{"KUBECONFIG", std::nullopt}}, .cwd = work, .timeout_seconds = 300});
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out,
            "start the observer error: unable to retrieve the complete list of server APIs: metrics.k8s.io/v1beta1: "
            "the server is currently unable to handle the request\n");
  // The closing bracket in front ties the text to the start of a log message, so the same words
  // inside a longer message do not count.
  EXPECT_THAT(run.err, HasSubstr("] failed to collect some server resources: unable to retrieve"));
  EXPECT_THAT(run.err, HasSubstr("] Refresh failed: unable to retrieve"));
  EXPECT_THAT(run.err, Not(HasSubstr("resourceVersion="))) << "nothing was listed";
  EXPECT_THAT(testutil::ListDir(work), IsEmpty());
}

}  // namespace
}  // namespace arkvale::backup
