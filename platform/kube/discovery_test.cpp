/*
 * Checks the discovery helpers that need no server: splitting a group version at its slash, and
 * walking resource lists with a visitor that can end the walk early.
 */
#include "platform/kube/discovery.h"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace arkvale::kube {
namespace {

using ::testing::ElementsAre;

TEST(DiscoveryTest, ParseGroupVersion) {
  using GV = std::pair<std::string, std::string>;
  EXPECT_EQ(*ParseGroupVersion("v1"), GV("", "v1"));
  EXPECT_EQ(*ParseGroupVersion("apps/v1"), GV("apps", "v1"));
  EXPECT_EQ(*ParseGroupVersion(""), GV());
  // A lone slash counts as empty and gives an empty group and version; two slashes, as in a/b/c
  // below, are an error.
  EXPECT_EQ(*ParseGroupVersion("/"), GV());
  EXPECT_EQ(ParseGroupVersion("a/b/c").status().message(), "unexpected GroupVersion string: a/b/c");
}

TEST(DiscoveryTest, ForEachResourceSkipsSubresourcesAndUnparsableLists) {
  auto resource = [](const std::string& name) {
    APIResource r;
    r.name = name;
    return r;
  };
  const std::vector<APIResourceList> lists = {
      {"v1", {resource("pods"), resource("pods/log"), resource("configmaps")}},
      {"bad/group/version", {resource("things")}},
      {"apps/v1", {resource("deployments"), resource("deployments/scale"), resource("replicasets")}},
  };
  std::vector<std::string> seen;
  Status s = ForEachResource(lists, [&](const APIResourceList& list, const std::string& group, const APIResource& r) {
    seen.push_back(list.group_version + " " + group + " " + r.name);
    // The error returned at deployments ends the walk, so replicasets, later in the same list,
    // must not reach `seen`.
    return r.name == "deployments" ? Status::Error("stop") : Status();
  });
  EXPECT_EQ(s.message(), "stop");
  // The two spaces in "v1  pods" enclose the empty name of the core group.
  EXPECT_THAT(seen, ElementsAre("v1  pods", "v1  configmaps", "apps/v1 apps deployments"));
}

}  // namespace
}  // namespace arkvale::kube
