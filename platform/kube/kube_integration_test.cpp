// The client against the local test cluster, with each of its kubeconfigs: admin (token),
// cert (client certificate files), exec (exec credential plugin) and restricted (a token
// user that may only get, list and watch configmaps and namespaces). kubectl, as the
// cluster's admin, prepares objects and checks results independently.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/kube/cluster_testing.h"
#include "platform/kube/discovery.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/restmapper.h"
#include "platform/kube/testing.h"
#include "platform/kube/util.h"
#include "platform/log/log.h"
#include "platform/testing/testing.h"

namespace arkvale::kube {
namespace {

using ::testing::HasSubstr;
using namespace testing;  // NOLINT

// An empty group means the core API, whose paths start with /api/v1 instead of /apis/ and a group.
// Each of the kubeconfigs may read configmaps, while secrets are refused to the restricted user,
// so the choice between these two decides whether a test expects an answer or a 403.
const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const GroupVersionResource kSecrets{"", "v1", "secrets"};

// The single data entry is what CreateAndItsErrors reads back through kubectl as {.data.key}.
// Callers pass the same namespace here and to the client, so the object and the request path
// agree.
Object ConfigMap(const std::string& ns, const std::string& name) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"data", {{"key", "value"}}}};
}

// The ASSERT macros need a function that returns void, so a failure is recorded with EXPECT and
// null is returned. A test that keeps the client in a variable therefore asserts that it is set
// before using it.
std::shared_ptr<DynamicClient> Dynamic(const RestConfig& config) {
  Result<std::shared_ptr<DynamicClient>> client = DynamicClient::New(config);
  EXPECT_TRUE(client.ok()) << client.status().message();
  return client.ok() ? *client : nullptr;
}

// Takes events until one of `type` for object `name` arrives, or fails after 30 s.
WatchEvent AwaitEvent(WatchStream* watch, EventType type, const std::string& name) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // The result has two layers: an error means the watch failed, and an empty optional means the
    // stream ended. Both are ruled out before the double dereference below.
    Result<std::optional<WatchEvent>> event = watch->Next();
    if (!event.ok()) {
      ADD_FAILURE() << event.status().message();
      break;
    }
    if (!event->has_value()) {
      ADD_FAILURE() << "the watch ended";
      break;
    }
    WatchEvent& e = **event;
    // Events that do not match are dropped, so callers must wait for events in the order they
    // happen; one that was passed over cannot be awaited later. The default for the name lets an
    // object without one, such as a bookmark, be skipped.
    if (e.type == type && e.object["metadata"].value("name", "") == name) return e;
  }
  ADD_FAILURE() << "no event for " << name;
  return {};
}

// The parameter is the name of a kubeconfig, and each TEST_P of this fixture runs once per name in
// the instantiation below. Tests whose outcome depends on permissions branch on restricted(); the
// others expect the same result from each user.
class KubeconfigTest : public ::testing::TestWithParam<std::string> {
 protected:
  bool restricted() const { return GetParam() == "restricted"; }
  // GoogleTest sets the parameter before it constructs the fixture, so GetParam() can be used in a
  // member initializer. Each test gets a freshly loaded configuration.
  RestConfig config_ = LoadConfig(GetParam());
};

// Reads the resources in one aggregated request style first, checks a sample of them against known
// values, then uses that whole result as the reference for the per-group-version style.
TEST_P(KubeconfigTest, DiscoversBuiltInGroupsAggregatedAndPerGroupVersion) {
  Result<std::shared_ptr<DiscoveryClient>> client = DiscoveryClient::New(config_);
  ASSERT_TRUE(client.ok()) << client.status().message();
  Result<std::vector<APIResourceList>> aggregated = (*client)->ServerGroupsAndResources();
  ASSERT_TRUE(aggregated.ok()) << aggregated.status().message();

  // Flattens the lists into a map keyed by group version and resource name, such as "apps/v1
  // deployments", or "v1 configmaps" for the core group. This makes two discovery results
  // comparable whatever order the server listed them in.
  auto resources = [](const std::vector<APIResourceList>& lists) {
    std::map<std::string, APIResource> out;
    for (const APIResourceList& list : lists) {
      for (const APIResource& r : list.resources) out[list.group_version + " " + r.name] = r;
    }
    return out;
  };
  std::map<std::string, APIResource> found = resources(*aggregated);
  // The sample covers the core group, named groups, namespaced and cluster-scoped resources, and
  // one subresource, pods/log.
  for (const char* key : {"v1 configmaps", "v1 namespaces", "v1 pods/log", "apps/v1 deployments",
                          "rbac.authorization.k8s.io/v1 clusterroles", "storage.k8s.io/v1 storageclasses",
                          "apiextensions.k8s.io/v1 customresourcedefinitions"}) {
    EXPECT_TRUE(found.contains(key)) << key;
  }
  // The keys read with operator[] from here on are among those checked above. A key that is absent
  // would be inserted as an empty record and would change the size compared further down.
  const APIResource& cm = found["v1 configmaps"];
  EXPECT_EQ(cm.kind, "ConfigMap");
  EXPECT_EQ(cm.singular_name, "configmap");
  EXPECT_TRUE(cm.namespaced);
  EXPECT_EQ(cm.group, "");
  EXPECT_EQ(cm.version, "v1");
  EXPECT_THAT(cm.verbs, ::testing::IsSupersetOf({"list", "watch", "get", "create"}));
  EXPECT_THAT(cm.short_names, ::testing::ElementsAre("cm"));
  const APIResource& deploy = found["apps/v1 deployments"];
  EXPECT_EQ(deploy.kind, "Deployment");
  EXPECT_EQ(deploy.group, "apps");
  EXPECT_THAT(deploy.short_names, ::testing::ElementsAre("deploy"));
  EXPECT_FALSE(found["v1 namespaces"].namespaced);

  // The per-group-version way finds the same resources with the same records.
  (*client)->DisableAggregatedForTesting();
  Result<std::vector<APIResourceList>> legacy = (*client)->ServerGroupsAndResources();
  ASSERT_TRUE(legacy.ok()) << legacy.status().message();
  std::map<std::string, APIResource> per_gv = resources(*legacy);
  // With equal sizes, one pass over the first map is enough: a key missing from the second would
  // yield an empty record, whose kind differs, and an extra key would need another to be missing.
  ASSERT_EQ(per_gv.size(), found.size());
  for (const auto& [key, r] : found) {
    const APIResource& other = per_gv[key];
    EXPECT_EQ(other.kind, r.kind) << key;
    EXPECT_EQ(other.namespaced, r.namespaced) << key;
    EXPECT_EQ(other.group, r.group) << key;
    EXPECT_EQ(other.version, r.version) << key;
    // Verbs are compared as sets because the order in which they are listed carries no meaning.
    EXPECT_EQ(std::set<std::string>(other.verbs.begin(), other.verbs.end()),
              std::set<std::string>(r.verbs.begin(), r.verbs.end()))
        << key;
    // Passes over keys whose first slash comes after the space, such as "v1 pods/log" with the
    // space at 2 and the slash at 7. In "apps/v1 deployments" the slash at 4 belongs to the group
    // version and precedes the space at 7, so the names are compared.
    if (key.find('/') == std::string::npos || key.find(' ') > key.find('/')) {
      EXPECT_EQ(other.singular_name, r.singular_name) << key;
      EXPECT_EQ(other.short_names, r.short_names) << key;
    }
  }
}

