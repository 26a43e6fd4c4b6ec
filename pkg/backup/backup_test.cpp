/*
 * Pins down which names and object selectors the backup accepts, and the exact YAML text it writes
 * for an object. Both tests call the package functions directly and need no cluster.
 */
#include "pkg/backup/backup.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/yaml/yaml.h"

namespace arkvale::backup {
namespace {

TEST(BackupTest, LabelsAndObjectSelectors) {
  EXPECT_TRUE(IsDNS1123Label("kube").empty());
  EXPECT_TRUE(IsDNS1123Label("deployment").empty());
  EXPECT_TRUE(IsDNS1123Label(std::string(63, 'a')).empty());
  // Each of these yields exactly one message, the empty string included.
  for (const char* bad : {"", "temp.*", "Deployment", "-a", "a-", "a_b"}) {
    EXPECT_EQ(IsDNS1123Label(bad).size(), 1u) << bad;
  }
  // 63 characters pass above and 64 fail here, with the length message alone because the
  // characters themselves are allowed.
  EXPECT_EQ(IsDNS1123Label(std::string(64, 'a')), std::vector<std::string>{"must be no more than 63 characters"});

  const std::vector<std::pair<std::string, bool>> selectors = {
      {"configmap:kube-system/kube-dns", true},
      {"namespace:default", true},
      {"a:b/c", true},
      {"configmap:/kube-dns", false},
      {"configmap:kube-system/kube-root-ca.crt", false},
      {"ConfigMap:default/x", false},
      {"configmap:", false},
      {":x", false},
      {"configmap:a/b/c", false},
      {"configmap:a/b\n", false},
  };
  // The trailing newline case guards against a pattern whose end anchor also matches before a
  // final line break.
  for (const auto& [s, ok] : selectors) EXPECT_EQ(IsObjectSelector(s), ok) << s;
}

TEST(BackupTest, SerializerWritesTheObjectFileForm) {
  const kube::Object obj = kube::Object::parse(
      R"({"kind": "ConfigMap", "apiVersion": "v1", "metadata": {"name": "x"}, "data": {"a": "true", "b": "1"}})");
  Result<std::string> text = YamlSerializer().ToYaml(obj);
  ASSERT_TRUE(text.ok()) << text.status().message();
  EXPECT_EQ(*text, "apiVersion: v1\ndata:\n  a: \"true\"\n  b: \"1\"\nkind: ConfigMap\nmetadata:\n  name: x\n");
  // Without the quotes, "true" and "1" would read back as a boolean and a number, and this
  // comparison would fail.
  EXPECT_EQ(*yaml::ToJson(*text), obj);
}

}  // namespace
}  // namespace arkvale::backup
