/*
 * Checks undefinedNamespaces on object lists built in memory, without a client or a cluster.
 */
#include "pkg/restore/namespaces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace arkvale::restore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// With an empty ns the metadata.namespace key is left out altogether, the form a cluster-scoped
// object has.
kube::Object object(const std::string& apiVersion, const std::string& kind, const std::string& name,
                    const std::string& ns = "") {
  kube::Object o = {{"apiVersion", apiVersion}, {"kind", kind}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  return o;
}

TEST(NamespacesTest, UndefinedNamespacesInTheOrderFirstMet) {
  const std::vector<kube::Object> objects = {
      object("v1", "ConfigMap", "a", "shop"),
      object("apps/v1", "Deployment", "web", "web"),
      object("v1", "Namespace", "web"),  // defined after its objects: defined all the same
      object("v1", "Secret", "b", "shop"),
      object("v1", "ConfigMap", "c", "data"),
      object("rbac.authorization.k8s.io/v1", "ClusterRole", "view"),
      object("example.com/v1", "Namespace", "data"),  // another group's kind: no Namespace
      object("v1", "Namespace", "empty"),
  };
  // The name shop is met twice but reported once, and web drops out through the Namespace that
  // follows it. The entry data stays, because the example.com object has a non-empty group and so
  // defines nothing.
  EXPECT_THAT(undefinedNamespaces(objects), ElementsAre("shop", "data"));
  EXPECT_THAT(undefinedNamespaces({}), IsEmpty());
  EXPECT_THAT(undefinedNamespaces({object("v1", "Namespace", "shop"), object("v1", "Pod", "p", "shop")}), IsEmpty());
}

}  // namespace
}  // namespace arkvale::restore
