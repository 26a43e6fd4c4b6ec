// The backup command against clusters of the tests' own that misbehave while it runs: an
// API server that is killed and started again, one that throttles with 429 or ends every
// watch after a second, and ConfigMaps that writers create, change and delete meanwhile.
// Each cluster holds 10,000 ConfigMaps (test/fixtures/seed-bulk); kubectl, as the
// cluster's admin, tells what is there.
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/util/zip_testing.h"
#include "platform/kube/cluster_testing.h"
#include "platform/testing/testing.h"
#include "platform/yaml/yaml.h"

namespace arkvale::backup {
namespace {

using kube::testing::CommandResult;
using kube::testing::PrivateCluster;
using kube::testing::RunCommand;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kBulkObjects = 10000;
// No run of these tests may take longer: a backup that hangs fails here.
constexpr int kBackupTimeoutSeconds = 300;

const std::string kCluster = std::string(ARKVALE_SOURCE_DIR) + "/scripts/cluster";

void clusterCommand(const std::string& verb, const PrivateCluster& cluster, const std::string& server) {
  CommandResult r = RunCommand(kCluster + " " + verb + " " + cluster.dir() + " " + server + " 2>&1");
  ASSERT_EQ(r.status, 0) << verb << " " << server << ": " << r.output;
}

void seedBulk(const PrivateCluster& cluster) {
  CommandResult r = RunCommand(std::string(ARKVALE_SOURCE_DIR) + "/test/fixtures/seed-bulk " + cluster.dir() +
                               "/admin.kubeconfig " + std::to_string(kBulkObjects) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
}

nlohmann::json kubectlJson(const PrivateCluster& cluster, const std::string& args) {
  CommandResult r = kube::testing::Kubectl("get " + args + " -o json", cluster.dir());
  EXPECT_EQ(r.status, 0) << r.output;
  return nlohmann::json::parse(r.output, nullptr, false);
}

// `arkvale backup` of the cluster in `dir` as `user`, run in the background with its log
// (at verbosity 6: request lines) in a file that the test can watch while it runs.
class BackupRun {
 public:
  BackupRun(const testutil::TempDir& work, const std::string& cluster, const std::vector<std::string>& args,
            const std::string& user = "admin")
      : log_(work.path() + "/backup.log"), archive_(work.path() + "/out.zip") {
    std::string cmd =
        fmt::format("exec {} backup -v 6 -k {}/{}.kubeconfig -d {}/out", ARKVALE_BINARY, cluster, user, work.path());
    for (const std::string& a : args) cmd += " " + a;
    cmd += " 2>" + log_;
    started_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this, cmd, cwd = work.path()] {
      result_ = testutil::RunProcess(
          {"/bin/sh", "-c", cmd},
          {.env = {{"KUBECONFIG", std::nullopt}}, .cwd = cwd, .timeout_seconds = kBackupTimeoutSeconds});
      seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
      done_ = true;
    });
  }
  ~BackupRun() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits until the log holds `text`; false when the run ended or `timeout` passed first.
  bool WaitForLog(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(120)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Log().find(text) != std::string::npos) return true;
      if (done_) return Log().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits for the run's end.
  const testutil::ProcessResult& Wait() {
    if (thread_.joinable()) thread_.join();
    EXPECT_FALSE(result_.timed_out) << "the backup did not end within " << kBackupTimeoutSeconds << " s";
    std::cout << "backup ran " << seconds_ << " s\n";
    return result_;
  }

  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  const std::string& archive() const { return archive_; }
  bool done() const { return done_; }

 private:
  const std::string log_;
  const std::string archive_;
  std::chrono::steady_clock::time_point started_;
  std::thread thread_;
  testutil::ProcessResult result_;  // set by thread_ before done_
  double seconds_ = 0;              // set by thread_ before done_
  std::atomic<bool> done_{false};
};

int countLines(const std::string& log, const std::string& pattern) {
  int n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) n += RE2::PartialMatch(line, pattern) ? 1 : 0;
  return n;
}

// The file of ConfigMap `item` in the archive.
std::string fileOf(const nlohmann::json& item) {
  return fmt::format("{}/configmap-{}.yaml", item["metadata"]["namespace"].get<std::string>(),
                     item["metadata"]["name"].get<std::string>());
}

