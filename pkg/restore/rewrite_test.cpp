/*
 * Pins down the rewrites with tables of small inputs and hand-built JSON specs. For images,
 * PodSpec builds the input and Images reads the result back as a plain list, so a row needs only a
 * section, an image and the expected text. Separate tests cover what must stay untouched: other
 * fields, containers without an image and templates without a class.
 */
#include "pkg/restore/rewrite.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace arkvale::restore {
namespace {

using Json = kube::Object;

// Seven characters of algorithm prefix, then 64 hex digits; the md5 row below uses substr(7) to
// put the same digits behind another algorithm name.
const std::string kDigest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(IsNoRepoTest, Table) {
  struct Case {
    std::string image;
    bool want;
  };
  const Case cases[] = {
      {"nginx", true},
      {"nginx:1.25", true},
      {"library/nginx", true},
      {"team/sub/app:1", true},
      {"nginx@" + kDigest, true},
      {"old-registry:5000/team/web:1.4", false},
      {"registry.example/app", false},
      {"localhost/tools:2", false},
      {"localhost:5000/tools", false},
      {"[::1]:5000/app", false},
      {"localhost", true},  // a single component never names a host
      {"Nginx:1", false},   // does not parse
      {"", false},
      {"nginx@md5:" + kDigest.substr(7), false},
  };
  // The image is printed on failure, since the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(isNoRepo(c.image), c.want) << c.image;
}

// A pod spec whose containers, then init containers, have the given images.
Json PodSpec(const std::vector<std::string>& containers, const std::vector<std::string>& init = {}) {
  // A list comes into being with its first push_back, so an empty init leaves out the
  // initContainers key altogether and the rewrite has to cope with a missing field.
  Json spec = Json::object();
  for (const auto& image : containers) spec["containers"].push_back({{"name", "c"}, {"image", image}});
  for (const auto& image : init) spec["initContainers"].push_back({{"name", "i"}, {"image", image}});
  return spec;
}

std::vector<std::string> Images(const Json& spec, const char* field) {
  std::vector<std::string> out;
  // The const operator[] needs an existing key, so a missing list is reported as an empty vector
  // instead.
  if (spec.contains(field)) {
    // The placeholder keeps a container without an image in its position, so the indexes still
    // line up with the spec.
    for (const auto& c : spec[field]) out.push_back(c.value("image", "<none>"));
  }
  return out;
}

TEST(ApplyImagePodSpecTest, Table) {
  struct Case {
    std::string name;
    util::RestoreSection section;
    std::string image;
    std::string want;
  };
  const util::RestoreSection no_repo = {{"NoRepo", "new-registry:5000/mirror"}};
  const util::RestoreSection team = {{"old-registry:5000/team", "new-registry:5000/team"}};
  // Rows with several pairs depend on key order, in which 1 sorts before NoRepo and NoRepo before
  // nginx. For nginx:1 the NoRepo result therefore replaces that of the pair 1=2, but is itself
  // replaced by that of nginx=web.
  const Case cases[] = {
      {"no host", no_repo, "nginx:1.25", "new-registry:5000/mirror/nginx:1.25"},
      {"path without host", no_repo, "library/nginx", "new-registry:5000/mirror/library/nginx"},
      {"digest kept", no_repo, "nginx@" + kDigest, "new-registry:5000/mirror/nginx@" + kDigest},
      {"host with port", no_repo, "old-registry:5000/team/web:1.4", "old-registry:5000/team/web:1.4"},
      {"dotted host", no_repo, "registry.example/app", "registry.example/app"},
      {"localhost", no_repo, "localhost/tools:2", "localhost/tools:2"},
      {"upper case does not parse", no_repo, "Nginx:1", "Nginx:1"},
      {"upper case as text", {{"NoRepo", "m"}, {"Nginx", "nginx"}}, "Nginx:1", "nginx:1"},
      {"trailing slash of the prefix",
       {{"NoRepo", "new-registry:5000/mirror//"}},
       "nginx",
       "new-registry:5000/mirror/nginx"},
      {"empty prefix", {{"NoRepo", ""}}, "nginx", "nginx"},
      {"NoRepo as text when a host is named", {{"NoRepo", "x"}}, "NoRepo.example/app", "x.example/app"},
      {"registry rewrite", team, "old-registry:5000/team/web:1.4", "new-registry:5000/team/web:1.4"},
      {"every occurrence", team, "old-registry:5000/team/old-registry:5000/team",
       "new-registry:5000/team/new-registry:5000/team"},
      {"no match", team, "nginx", "nginx"},
      {"empty key never applies", {{"", "x"}}, "nginx", "nginx"},
      {"replacement is not searched again", {{"a", "aa"}}, "a/a", "aa/aa"},
      // Several matching pairs: the last one visited (in key order) wins; no combination.
      {"two matches",
       {{"old-registry:5000", "r1:5000"}, {"team", "squad"}},
       "old-registry:5000/team/web",
       "old-registry:5000/squad/web"},
      {"NoRepo and a text match", {{"NoRepo", "mirror"}, {"nginx", "web"}}, "nginx:1", "web:1"},
      {"text match before NoRepo", {{"NoRepo", "mirror"}, {"1", "2"}}, "nginx:1", "mirror/nginx:1"},
  };
  for (const auto& c : cases) {
    Json got = applyImagePodSpec(c.section, PodSpec({c.image}));
    // Comparing the whole list also catches a container that was dropped or added.
    EXPECT_EQ(Images(got, "containers"), std::vector<std::string>{c.want}) << c.name;
  }
}

TEST(ApplyImagePodSpecTest, ContainerListsAndOtherFields) {
  Json spec = PodSpec({"busybox"}, {"alpine", "old/tool", "alpine"});
  // The ephemeral container and the node name both contain the key old/, so they would change if
  // the rewrite reached beyond the two container lists.
  spec["ephemeralContainers"] = Json::array({{{"name", "e"}, {"image", "old/debug"}}});
  spec["containers"].push_back({{"name", "no-image"}});
  spec["nodeName"] = "old/node";
  // The spec is passed by value, so the local one keeps its starting state and serves as the
  // reference for the ephemeral containers below.
  Json got = applyImagePodSpec({{"old/", "new/"}}, spec);
  EXPECT_EQ(Images(got, "initContainers"), (std::vector<std::string>{"alpine", "new/tool", "alpine"}));
  EXPECT_EQ(Images(got, "containers"), (std::vector<std::string>{"busybox", "<none>"}));
  EXPECT_EQ(got["ephemeralContainers"], spec["ephemeralContainers"]);
  EXPECT_EQ(got["nodeName"], "old/node");
  // Images shows the same placeholder for a missing image and for one with that literal text, so
  // the key itself is checked here.
  EXPECT_FALSE(got["containers"][1].contains("image"));
}

TEST(ApplyStatefulsetVolumeTest, Table) {
  struct Case {
    std::string name;
    util::RestoreSection section;
    std::string before;
    std::string want;
  };
  // The first row has a value that contains its own key: csi-disk-fast becomes csi-disk-ssd-fast,
  // with the pair applied once. In the chaining row a becomes b and then c, where the image rules
  // would have stopped at b.
  const Case cases[] = {
      {"text within the name", {{"csi-disk", "csi-disk-ssd"}}, "csi-disk-fast", "csi-disk-ssd-fast"},
      {"pairs chain in key order", {{"a", "b"}, {"b", "c"}}, "a", "c"},
      {"every occurrence", {{"x", "y"}}, "x-x", "y-y"},
      {"no match", {{"gold", "silver"}}, "standard", "standard"},
      {"empty key never applies", {{"", "z"}}, "standard", "standard"},
      {"replaced by nothing", {{"-fast", ""}}, "csi-disk-fast", "csi-disk"},
  };
  for (const auto& c : cases) {
    Json spec = {{"volumeClaimTemplates", Json::array({{{"spec", {{"storageClassName", c.before}}}}})}};
    applyStatefulsetVolume(c.section, spec);
    EXPECT_EQ(spec["volumeClaimTemplates"][0]["spec"]["storageClassName"], c.want) << c.name;
  }
}

TEST(ApplyStatefulsetVolumeTest, TemplatesWithoutClassStayWithout) {
  Json spec = Json::parse(R"({"volumeClaimTemplates": [
      {"metadata": {"name": "a"}, "spec": {"accessModes": ["ReadWriteOnce"]}},
      {"metadata": {"name": "b"}},
      {"metadata": {"name": "c"}, "spec": {"storageClassName": "csi-disk"}}]})");
  // Copied before the in-place rewrite and changed only in the third template. Equality then shows
  // that the first, with a spec but no class, and the second, with no spec, gained nothing.
  Json want = spec;
  want["volumeClaimTemplates"][2]["spec"]["storageClassName"] = "csi-disk-ssd";
  applyStatefulsetVolume({{"csi-disk", "csi-disk-ssd"}, {"", "x"}}, spec);
  EXPECT_EQ(spec, want);
}

// In the first check the match at 0 consumes two characters, and the single a left over cannot
// match again, which gives ba. An empty value deletes, so abcabc without bc is aa.
TEST(ReplaceAllTest, Table) {
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(ReplaceAll("", "a", "x"), "");
  EXPECT_EQ(ReplaceAll("abcabc", "bc", ""), "aa");
}

}  // namespace
}  // namespace arkvale::restore
