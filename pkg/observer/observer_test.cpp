/*
 * Checks which discovered types are selected and what file names they get, using hand-built
 * discovery lists, so no server, thread or controller is involved. resource and discovered build
 * the input, and selected flattens the resulting map into "key@groupVersion" strings that a table
 * of cases compares as a whole. The naming test feeds the selection's output into nameFileKinds,
 * because names are given just to selected types. The tests share constant data and builders that
 * return fresh values, so they can run in any order.
 */
#include "pkg/observer/observer.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace arkvale::observer {
namespace {

using ::testing::ElementsAreArray;

// Holds list, get and watch among others, so a resource built with the default verbs passes the
// verb check and a case fails for some other reason.
const std::vector<std::string> kAllVerbs = {"create", "delete", "get", "list", "patch", "update", "watch"};

// The singular is the plural without its last character: "configmaps" gives "configmap", but
// "ipaddresses" gives "ipaddresse". Cases for such types therefore name them by plural or short
// name.
kube::APIResource resource(const std::string& name, const std::string& kind, bool namespaced,
                           std::vector<std::string> shortNames = {}, std::vector<std::string> verbs = kAllVerbs) {
  kube::APIResource r;
  r.name = name;
  r.kind = kind;
  r.namespaced = namespaced;
  r.singular_name = name.substr(0, name.size() - 1);
  r.short_names = std::move(shortNames);
  r.verbs = std::move(verbs);
  return r;
}

// A server that offers Deployment twice (apps and the legacy extensions), Event twice, a
// kind in two versions, subresources, a type without watch, cluster-scoped types and the
// server's IP address allocations.
std::vector<kube::APIResourceList> discovered() {
  // The last entry has two slashes, which is not a group and a version. Its Thing offers all verbs
  // and is still expected in no case, so one malformed list must not spoil the rest. Widget is
  // listed as v1 and then v2 under one selection key, and the cases expect v2.
  return {
      {"v1",
       {resource("configmaps", "ConfigMap", true, {"cm"}), resource("namespaces", "Namespace", false, {"ns"}),
        resource("pods", "Pod", true, {"po"}), resource("pods/log", "Pod", true),
        resource("events", "Event", true, {"ev"}), resource("bindings", "Binding", true, {}, {"create"}),
        resource("componentstatuses", "ComponentStatus", false, {"cs"}, {"get", "list"})}},
      {"apps/v1",
       {resource("deployments", "Deployment", true, {"deploy"}), resource("deployments/scale", "Scale", true)}},
      {"extensions/v1beta1", {resource("deployments", "Deployment", true, {"deploy"})}},
      {"events.k8s.io/v1", {resource("events", "Event", true, {"ev"})}},
      {"rbac.authorization.k8s.io/v1", {resource("clusterroles", "ClusterRole", false)}},
      {"networking.k8s.io/v1", {resource("ipaddresses", "IPAddress", false, {"ip"})}},
      {"demo.example/v1", {resource("widgets", "Widget", true)}},
      {"demo.example/v2", {resource("widgets", "Widget", true)}},
      {"bad/group/version", {resource("things", "Thing", true)}},
  };
}

std::vector<std::string> selected(const selection::Selection& s) {
  std::vector<std::string> out;
  // The map iterates in key order, so the result is sorted whatever the discovery order. Core keys
  // come first because ':' sorts before lowercase letters.
  for (const auto& [key, type] : expandAndFilterAPIResources(discovered(), s))
    out.push_back(key + "@" + type.groupVersion);
  return out;
}

TEST(ObserverTest, Selection) {
  struct Case {
    const char* name;
    selection::Selection selection;
    std::vector<std::string> want;
  };
  // Five offered types are absent on purpose: extensions:deployment and events.k8s.io:event are
  // duplicates, ipaddress must be named to be included, Binding has just the create verb, and
  // ComponentStatus lacks watch.
  const std::vector<std::string> all = {":configmap@v1",
                                        ":event@v1",
                                        ":namespace@v1",
                                        ":pod@v1",
                                        "apps:deployment@apps/v1",
                                        "demo.example:widget@demo.example/v2",
                                        "rbac.authorization.k8s.io:clusterrole@rbac.authorization.k8s.io/v1"};
  // Designated initializers must follow the declaration order of the struct's fields, which is why
  // ExcludeKind stands before IncludeKind even in the rows about including.
  const std::vector<Case> cases = {
      {"no filters: every listable and watchable type, no subresources, no duplicates", {}, all},
      {"namespaces leave out cluster-scoped types but their Namespace objects",
       {.Namespaces = {"shop", "web"}},
       {":configmap@v1", ":event@v1", ":namespace@v1", ":pod@v1", "apps:deployment@apps/v1",
        "demo.example:widget@demo.example/v2"}},
      {"kind filters apply to the Namespace objects of namespaces",
       {.Namespaces = {"shop"}, .ExcludeKind = {"ns"}},
       {":configmap@v1", ":event@v1", ":pod@v1", "apps:deployment@apps/v1", "demo.example:widget@demo.example/v2"}},
      {"include by plural, kind, singular and short name (any case)",
       {.IncludeKind = {"CONFIGMAPS", "Namespace", "pod", "deploy"}},
       {":configmap@v1", ":namespace@v1", ":pod@v1", "apps:deployment@apps/v1"}},
      {"exclude wins over include", {.ExcludeKind = {"deploy"}, .IncludeKind = {"deployments"}}, {}},
      {"exclude by short name",
       {.ExcludeKind = {"cm", "ev", "widgets"}},
       {":namespace@v1", ":pod@v1", "apps:deployment@apps/v1",
        "rbac.authorization.k8s.io:clusterrole@rbac.authorization.k8s.io/v1"}},
      {"a kind without a list verb is never selected", {.IncludeKind = {"componentstatuses", "bindings"}}, {}},
      {"the server's allocation records only when named",
       {.IncludeKind = {"ip", "namespaces"}},
       {":namespace@v1", "networking.k8s.io:ipaddress@networking.k8s.io/v1"}},
      {"the legacy group's type alone is kept when the new group does not offer it",
       {.ExcludeKind = {}, .IncludeKind = {"deployment"}},
       {"apps:deployment@apps/v1"}},
  };
  // ElementsAreArray compares length and order, so an extra type fails a row as surely as a
  // missing one. EXPECT lets the later rows run, and the name tells which row failed.
  for (const Case& c : cases) EXPECT_THAT(selected(c.selection), ElementsAreArray(c.want)) << c.name;

  // Without the apps type, the extensions one stays.
  std::vector<kube::APIResourceList> legacy = {{"extensions/v1beta1", {resource("deployments", "Deployment", true)}}};
  EXPECT_EQ(expandAndFilterAPIResources(legacy, {}).count("extensions:deployment"), 1u);
}

// Kinds of different groups that share a lowercased name: the first in discovery order, the
// core group before all others, keeps the plain name; names once given stay.
TEST(ObserverTest, FileKinds) {
  // apps stands before v1 so that the core group's precedence is tested apart from list order.
  // PROBE and Configmap differ from the core kinds in case alone, so they collide only once
  // lowercased.
  const std::vector<kube::APIResourceList> lists = {
      {"apps/v1", {resource("deployments", "Deployment", true)}},
      {"v1", {resource("configmaps", "ConfigMap", true), resource("probes", "Probe", true)}},
      {"monitoring.example/v1", {resource("probes", "Probe", true)}},
      {"hazard.example.com/v1", {resource("probes", "PROBE", true), resource("configmaps", "Configmap", true)}},
      {"shop.example/v1", {resource("deployments", "Deployment", true), resource("carts", "Cart", true)}},
  };
  SelectedTypes selected = expandAndFilterAPIResources(lists, {});
  FileKinds named;
  nameFileKinds(lists, selected, named);
  // Probe shows the rule three times over: the core type takes "probe", then the
  // monitoring.example and hazard.example.com types find it taken and add their group. Cart has no
  // rival and stays plain.
  EXPECT_EQ(named, (FileKinds{{":configmap", "configmap"},
                              {":probe", "probe"},
                              {"apps:deployment", "deployment"},
                              {"monitoring.example:probe", "probe.monitoring.example"},
                              {"hazard.example.com:probe", "probe.hazard.example.com"},
                              {"hazard.example.com:configmap", "configmap.hazard.example.com"},
                              {"shop.example:deployment", "deployment.shop.example"},
                              {"shop.example:cart", "cart"}}));

  // A later refresh: apps appears as a new group after a custom Deployment had the plain name;
  // the names given stay and the newcomer is qualified.
  FileKinds later = {{"shop.example:deployment", "deployment"}};
  // apps comes first in the lists, yet "deployment" is already in the map, so a name given earlier
  // must beat discovery order.
  nameFileKinds(lists, selected, later);
  EXPECT_EQ(later.at("shop.example:deployment"), "deployment");
  EXPECT_EQ(later.at("apps:deployment"), "deployment.apps");

  // Types that are not selected take no name.
  named.clear();
  // The lists still offer the core Probe; only the selection lacks it. The next Probe in order is
  // monitoring.example's, which now gets the plain name. The map has to be cleared first, since
  // names already given would stay.
  selected.erase(":probe");
  nameFileKinds(lists, selected, named);
  EXPECT_EQ(named.at("monitoring.example:probe"), "probe");
  EXPECT_EQ(named.count(":probe"), 0u);
}

TEST(ObserverTest, SelectorsAndNames) {
  EXPECT_TRUE(isSubList({"list", "get", "watch"}, kAllVerbs));
  // "Watch" does not count as "watch": verbs are compared with their case.
  EXPECT_FALSE(isSubList({"list", "get", "watch"}, {"get", "list", "Watch"}));
  // The core group is the empty string, so its keys begin with the colon.
  EXPECT_EQ(selectionKey("", "ConfigMap"), ":configmap");
  EXPECT_EQ(selectionKey("Apps", "Deployment"), "apps:deployment");
}

}  // namespace
}  // namespace arkvale::observer
