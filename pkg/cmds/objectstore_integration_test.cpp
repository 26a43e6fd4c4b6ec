// Archives in object storage, the program run as a whole: a backup into a bucket of the
// local object store and a restore from it between two local test clusters, listings, the
// errors of a wrong key, a missing bucket and an unreachable endpoint, and an upload
// interrupted by SIGTERM. The aws command is the independent client. Every run is at -v 10,
// and no credential may appear in any output.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/kube/cluster_testing.h"
#include "platform/objectstore/objectstore_testing.h"
#include "platform/testing/testing.h"

namespace arkvale::cmds {
namespace {

using kube::testing::CommandResult;
using kube::testing::Kubectl;
using kube::testing::PrivateCluster;
using kube::testing::RunCommand;
using nlohmann::json;
using objectstore::testing::Aws;
using objectstore::testing::LoadTestStore;
using objectstore::testing::TestStore;
using testutil::TempDir;

// A key prefix of this run's own, so that runs sharing a store never meet.
std::string runPrefix() {
  static const std::string prefix = "cmds-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  return prefix;
}

// Runs arkvale at -v 10 with the store's settings (and `env` changes on top) in `cwd`.
testutil::ProcessResult arkvale(const TestStore& store, std::vector<std::string> args, const std::string& cwd,
                                const std::map<std::string, std::optional<std::string>>& env = {}) {
  args.insert(args.begin(), {ARKVALE_BINARY, "-v", "10"});
  testutil::ProcessOptions options;
  options.env = store.childEnv();
  options.env["KUBECONFIG"] = std::nullopt;
  for (const auto& [k, v] : env) options.env[k] = v;
  options.cwd = cwd;
  options.timeout_seconds = 600;
  return testutil::RunProcess(args, options);
}

// Fails when the output of a run shows a credential or a signature.
void expectNoCredential(const TestStore& store, const testutil::ProcessResult& r,
                        const std::vector<std::string>& more = {}) {
  std::vector<std::string> secrets = {store.env.at("AWS_SECRET_ACCESS_KEY"), store.env.at("AWS_ACCESS_KEY_ID")};
  secrets.insert(secrets.end(), more.begin(), more.end());
  for (const std::string* out : {&r.out, &r.err}) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(out->find(secret), std::string::npos) << "a credential is shown:\n" << *out;
    }
    for (const char* word : {"Authorization", "authorization:", "Signature=", "AWS4-HMAC-SHA256", "Credential="}) {
      EXPECT_EQ(out->find(word), std::string::npos) << word << " is shown:\n" << *out;
    }
  }
}

std::string sha256Of(const std::string& path) { return testutil::RunProcess({"sha256sum", path}).out.substr(0, 64); }

// The value logged for `key` in "Uploaded the archive (SHA-256 X) to ...".
std::string loggedSha256(const std::string& err) {
  const std::string marker = "Uploaded the archive (SHA-256 ";
  const size_t at = err.find(marker);
  return at == std::string::npos ? "" : err.substr(at + marker.size(), 64);
}

json withoutServerFields(json o) {
  o.erase("status");
  for (const char* f : {"uid", "resourceVersion", "creationTimestamp", "generation", "managedFields"}) {
    o["metadata"].erase(f);
  }
  if (o.value("kind", "") == "Service") {
    o["spec"].erase("clusterIP");
    o["spec"].erase("clusterIPs");
  }
  return o;
}

// The seed's objects of the kinds a restore creates as they were, by namespace/kind/name.
std::map<std::string, json> seededObjects(const std::string& clusterDir) {
  CommandResult r = Kubectl(
      "get configmaps,secrets,deployments,services,serviceaccounts,roles,rolebindings,cronjobs,statefulsets "
      "-n demo-web -o json",
      clusterDir);
  EXPECT_EQ(r.status, 0) << r.output.substr(0, 2000);
  std::map<std::string, json> out;
  json list = json::parse(r.output, nullptr, false);
  if (!list.is_object()) return out;
  for (const json& o : list["items"]) {
    const std::string name = o["metadata"].value("name", "");
    if (name == "kube-root-ca.crt" || name == "default") continue;  // made by every cluster itself
    out[o.value("kind", "") + "/" + name] = withoutServerFields(o);
  }
  return out;
}

class ObjectStoreCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    source_ = new PrivateCluster(dir_->path() + "/source");
    CommandResult seeded = RunCommand(std::string(ARKVALE_SOURCE_DIR) + "/test/fixtures/seed " + source_->dir() +
                                      "/admin.kubeconfig 2>&1");
    ASSERT_EQ(seeded.status, 0) << seeded.output;
  }
  static void TearDownTestSuite() {
    delete source_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_FALSE(store_.env.empty()) << "no object store in ARKVALE_TEST_OBJECTSTORE";
    ASSERT_NE(source_, nullptr);
  }

  std::string url(const std::string& key) const { return "s3://" + store_.bucket() + "/" + runPrefix() + "/" + key; }
  std::string kubeconfig() const { return source_->dir() + "/admin.kubeconfig"; }

  static TempDir* dir_;
  static PrivateCluster* source_;
  TestStore store_ = LoadTestStore();
  TempDir work_;
};

TempDir* ObjectStoreCommandTest::dir_ = nullptr;
PrivateCluster* ObjectStoreCommandTest::source_ = nullptr;

// backup -d s3://... uploads the archive (KEY.zip) and leaves nothing in the working
// directory; the aws command reads back the archive the backup wrote; inspect and restore
// read it from the bucket, and the restore brings the seeded objects into a fresh cluster.
TEST_F(ObjectStoreCommandTest, BackupToABucketAndRestoreFromIt) {
  testutil::ProcessResult backup = arkvale(store_, {"backup", "-k", kubeconfig(), "-d", url("dump")}, work_.path());
  ASSERT_EQ(backup.exit_status, 0) << backup.out << backup.err;
  expectNoCredential(store_, backup);
  EXPECT_TRUE(testutil::ListDir(work_.path()).empty());
  const std::string sha256 = loggedSha256(backup.err);
  ASSERT_EQ(sha256.size(), 64u) << backup.err;

  const std::string copy = work_.path() + "/copy.zip";
  testutil::ProcessResult cp = Aws(store_, {"s3", "cp", url("dump.zip"), copy});
  ASSERT_EQ(cp.exit_status, 0) << cp.err;
  EXPECT_EQ(sha256Of(copy), sha256);
  std::filesystem::remove(copy);

  testutil::ProcessResult inspect = arkvale(store_, {"inspect", url("dump.zip"), "-o", "json"}, work_.path());
  ASSERT_EQ(inspect.exit_status, 0) << inspect.out << inspect.err;
  json report = json::parse(inspect.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << inspect.out;
  EXPECT_EQ(report["archive"], url("dump.zip"));
  EXPECT_GE(report["total"]["objects"].get<int>(), 30);

  PrivateCluster fresh(dir_->path() + "/fresh");
  testutil::ProcessResult restore =
      arkvale(store_, {"restore", "-k", fresh.dir() + "/admin.kubeconfig", "-d", url("dump.zip")}, work_.path());
  // Status 2: the PersistentVolume whose reclaim policy is Delete is refused, as always.
  EXPECT_EQ(restore.exit_status, 2) << restore.out << restore.err;
  EXPECT_NE(restore.out.find("1 of "), std::string::npos) << restore.out;
  expectNoCredential(store_, restore);
  EXPECT_TRUE(testutil::ListDir(work_.path()).empty());
  const std::map<std::string, json> source = seededObjects(source_->dir());
  EXPECT_GE(source.size(), 8u);
  EXPECT_EQ(seededObjects(fresh.dir()), source);
  // Nothing of the download is left in the temporary directory.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("arkvale-download-")) << entry.path();
  }
}

