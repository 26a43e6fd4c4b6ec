/*
 * Pins down the selection rules with literal inputs and no server. The first test takes selectors
 * apart, builds them, and checks them against a small hand-made set of discovered types. The
 * second runs a table of flag combinations past one fixed type, one fixed object and two
 * namespaces, so each row shows which answers a flag changes and which it leaves alone. The last
 * separates flags that merely narrow a command from those that need the server's types.
 */
#include "pkg/selection/selection.h"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace arkvale::selection {
namespace {

// Plural, singular, kind and short name are all filled in, so each way of naming a type can be
// tried on it. Designators must follow the member order of APIResource, or the initializer does
// not compile.
const kube::APIResource kDeployments = {.name = "deployments",
                                        .singular_name = "deployment",
                                        .namespaced = true,
                                        .kind = "Deployment",
                                        .short_names = {"deploy"}};
// Being cluster-scoped, this type makes "namespace:shop" a complete selector.
const kube::APIResource kNamespaces = {.name = "namespaces",
                                       .singular_name = "namespace",
                                       .namespaced = false,
                                       .kind = "Namespace",
                                       .short_names = {"ns"}};

// Namespaced ConfigMaps and Deployments, cluster-scoped Namespaces, a subresource and a
// list whose group version cannot be parsed.
std::vector<kube::APIResourceList> discovered() {
  return {
      {"v1", {{.name = "configmaps", .namespaced = true, .kind = "ConfigMap", .short_names = {"cm"}}, kNamespaces}},
      {"apps/v1", {kDeployments, {.name = "deployments/scale", .namespaced = true, .kind = "Scale"}}},
      {"bad/group/version", {{.name = "things", .namespaced = true, .kind = "Thing"}}},
  };
}

TEST(SelectionTest, SelectorsAndNames) {
  using T = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(SplitObjectSelector("configmap:kube-system/kube-dns"), T("configmap", "kube-system", "kube-dns"));
  // Without a namespace the name moves to the second place and the third stays empty, so a caller
  // cannot take the third element as the name in both forms.
  EXPECT_EQ(SplitObjectSelector("namespace:shop"), T("namespace", "shop", ""));
  // Only the first "/" after the colon separates; later ones stay in the name.
  EXPECT_EQ(SplitObjectSelector("a:b/c/d"), T("a", "b", "c/d"));
  EXPECT_EQ(SplitObjectSelector("no-colon"), T("", "", ""));
  // The kind keeps its letter case here; case is ignored when selectors are compared.
  EXPECT_EQ(ObjectSelector("ConfigMap", "shop", "cfg"), "ConfigMap:shop/cfg");
  EXPECT_EQ(ObjectSelector("namespace", "", "shop"), "namespace:shop");

  EXPECT_TRUE(NamesType("Deploy", kDeployments));
  EXPECT_FALSE(NamesType("deploymentz", kDeployments));

  const std::string want = "the format is error, include-object configmap:settings should specify the namespace";
  // The first selector passes because Namespace is cluster-scoped, so the error must name the
  // second.
  EXPECT_EQ(CheckSelectorNamespaces({"namespace:shop", "configmap:settings"}, discovered()).message(), want);
  // The short name resolves to ConfigMap, yet the message repeats the selector as given.
  EXPECT_EQ(CheckSelectorNamespaces({"cm:settings"}, discovered()).message(),
            "the format is error, include-object cm:settings should specify the namespace");
  // The last three lack a namespace and still pass: Scale is offered only as a subresource, Thing
  // only under an unparsable group version, and the last kind not at all.
  EXPECT_TRUE(CheckSelectorNamespaces({"namespace:shop", "configmap:shop/settings", "scale:x", "thing:x", "unknown:x"},
                                      discovered())
                  .ok());
}

// The rules every command applies, each case one rule's edge.
TEST(SelectionTest, ChoosesTypesObjectsAndNamespaces) {
  struct Case {
    const char* name;
    Selection selection;
    bool deployments;   // ChoosesType(deployments)
    bool object;        // ChoosesObject("Deployment:Shop/Web")
    bool shop;          // ChoosesNamespace("shop")
    bool clusterScope;  // ChoosesNamespace("")
  };
  // With the pattern "ho", "shop" is left out because it contains the text, while the empty
  // namespace stays chosen. With Namespaces {"web"} both are left out, since neither equals "web".
  const Case cases[] = {
      {"nothing given chooses everything", {}, true, true, true, true},
      {"namespaces leave out other namespaces and cluster scope", {.Namespaces = {"web"}}, true, true, false, false},
      {"a namespace is matched whole", {.Namespaces = {"sho", "shop-x"}}, true, true, false, false},
      {"a pattern occurring in the name excludes it", {.ExcludeNamespaces = {"ho"}}, true, true, false, true},
      {"include kind by short name, any case", {.IncludeKind = {"DEPLOY"}}, true, true, true, true},
      {"include kind by singular", {.IncludeKind = {"configmap", "deployment"}}, true, true, true, true},
      {"another kind included", {.IncludeKind = {"ns"}}, false, true, true, true},
      {"exclusion wins over inclusion",
       {.ExcludeKind = {"deployments"}, .IncludeKind = {"deploy"}},
       false,
       true,
       true,
       true},
      {"exclude the object, any case", {.ExcludeObj = {"deployment:shop/web"}}, true, false, true, true},
      {"include another object", {.IncludeObj = {"deployment:shop/db"}}, true, false, true, true},
      {"include the object", {.IncludeObj = {"deployment:shop/db", "DEPLOYMENT:SHOP/WEB"}}, true, true, true, true},
      {"a plural kind names no object", {.IncludeObj = {"deployments:shop/web"}}, true, false, true, true},
      {"object exclusion wins",
       {.ExcludeObj = {"deployment:shop/web"}, .IncludeObj = {"deployment:shop/web"}},
       true,
       false,
       true,
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.selection.ChoosesType(kDeployments), c.deployments) << c.name;
    // The mixed-case selector differs in case from the lowercase and uppercase list entries, so a
    // match proves that case is ignored on both sides.
    EXPECT_EQ(c.selection.ChoosesObject("Deployment:Shop/Web"), c.object) << c.name;
    EXPECT_EQ(c.selection.ChoosesNamespace("shop"), c.shop) << c.name;
    EXPECT_EQ(c.selection.ChoosesNamespace(""), c.clusterScope) << c.name;
    EXPECT_FALSE(c.selection.ExcludesNamespace("")) << c.name;
  }
}

TEST(SelectionTest, NamesTypesOnlyForKindsAndObjects) {
  EXPECT_FALSE(Selection{}.Selects());
  EXPECT_TRUE(Selection{.ExcludeNamespaces = {"kube"}}.Selects());
  // Namespaces are matched by text alone, so this selection narrows the command without needing
  // discovery.
  EXPECT_FALSE(Selection{.Namespaces = {"shop"}}.NamesTypes());
  EXPECT_TRUE(Selection{.IncludeObj = {"namespace:shop"}}.NamesTypes());
  EXPECT_TRUE(Selection{.ExcludeKind = {"pod"}}.NamesTypes());
}

}  // namespace
}  // namespace arkvale::selection
