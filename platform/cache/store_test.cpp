/*
 * Checks key derivation and the store's behaviour through its public methods, using small JSON
 * objects. The tests follow an object from Put through reading, release and replacement to
 * removal, and compare the packed size with the JSON size. Each test builds its own Store, so none
 * depends on another having run.
 */
#include "platform/cache/store.h"

#include <string>

#include <gtest/gtest.h>

namespace arkvale::cache {
namespace {

using kube::Object;

TEST(StoreTest, KeysAreNamespaceSlashNameOrName) {
  struct Case {
    const char* name;
    const char* object;
    const char* want;  // nullptr: no key
  };
  const Case cases[] = {
      {"namespaced", R"({"metadata":{"name":"web","namespace":"shop"}})", "shop/web"},
      {"cluster-scoped", R"({"metadata":{"name":"node-1"}})", "node-1"},
      {"empty namespace", R"({"metadata":{"name":"n","namespace":""}})", "n"},
      {"no name", R"({"metadata":{"namespace":"shop"}})", nullptr},
      {"empty name", R"({"metadata":{"name":""}})", nullptr},
      {"name not text", R"({"metadata":{"name":5}})", nullptr},
      {"no metadata", R"({"kind":"Pod"})", nullptr},
      {"not a map", R"([1,2])", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> key = MetaNamespaceKey(Object::parse(c.object));
    if (c.want == nullptr) {
      EXPECT_FALSE(key.ok()) << c.name;
    } else {
      // Stops the test here on failure, since the next line dereferences the result.
      ASSERT_TRUE(key.ok()) << c.name << ": " << key.status().message();
      EXPECT_EQ(*key, c.want) << c.name;
    }
  }
}

TEST(StoreTest, ReturnsPrivateCopiesOfEveryValueKind) {
  Store store;
  // The numbers are chosen to show lost precision: 18446744073709551615 is the largest unsigned
  // 64-bit value, and -9007199254740993 is -(2^53 + 1), which a double cannot hold exactly. The
  // remaining values cover a fraction, a boolean, null, a nested list and escaped text.
  const Object obj = Object::parse(R"({
    "apiVersion": "v1", "kind": "ConfigMap",
    "metadata": {"name": "settings", "namespace": "shop", "resourceVersion": "42",
                 "labels": {"app": "web"}},
    "data": {"big": 18446744073709551615, "neg": -9007199254740993, "pi": 3.25, "yes": true,
             "none": null, "list": [1, "two", {"three": 3}], "text": "\u00e9\n\"q\""}
  })");
  store.Put("shop/settings", obj);
  EXPECT_EQ(store.ResourceVersionOf("shop/settings"), "42");
  EXPECT_EQ(store.ResourceVersionOf("shop/other"), std::nullopt);

  Result<std::optional<Object>> got = store.GetByKey("shop/settings");
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, obj);
  (**got)["metadata"]["labels"]["app"] = "changed";
  // A second read must still show the old label, which proves that the edit above reached only the
  // caller's copy.
  EXPECT_EQ((**store.GetByKey("shop/settings"))["metadata"]["labels"]["app"], "web");

  EXPECT_EQ(store.GetByKey("shop/missing")->has_value(), false);
  EXPECT_TRUE(store.Remove("shop/settings"));
  // The second removal finds nothing and must say so.
  EXPECT_FALSE(store.Remove("shop/settings"));
  EXPECT_EQ(store.Len(), 0u);
}

TEST(StoreTest, ReleasedObjectKeepsItsKeyAndVersionUntilANewStateComes) {
  Store store;
  // Builds the same object with a chosen version and value, so each state can be told apart by
  // what is read back.
  auto cm = [](const std::string& rv, const std::string& value) {
    return Object{{"metadata", {{"name", "a"}, {"namespace", "ns"}, {"resourceVersion", rv}}},
                  {"data", {{"v", value}}}};
  };
  store.Put("ns/a", cm("1", "one"));
  const uint64_t whole = store.PackedBytes();
  store.Release("ns/a", "0");  // another version: kept
  // Starts as true so that the check below proves GetByKey cleared it, rather than left it alone.
  bool released = true;
  EXPECT_EQ((**store.GetByKey("ns/a", &released))["data"]["v"], "one");
  EXPECT_FALSE(released);

  store.Release("ns/a", "1");
  Result<std::optional<Object>> got = store.GetByKey("ns/a", &released);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(released);
  EXPECT_FALSE(store.GetByKey("ns/a")->has_value()) << "without the flag it reads as absent";
  EXPECT_EQ(store.ResourceVersionOf("ns/a"), "1");
  EXPECT_EQ(store.Len(), 1u);
  // Only the version "1" is still counted, a single byte, while the earlier figure also included
  // the packed object.
  EXPECT_LT(store.PackedBytes(), whole);

  // A new Put must make the released entry readable again and clear the flag.
  store.Put("ns/a", cm("2", "two"));
  EXPECT_EQ((**store.GetByKey("ns/a", &released))["data"]["v"], "two");
  EXPECT_FALSE(released);
  // Releasing an unknown key must not create an entry, hence the unchanged length.
  store.Release("ns/missing", "1");  // nothing to release
  EXPECT_EQ(store.Len(), 1u);
}

TEST(StoreTest, HoldsObjectsInLessSpaceThanTheirJsonText) {
  Store store;
  size_t json_bytes = 0;
  for (int i = 0; i < 100; ++i) {
    Object obj = Object::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
      "metadata":{"name":"web","namespace":"shop","resourceVersion":"123456","uid":"2f0c6c1e-8f5d-4c7e-9d7f-1a2b3c4d5e6f",
                  "labels":{"app.kubernetes.io/name":"web","tier":"frontend"}},
      "spec":{"replicas":3,"selector":{"matchLabels":{"app":"web"}},
              "template":{"metadata":{"labels":{"app":"web"}},
                          "spec":{"containers":[{"name":"web","image":"registry.example/web:1.2.3",
                                                 "ports":[{"containerPort":8080,"protocol":"TCP"}]}]}}}})");
    // Distinct names go with the distinct keys, so 100 separate entries are measured.
    obj["metadata"]["name"] = "web-" + std::to_string(i);
    // Called without an indent, dump writes compact JSON, so the packed form is not compared with
    // text padded by whitespace.
    json_bytes += obj.dump().size();
    store.Put("shop/web-" + std::to_string(i), obj);
  }
  // The store's total also includes the versions, 6 bytes for each object and 600 in all, and must
  // still be smaller.
  EXPECT_LT(store.PackedBytes(), json_bytes);
}

}  // namespace
}  // namespace arkvale::cache