TEST_P(KubeconfigTest, MapsKindsToResources) {
  Result<std::shared_ptr<DiscoveryClient>> client = DiscoveryClient::New(config_);
  ASSERT_TRUE(client.ok());
  RESTMapper mapper(std::make_shared<CachedDiscovery>(*client));
  struct Case {
    GroupVersionKind gvk;
    GroupVersionResource gvr;
    bool namespaced;
  };
  // The last case leaves the version empty and expects the mapper to choose v1. The Namespace and
  // ClusterRole cases check that cluster scope is reported too.
  for (const Case& c : {Case{{"", "v1", "ConfigMap"}, {"", "v1", "configmaps"}, true},
                        Case{{"apps", "v1", "Deployment"}, {"apps", "v1", "deployments"}, true},
                        Case{{"", "v1", "Namespace"}, {"", "v1", "namespaces"}, false},
                        Case{{"rbac.authorization.k8s.io", "", "ClusterRole"},
                             {"rbac.authorization.k8s.io", "v1", "clusterroles"},
                             false}}) {
    Result<RESTMapping> m = mapper.Mapping(c.gvk);
    ASSERT_TRUE(m.ok()) << m.status().message();
    EXPECT_EQ(m->resource, c.gvr);
    EXPECT_EQ(m->namespaced, c.namespaced);
  }
  // There are two kinds of miss: a group the cluster does not have, and a group it has with a
  // version it does not serve. Both must give the same form of message, with group and version
  // joined by a slash.
  Result<RESTMapping> missing = mapper.Mapping({"example.com", "v1", "Widget"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "no matches for kind \"Widget\" in version \"example.com/v1\"");
  missing = mapper.Mapping({"apps", "v1beta1", "Deployment"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "no matches for kind \"Deployment\" in version \"apps/v1beta1\"");
}

// A kind whose definition appears after the mapper's first lookup is found: a miss makes
// the mapper discover once more.
TEST(RESTMapperTest, FindsKindsDefinedAfterTheFirstLookup) {
  Result<std::shared_ptr<DiscoveryClient>> client = DiscoveryClient::New(LoadConfig("admin"));
  ASSERT_TRUE(client.ok());
  RESTMapper mapper(std::make_shared<CachedDiscovery>(*client));
  // This lookup must come before the definition is created. Without it the mapper would discover
  // for the first time afterwards, and the test would pass without a second discovery.
  ASSERT_TRUE(mapper.Mapping({"", "v1", "ConfigMap"}).ok());

  // A fresh group keeps definitions left by other runs out of the way, since one of those would
  // let the kind be found too early.
  std::string group = UniqueName("g") + ".arkvale.example.com";
  // Doubled braces stand for literal ones in a format string and {0} is the group. Kubernetes
  // requires the definition's name to be the plural and the group joined by a dot, which is why
  // the group appears in both places.
  std::string manifest = fmt::format(R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {{name: widgets.{0}}}
spec:
  group: {0}
  scope: Cluster
  names: {{plural: widgets, singular: widget, kind: Widget}}
  versions: [{{name: v1, served: true, storage: true, schema: {{openAPIV3Schema: {{type: object}}}}}}]
)",
                                     group);
  // Quoting EOF stops the shell from expanding anything in the manifest, and the manifest's final
  // newline puts the closing EOF on a line of its own. Standard error is merged so that a refusal
  // shows up in the failure message.
  CommandResult created =
      RunCommand("kubectl --kubeconfig " + KubeconfigPath("admin") + " apply -f - 2>&1 <<'EOF'\n" + manifest + "EOF");
  ASSERT_EQ(created.status, 0) << created.output;
  CommandResult established = Kubectl("wait --for condition=established --timeout=60s crd/widgets." + group);
  ASSERT_EQ(established.status, 0) << established.output;

  Result<RESTMapping> widget = mapper.Mapping({group, "v1", "Widget"});
  // Up to 50 tries 100 ms apart, so about 5 s of waiting besides the lookups themselves.
  for (int i = 0; i < 50 && !widget.ok(); ++i) {  // discovery may lag the condition briefly
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    widget = mapper.Mapping({group, "v1", "Widget"});
  }
  ASSERT_TRUE(widget.ok()) << widget.status().message();
  EXPECT_EQ(widget->resource, (GroupVersionResource{group, "v1", "widgets"}));
  EXPECT_FALSE(widget->namespaced);
}

// The restricted user can run this whole test because the client only reads; the changes are made
// by kubectl as the admin.
TEST_P(KubeconfigTest, ListsAndWatchesConfigMaps) {
  std::string ns = CreateNamespace("lw");
  for (const char* name : {"a", "b", "c"}) {
    CommandResult r = Kubectl("-n " + ns + " create configmap " + name + " --from-literal=k=v");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  auto client = Dynamic(config_);
  ASSERT_TRUE(client);
  std::unique_ptr<ResourceClient> cms = client->Resource(kConfigMaps).Namespace(ns);

  // Paged: one object per page; the client follows the continue tokens.
  Result<ObjectList> list = cms->List({.limit = 1});
  ASSERT_TRUE(list.ok()) << list.status().message();
  // The exact count also relies on the cluster adding no configmaps of its own to a new namespace.
  // Other tests here count the same way.
  ASSERT_EQ(list->items.size(), 3u);
  std::set<std::string> names;
  for (const PackedObject& packed : list->items) {
    Object item = packed.Unpack().value();
    // Kubernetes states the type once on the list and leaves it out of built-in items, so these
    // two checks show that the client supplies it for each item.
    EXPECT_EQ(item["apiVersion"], "v1");
    EXPECT_EQ(item["kind"], "ConfigMap");
    names.insert(item["metadata"]["name"].get<std::string>());
  }
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(list->resource_version.empty());

  // From the server's cache ("0"): the same objects.
  Result<ObjectList> cached = cms->List({.resource_version = "0"});
  ASSERT_TRUE(cached.ok()) << cached.status().message();
  EXPECT_EQ(cached->items.size(), 3u);

  // A watch from resource version "0" reports the current objects as added, then the
  // changes made with kubectl.
  Result<std::unique_ptr<WatchStream>> watch = cms->Watch({.resource_version = "0", .allow_watch_bookmarks = true});
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  // The initial objects may come in any order, so those for a and c may be passed over here or
  // during the next wait.
  AwaitEvent(watch->get(), EventType::kAdded, "b");
  // Each change is made only after the event for the one before it has arrived, which ties every
  // event awaited below to one known kubectl command.
  ASSERT_EQ(Kubectl("-n " + ns + " create configmap d --from-literal=k=v").status, 0);
  WatchEvent added = AwaitEvent(watch->get(), EventType::kAdded, "d");
  EXPECT_EQ(added.object["data"]["k"], "v");
  EXPECT_EQ(added.object["kind"], "ConfigMap");
  ASSERT_EQ(Kubectl("-n " + ns + " patch configmap d -p '{\"data\":{\"k\":\"w\"}}'").status, 0);
  WatchEvent modified = AwaitEvent(watch->get(), EventType::kModified, "d");
  EXPECT_EQ(modified.object["data"]["k"], "w");
  ASSERT_EQ(Kubectl("-n " + ns + " delete configmap d").status, 0);
  AwaitEvent(watch->get(), EventType::kDeleted, "d");

  // All namespaces: the objects of this namespace are among them.
  Result<ObjectList> all = client->Resource(kConfigMaps).Namespace("")->List({});
  ASSERT_TRUE(all.ok()) << all.status().message();
  int here = 0;
  for (const PackedObject& item : all->items) here += item.name_space == ns;
  EXPECT_EQ(here, 3);
}

TEST_P(KubeconfigTest, WatchStopsFromAnotherThread) {
  std::string ns = CreateNamespace("stop");
  auto client = Dynamic(config_);
  ASSERT_TRUE(client);
  Result<std::unique_ptr<WatchStream>> watch = client->Resource(kConfigMaps).Namespace(ns)->Watch({});
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  // The delay gives the main thread time to block in Next(), so that Stop() has to wake a waiting
  // reader and not merely mark an idle stream.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (*watch)->Stop();
  });
  auto started = std::chrono::steady_clock::now();
  Result<std::optional<WatchEvent>> event = (*watch)->Next();  // nothing happens in ns
  // The join comes before the assertions because a failed ASSERT returns at once, and destroying a
  // thread that is still joinable terminates the program.
  stopper.join();
  ASSERT_TRUE(event.ok()) << event.status().message();
  // A stopped watch looks like one that ended: an empty optional, not an error. AwaitEvent tells
  // the two apart from an event in the same way.
  EXPECT_FALSE(event->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  (*watch)->Stop();  // again: harmless
}

TEST_P(KubeconfigTest, CreateAndItsErrors) {
  std::string ns = CreateNamespace("create");
  auto client = Dynamic(config_);
  ASSERT_TRUE(client);
  std::unique_ptr<ResourceClient> cms = client->Resource(kConfigMaps).Namespace(ns);

  Result<Object> created = cms->Create(ConfigMap(ns, "made"));
  // The restricted user's part ends here, since everything below needs permission to create.
  if (restricted()) {
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(created.status().IsForbidden());
    EXPECT_EQ(created.status().code(), 403);
    EXPECT_THAT(created.status().message(), HasSubstr("cannot create resource \"configmaps\""));
    return;
  }
  ASSERT_TRUE(created.ok()) << created.status().message();
  EXPECT_EQ((*created)["metadata"]["name"], "made");
  // kubectl prints a jsonpath result without a trailing newline, so the output can be compared
  // exactly.
  CommandResult got = Kubectl("-n " + ns + " get configmap made -o jsonpath={.data.key}");
  EXPECT_EQ(got.status, 0) << got.output;
  EXPECT_EQ(got.output, "value");

  Result<Object> again = cms->Create(ConfigMap(ns, "made"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().code(), 409);
  // Kubernetes also answers 409 for update conflicts, so the reason is what identifies a duplicate
  // name.
  EXPECT_EQ(again.status().reason(), "AlreadyExists");
  EXPECT_EQ(again.status().message(), "configmaps \"made\" already exists");

  // The name is generated but no namespace is created for it, so the 404 is about the namespace
  // and not the object. It is used again for the dry run below.
  std::string missing_ns = UniqueName("missing");
  Result<Object> nowhere = client->Resource(kConfigMaps).Namespace(missing_ns)->Create(ConfigMap(missing_ns, "x"));
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.status().code(), 404);
  EXPECT_EQ(nowhere.status().reason(), "NotFound");
  EXPECT_EQ(nowhere.status().message(), "namespaces \"" + missing_ns + "\" not found");

  // A dry run answers like a create but stores nothing; it sees existing objects and
  // missing namespaces as a create does.
  Result<Object> dry = cms->Create(ConfigMap(ns, "dry"), {.dry_run = true});
  ASSERT_TRUE(dry.ok()) << dry.status().message();
  EXPECT_EQ((*dry)["metadata"]["name"], "dry");
  // The dry run answered with an object, so only an independent lookup shows that nothing was
  // stored; kubectl exits with a non-zero status when the object is absent.
  EXPECT_NE(Kubectl("-n " + ns + " get configmap dry").status, 0);
  EXPECT_EQ(cms->Create(ConfigMap(ns, "made"), {.dry_run = true}).status().reason(), "AlreadyExists");
  EXPECT_EQ(client->Resource(kConfigMaps)
                .Namespace(missing_ns)
                ->Create(ConfigMap(missing_ns, "x"), {.dry_run = true})
                .status()
                .code(),
            404);

  // Cluster-scoped objects go to the cluster-level collection.
  std::string ns2 = UniqueName("made-ns");
  Result<Object> namespace_created =
      client->Resource({"", "v1", "namespaces"})
          .Namespace("")
          ->Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns2}}}});
  ASSERT_TRUE(namespace_created.ok()) << namespace_created.status().message();
  EXPECT_EQ(Kubectl("get namespace " + ns2).status, 0);
}

