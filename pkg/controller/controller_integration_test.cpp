// Controllers against the local test cluster; kubectl, as the cluster's admin, makes the
// changes and tells what is there.
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/controller/controller.h"
#include "pkg/controller/testing.h"
#include "platform/kube/cluster_testing.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/testing.h"
#include "platform/testing/testing.h"

namespace arkvale::controller {
namespace {

using kube::testing::CreateNamespace;
using kube::testing::Kubectl;
using kube::testing::LoadConfig;
using testing::Collector;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JsonSerializer;

// Runs controllers against a real API server and compares the notifications they send with what
// kubectl has created, changed or deleted there. A test opens a source with one user's
// credentials, builds a controller on it through the factory, and lets a Collector drain the
// notifier on a thread of its own. The Collector has to be receiving before Stop is called,
// because Stop returns after the listing has been sent and a send waits for its receiver. Finish
// comes after Stop, so that what Stop waited for is in the result.
const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const kube::GroupVersionResource kSecrets{"", "v1", "secrets"};

std::shared_ptr<kube::ListerWatcher> source(const std::string& user, const kube::GroupVersionResource& gvr,
                                            const std::string& ns) {
  Result<std::shared_ptr<kube::DynamicClient>> client = kube::DynamicClient::New(LoadConfig(user));
  // ASSERT_* expands to a bare return and cannot be used in a function that returns a value, hence
  // EXPECT_TRUE and an explicit null return.
  EXPECT_TRUE(client.ok()) << client.status().message();
  if (!client.ok()) return nullptr;
  return (*client)->Resource(gvr).Namespace(ns);
}

std::shared_ptr<Interface> newController(std::shared_ptr<kube::ListerWatcher> lw,
                                         std::shared_ptr<event::Notifier> notifier, const std::string& name) {
  // The empty first argument is the label selector. JsonSerializer makes the Yaml field of a
  // notification JSON text, which is why the tests can read it back with Object::parse.
  return NewFactory("", std::make_shared<ObjectFilter>(), std::make_shared<JsonSerializer>())
      ->NewController(std::move(lw), std::move(notifier), name);
}

// The names kubectl lists for `args`, as keys "ns/name".
std::set<std::string> kubectlKeys(const std::string& ns, const std::string& resource) {
  // kubectl receives {"\n"} inside the range and so prints one name per line, without a header to
  // strip.
  kube::testing::CommandResult r =
      Kubectl("get " + resource + " -n " + ns + " -o jsonpath='{range .items[*]}{.metadata.name}{\"\\n\"}{end}'");
  EXPECT_EQ(r.status, 0) << r.output;
  std::set<std::string> keys;
  // Splits the output at newlines: "a\nb\n" in namespace x gives x/a and x/b. A last name without
  // a newline still counts, because `end` falls back to the size, and empty lines are skipped by
  // end > start.
  size_t start = 0;
  while (start < r.output.size()) {
    size_t end = r.output.find('\n', start);
    if (end == std::string::npos) end = r.output.size();
    if (end > start) keys.insert(ns + "/" + r.output.substr(start, end - start));
    start = end + 1;
  }
  return keys;
}

TEST(ControllerClusterTest, StopRightAfterStartReturnsAfterTheWholeInitialListing) {
  const std::string ns = CreateNamespace("capture-list");
  std::string manifest;
  // The "---" separators let one apply create the 40 objects. The index is quoted because
  // ConfigMap data values must be strings; a bare 7 would be rejected as a number.
  for (int i = 0; i < 40; ++i) {
    manifest += "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm-" + std::to_string(i) +
                "\n  labels:\n    app: shop\ndata:\n  index: \"" + std::to_string(i) + "\"\n";
  }
  kube::testing::TempDir dir;
  kube::testing::CommandResult applied = Kubectl("apply -n " + ns + " -f " + dir.Write("cms.yaml", manifest));
  ASSERT_EQ(applied.status, 0) << applied.output;
  // The expected keys come from the cluster itself. The size check also shows that nothing else
  // has put a ConfigMap into the namespace, so a match below means exactly the applied objects.
  const std::set<std::string> want = kubectlKeys(ns, "configmaps");
  ASSERT_EQ(want.size(), 40u);

  auto notifier = event::New();
  Collector collector(notifier);
  auto ctrl = newController(source("admin", kConfigMaps, ns), notifier, "configmap");
  std::thread starter([&] { ctrl->Start(); });
  // This may run before the new thread has entered Start or in the middle of the listing; in
  // either case the full listing is expected.
  ctrl->Stop();
  // Collected before the join on purpose: the return of Stop alone has to guarantee that the
  // objects were received.
  std::vector<event::Notification> got = collector.Finish();
  starter.join();

  std::set<std::string> keys;
  for (const event::Notification& n : got) {
    EXPECT_EQ(n.Action, event::Upsert) << n.Key;
    EXPECT_EQ(n.Kind, "configmap");
    keys.insert(n.Key);
    kube::Object obj = kube::Object::parse(n.Yaml);
    EXPECT_EQ(obj["metadata"]["namespace"], ns);
    EXPECT_EQ(obj["metadata"]["labels"]["app"], "shop");
    // The API server fills these fields in on stored objects, so their absence shows that the
    // controller removed them.
    EXPECT_FALSE(obj["metadata"].contains("uid")) << n.Key;
    EXPECT_FALSE(obj["metadata"].contains("resourceVersion")) << n.Key;
    EXPECT_FALSE(obj["metadata"].contains("managedFields")) << n.Key;
  }
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(ctrl->SyncError().ok());
  // Cleanup does not wait for the namespace to be finalized, and its result does not decide the
  // test.
  Kubectl("delete namespace " + ns + " --wait=false");
}

TEST(ControllerClusterTest, WatchedChangesAndDeletionsReachTheNotifier) {
  const std::string ns = CreateNamespace("capture-watch");
  auto notifier = event::New();
  Collector collector(notifier);
  auto ctrl = newController(source("admin", kConfigMaps, ns), notifier, "configmap");
  ctrl->Start();  // returns once the (empty) listing has synced and the worker runs

  ASSERT_EQ(Kubectl("create configmap late -n " + ns + " --from-literal=v=one").status, 0);
  const std::string key = ns + "/late";
  // WaitFor searches what was already received as well as what is still to come, so a notification
  // that arrives before this call is not missed.
  auto created = collector.WaitFor([&](const event::Notification& n) {
    return n.Action == event::Upsert && n.Key == key && kube::Object::parse(n.Yaml)["data"]["v"] == "one";
  });
  ASSERT_TRUE(created.has_value()) << "no notification for the created object";
  EXPECT_EQ(created->Kind, "configmap");

  ASSERT_EQ(Kubectl("patch configmap late -n " + ns + " --type merge -p '{\"data\":{\"v\":\"two\"}}'").status, 0);
  // The first upsert of the key stays in the collected list, so the value "two" is needed to tell
  // the patch from the creation.
  EXPECT_TRUE(collector.WaitFor([&](const event::Notification& n) {
    return n.Action == event::Upsert && n.Key == key && kube::Object::parse(n.Yaml)["data"]["v"] == "two";
  }));

  ASSERT_EQ(Kubectl("delete configmap late -n " + ns).status, 0);
  auto deleted =
      collector.WaitFor([&](const event::Notification& n) { return n.Action == event::Delete && n.Key == key; });
  ASSERT_TRUE(deleted.has_value()) << "no Delete notification";
  EXPECT_EQ(deleted->Kind, "configmap");
  // After a deletion there is no object left to serialize, so the notification carries the kind
  // and key with an empty Yaml.
  EXPECT_EQ(deleted->Yaml, "");
  ctrl->Stop();
  Kubectl("delete namespace " + ns + " --wait=false");
}

TEST(ControllerClusterTest, RestrictedUsersSecretsControllerGivesUpAtOnce) {
  testutil::LogCapture logs(4);
  auto notifier = event::New();
  Collector collector(notifier);
  // This user may not list secrets. Start can run on the test's own thread because a refused
  // listing makes it return.
  auto ctrl = newController(source("restricted", kSecrets, ""), notifier, "secret");
  const auto start = std::chrono::steady_clock::now();
  ctrl->Start();
  ctrl->Stop();
  // Retrying would take the five-minute sync time-out; giving up takes one request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_THAT(collector.Finish(), IsEmpty());
  Status reason = ctrl->SyncError();
  EXPECT_EQ(reason.code(), 403) << reason.message();
  bool logged = false;
  for (const std::string& m : logs.Messages()) {
    // rfind with position 0 tests for a prefix: it can match at the start of the message and
    // nowhere else.
    if (m.rfind("E:timed out waiting for cache sync: failed to list secret: ", 0) == 0) {
      logged = true;
      EXPECT_THAT(m, HasSubstr("forbidden"));
    }
    EXPECT_THAT(m, ::testing::Not(HasSubstr("Initial sync completed")));
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(logs.Messages());
}

TEST(ControllerClusterTest, RestrictedUsersConfigMapsAreCaptured) {
  const std::string ns = CreateNamespace("capture-restricted");
  ASSERT_EQ(Kubectl("create configmap visible -n " + ns + " --from-literal=a=b").status, 0);
  auto notifier = event::New();
  Collector collector(notifier);
  // The same user may list ConfigMaps, so the refusal in the secrets test depends on the resource
  // and not on the login.
  auto ctrl = newController(source("restricted", kConfigMaps, ns), notifier, "configmap");
  std::thread starter([&] { ctrl->Start(); });
  ctrl->Stop();
  starter.join();
  std::vector<event::Notification> got = collector.Finish();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Collector::Describe(got[0]), "upsert configmap " + ns + "/visible");
  EXPECT_TRUE(ctrl->SyncError().ok());
  Kubectl("delete namespace " + ns + " --wait=false");
}

}  // namespace
}  // namespace arkvale::controller
