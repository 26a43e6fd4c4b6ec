/*
 * Runs selection and namespace mapping over one small archive held in memory and a made-up list of
 * server types, so no cluster is needed. The builders at the top make the objects and types, and
 * ids() turns a list of objects into short texts that can be compared in order. The tests are
 * mostly tables: each row sets some flags, runs the call on fresh data and compares ids or the
 * error text. Several tests also check that a failed call leaves the objects as they were.
 * Expectations depend on the order of archive(), so a change there reaches nearly all of them.
 */
#include "pkg/restore/select.h"

#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace arkvale::restore {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// An empty `ns` leaves the key out instead of storing an empty text; ids() tells a cluster-scoped
// object by the missing key.
kube::Object object(const std::string& apiVersion, const std::string& kind, const std::string& ns,
                    const std::string& name) {
  kube::Object o = {{"apiVersion", apiVersion}, {"kind", kind}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  return o;
}

kube::Object saSubject(const std::string& ns, const std::string& name) {
  return {{"kind", "ServiceAccount"}, {"name", name}, {"namespace", ns}};
}

// A small archive: three namespaces, a cluster-scoped role and binding, and a custom
// resource of a type the server does not offer.
std::vector<kube::Object> archive() {
  kube::Object shopNs = object("v1", "Namespace", "", "shop");
  // The first label has to follow a renaming of the namespace, and team has to survive it.
  shopNs["metadata"]["labels"] = {{"kubernetes.io/metadata.name", "shop"}, {"team", "a"}};
  kube::Object binding = object("rbac.authorization.k8s.io/v1", "RoleBinding", "shop", "admins");
  // Three cases for the mapping: a subject from the binding's own namespace, one from another
  // namespace, and a User whose name merely equals the namespace's.
  binding["subjects"] = {saSubject("shop", "deployer"),
                         saSubject("web", "ci"),
                         {{"kind", "User"}, {"name", "shop"}, {"apiGroup", "rbac.authorization.k8s.io"}}};
  kube::Object clusterBinding = object("rbac.authorization.k8s.io/v1", "ClusterRoleBinding", "", "viewers");
  clusterBinding["subjects"] = {saSubject("shop", "deployer"), saSubject("kube-system", "dns")};
  // The order matters: the mapping test reads the Namespace shop at position 1, the
  // ClusterRoleBinding at 4 and the RoleBinding at 8.
  return {
      object("v1", "Namespace", "", "kube-system"),
      shopNs,
      object("v1", "Namespace", "", "web"),
      object("rbac.authorization.k8s.io/v1", "ClusterRole", "", "view"),
      clusterBinding,
      object("apps/v1", "Deployment", "shop", "web"),
      object("v1", "ConfigMap", "shop", "settings"),
      object("v1", "Service", "shop", "web"),
      binding,
      object("example.com/v1", "Widget", "shop", "w"),
      object("v1", "ConfigMap", "web", "settings"),
      object("v1", "ConfigMap", "kube-system", "kube-dns"),
  };
}

kube::APIResource type(const std::string& name, const std::string& kind, bool namespaced,
                       std::vector<std::string> shortNames = {}) {
  kube::APIResource r;
  r.name = name;
  r.singular_name = kind;
  // Lowercases the copied kind, so ConfigMap gives configmap. The cast to unsigned char is needed
  // because std::tolower is undefined for negative values other than EOF.
  for (char& c : r.singular_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r.kind = kind;
  r.namespaced = namespaced;
  r.short_names = std::move(shortNames);
  r.verbs = {"create", "get", "list", "watch"};
  return r;
}

// Widget is absent on purpose, as the type this server does not offer. The entry services/status
// repeats the kind Service under a name with a slash, which the type index has to pass over.
std::vector<kube::APIResourceList> serverTypes() {
  return {
      {"v1",
       {type("namespaces", "Namespace", false, {"ns"}), type("configmaps", "ConfigMap", true, {"cm"}),
        type("services", "Service", true, {"svc"}), type("services/status", "Service", true)}},
      {"apps/v1", {type("deployments", "Deployment", true, {"deploy"})}},
      {"rbac.authorization.k8s.io/v1",
       {type("rolebindings", "RoleBinding", true), type("clusterroles", "ClusterRole", false),
        type("clusterrolebindings", "ClusterRoleBinding", false)}},
  };
}

// "Kind ns/name" of each object, or "Kind name" for a cluster-scoped one.
std::vector<std::string> ids(const std::vector<kube::Object>& objects) {
  std::vector<std::string> out;
  for (const kube::Object& o : objects) {
    const kube::Object& m = o["metadata"];
    std::string id = o["kind"].get<std::string>() + " ";
    if (m.contains("namespace")) id += m["namespace"].get<std::string>() + "/";
    out.push_back(id + m["name"].get<std::string>());
  }
  return out;
}

// The baseline from which expected lists are made by removing or rewriting entries.
std::vector<std::string> allIds() { return ids(archive()); }

// The ids are compared in order, so each case checks both which objects stay and that their
// sequence is kept.
TEST(SelectTest, FlagsChooseTheBackupsObjects) {
  struct Case {
    const char* name;
    Options options;
    std::vector<std::string> want;
  };
  // Lets a lambda set the fields of a default Options, so that a row shows only the flags it is
  // about.
  auto with = [](auto set) {
    Options o;
    set(o);
    return o;
  };
  // The part kube occurs in one namespace name only, kube-system, which accounts for two entries:
  // its Namespace object and the kube-dns ConfigMap.
  std::vector<std::string> allButKube = allIds();
  std::erase(allButKube, "Namespace kube-system");
  std::erase(allButKube, "ConfigMap kube-system/kube-dns");
  std::vector<std::string> allButConfigMaps = allIds();
  std::erase_if(allButConfigMaps, [](const std::string& id) { return id.starts_with("ConfigMap "); });
  // The six objects of shop in archive order. ClusterRole and ClusterRoleBinding are missing
  // because they belong to no namespace.
  const std::vector<std::string> shop = {"Namespace shop",   "Deployment shop/web",     "ConfigMap shop/settings",
                                         "Service shop/web", "RoleBinding shop/admins", "Widget shop/w"};

  const Case cases[] = {
      {"no flags", {}, allIds()},
      // Cluster-scoped objects are left out, the selected namespace's own object is not.
      {"namespace", with([](Options& o) { o.Namespaces = {"shop"}; }), shop},
      {"two namespaces",
       with([](Options& o) {
         // Given in the reverse of the archive's order; the result still follows the archive.
         o.Namespaces = {"web", "kube-system"};
       }),
       {"Namespace kube-system", "Namespace web", "ConfigMap web/settings", "ConfigMap kube-system/kube-dns"}},
      {"namespace absent from the archive", with([](Options& o) { o.Namespaces = {"nope"}; }), {}},
      // A part of the name excludes the namespace, as the backup's search does.
      {"exclude namespaces by a part of the name", with([](Options& o) { o.ExcludeNamespaces = {"kube"}; }),
       allButKube},
      {"include kind by short name", with([](Options& o) { o.IncludeKind = {"deploy"}; }), {"Deployment shop/web"}},
      {"include kind by plural",
       with([](Options& o) {
         // A plural and a short name in the same flag: matching one of them is enough.
         o.IncludeKind = {"deployments", "ns"};
       }),
       {"Namespace kube-system", "Namespace shop", "Namespace web", "Deployment shop/web"}},
      {"exclude kind by short name", with([](Options& o) { o.ExcludeKind = {"cm"}; }), allButConfigMaps},
      {"exclusion wins over inclusion",
       with([](Options& o) {
         // ConfigMap is in both lists, by its singular in one and its plural in the other, and is
         // dropped; Service is only included and stays.
         o.IncludeKind = {"configmap", "service"};
         o.ExcludeKind = {"configmaps"};
       }),
       {"Service shop/web"}},
      // A type the server does not offer is named by its kind only.
      {"kind unknown to the server by kind", with([](Options& o) { o.IncludeKind = {"widget"}; }), {"Widget shop/w"}},
      {"kind unknown to the server by plural", with([](Options& o) { o.IncludeKind = {"widgets"}; }), {}},
      {"include objects",
       with([](Options& o) {
         // The cluster-scoped role is written without a namespace. ConfigMap web/settings has the
         // right name but the wrong namespace and stays out.
         o.IncludeObj = {"configmap:shop/settings", "clusterrole:view"};
       }),
       {"ClusterRole view", "ConfigMap shop/settings"}},
      {"exclude a namespace object",
       with([](Options& o) {
         // The exclusion narrows what the namespace flag chose: two of shop's six objects go, four
         // stay.
         o.Namespaces = {"shop"};
         o.ExcludeObj = {"namespace:shop", "deployment:shop/web"};
       }),
       {"ConfigMap shop/settings", "Service shop/web", "RoleBinding shop/admins", "Widget shop/w"}},
      {"namespace and kind together",
       with([](Options& o) {
         // Both filters have to accept an object: kube-system/kube-dns has the right kind but the
         // wrong namespace.
         o.Namespaces = {"shop", "web"};
         o.IncludeKind = {"configmap"};
       }),
       {"ConfigMap shop/settings", "ConfigMap web/settings"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(CheckSelection(c.options).ok()) << c.name;
    // SelectAndMap changes the list it is given, so each case needs its own.
    std::vector<kube::Object> objects = archive();
    Status s = SelectAndMap(c.options, serverTypes(), objects);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.message();
    EXPECT_THAT(ids(objects), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(SelectTest, ObjectSelectorOfANamespacedTypeNeedsTheNamespace) {
  for (auto field : {&Options::IncludeObj, &Options::ExcludeObj}) {
    Options o;
    // The short name cm is known to mean a namespaced type only through the server's list, so
    // CheckSelection passes and the error comes from SelectAndMap. The selector clusterrole:view
    // is accepted, its type being cluster-scoped.
    o.*field = {"clusterrole:view", "cm:settings"};
    ASSERT_TRUE(CheckSelection(o).ok());
    std::vector<kube::Object> objects = archive();
    EXPECT_EQ(SelectAndMap(o, serverTypes(), objects).message(),
              "the format is error, include-object cm:settings should specify the namespace");
    // The error has to come before any object is removed.
    EXPECT_EQ(objects.size(), archive().size());
  }
}

TEST(SelectTest, FlagErrorsAreTheBackups) {
  // Messages are compared in full with this text at their end, so its spacing counts too, the
  // double space before "or" included.
  const std::string label =
      "violates RFC 1123 standard: [a lowercase RFC 1123 label must consist of lower case alphanumeric characters or "
      "'-', and must start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for "
      "validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')]";
  // The first value of each flag is valid, the second is not.
  const std::tuple<std::vector<std::string> Options::*, std::string, std::string> cases[] = {
      {&Options::ExcludeNamespaces, "kube", "the exclude-namespace temp.* " + label},
      {&Options::ExcludeKind, "deploy", "the exclude-kind temp.* " + label},
      {&Options::IncludeKind, "deploy", "the include-kind temp.* " + label},
      {&Options::ExcludeObj, "namespace:shop", "the format of exclude-object temp.* is invalid"},
      {&Options::IncludeObj, "configmap:shop/x", "the format of include-object temp.* is invalid"},
      {&Options::NamespaceMapping, "shop=store", "the namespace-mapping temp.* is invalid: want OLD=NEW"},
  };
  // The valid value is checked alone, then with temp.* after it. This shows that checking goes on
  // past the first value and that the message names the bad one.
  for (const auto& [field, ok, want] : cases) {
    Options o;
    o.*field = {ok};
    EXPECT_TRUE(CheckSelection(o).ok()) << ok;
    o.*field = {ok, "temp.*"};
    EXPECT_EQ(CheckSelection(o).message(), want);
  }
  // Each of the two flags is valid alone; only the combination is refused.
  Options both;
  both.Namespaces = {"a"};
  both.ExcludeNamespaces = {"b"};
  EXPECT_EQ(CheckSelection(both).message(), "cannot use both namespace and exclude-namespaces flags at the same time");
}

TEST(SelectTest, ParseNamespaceMapping) {
  // The 64 letters are one more than an RFC 1123 label may have. In the last row shop=shop already
  // uses shop as a new name, so web=shop is refused although the first entry changes nothing.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"shop"}, "the namespace-mapping shop is invalid: want OLD=NEW"},
      {{"=store"}, "the namespace-mapping =store is invalid: want OLD=NEW"},
      {{"shop="}, "the namespace-mapping shop= is invalid: want OLD=NEW"},
      {{"Shop=store"}, "the namespace-mapping Shop violates RFC 1123 standard"},
      {{"shop=store.x"}, "the namespace-mapping store.x violates RFC 1123 standard"},
      {{"shop=store=x"}, "the namespace-mapping store=x violates RFC 1123 standard"},
      {{"shop=" + std::string(64, 'a')}, "the namespace-mapping " + std::string(64, 'a') + " violates RFC 1123"},
      {{"shop=store", "shop=mall"}, "the namespace-mapping maps namespace shop twice: to store and to mall"},
      {{"shop=store", "web=store"}, "the namespace-mapping maps both shop and web to store"},
      {{"shop=shop", "web=shop"}, "the namespace-mapping maps both shop and web to shop"},
  };
  for (const auto& [entries, want] : bad) {
    Result<NamespaceMapping> m = ParseNamespaceMapping(entries);
    ASSERT_FALSE(m.ok()) << entries[0];
    // Only the start is compared, because the label errors go on with a long explanation.
    EXPECT_THAT(m.status().message(), ::testing::StartsWith(want));
  }
  // An entry given twice collapses into one, a swap is valid because each new name is still used
  // once, and shop=shop is kept in the map, not dropped.
  const std::pair<std::vector<std::string>, NamespaceMapping> good[] = {
      {{}, {}},
      {{"shop=store", "web=site"}, {{"shop", "store"}, {"web", "site"}}},
      {{"shop=store", "shop=store"}, {{"shop", "store"}}},
      {{"shop=web", "web=shop"}, {{"shop", "web"}, {"web", "shop"}}},
      {{"shop=shop"}, {{"shop", "shop"}}},
  };
  for (const auto& [entries, want] : good) {
    Result<NamespaceMapping> m = ParseNamespaceMapping(entries);
    ASSERT_TRUE(m.ok()) << m.status().message();
    EXPECT_EQ(*m, want);
  }
}

TEST(SelectTest, MappingMovesObjectsNamespaceAndServiceAccountSubjects) {
  Options o;
  o.NamespaceMapping = {"shop=store"};
  std::vector<kube::Object> objects = archive();
  // No selecting flag is set, so all objects stay and an empty type list is enough.
  ASSERT_TRUE(SelectAndMap(o, {}, objects).ok());
  std::vector<std::string> want = allIds();
  for (std::string& id : want) {
    if (id == "Namespace shop") id = "Namespace store";
    // The match takes in the space before and the slash after the name, six characters in all, so
    // only the namespace part changes: "Deployment shop/web" becomes "Deployment store/web".
    if (size_t at = id.find(" shop/"); at != std::string::npos) id.replace(at, 6, " store/");
  }
  EXPECT_THAT(ids(objects), ElementsAreArray(want));

  const kube::Object& ns = objects[1];
  EXPECT_EQ(ns["metadata"]["labels"], (kube::Object{{"kubernetes.io/metadata.name", "store"}, {"team", "a"}}));
  const kube::Object& binding = objects[8];
  // Guards the fixed position: a reordered archive() fails here and not in the comparison of
  // subjects.
  ASSERT_EQ(binding["kind"], "RoleBinding");
  // Only ServiceAccount subjects of the mapped namespace follow; a User named like it does not.
  EXPECT_THAT(binding["subjects"],
              ElementsAre(saSubject("store", "deployer"), saSubject("web", "ci"),
                          kube::Object{{"kind", "User"}, {"name", "shop"}, {"apiGroup", "rbac.authorization.k8s.io"}}));
  // The ClusterRoleBinding has no namespace itself, yet its subject from shop has to follow the
  // mapping.
  EXPECT_THAT(objects[4]["subjects"], ElementsAre(saSubject("store", "deployer"), saSubject("kube-system", "dns")));
}

TEST(SelectTest, MappingNeverMergesTwoNamespacesOfTheArchive) {
  // Runs a mapping with an optional namespace filter; on failure it also checks that the ids are
  // the same as before the call.
  auto run = [](std::vector<std::string> mapping, std::vector<std::string> namespaces) {
    Options o;
    o.NamespaceMapping = std::move(mapping);
    o.Namespaces = std::move(namespaces);
    std::vector<kube::Object> objects = archive();
    Status s = SelectAndMap(o, {}, objects);
    if (!s.ok()) {
      EXPECT_EQ(ids(objects), allIds()) << "changed on error";
    }
    return s;
  };
  // Objects of web were chosen too and web has no entry of its own, so those of shop would land
  // among them.
  EXPECT_EQ(run({"shop=web"}, {}).message(),
            "the namespace-mapping maps shop to web, which the archive holds objects of too");
  // This fails at parsing, before any object is looked at: web=web has taken the new name web when
  // shop=web asks for it.
  EXPECT_EQ(run({"nope=site", "web=web", "shop=web"}, {}).message(),
            "the namespace-mapping maps both web and shop to web");
  // web's objects are not restored, or move away themselves.
  EXPECT_TRUE(run({"shop=web"}, {"shop"}).ok());
  EXPECT_TRUE(run({"shop=web", "web=site"}, {}).ok());
  // The archive holds nothing of nope, so the entry moves no object into web.
  EXPECT_TRUE(run({"nope=web"}, {}).ok());

  Options swap;
  // Each namespace is emptied while the other fills, so nothing merges.
  swap.NamespaceMapping = {"shop=web", "web=shop"};
  std::vector<kube::Object> objects = archive();
  ASSERT_TRUE(SelectAndMap(swap, {}, objects).ok());
  EXPECT_THAT(ids(objects), ::testing::Contains("ConfigMap shop/settings"));
  EXPECT_THAT(ids(objects), ::testing::Contains("ConfigMap web/settings"));
  // Both ConfigMaps are named settings, so their ids read the same before and after the swap, as
  // does "Namespace shop". The Deployment, formerly shop/web, shows that the swap took place, and
  // only once.
  EXPECT_THAT(ids(objects), ::testing::Contains("Deployment web/web"));
  EXPECT_THAT(ids(objects), ::testing::Contains("Namespace shop"));
}

}  // namespace
}  // namespace arkvale::restore