TEST_P(KubeconfigTest, ListingSecrets) {
  auto client = Dynamic(config_);
  ASSERT_TRUE(client);
  Result<ObjectList> secrets = client->Resource(kSecrets).Namespace("")->List({});
  if (!restricted()) {
    EXPECT_TRUE(secrets.ok()) << secrets.status().message();
    return;
  }
  ASSERT_FALSE(secrets.ok());
  EXPECT_EQ(secrets.status().code(), 403);
  EXPECT_EQ(secrets.status().reason(), "Forbidden");
  // MatchesRegex must match the whole message. The user name is left open, while the verb,
  // resource, group and scope are fixed.
  EXPECT_THAT(secrets.status().message(),
              ::testing::MatchesRegex("secrets is forbidden: User \".*\" cannot list resource \"secrets\" in API "
                                      "group \"\" at the cluster scope"));
  // A watch is refused the same way, before any event.
  Result<std::unique_ptr<WatchStream>> watch = client->Resource(kSecrets).Namespace("default")->Watch({});
  // The refusal arrives as the HTTP status of the watch request, so Watch() itself returns the
  // error and there is no stream to read from.
  ASSERT_FALSE(watch.ok());
  EXPECT_TRUE(watch.status().IsForbidden());
}

// The lambda names each instance after its kubeconfig in place of an index, giving names such as
// Kubeconfigs/KubeconfigTest.ListingSecrets/cert. GoogleTest accepts only letters, digits and
// underscores there, which limits what a new kubeconfig can be called.
INSTANTIATE_TEST_SUITE_P(Kubeconfigs, KubeconfigTest, ::testing::Values("admin", "cert", "exec", "restricted"),
                         [](const auto& info) { return info.param; });