// list shows the archives under a prefix, newest first, and nothing else.
TEST_F(ObjectStoreCommandTest, ListShowsArchivesNewestFirst) {
  const std::string local = work_.Write("a.zip", "not really a zip");
  for (const char* key : {"list/old.zip", "list/sub/middle.zip.age", "list/new.zip", "list/notes.txt"}) {
    ASSERT_EQ(Aws(store_, {"s3", "cp", local, url(key)}).exit_status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // times have a resolution of seconds
  }
  testutil::ProcessResult table = arkvale(store_, {"list", url("list/")}, work_.path());
  ASSERT_EQ(table.exit_status, 0) << table.out << table.err;
  std::vector<std::string> lines;
  std::istringstream in(table.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, line.find(' ')));
  const std::string p = runPrefix() + "/list/";
  EXPECT_EQ(lines, (std::vector<std::string>{"KEY", p + "new.zip", p + "sub/middle.zip.age", p + "old.zip"}))
      << table.out;

  testutil::ProcessResult js = arkvale(store_, {"list", url("list/"), "-o", "json"}, work_.path());
  ASSERT_EQ(js.exit_status, 0) << js.err;
  json doc = json::parse(js.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << js.out;
  ASSERT_EQ(doc["archives"].size(), 3u);
  EXPECT_EQ(doc["archives"][0]["key"], p + "new.zip");
  EXPECT_EQ(doc["archives"][0]["size"], 16);
  EXPECT_EQ(doc["archives"][2]["key"], p + "old.zip");
  EXPECT_EQ(doc["prefix"], runPrefix() + "/list/");
  expectNoCredential(store_, js);

  testutil::ProcessResult empty = arkvale(store_, {"list", url("nothing/")}, work_.path());
  EXPECT_EQ(empty.exit_status, 0);
  EXPECT_EQ(empty.out, "no archive under " + url("nothing/") + "\n");
}

// A wrong secret key, a missing bucket, an unreachable endpoint and a plain-http remote
// endpoint each end the command with a clear error and status 255, before any archive is
// written; no credential is shown, the wrong one neither.
TEST_F(ObjectStoreCommandTest, StoreErrorsEndWithStatus255) {
  const std::string wrongSecret = "wrong-secret-0123456789abcdef0123456789";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong secret",
       {"backup", "-k", kubeconfig(), "-d", url("x")},
       {{"AWS_SECRET_ACCESS_KEY", wrongSecret}},
       "SignatureDoesNotMatch"},
      {"missing bucket", {"backup", "-k", kubeconfig(), "-d", "s3://no-such-bucket-here/x"}, {}, "NoSuchBucket"},
      {"unreachable endpoint",
       {"backup", "-k", kubeconfig(), "-d", url("x"), "--s3-endpoint", "http://127.0.0.1:1"},
       {},
       "connect"},
      {"http to a remote host",
       {"backup", "-k", kubeconfig(), "-d", url("x"), "--s3-endpoint", "http://192.0.2.1:9000"},
       {},
       "http is allowed only for a loopback address"},
      {"restore with a wrong secret",
       {"restore", "-k", kubeconfig(), "-d", url("x.zip")},
       {{"AWS_SECRET_ACCESS_KEY", wrongSecret}},
       "SignatureDoesNotMatch"},
      {"restore of a missing object", {"restore", "-k", kubeconfig(), "-d", url("missing.zip")}, {}, "404"},
      {"inspect of a missing bucket", {"inspect", "s3://no-such-bucket-here/x.zip"}, {}, "404"},
      {"list with a wrong secret",
       {"list", url("")},
       {{"AWS_SECRET_ACCESS_KEY", wrongSecret}},
       "SignatureDoesNotMatch"},
      {"list at an unreachable endpoint", {"list", url(""), "--s3-endpoint", "http://127.0.0.1:1"}, {}, "connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ProcessResult r = arkvale(store_, c.args, work_.path(), c.env);
    EXPECT_EQ(r.exit_status, 255) << r.out << r.err;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
    expectNoCredential(store_, r, {wrongSecret});
    EXPECT_TRUE(testutil::ListDir(work_.path()).empty());
    // A connection that fails is tried again; a refusal by the server is not.
    const bool unreachable = c.error == "connect";
    EXPECT_EQ(r.err.find("attempt 5 of 5") != std::string::npos, unreachable) << r.err;
  }
}