// Checks that the archive holds each of `items` (ConfigMaps as the server listed them)
// with exactly its name, namespace, labels and data; returns how many it missed.
int expectConfigMaps(const std::map<std::string, std::string>& archive, const nlohmann::json& items) {
  int missing = 0, differing = 0;
  for (const nlohmann::json& item : items) {
    auto file = archive.find(fileOf(item));
    if (file == archive.end()) {
      if (++missing <= 5) ADD_FAILURE() << fileOf(item) << " is missing";
      continue;
    }
    Result<nlohmann::json> got = yaml::ToJson(file->second);
    const nlohmann::json& meta = item["metadata"];
    if (!got.ok() || !got->is_object() || (*got)["data"] != item["data"] ||
        (*got)["metadata"]["name"] != meta["name"] || (*got)["metadata"]["namespace"] != meta["namespace"] ||
        (*got)["metadata"].value("labels", nlohmann::json()) != meta.value("labels", nlohmann::json())) {
      if (++differing <= 5) ADD_FAILURE() << fileOf(item) << " differs from the server's object:\n" << file->second;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(differing, 0);
  return missing;
}

// Every file of the archive is a whole object file: a YAML mapping naming its object, whose
// name is the file's.
void expectWholeFiles(const std::map<std::string, std::string>& archive) {
  int broken = 0;
  for (const auto& [name, content] : archive) {
    std::string kind, object;
    Result<nlohmann::json> obj = yaml::ToJson(content);
    bool whole = RE2::FullMatch(name, "(?:[^/]+/)?([a-z0-9]+)-(.+)\\.yaml", &kind, &object) && obj.ok() &&
                 obj->is_object() && obj->contains("apiVersion") && obj->contains("kind") &&
                 (*obj)["metadata"].value("name", "") == object && !content.empty() && content.back() == '\n';
    if (!whole && ++broken <= 5) ADD_FAILURE() << "not a whole object file: " << name << "\n" << content;
  }
  EXPECT_EQ(broken, 0);
}

// One cluster with the bulk ConfigMaps for all tests of the suite; a test that needs other
// API server flags restarts the server with them and with the default flags again after.
class BackupFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new testutil::TempDir();
    cluster_ = new PrivateCluster(work_->path() + "/cluster");
    seedBulk(*cluster_);
    bulk_ = new nlohmann::json(kubectlJson(*cluster_, "configmaps -A -l fixture=bulk")["items"]);
    const std::string kubeconfig = cluster_->dir() + "/admin.kubeconfig";
    token_ = new std::string(RunCommand("awk '$1 == \"token:\" {print $2; exit}' " + kubeconfig).output);
    while (!token_->empty() && token_->back() == '\n') token_->pop_back();
  }
  static void TearDownTestSuite() {
    delete bulk_;
    delete token_;
    delete cluster_;
    delete work_;
  }
  void SetUp() override {
    ASSERT_EQ(bulk_->size(), static_cast<size_t>(kBulkObjects));
    ASSERT_FALSE(token_->empty());
  }
  void TearDown() override {
    if (flagsChanged_) RestartApiServer("");
  }

  // Stops the API server and starts it again with `flags` as its extra flags.
  void RestartApiServer(const std::string& flags) {
    clusterCommand("stop", *cluster_, "kube-apiserver");
    CommandResult r = RunCommand("ARKVALE_APISERVER_EXTRA_ARGS='" + flags + "' " + kCluster + " start " +
                                 cluster_->dir() + " kube-apiserver 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    flagsChanged_ = !flags.empty();
  }

  // A curl command line that sends requests to the API server as `user` ("admin" or
  // "restricted").
  static std::string Curl(const std::string& user) {
    std::string token =
        user == "admin"
            ? *token_
            : RunCommand("awk '$1 == \"token:\" {print $2; exit}' " + cluster_->dir() + "/" + user + ".kubeconfig")
                  .output;
    while (!token.empty() && token.back() == '\n') token.pop_back();
    std::string server = RunCommand("sed -n 's/^SERVER=//p' " + cluster_->dir() + "/cluster.env").output;
    while (!server.empty() && server.back() == '\n') server.pop_back();
    return fmt::format(
        "curl -sS --cacert {}/pki/ca.crt -H 'Authorization: Bearer {}' -H 'User-Agent: arkvale-test' "
        "--max-time 60 {}",
        cluster_->dir(), token, server);
  }

  static testutil::TempDir* work_;
  static PrivateCluster* cluster_;
  static nlohmann::json* bulk_;  // the bulk ConfigMaps as the server holds them
  static std::string* token_;    // the admin's
  bool flagsChanged_ = false;
};

testutil::TempDir* BackupFaultTest::work_ = nullptr;
PrivateCluster* BackupFaultTest::cluster_ = nullptr;
nlohmann::json* BackupFaultTest::bulk_ = nullptr;
std::string* BackupFaultTest::token_ = nullptr;

// Shell loops run in the background until the test ends them (or their own bound).
class Background {
 public:
  explicit Background(const testutil::TempDir& work) : stop_(work.path() + "/stop-background") {}
  ~Background() { Stop(); }
  // Runs `script` (sh) in a thread; STOP in it names the file whose existence ends it.
  void Run(const std::string& script) {
    std::string s = script;
    for (size_t at; (at = s.find("STOP")) != std::string::npos;) s.replace(at, 4, stop_);
    threads_.emplace_back([s] {
      testutil::ProcessResult r = testutil::RunProcess({"/bin/bash", "-c", s}, {.timeout_seconds = 600});
      if (r.exit_status != 0) ADD_FAILURE() << "background script failed: " << r.err << r.out;
    });
  }
  void Stop() {
    std::ofstream(stop_).put('\n');
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  const std::string stop_;
  std::vector<std::thread> threads_;
};

// The API server is killed at a point of the run and started again. The run either holds
// every object and succeeds, or it fails naming what it could not capture; it never ends
// with success and objects missing. Its sync time-out is long enough for a restart.
TEST_F(BackupFaultTest, ApiServerKilledAndStartedAgainDuringTheBackup) {
  const struct {
    const char* when;  // the log text at which the server is killed
  } cases[] = {
      {"Starting configmap controller"},  // its listing is under way
      {"/api/v1/configmaps?"},            // its listing has been answered: the watches run
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    testutil::TempDir work;
    BackupRun run(work, cluster_->dir(), {"--sync-timeout", "120s"});
    ASSERT_TRUE(run.WaitForLog(c.when)) << run.Log();
    clusterCommand("kill", *cluster_, "kube-apiserver");
    const bool endedBeforeRestart = run.done();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    clusterCommand("start", *cluster_, "kube-apiserver");
    const testutil::ProcessResult& result = run.Wait();
    const std::string log = run.Log();
    std::cout << "ended before the restart: " << endedBeforeRestart
              << "; failed requests: " << countLines(log, "Get \"https://")
              << "; watches ended: " << countLines(log, "watch of .* (ended|failed)") << "\n";
    ASSERT_EQ(result.exit_status, 0) << result.out << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    EXPECT_THAT(log, HasSubstr("Backup success"));
    std::map<std::string, std::string> archive = util::testing::ReadZipBelowTop(run.archive());
    expectConfigMaps(archive, *bulk_);
    expectWholeFiles(archive);
  }
}

// The API server stays away longer than the sync time-out: the run fails within bounded
// time, names the types it did not capture, and does not claim success.
TEST_F(BackupFaultTest, ApiServerAwayPastTheSyncTimeoutFailsNamingTheTypes) {
  testutil::TempDir work;
  BackupRun run(work, cluster_->dir(), {"--sync-timeout", "5s"});
  ASSERT_TRUE(run.WaitForLog("Starting configmap controller")) << run.Log();
  clusterCommand("kill", *cluster_, "kube-apiserver");
  const testutil::ProcessResult& result = run.Wait();
  clusterCommand("start", *cluster_, "kube-apiserver");
  const std::string log = run.Log();
  if (result.exit_status == 0) {
    // Every listing was answered before the server went away.
    expectConfigMaps(util::testing::ReadZipBelowTop(run.archive()), *bulk_);
    return;
  }
  EXPECT_EQ(result.exit_status, 255) << log;
  EXPECT_THAT(result.out, ::testing::StartsWith("backup incomplete: the listing of ")) << log;
  EXPECT_THAT(result.out, HasSubstr(" types was not captured: [")) << log;
  EXPECT_THAT(log, Not(HasSubstr("Backup success")));
  expectWholeFiles(util::testing::ReadZipBelowTop(run.archive()));
}

// A server that admits one request at a time answers the rest 429 with Retry-After while
// other clients list too, in waves or without pause. The restricted user is subject to
// that limit (the admin is not), so it backs up the two types it may read.
TEST_F(BackupFaultTest, ThrottledServerStillGivesEveryObject) {
  RestartApiServer("--enable-priority-and-fairness=false --max-requests-inflight=1 --max-mutating-requests-inflight=1");
  const struct {
    const char* load;
    const char* pause;  // between one client's lists
  } cases[] = {
      {"in waves", "sleep 0.$((RANDOM % 10))"},
      {"without pause", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.load);
    testutil::TempDir work;
    Background load(work);
    for (int i = 0; i < 3; ++i) {
      load.Run("n=0; while [ ! -e STOP ] && [ $n -lt 2000 ]; do n=$((n+1)); " + Curl("restricted") +
               "/api/v1/configmaps?resourceVersion=0 -o /dev/null || true; " + c.pause + "; done");
    }
    BackupRun run(work, cluster_->dir(), {"-i", "configmap", "-i", "namespace"}, "restricted");
    const testutil::ProcessResult& result = run.Wait();
    load.Stop();
    const std::string log = run.Log();
    const int throttled = countLines(log, " 429 in ");
    std::cout << "answers 429: " << throttled
              << "; repeated after Retry-After: " << countLines(log, "the server throttled GET") << "\n";
    ASSERT_EQ(result.exit_status, 0) << result.out << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    EXPECT_GT(throttled, 0) << "the load did not make the server throttle the backup";
    std::map<std::string, std::string> archive = util::testing::ReadZipBelowTop(run.archive());
    expectConfigMaps(archive, *bulk_);
    expectWholeFiles(archive);
  }
}

// Every watch ends after a second or two (the server's minimum request time-out): the
// caches list and watch again, and the run still holds every object.
TEST_F(BackupFaultTest, WatchesEndingEarlyStillGiveEveryObject) {
  RestartApiServer("--min-request-timeout=1");
  testutil::TempDir work;
  Background writers(work);
  // Changes keep the watches busy while they end.
  writers.Run("n=0; while [ ! -e STOP ] && [ $n -lt 3000 ]; do n=$((n+1)); " + Curl("admin") +
              " -X PATCH -H 'Content-Type: application/merge-patch+json' "
              "-d '{\"metadata\":{\"annotations\":{\"touched\":\"'$n'\"}}}' "
              "/api/v1/namespaces/default -o /dev/null || true; sleep 0.05; done");
  BackupRun run(work, cluster_->dir(), {});
  const testutil::ProcessResult& result = run.Wait();
  writers.Stop();
  const std::string log = run.Log();
  std::cout << "watches ended: " << countLines(log, "watch of .* ended") << "\n";
  ASSERT_EQ(result.exit_status, 0) << result.out << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  std::map<std::string, std::string> archive = util::testing::ReadZipBelowTop(run.archive());
  expectConfigMaps(archive, *bulk_);
  expectWholeFiles(archive);
}

// Writers create, change and delete ConfigMaps of their own while the run lists and
// watches. Every ConfigMap that none of them touched is in the archive exactly as it is,
// and every file is whole: a writer's ConfigMap carries a payload that its version
// determines, so a file that mixes two versions, or that ends early, shows.
TEST_F(BackupFaultTest, ChurnLeavesUntouchedObjectsExactAndNoFileHalfWritten) {
  ASSERT_EQ(kube::testing::Kubectl("create namespace churn", cluster_->dir()).status, 0);
  testutil::TempDir work;
  Background writers(work);
  constexpr int kWriters = 3;
  for (int w = 0; w < kWriters; ++w) {
    // Operation n on ConfigMap churn-W-(n mod 25): create, then change, then delete.
    writers.Run(fmt::format(
        R"(curl_() {{ local path=$1; shift; {}$path "$@" -o /dev/null || true; }}
payload() {{ local p="" i; for ((i = 0; i < 40; i++)); do p+="v$1-line-$i;"; done; echo "$p"; }}
n=0
while [ ! -e STOP ] && [ $n -lt 3000 ]; do
  name=churn-{}-$((n % 25)); v=$n
  body='{{"apiVersion":"v1","kind":"ConfigMap","metadata":{{"name":"'$name'","namespace":"churn"}},"data":{{"version":"'$v'","payload":"'$(payload $v)'"}}}}'
  case $(((n / 25) % 3)) in
    0) curl_ /api/v1/namespaces/churn/configmaps -X POST -H 'Content-Type: application/json' -d "$body" ;;
    1) curl_ /api/v1/namespaces/churn/configmaps/$name -X PUT -H 'Content-Type: application/json' -d "$body" ;;
    2) curl_ /api/v1/namespaces/churn/configmaps/$name -X DELETE ;;
  esac
  n=$((n + 1))
done)",
        Curl("admin"), w));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the writers are under way
  BackupRun run(work, cluster_->dir(), {});
  const testutil::ProcessResult& result = run.Wait();
  writers.Stop();
  const std::string log = run.Log();
  ASSERT_EQ(result.exit_status, 0) << result.out << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  std::map<std::string, std::string> archive = util::testing::ReadZipBelowTop(run.archive());
  expectConfigMaps(archive, *bulk_);
  expectWholeFiles(archive);
  int churned = 0;
  for (const auto& [name, content] : archive) {
    if (!name.starts_with("churn/configmap-")) continue;
    ++churned;
    nlohmann::json obj = yaml::ToJson(content).value();
    const std::string version = obj["data"].value("version", "");
    std::string expected;
    for (int i = 0; i < 40; ++i) expected += fmt::format("v{}-line-{};", version, i);
    EXPECT_EQ(obj["data"].value("payload", ""), expected) << name;
  }
  std::cout << "writers' ConfigMaps in the archive: " << churned << "\n";
  EXPECT_GT(churned, 0);
}

}  // namespace
}  // namespace arkvale::backup