// One client used from many threads at once: lists on pooled connections, and watches
// opened, read and stopped alongside.
TEST(TransportTest, ConcurrentUse) {
  auto client = Dynamic(LoadConfig("cert"));
  ASSERT_TRUE(client);
  std::string ns = CreateNamespace("concurrent");
  ASSERT_EQ(Kubectl("-n " + ns + " create configmap one --from-literal=k=v").status, 0);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Even threads list and odd ones watch, so three of each run at once with ten rounds apiece: 30
  // lists and 30 watches.
  for (int t = 0; t < 6; ++t) {
    // The index is captured by value because the loop goes on changing it. The references stay
    // valid because the threads are joined before the locals go out of scope.
    threads.emplace_back([&, t] {
      std::unique_ptr<ResourceClient> cms = client->Resource(kConfigMaps).Namespace(ns);
      for (int i = 0; i < 10; ++i) {
        if (t % 2 == 0) {
          Result<ObjectList> list = cms->List({});
          // The comparison adds 0 or 1, and its short circuit keeps a failed result from being
          // read for its items.
          failures += !list.ok() || list->items.size() != 1;
          continue;
        }
        // Starting from resource version "0" makes the server report the existing object first, so
        // Next() returns without any change being made.
        Result<std::unique_ptr<WatchStream>> watch = cms->Watch({.resource_version = "0"});
        if (!watch.ok()) {
          ++failures;
          continue;
        }
        Result<std::optional<WatchEvent>> event = (*watch)->Next();  // the existing object
        failures += !event.ok() || !event->has_value() || (*event)->type != EventType::kAdded;
        (*watch)->Stop();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// TLS settings against the real server: a wrong server name and a missing CA both fail
// verification; tls-server-name makes a name in the certificate verify while connecting
// to the address; insecure-skip-tls-verify is honoured when set.
TEST(TlsTest, VerificationAndServerName) {
  RestConfig base = LoadConfig("admin");
  struct Case {
    const char* what;
    std::string ca;
    std::string server_name;
    bool insecure;
    bool ok;
  };
  // The cases differ in one setting at a time. Without a configured CA the system store is used,
  // which does not know the test cluster's own CA, so the same empty settings fail with
  // verification on and pass with it skipped.
  const Case cases[] = {
      {"configured CA", base.tls.ca_data, "", false, true},
      {"name in the certificate", base.tls.ca_data, "kubernetes.default", false, true},
      {"name not in the certificate", base.tls.ca_data, "wrong.example", false, false},
      {"system trust store only", "", "", false, false},
      {"verification skipped", "", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestConfig config = base;
    config.tls.ca_data = c.ca;
    // Clearing the file leaves the case's CA data as the only CA setting, so an empty string
    // really means that none is configured.
    config.tls.ca_file.clear();
    config.tls.server_name = c.server_name;
    config.tls.insecure = c.insecure;
    Result<std::shared_ptr<DiscoveryClient>> client = DiscoveryClient::New(config);
    // The client is built even in the cases that must fail, because the certificate is first
    // checked when a request connects. The outcome is therefore read from Discover().
    ASSERT_TRUE(client.ok()) << client.status().message();
    Result<DiscoveryResult> result = (*client)->Discover();
    EXPECT_EQ(result.ok(), c.ok) << (result.ok() ? "" : result.status().message());
    if (!c.ok && !result.ok()) {
      EXPECT_THAT(result.status().message(), HasSubstr("Get \"https://"));
    }
  }
}

TEST(TransportTest, ServerOverrideKeepsCredentials) {
  std::string server = LoadConfig("admin").host;
  std::string port = server.substr(server.rfind(':') + 1);
  for (const char* name : {"admin", "cert", "exec"}) {
    SCOPED_TRACE(name);
    RestConfig config = LoadConfig(name, {.server = "https://localhost:" + port});
    EXPECT_EQ(config.host, "https://localhost:" + port);
    auto client = Dynamic(config);
    ASSERT_TRUE(client);
    // Listing secrets needs the user's credentials (an anonymous request is refused).
    Result<ObjectList> secrets = client->Resource(kSecrets).Namespace("kube-system")->List({});
    EXPECT_TRUE(secrets.ok()) << secrets.status().message();
  }
  RestConfig anonymous = LoadConfig("admin");
  // The address and TLS settings stay as they were, so the missing token alone explains the
  // refusal.
  anonymous.bearer_token.clear();
  Result<ObjectList> refused = Dynamic(anonymous)->Resource(kSecrets).Namespace("kube-system")->List({});
  ASSERT_FALSE(refused.ok());
  // A server that allows anonymous requests treats this as a user without permission and answers
  // 403; one that does not answers 401.
  EXPECT_TRUE(refused.status().IsUnauthorized() || refused.status().IsForbidden()) << refused.status().message();
}

// Impersonation: the server sees the impersonated user, uid, groups and extras (asked
// through a SelfSubjectReview), and authorizes as that user.
TEST(TransportTest, Impersonation) {
  RestConfig config = LoadConfig("admin");
  config.impersonate = {.user = "someone",
                        .uid = "uid-42",
                        .groups = {"system:masters", "team a"},
                        .extra = {{"scopes.example.com/Scope", {"read", "write"}}}};
  // A SelfSubjectReview is not stored: the server answers the create with the identity it derived
  // from the request, which shows what the impersonation settings became after their trip.
  Result<Object> review = Dynamic(config)
                              ->Resource({"authentication.k8s.io", "v1", "selfsubjectreviews"})
                              .Namespace("")
                              ->Create({{"apiVersion", "authentication.k8s.io/v1"}, {"kind", "SelfSubjectReview"}});
  ASSERT_TRUE(review.ok()) << review.status().message();
  const Object& user = (*review)["status"]["userInfo"];
  EXPECT_EQ(user["username"], "someone");
  EXPECT_EQ(user["uid"], "uid-42");
  // A superset is enough because the server may add groups of its own, such as
  // system:authenticated.
  EXPECT_THAT(user["groups"].get<std::vector<std::string>>(), ::testing::IsSupersetOf({"system:masters", "team a"}));
  // The key was sent with a capital S and comes back in lower case: extra keys travel in HTTP
  // header names, where case is not significant, and the server lowers them.
  EXPECT_EQ(user["extra"], Object::parse(R"({"scopes.example.com/scope":["read","write"]})")) << user.dump();

  // The assignment replaces the whole structure, so the uid, groups and extras from above are
  // gone. If system:masters were kept, the server would allow the list.
  config.impersonate = {.user = "arkvale-restricted"};
  Result<ObjectList> secrets = Dynamic(config)->Resource(kSecrets).Namespace("")->List({});
  ASSERT_FALSE(secrets.ok());
  EXPECT_THAT(secrets.status().message(), HasSubstr("User \"arkvale-restricted\" cannot list resource \"secrets\""));
}

// An exec plugin whose first token is refused: after the 401 the plugin runs again and
// the request succeeds with the new token.
TEST(TransportTest, ExecPluginRunsAgainAfterUnauthorized) {
  TempDir dir;
  RestConfig admin = LoadConfig("admin");
  dir.Write("token", admin.bearer_token);
  // The script records its run before counting the lines, so the first run sees 1 and prints a
  // wrong token, while the second sees 2 and prints the real one. It finds both files next to
  // itself through $0, and needs the 0755 mode to be executed.
  std::string plugin = dir.Write("plugin", R"SH(#!/bin/sh
dir=$(dirname "$0")
echo run >> "$dir/runs"
if [ "$(wc -l < "$dir/runs")" -eq 1 ]; then token=wrong; else token=$(cat "$dir/token"); fi
printf '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"%s"}}' "$token"
)SH",
                                 0755);
  // The copy keeps the admin's address and TLS settings. The static token is cleared so that the
  // plugin is the one source of credentials.
  RestConfig config = admin;
  config.bearer_token.clear();
  config.has_exec = true;
  config.exec.command = plugin;
  // This is the same version that the script prints in its answer.
  config.exec.api_version = "client.authentication.k8s.io/v1beta1";
  auto client = Dynamic(config);
  ASSERT_TRUE(client);
  Result<ObjectList> list = client->Resource(kConfigMaps).Namespace("default")->List({});
  ASSERT_TRUE(list.ok()) << list.status().message();
  Result<std::string> runs = testing::ReadFile(dir.path() + "/runs");
  // Two lines mean one run for the refused token and one for the retry, both within the single
  // List() call.
  EXPECT_EQ(*runs, "run\nrun\n");
  // The renewed credential is cached: no third run.
  ASSERT_TRUE(client->Resource(kConfigMaps).Namespace("default")->List({}).ok());
  EXPECT_EQ(*testing::ReadFile(dir.path() + "/runs"), "run\nrun\n");
}

// An aggregated API whose service does not exist: its group version fails, the rest is
// read. Strict discovery fails with every failed group version named; the mapper still
// maps what was read.
TEST(DiscoveryTest, UnavailableGroupVersion) {
  TempDir dir;
  // An APIService applies to the whole cluster and a broken one makes strict discovery fail for
  // everybody, so this test starts a cluster of its own.
  PrivateCluster cluster(dir.path() + "/cluster");
  CommandResult applied = RunCommand("kubectl --kubeconfig " + cluster.dir() +
                                     "/admin.kubeconfig apply -f - 2>&1 <<'EOF'\n"
                                     "apiVersion: apiregistration.k8s.io/v1\n"
                                     "kind: APIService\n"
                                     "metadata: {name: v1beta1.metrics.k8s.io}\n"
                                     "spec: {group: metrics.k8s.io, version: v1beta1, groupPriorityMinimum: 100,\n"
                                     "       versionPriority: 100, insecureSkipTLSVerify: true,\n"
                                     "       service: {name: metrics-server, namespace: kube-system}}\n"
                                     "EOF");
  ASSERT_EQ(applied.status, 0) << applied.output;

  LoadingRules rules;
  rules.explicit_path = cluster.dir() + "/admin.kubeconfig";
  Result<RestConfig> config = BuildRestConfig(rules, {}, InClusterSource{});
  ASSERT_TRUE(config.ok());
  for (bool aggregated : {true, false}) {
    SCOPED_TRACE(aggregated ? "aggregated" : "per group version");
    // Each pass builds its own client, because switching off aggregated discovery affects the
    // later calls of the client it is called on.
    auto client = DiscoveryClient::New(*config).value();
    if (!aggregated) client->DisableAggregatedForTesting();
    // The aggregator may take a moment to notice the missing service.
    Result<std::vector<APIResourceList>> lists = client->ServerGroupsAndResources();
    // Unlike the usual retry loop, this one repeats while the call succeeds and ends with the
    // first failure, or after 50 waits of 200 ms, about 10 s.
    for (int i = 0; i < 50 && lists.ok(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      lists = client->ServerGroupsAndResources();
    }
    ASSERT_FALSE(lists.ok());
    EXPECT_EQ(lists.status().message(),
              "unable to retrieve the complete list of server APIs: metrics.k8s.io/v1beta1: the server is currently "
              "unable to handle the request");

    // Discover() treats the same situation as a success and lists the failed group versions with
    // their status, whereas ServerGroupsAndResources() above turns them into an error. The mapper
    // below works from the tolerant form.
    Result<DiscoveryResult> partial = client->Discover();
    ASSERT_TRUE(partial.ok()) << partial.status().message();
    EXPECT_EQ(partial->failed.size(), 1u);
    EXPECT_TRUE(partial->failed.contains("metrics.k8s.io/v1beta1"));
    EXPECT_EQ(partial->failed["metrics.k8s.io/v1beta1"].code(), 503);
    RESTMapper mapper(std::make_shared<CachedDiscovery>(client));
    EXPECT_TRUE(mapper.Mapping({"apps", "v1", "Deployment"}).ok());
  }
}

TEST(TransportTest, UnreachableServerFailsAtTheRequest) {
  RestConfig config = LoadConfig("admin", {.server = "https://127.0.0.1:1"});
  auto client = Dynamic(config);  // builds without a request
  ASSERT_TRUE(client);
  Result<ObjectList> list = client->Resource(kConfigMaps).Namespace("")->List({});
  ASSERT_FALSE(list.ok());
  EXPECT_THAT(list.status().message(), HasSubstr("Get \"https://127.0.0.1:1/api/v1/configmaps\": "));
  // A code of 0 means that no HTTP answer was received, which separates a failed connection from a
  // refusal by the server.
  EXPECT_EQ(list.status().code(), 0);
}

// The number of lines `capture` holds that contain every one of `parts`.
int countLinesWithAll(const testutil::LogCapture& capture, std::initializer_list<std::string_view> parts) {
  // The lines are fetched once and then searched. The parts may occur in any order, and each is a
  // plain substring, so callers add spaces where a longer word or path must not match.
  std::vector<std::string> lines = capture.Lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return line.find(p) != line.npos; });
  }));
}

// User information in the server address is sent as the server expects it but never
// shown: the request log lines carry https://***@host.
TEST(TransportTest, RequestLogHidesUserInformation) {
  RestConfig config = LoadConfig("admin");
  ASSERT_EQ(config.host.rfind("https://", 0), 0u) << config.host;
  config.host.insert(std::strlen("https://"), "ark-user:s3cret-pw@");
  // The capture has to exist before the request is made, and the client is created after it so
  // that its own log lines are searched as well.
  testutil::LogCapture capture(6);
  auto client = Dynamic(config);
  ASSERT_TRUE(client);
  Result<ObjectList> list = client->Resource(kConfigMaps).Namespace("default")->List({});
  ASSERT_TRUE(list.ok()) << list.status().message();
  EXPECT_EQ(
      countLinesWithAll(capture, {"GET https://***@127.0.0.1:", "/api/v1/namespaces/default/configmaps", " 200 in "}),
      1);
  // The user name and the password are looked for separately across all captured lines, not just
  // the request line found above.
  EXPECT_EQ(countLinesWithAll(capture, {"s3cret"}), 0);
  EXPECT_EQ(countLinesWithAll(capture, {"ark-user"}), 0);
}

// Runs fn(0) ... fn(n-1) on n threads released at the same moment.
template <typename Fn>
void RunTogether(int n, Fn fn) {
  // Each thread counts the latch down and waits, and the last to arrive releases them all. The
  // function object is shared by the threads, so it must be able to run concurrently; joining
  // below keeps it and the latch alive until the last call returns.
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

// A kube-apiserver that admits one request at a time (no priority and fairness) answers
// the others 429 with Retry-After: 1. The restricted user is subject to that limit (the
// admin, in system:masters, is not). Lists wait and repeat until they get through; a
// create is sent once and its 429 returned.
TEST(ThrottlingTest, ListsRepeatAfterRetryAfterCreatesDoNot) {
  TempDir dir;
  PrivateCluster cluster(dir.path() + "/cluster",
                         "--enable-priority-and-fairness=false --max-requests-inflight=1 "
                         "--max-mutating-requests-inflight=1");
  const std::string ns = "throttled";
  // Many objects with 200-byte values make each list take the server longer, so that requests
  // released together are likelier to overlap and meet the limit of one.
  constexpr int kSeeded = 300;
  std::string objects;
  for (int i = 0; i < kSeeded; ++i) {
    objects += fmt::format(
        "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {{name: seed-{}, namespace: {}}}\n"
        "data: {{key: {}}}\n",
        i, ns, std::string(200, 'x'));
  }
  const std::string admin = "kubectl --kubeconfig " + cluster.dir() + "/admin.kubeconfig ";
  // The namespace must exist before the objects, role and binding that go into it. The role adds
  // permission to create configmaps, which the restricted user otherwise lacks. In the second
  // command, 2>&1 before >/dev/null sends errors to the captured output and discards the 300
  // success lines.
  for (const std::string& args :
       {fmt::format("create namespace {} 2>&1", ns), fmt::format("create -f - 2>&1 >/dev/null <<'EOF'\n{}EOF", objects),
        fmt::format("-n {} create role writer --verb=create --resource=configmaps 2>&1", ns),
        fmt::format("-n {} create rolebinding writer --role=writer --user=arkvale-restricted 2>&1", ns)}) {
    CommandResult r = RunCommand(admin + args);
    ASSERT_EQ(r.status, 0) << r.output;
  }

  LoadingRules rules;
  rules.explicit_path = cluster.dir() + "/restricted.kubeconfig";
  Result<RestConfig> config = BuildRestConfig(rules, {}, InClusterSource{});
  ASSERT_TRUE(config.ok()) << config.status().message();
  auto client = Dynamic(*config);
  ASSERT_TRUE(client);
  std::unique_ptr<ResourceClient> cms = client->Resource(kConfigMaps).Namespace(ns);
  const std::string collection = "/api/v1/namespaces/" + ns + "/configmaps";
  // The trailing space ends the path, so that a longer path starting the same way is not counted.
  const std::string path = collection + " ";  // as request lines show it
  // One capture spans both halves of the test, so the counts below are totals since this point.
  // The verbs GET and POST keep lists and creates apart.
  testutil::LogCapture capture(6);

  // Lists, in rounds of kListers released together, until the server throttled some. Each
  // 1 s retry wave lets at least one list through, so the six attempts of each list suffice
  // with one to spare.
  constexpr int kListers = 4;
  int rounds = 0;
  int throttled = 0;
  auto started = std::chrono::steady_clock::now();
  // Runs at least 3 rounds and at most 20, stopping after the third as soon as a 429 has been
  // logged.
  for (; rounds < 20 && (rounds < 3 || throttled == 0); ++rounds) {
    std::atomic<int> failures{0};
    RunTogether(kListers, [&](int) {
      Result<ObjectList> list = cms->List({});
      if (!list.ok()) ADD_FAILURE() << list.status().message();
      failures += !list.ok() || list->items.size() != kSeeded;
    });
    ASSERT_EQ(failures.load(), 0) << "round " << rounds;
    throttled = countLinesWithAll(capture, {"GET ", path, " 429 in "});
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << kListers * rounds << " lists in " << rounds << " rounds met " << throttled << " answers 429 in "
            << seconds << " s\n";
  EXPECT_GT(throttled, 0);
  EXPECT_EQ(countLinesWithAll(capture, {"the server throttled GET ", collection}), throttled);  // each was repeated
  // Each list ends in exactly one 200 however often it was repeated, so 3 rounds of 4 lists must
  // show 12.
  EXPECT_EQ(countLinesWithAll(capture, {"GET ", path, " 200 in "}), kListers * rounds);

  // Creates, in rounds of kWriters released together, until the server throttled one.
  constexpr int kWriters = 8;
  int creates = 0;
  int refused = 0;
  for (int round = 0; round < 20 && refused == 0; ++round) {
    // The vector has its full size before the threads start and each writes only its own element,
    // so no lock is needed. The results are read after RunTogether has joined the threads.
    std::vector<Status> results(kWriters);
    RunTogether(kWriters, [&](int i) {
      // Round and thread number make each name unique. A duplicate would be answered 409 and fail
      // the check that each error is a 429.
      results[i] = cms->Create(ConfigMap(ns, fmt::format("created-{}-{}", round, i))).status();
    });
    creates += kWriters;
    for (const Status& s : results) {
      if (s.ok()) continue;
      EXPECT_EQ(s.code(), 429) << s.message();
      ++refused;
    }
  }
  std::cout << creates << " creates, " << refused << " answered 429\n";
  EXPECT_GT(refused, 0);
  // Leaving out the status counts each POST whatever its answer. If a create were repeated after a
  // 429, there would be more lines than creates.
  EXPECT_EQ(countLinesWithAll(capture, {"POST ", path, " in "}), creates);  // each create sent once
  EXPECT_EQ(countLinesWithAll(capture, {"POST ", path, " 429 in "}), refused);
  EXPECT_EQ(countLinesWithAll(capture, {"the server throttled POST"}), 0);
  CommandResult stored = Kubectl("-n " + ns + " get configmaps --no-headers -o name", cluster.dir());
  ASSERT_EQ(stored.status, 0) << stored.output;
  // kubectl prints one name per line, so newlines count objects. A refused create must have stored
  // nothing: 8 creates with 3 refused leave 300 + 8 - 3 = 305.
  EXPECT_EQ(std::count(stored.output.begin(), stored.output.end(), '\n'), kSeeded + creates - refused);
}

// A free TCP port on the loopback address (free when this returns).
int FreePort() {
  // The port in the zeroed address is 0, which asks the kernel to pick a free one, and getsockname
  // reads the choice back. The result is 0 if either call fails. Closing the socket gives the port
  // up again, so another process can take it before the caller does.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Reports whether something listens on the loopback port. TinyProxy polls it to learn when the
// proxy is ready; the connection is closed at once without sending anything.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A file that is missing or cannot be read counts as empty, so this can be used inside failure
// messages and for a log that has not been written yet.
std::string ReadOrEmpty(const std::string& path) {
  Result<std::string> text = testing::ReadFile(path);
  return text.ok() ? *text : "";
}

// tinyproxy on a free loopback port, allowing CONNECT to `connect_port` only, logging each
// request to a file in `dir`. Stopped on destruction.
class TinyProxy {
 public:
  // Each of up to five attempts picks a port, writes the configuration, starts the process and
  // polls it. A constructor cannot return a failure, so it records one and leaves the port at 0,
  // which a test must check before using the proxy.
  TinyProxy(const TempDir& dir, const std::string& connect_port) : log_(dir.path() + "/tinyproxy.log") {
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = FreePort();
      std::string conf = dir.Write("tinyproxy.conf", fmt::format("Port {}\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                                                                 "ConnectPort {}\nLogFile \"{}\"\nLogLevel Connect\n",
                                                                 port, connect_port, log_));
      std::string out = dir.path() + "/tinyproxy.out";
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // Standard output is opened first and standard error is then pointed at it, so the order of
      // the two actions matters. Appending keeps the output of earlier attempts for the final
      // failure message.
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
      // The -d option keeps tinyproxy in the foreground, so the recorded process id is the proxy's
      // own and not that of a parent that exits after starting it.
      std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf};
      std::vector<char*> argv;
      // The pointers refer into the strings of args, which must therefore stay alive and unchanged
      // until the spawn call. The list has to end with a null pointer.
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // posix_spawnp looks the program up in PATH and returns the error number directly instead of
      // setting errno, hence strerror(rc) below.
      int rc = ::posix_spawnp(&pid_, "tinyproxy", &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) {
        ADD_FAILURE() << "cannot start tinyproxy (scripts/setup installs it): " << std::strerror(rc);
        pid_ = 0;
        return;
      }
      // Up within 10 s, or gone (the port was taken meanwhile): then another port.
      for (int i = 0; i < 100; ++i) {
        // A match means the child has exited and been reaped, so its id may be reused; clearing it
        // keeps the destructor from signalling an unrelated process. This is checked before the
        // port, because whichever process took the port would accept connections as well.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = 0;
          break;
        }
        if (Accepts(port)) {
          port_ = port;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (port_ == 0) ADD_FAILURE() << "tinyproxy did not start: " << ReadOrEmpty(dir.path() + "/tinyproxy.out");
  }
  ~TinyProxy() {
    // Without a child there is nothing to stop, and kill with id 0 would signal the test's own
    // process group. Otherwise the wait after the signal reaps the process, so it is gone before
    // the directory with its log is.
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Two copies would both signal and wait for the same process.
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  std::string Log() const { return ReadOrEmpty(log_); }

 private:
  const std::string log_;
  // Zero means that there is no child to stop, and a port of zero that the proxy is not up.
  pid_t pid_ = 0;
  int port_ = 0;
};

// The kubeconfig's proxy-url carries every request, also when the environment's no_proxy
// names the server; a proxy that does not answer fails the first request.
TEST(ProxyTest, ProxyUrlCarriesRequests) {
  TempDir dir;
  const std::string ns = CreateNamespace("proxied");
  ASSERT_EQ(Kubectl("-n " + ns + " create configmap one --from-literal=k=v").status, 0);
  std::string host = LoadConfig("admin").host;
  std::string api_port = host.substr(host.rfind(':') + 1);
  // Declared after the directory and so destroyed before it, which stops the proxy while its log
  // and configuration files still exist.
  TinyProxy proxy(dir, api_port);
  ASSERT_NE(proxy.port(), 0);
  // An asterisk exempts every host from proxies set by the environment, so the reachable case
  // passes only if the kubeconfig's proxy-url is used regardless.
  testutil::EnvGuard no_proxy({{"no_proxy", "*"}, {"NO_PROXY", "*"}});
  Result<std::string> admin = testing::ReadFile(KubeconfigPath("admin"));
  ASSERT_TRUE(admin.ok());
  // The position is the start of the server line, indentation included. A line inserted there with
  // the same four spaces becomes a sibling of server in the same cluster entry.
  size_t server = admin->find("    server: ");
  ASSERT_NE(server, std::string::npos);

  struct Case {
    std::string name;
    int port;
    bool reachable;
  };
  for (const Case& c : {Case{"tinyproxy", proxy.port(), true}, Case{"nothing listens", 1, false}}) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy, so the position found in the original text stays valid and
    // only one proxy-url is present.
    std::string kubeconfig = *admin;
    kubeconfig.insert(server, fmt::format("    proxy-url: http://127.0.0.1:{}\n", c.port));
    LoadingRules rules;
    rules.explicit_path = dir.Write(c.name + ".kubeconfig", kubeconfig);
    Result<RestConfig> config = BuildRestConfig(rules, {}, InClusterSource{});
    ASSERT_TRUE(config.ok()) << config.status().message();
    auto client = Dynamic(*config);  // builds without a request
    ASSERT_TRUE(client);
    Result<ObjectList> list = client->Resource(kConfigMaps).Namespace(ns)->List({});
    if (c.reachable) {
      ASSERT_TRUE(list.ok()) << list.status().message();
      EXPECT_THAT(list->items,
                  ::testing::Contains(::testing::ResultOf([](const PackedObject& o) { return o.name; }, "one")));
      // The list would also succeed over a direct connection, so the proxy's log is what proves
      // the route. HTTPS passes through the proxy as a CONNECT tunnel to the server's address and
      // port.
      EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT 127.0.0.1:" + api_port + " "));
    } else {
      ASSERT_FALSE(list.ok());
      // The message starts with the API server's URL, as for a direct request, and then names the
      // proxy as the cause, with the address that could not be reached. No HTTP answer came back,
      // so the code is 0.
      EXPECT_THAT(list.status().message(),
                  HasSubstr(fmt::format("Get \"{}/api/v1/namespaces/{}/configmaps\": ", host, ns)));
      EXPECT_THAT(list.status().message(), HasSubstr("cannot reach the proxy: "));
      EXPECT_THAT(list.status().message(), HasSubstr("127.0.0.1 port 1"));
      EXPECT_EQ(list.status().code(), 0);
    }
  }
}

}  // namespace
}  // namespace arkvale::kube