// A backup of about 80 MB goes up in parts. The store is stopped (SIGSTOP) as soon as the
// multipart upload has begun, the backup gets SIGTERM, the store goes on: the upload is
// aborted, no object and no incomplete upload remain, and the local archive is kept and
// named. The store is the test's own, since it is frozen for a moment.
TEST_F(ObjectStoreCommandTest, SigtermDuringAMultipartUploadLeavesNothingInTheBucket) {
  TempDir storeDir;
  const std::string script = std::string(ARKVALE_SOURCE_DIR) + "/scripts/objectstore";
  CommandResult up = RunCommand(script + " up " + storeDir.path() + "/s 2>&1");
  ASSERT_EQ(up.status, 0) << up.output;
  struct Down {
    std::string cmd;
    ~Down() { RunCommand(cmd); }
  } down{script + " down " + storeDir.path() + "/s 2>&1"};
  const TestStore store = LoadTestStore(storeDir.path() + "/s");

  // 80 ConfigMaps of a million random characters each.
  {
    std::ofstream manifest(storeDir.path() + "/big.yaml");
    manifest << "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: big\n";
    std::mt19937_64 gen(42);
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int i = 0; i < 80; ++i) {
      std::string value(1000000, 'x');
      for (char& ch : value) ch = kAlphabet[gen() % 62];
      manifest << "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: big-" << i
               << "\n  namespace: big\ndata:\n  blob: " << value << "\n";
    }
  }
  CommandResult created = Kubectl("create -f " + storeDir.path() + "/big.yaml", source_->dir());
  ASSERT_EQ(created.status, 0) << created.output.substr(0, 2000);

  const std::string pidFile = storeDir.path() + "/arkvale.pid";
  const std::string key = runPrefix() + "/big";
  testutil::ProcessResult run;
  std::thread backup([&] {
    testutil::ProcessOptions options;
    options.env = store.childEnv();
    options.env["KUBECONFIG"] = std::nullopt;
    options.cwd = work_.path();
    options.timeout_seconds = 600;
    run = testutil::RunProcess(
        {"/bin/sh", "-c", "echo $$ > '" + pidFile + "'; exec \"$0\" \"$@\"", ARKVALE_BINARY, "-v", "10", "backup", "-k",
         kubeconfig(), "-n", "big", "-d", "s3://" + store.bucket() + "/" + key},
        options);
  });
  // The store logs each request when it is answered: the multipart upload's start.
  const std::string storePid = RunCommand("cat " + storeDir.path() + "/s/versitygw.pid").output;
  const std::string started = "| POST | /" + store.bucket() + "/" + key + ".zip";
  bool seen = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
       !seen && std::chrono::steady_clock::now() < until;) {
    std::ifstream log(storeDir.path() + "/s/versitygw.log");
    std::stringstream text;
    text << log.rdbuf();
    seen = text.str().find(started) != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(seen) << "the multipart upload never began";
  ::kill(std::stoi(storePid), SIGSTOP);
  std::string arkvalePid;
  std::getline(std::ifstream(pidFile), arkvalePid);
  ::kill(std::stoi(arkvalePid), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(std::stoi(storePid), SIGCONT);
  backup.join();

  EXPECT_EQ(run.exit_status, 143) << run.out << run.err;
  expectNoCredential(store, run);
  EXPECT_NE(run.err.find("in 5 parts of 16777216 bytes"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("the archive is kept at arkvale-upload-"), std::string::npos) << run.out;
  const std::vector<std::string> left = testutil::ListDir(work_.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_GT(std::filesystem::file_size(work_.path() + "/" + left[0] + "/big.zip"), uint64_t{64} << 20);

  testutil::ProcessResult uploads = Aws(store, {"s3api", "list-multipart-uploads", "--bucket", store.bucket()});
  ASSERT_EQ(uploads.exit_status, 0) << uploads.err;
  EXPECT_EQ(uploads.out.find("UploadId"), std::string::npos) << uploads.out;
  testutil::ProcessResult objects = Aws(store, {"s3api", "list-objects-v2", "--bucket", store.bucket()});
  ASSERT_EQ(objects.exit_status, 0) << objects.err;
  EXPECT_EQ(objects.out.find("big.zip"), std::string::npos) << objects.out;
  Kubectl("delete namespace big --wait=false", source_->dir());
}

}  // namespace
}  // namespace arkvale::cmds
