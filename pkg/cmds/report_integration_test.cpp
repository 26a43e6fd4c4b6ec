// The per-object report end to end, with the program against the test cluster: a restore
// whose creates an admission policy refuses names each failed object exactly in its report
// (also names that the log masks), a dry run reports what would happen, --only-failed then
// creates just the failed objects; a backup's report lists every object of its archive; a
// failed run still writes its report; --only-failed refuses what is not a restore's report.
// kubectl checks what the cluster holds.
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/kube/cluster_testing.h"
#include "platform/testing/testing.h"

namespace arkvale::cmds {
namespace {

using kube::testing::CreateNamespace;
using kube::testing::KubeconfigPath;
using kube::testing::Kubectl;
using kube::testing::UniqueName;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ReadFile;
using testutil::RunProcess;
using testutil::TempDir;

using Id = std::tuple<std::string, std::string, std::string, std::string>;  // apiVersion, kind, namespace, name

// The names the log masks in part (the desensitizer takes parts of them for credentials).
constexpr char kService[] = "emailservice";
constexpr char kConfigMap[] = "selfsigned";

class ReportTest : public ::testing::Test {
 protected:
  // A namespace with the Service and the ConfigMap whose names the log masks, and
  // ConfigMaps that nothing refuses: "fine", "child" owned by "parent" (a restore re-links
  // the reference to the new parent's uid) and "orphan" owned by one that exists nowhere (a
  // restore removes the reference); and an Event, which a restore skips.
  static void SetUpTestSuite() {
    source_ = new std::string(CreateNamespace("report"));
    ASSERT_EQ(Kubectl("create service clusterip " + std::string(kService) + " --tcp=80:8080 -n " + *source_).status, 0);
    for (const char* name : {kConfigMap, "fine", "parent"}) {
      ASSERT_EQ(Kubectl("create configmap " + std::string(name) + " --from-literal=k=v -n " + *source_).status, 0);
    }
    const std::string uid = Kubectl("get configmap parent -n " + *source_ + " -o jsonpath={.metadata.uid}").output;
    ASSERT_FALSE(uid.empty());
    TempDir dir("arkvale-report-owned-");
    for (const auto& [name, owner, ownerUid] :
         {std::tuple<std::string, std::string, std::string>{"child", "parent", uid},
          {"orphan", "absent", "00000000-0000-0000-0000-000000000000"}}) {
      const json cm = {
          {"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata",
           {{"name", name},
            {"namespace", *source_},
            {"ownerReferences", {{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", owner}, {"uid", ownerUid}}}}}}};
      testutil::WriteFile(dir.path() + "/" + name + ".json", cm.dump());
      kube::testing::CommandResult r = Kubectl("create -f " + dir.path() + "/" + name + ".json");
      ASSERT_EQ(r.status, 0) << r.output;
    }
    const json event = {{"apiVersion", "v1"},
                        {"kind", "Event"},
                        {"metadata", {{"name", "parent.happened"}, {"namespace", *source_}}},
                        {"involvedObject", {{"kind", "ConfigMap"}, {"name", "parent"}, {"namespace", *source_}}},
                        {"reason", "Tested"},
                        {"message", "something happened"}};
    testutil::WriteFile(dir.path() + "/event.json", event.dump());
    kube::testing::CommandResult r = Kubectl("create -f " + dir.path() + "/event.json");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  static void TearDownTestSuite() { delete source_; }

  testutil::ProcessResult Arkvale(std::vector<std::string> args) {
    args.insert(args.begin(), ARKVALE_BINARY);
    return RunProcess(args, {.env = {{"KUBECONFIG", std::nullopt}}, .cwd = work_.path(), .timeout_seconds = 300});
  }
  void Backup(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"backup", "-k", KubeconfigPath("admin"), "-n", *source_, "-d", "dump"};
    args.insert(args.end(), extra.begin(), extra.end());
    testutil::ProcessResult r = Arkvale(args);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  }
  // Restores the backup with the source namespace mapped into `target`.
  testutil::ProcessResult Restore(const std::string& target, std::vector<std::string> extra) {
    std::vector<std::string> args = {"restore",
                                     "-k",
                                     KubeconfigPath("admin"),
                                     "-d",
                                     "dump.zip",
                                     "-n",
                                     *source_,
                                     "--namespace-mapping",
                                     *source_ + "=" + target,
                                     "--settle",
                                     "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Arkvale(args);
  }

  std::string path(const std::string& name) const { return work_.path() + "/" + name; }

  // The report `name` in the work directory, checked to be private.
  json Report(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat(path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600) << name;
    return json::parse(ReadFile(path(name)));
  }
  // The objects of a report whose result is `result` ("" for all).
  static std::set<Id> Objects(const json& report, const std::string& result = "") {
    std::set<Id> out;
    for (const json& o : report["objects"]) {
      if (result.empty() || o["result"] == result) out.emplace(o["apiVersion"], o["kind"], o["namespace"], o["name"]);
    }
    return out;
  }
  // What a report says of the owner references of object `name` (null: nothing).
  static json Owners(const json& report, const std::string& name) {
    for (const json& o : report["objects"]) {
      if (o["name"] == name) return o.value("ownerReferences", json());
    }
    return json();
  }
  // The ConfigMaps that nothing refuses, restored into `target`.
  static std::set<Id> unrefused(const std::string& target) {
    std::set<Id> out;
    for (const char* name : {"fine", "parent", "child", "orphan"}) out.emplace("v1", "ConfigMap", target, name);
    return out;
  }
  // The reason a report gives for object `name`.
  static std::string Reason(const json& report, const std::string& name) {
    for (const json& o : report["objects"]) {
      if (o["name"] == name) return o.value("reason", "");
    }
    return "";
  }

  static bool Exists(const std::string& resource, const std::string& ns) {
    return Kubectl("get " + resource + " -n " + ns).status == 0;
  }

  static std::string* source_;
  TempDir work_{"arkvale-report-"};
};

std::string* ReportTest::source_ = nullptr;

// An admission policy that refuses creates of the two masked names in the namespaces with
// label report-refuse=VALUE, for as long as it lives: only the test's target namespace is
// touched by it.
class RefusingPolicy {
 public:
  explicit RefusingPolicy(const std::string& ns) : name_(UniqueName("report-refuse")) {
    EXPECT_EQ(Kubectl("label namespace " + ns + " report-refuse=" + name_).status, 0);
    const json policy = {{"apiVersion", "admissionregistration.k8s.io/v1"},
                         {"kind", "ValidatingAdmissionPolicy"},
                         {"metadata", {{"name", name_}}},
                         {"spec",
                          {{"failurePolicy", "Fail"},
                           {"matchConstraints",
                            {{"resourceRules",
                              {{{"apiGroups", {""}},
                                {"apiVersions", {"v1"}},
                                {"operations", {"CREATE"}},
                                {"resources", {"services", "configmaps"}}}}}}},
                           {"validations",
                            {{{"expression", "!(object.metadata.name in ['" + std::string(kService) + "', '" +
                                                 std::string(kConfigMap) + "'])"},
                              {"message", "this name is refused here"}}}}}}};
    const json binding = {
        {"apiVersion", "admissionregistration.k8s.io/v1"},
        {"kind", "ValidatingAdmissionPolicyBinding"},
        {"metadata", {{"name", name_}}},
        {"spec",
         {{"policyName", name_},
          {"validationActions", {"Deny"}},
          {"matchResources", {{"namespaceSelector", {{"matchLabels", {{"report-refuse", name_}}}}}}}}}};
    testutil::WriteFile(dir_.path() + "/policy.json",
                        json{{"apiVersion", "v1"}, {"kind", "List"}, {"items", {policy, binding}}}.dump());
    kube::testing::CommandResult r = Kubectl("apply -f " + dir_.path() + "/policy.json");
    EXPECT_EQ(r.status, 0) << r.output;
    // The server enforces a new policy a moment after storing it.
    EXPECT_TRUE(waitUntil(ns, true)) << "the policy was not enforced";
  }
  // Removes the policy and waits until the server no longer enforces it.
  void Remove(const std::string& ns) {
    Kubectl("delete validatingadmissionpolicybinding " + name_);
    Kubectl("delete validatingadmissionpolicy " + name_);
    EXPECT_TRUE(waitUntil(ns, false)) << "the policy was still enforced";
  }

 private:
  bool waitUntil(const std::string& ns, bool refused) {
    for (int i = 0; i < 60; ++i) {
      kube::testing::CommandResult r =
          Kubectl("create configmap " + std::string(kConfigMap) + " --dry-run=server -n " + ns + " 2>&1");
      if ((r.status != 0 && r.output.find("refused here") != std::string::npos) == refused) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  }

  std::string name_;
  TempDir dir_{"arkvale-report-policy-"};
};

TEST_F(ReportTest, BackupReportListsEveryObjectOfTheArchive) {
  Backup({"--report", "backup.json"});
  const json report = Report("backup.json");
  EXPECT_EQ(report["command"], "backup");
  EXPECT_EQ(report["succeeded"], true);
  // What the cluster holds of the namespace, as kubectl lists it.
  std::set<Id> expected = {{"v1", "Namespace", "", *source_}};
  json listed = json::parse(Kubectl("get configmaps,services,events -n " + *source_ + " -o json").output);
  for (const json& o : listed["items"]) {
    expected.emplace(o["apiVersion"], o["kind"], o["metadata"]["namespace"], o["metadata"]["name"]);
  }
  EXPECT_EQ(Objects(report, "backedUp"), expected);
  EXPECT_EQ(Objects(report), expected);
  EXPECT_EQ(report["counts"], (json{{"backedUp", expected.size()}}));
}

TEST_F(ReportTest, RestoreReportNamesFailedObjectsExactlyAndOnlyFailedCreatesJustThose) {
  Backup();
  const std::string target = CreateNamespace("report-copy");
  RefusingPolicy policy(target);
  const std::set<Id> refused = {{"v1", "Service", target, kService}, {"v1", "ConfigMap", target, kConfigMap}};

  // A dry run reports what would happen, and changes nothing.
  testutil::ProcessResult dry = Restore(target, {"--dry-run", "--report", "dry.json"});
  EXPECT_EQ(dry.exit_status, 2) << dry.out << dry.err;
  const json dryReport = Report("dry.json");
  EXPECT_EQ(dryReport["dryRun"], true);
  EXPECT_EQ(Objects(dryReport, "wouldFail"), refused);
  EXPECT_EQ(Objects(dryReport, "wouldCreate"), unrefused(target));
  EXPECT_FALSE(Exists("configmap fine", target));

  testutil::ProcessResult r = Restore(target, {"--report", "restore.json"});
  EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
  const json report = Report("restore.json");
  EXPECT_EQ(report["command"], "restore");
  EXPECT_EQ(report["dryRun"], false);
  EXPECT_EQ(report["succeeded"], false);
  EXPECT_EQ(report["error"], "2 of 7 objects could not be restored");
  EXPECT_EQ(Objects(report, "failed"), refused);
  EXPECT_EQ(Objects(report, "created"), unrefused(target));
  EXPECT_EQ(Owners(report, "child"), (json{{"rewritten", 1}, {"removed", 0}}));
  EXPECT_EQ(Owners(report, "orphan"), (json{{"rewritten", 0}, {"removed", 1}}));
  EXPECT_EQ(Owners(report, "fine"), json());
  EXPECT_EQ(Objects(report, "existed"), (std::set<Id>{{"v1", "Namespace", "", target}}));
  EXPECT_EQ(Objects(report, "skipped"), (std::set<Id>{{"v1", "Event", target, "parent.happened"}}));
  EXPECT_THAT(Reason(report, "parent.happened"), Not(::testing::IsEmpty()));
  // The log masks the names, the report does not; the reason is the server's, masked as
  // the log masks it.
  EXPECT_THAT(r.err, HasSubstr("create resource obj email"));
  EXPECT_THAT(r.err, HasSubstr("create resource obj selfsign"));
  EXPECT_THAT(r.err, Not(HasSubstr(kService)));
  EXPECT_THAT(r.err, Not(HasSubstr(kConfigMap)));
  for (const char* name : {kService, kConfigMap}) {
    EXPECT_THAT(Reason(report, name), HasSubstr("denied request: this name is refused here")) << name;
    EXPECT_THAT(Reason(report, name), Not(HasSubstr(name))) << name;
  }

  // Once the cause is gone, --only-failed creates those two and nothing else: "fine",
  // deleted meanwhile, stays deleted.
  policy.Remove(target);
  ASSERT_EQ(Kubectl("delete configmap fine -n " + target).status, 0);
  // The selection flags narrow it further.
  testutil::ProcessResult narrowed = Restore(
      target, {"--only-failed", "restore.json", "--exclude-kind", "service", "--dry-run", "--report", "n.json"});
  EXPECT_EQ(narrowed.exit_status, 0) << narrowed.out << narrowed.err;
  EXPECT_EQ(Objects(Report("n.json")), (std::set<Id>{{"v1", "ConfigMap", target, kConfigMap}}));
  testutil::ProcessResult again = Restore(target, {"--only-failed", "restore.json", "--report", "again.json"});
  EXPECT_EQ(again.exit_status, 0) << again.out << again.err;
  EXPECT_TRUE(Exists("service " + std::string(kService), target));
  EXPECT_TRUE(Exists("configmap " + std::string(kConfigMap), target));
  EXPECT_FALSE(Exists("configmap fine", target));
  const json againReport = Report("again.json");
  EXPECT_EQ(Objects(againReport), refused);
  EXPECT_EQ(Objects(againReport, "created"), refused);
}

TEST_F(ReportTest, OnlyFailedRefusesWhatIsNotARestoreReport) {
  Backup({"--report", "backup.json"});
  testutil::WriteFile(path("plain.json"), R"({"objects": []})");
  testutil::WriteFile(path("yaml.json"), "apiVersion: v1\nkind: ConfigMap\n");
  struct Case {
    std::string file, error;
  } cases[] = {
      {"backup.json", "is the report of a backup, not of a restore"},
      {"plain.json", "is not an arkvale report"},
      {"yaml.json", "is not an arkvale report: it is not JSON"},
      {"missing.json", "read the report"},
  };
  const std::string target = CreateNamespace("report-none");
  for (const Case& c : cases) {
    testutil::ProcessResult r = Restore(target, {"--only-failed", c.file});
    EXPECT_EQ(r.exit_status, 255) << c.file << r.err;
    EXPECT_THAT(r.out, ::testing::StartsWith("--only-failed: ")) << c.file;
    EXPECT_THAT(r.out, HasSubstr(c.file)) << c.file;
    EXPECT_THAT(r.out, HasSubstr(c.error)) << c.file;
  }
  kube::testing::CommandResult listed = Kubectl("get configmaps,services -n " + target + " -o name");
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.output, "");
}

TEST_F(ReportTest, FailingRunsStillWriteTheirReport) {
  // A restore that cannot start.
  testutil::ProcessResult restore =
      Arkvale({"restore", "-k", KubeconfigPath("admin"), "-d", "absent.zip", "--report", "restore.json"});
  EXPECT_EQ(restore.exit_status, 255) << restore.err;
  const json restoreReport = Report("restore.json");
  EXPECT_EQ(restoreReport["succeeded"], false);
  EXPECT_THAT(restoreReport["error"].get<std::string>(), HasSubstr("absent.zip"));
  EXPECT_EQ(restoreReport["objects"], json::array());

  // A backup whose flags are refused once it runs.
  testutil::ProcessResult backup = Arkvale({"backup", "-k", KubeconfigPath("admin"), "-n", *source_, "-d", "dump",
                                            "--exclude-kind", "Not A Kind", "--report", "backup.json"});
  EXPECT_EQ(backup.exit_status, 255) << backup.err;
  const json backupReport = Report("backup.json");
  EXPECT_EQ(backupReport["command"], "backup");
  EXPECT_EQ(backupReport["succeeded"], false);
  EXPECT_THAT(backupReport["error"].get<std::string>(), HasSubstr("exclude-kind"));
}

}  // namespace
}  // namespace arkvale::cmds
