/*
 * Tests Compare and its renderers in memory, with no cluster or files. Snapshots are built from
 * JSON by add, and FakeCluster plays the other side: it serves objects from its own snapshot, can
 * refuse a kind, and imitates the dry run by merging a patch into the archived object. It also
 * records the kinds listed and the dry runs made, so the tests can check what was asked of the
 * server as well as what was reported. One test uses a real ArchiveSide instead, for types that
 * only the second archive holds.
 */
#include "pkg/diff/diff.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/testing.h"

namespace arkvale::diff {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Malformed JSON throws, so a typo in a test's literal fails that test at once.
kube::Object parse(const std::string& text) { return kube::Object::parse(text); }

// Two of these with the same namespace and name share an identity and can differ only in
// data.color.
kube::Object configMap(const std::string& ns, const std::string& name, const std::string& value) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"data", {{"color", value}}}};
}

// Packs the object as given, without normalizing it. Archive objects must therefore be written in
// normalized form, while live ones may carry uid or status for Compare to strip. Adding the same
// identity again replaces the earlier object.
void add(Snapshot& snapshot, kube::Object object) {
  TypeObjects& type = snapshot[TypeOf(object)];
  type.apiVersion = object["apiVersion"];
  type.objects[KeyOf(object)] = kube::PackedObject::Pack(object);
}

// A cluster in memory: its objects as the server would list them, and the objects it
// would store for archived ones (what a dry-run update gives).
class FakeCluster final : public OtherSide {
 public:
  std::string Name() const override { return "cluster"; }
  Result<TypeObjects> Objects(const TypeKey& type, const std::string& /*apiVersion*/) override {
    // Recorded before the refusal, so a kind whose list fails is in `asked` too.
    asked.push_back(type.kind);
    if (type.kind == refused) return Status::Errorf("cannot list {}: forbidden", type.kind);
    auto it = live.find(type);
    // A type the cluster has no objects of is an empty result, not an error; the archive's objects
    // of that type then count as only in the archive.
    return it == live.end() ? TypeObjects{} : it->second;
  }
  // No types beyond the archive's, which is what keeps the Pod in the first test out of the
  // comparison.
  std::vector<TypeKey> MoreTypes(const Snapshot&) const override { return {}; }
  std::optional<kube::Object> Defaulted(const TypeKey&, const kube::Object& archived,
                                        const kube::PackedObject&) override {
    // Counts requests, including those then refused, so 0 means that Compare never asked.
    ++dryRuns;
    if (defaults.is_null()) return std::nullopt;
    kube::Object out = archived;
    // A JSON merge patch works key by key: {"spec":{"revisionHistoryLimit":10}} applied to a spec
    // with replicas 1 keeps the replicas and adds the limit. A value already there would be
    // overwritten.
    out.merge_patch(defaults);
    return out;
  }

  Snapshot live;
  std::string refused;             // a kind whose list fails
  kube::Object defaults;           // merged into an archived object by the dry run; null: refused
  std::vector<std::string> asked;  // kinds listed, in order
  int dryRuns = 0;
};

// Covers the three states in one run, along with an equal ConfigMap and a Deployment that differs
// only in fields the server sets.
TEST(CompareTest, NamesChangedMissingAndAddedObjectsInOrder) {
  Snapshot archive;
  add(archive, configMap("shop", "same", "blue"));
  add(archive, configMap("shop", "changed", "blue"));
  add(archive, configMap("shop", "deleted", "blue"));
  add(archive, parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"},
                         "spec":{"replicas":1}})"));
  FakeCluster cluster;
  add(cluster.live, configMap("shop", "same", "blue"));
  add(cluster.live, configMap("shop", "changed", "red"));
  add(cluster.live, configMap("shop", "added", "blue"));
  // What the server adds to every listed object is no difference.
  add(cluster.live, parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop",
                              "uid":"u","resourceVersion":"9","generation":2,"managedFields":[]},
                              "spec":{"replicas":1},"status":{"replicas":1}})"));
  // A type the archive does not hold is not asked for.
  add(cluster.live, parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p","namespace":"shop"}})"));

  Result<Report> report = Compare(archive, cluster, SecretMasker("k"));
  ASSERT_TRUE(report.ok()) << report.status().message();
  // The types are asked for in sorted order, and ConfigMap, of the core group with its empty name,
  // comes before apps.
  EXPECT_EQ(cluster.asked, (std::vector<std::string>{"ConfigMap", "Deployment"}));
  ASSERT_EQ(report->differences.size(), 3u);
  EXPECT_EQ(report->differences[0].name, "added");
  EXPECT_EQ(report->differences[0].state, State::kOnlyInOther);
  EXPECT_EQ(report->differences[1].name, "changed");
  EXPECT_EQ(report->differences[1].state, State::kChanged);
  // Both sides of the hunk span 6 lines: apiVersion and data, the changed color, then three lines
  // of context, kind, metadata and name. The namespace is the seventh line and falls outside.
  EXPECT_EQ(report->differences[1].diff,
            "--- archive ConfigMap shop/changed\n+++ cluster ConfigMap shop/changed\n"
            "@@ -1,6 +1,6 @@\n apiVersion: v1\n data:\n-  color: blue\n+  color: red\n kind: ConfigMap\n"
            " metadata:\n   name: changed\n");
  EXPECT_EQ(report->differences[2].name, "deleted");
  EXPECT_EQ(report->differences[2].state, State::kOnlyInArchive);
  // Four ConfigMaps (added, changed, deleted, same) and one Deployment. The Pod is in no list the
  // comparison asked for and is not counted.
  EXPECT_EQ(report->compared, 5);
  EXPECT_EQ(cluster.dryRuns, 0) << "a changed value needs no dry run";

  std::ostringstream text;
  // Compare leaves the path empty; it is set by hand here, as ProcessDiff does before rendering.
  report->archive = "a.zip";
  PrintText(text, *report);
  EXPECT_THAT(text.str(), HasSubstr("only in cluster: ConfigMap shop/added\nchanged: ConfigMap shop/changed\n--- "));
  EXPECT_THAT(text.str(),
              HasSubstr("\nonly in archive: ConfigMap shop/deleted\n"
                        "3 differences (1 changed, 1 only in archive, 1 only in cluster) among 5 objects\n"));

  nlohmann::json json = ToJson(*report);
  EXPECT_EQ(json["archive"], "a.zip");
  EXPECT_EQ(json["other"], "cluster");
  EXPECT_EQ(json["total"], parse(R"({"compared":5,"differences":3,"changed":1,"onlyInArchive":1,"onlyInOther":1})"));
  EXPECT_EQ(json["differences"][0]["state"], "onlyInOther");
  EXPECT_EQ(json["differences"][1]["diff"], report->differences[1].diff);
  // The key is left out altogether for an object on one side only, not written as an empty string.
  EXPECT_FALSE(json["differences"][2].contains("diff"));
}

// Also pins the wording of the counts: the plural for 0 and the singular for 1.
TEST(CompareTest, AnUntouchedSideShowsOnlyTheCountLine) {
  Snapshot archive;
  add(archive, configMap("shop", "a", "blue"));
  FakeCluster cluster;
  add(cluster.live, configMap("shop", "a", "blue"));
  Result<Report> report = Compare(archive, cluster, SecretMasker("k"));
  ASSERT_TRUE(report.ok());
  std::ostringstream text;
  PrintText(text, *report);
  EXPECT_EQ(text.str(), "0 differences (0 changed, 0 only in archive, 0 only in cluster) among 1 object\n");
}

// Each case archives a Deployment with replicas 1 only and varies the live object and the dry
// run's answer.
TEST(CompareTest, FieldsOnlyTheClusterHasAreDefaultsWhenTheServerWouldAddThem) {
  const std::string archived =
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"},"spec":{"replicas":1}})";
  const std::string live =
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"},
          "spec":{"replicas":1,"revisionHistoryLimit":10}})";
  struct Case {
    const char* name;
    const char* defaults;  // what the dry run adds; "" when the server refuses it
    std::string live;
    bool differs;
    int dryRuns;
  };
  // The last case sets a patch that would turn replicas 1 into the live 3. If Compare asked for
  // it, the change would vanish; expecting 0 dry runs shows that a changed value is never
  // explained away as a default.
  const Case cases[] = {
      {"the server adds the same default", R"({"spec":{"revisionHistoryLimit":10}})", live, false, 1},
      {"the server adds another value: the field was changed", R"({"spec":{"revisionHistoryLimit":5}})", live, true, 1},
      {"the server refuses the dry run: the plain comparison stands", "", live, true, 1},
      {"a changed value is no default", R"({"spec":{"replicas":3}})",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"},
           "spec":{"replicas":3}})",
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot archive;
    add(archive, parse(archived));
    FakeCluster cluster;
    add(cluster.live, parse(c.live));
    // An empty string leaves `defaults` null, which the fake answers with nullopt.
    if (*c.defaults != '\0') cluster.defaults = parse(c.defaults);
    Result<Report> report = Compare(archive, cluster, SecretMasker("k"));
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->changed, c.differs ? 1 : 0);
    EXPECT_EQ(cluster.dryRuns, c.dryRuns);
    // Holds only for the second case, where the dry run answers but with another value. The
    // archived object gains 5 from the patch, so the diff sets 5 against the live 10 rather than
    // showing a bare addition.
    if (c.differs && c.dryRuns == 1 && *c.defaults != '\0') {
      // The server's form of the archived object is shown, so only the changed value shows.
      EXPECT_THAT(report->differences[0].diff, HasSubstr("-  revisionHistoryLimit: 5\n+  revisionHistoryLimit: 10\n"));
    }
  }
}

// The last-applied annotation repeats the Secret's data inside a string, so masking the data field
// alone would still show the password.
TEST(CompareTest, SecretValuesAreShownAsDigestsOnly) {
  const SecretMasker masker("k");
  Snapshot archive;
  add(archive, parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"db","namespace":"shop",
      "annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{\"data\":{\"password\":\"b2xkLXZhbHVl\"}}"}},
      "data":{"password":"b2xkLXZhbHVl","user":"YWRtaW4="}})"));
  FakeCluster cluster;
  add(cluster.live, parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"db","namespace":"shop",
      "annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{\"data\":{\"password\":\"bmV3LXZhbHVl\"}}"}},
      "data":{"password":"bmV3LXZhbHVl","user":"YWRtaW4="}})"));
  Result<Report> report = Compare(archive, cluster, masker);
  ASSERT_TRUE(report.ok());
  ASSERT_EQ(report->differences.size(), 1u);
  const Difference& d = report->differences[0];
  std::ostringstream text;
  PrintText(text, *report);
  const std::string json = ToJson(*report).dump();
  // Checks all three ways out: the diff itself, the text report and the JSON, each for the values
  // both encoded and plain.
  for (const std::string& shown : {d.diff, text.str(), json}) {
    for (const char* value : {"b2xkLXZhbHVl", "bmV3LXZhbHVl", "YWRtaW4=", "old-value", "new-value"}) {
      EXPECT_THAT(shown, Not(HasSubstr(value)));
    }
  }
  // The expected digests come from the same masker that Compare was given; one with another key
  // could not be relied on to give the same text.
  EXPECT_THAT(d.diff, HasSubstr("-  password: (digest " + masker.Digest("b2xkLXZhbHVl") + ")\n+  password: (digest " +
                                masker.Digest("bmV3LXZhbHVl") + ")\n"));
  EXPECT_THAT(d.diff, HasSubstr("   user: (digest " + masker.Digest("YWRtaW4=") + ")\n")) << "unchanged: context";
  // The password in data and the annotation that repeats it. The user is the same on both sides
  // and is not listed.
  ASSERT_EQ(d.secretValues.size(), 2u);
  EXPECT_EQ(d.secretValues[0].field, "data");
  EXPECT_EQ(d.secretValues[0].key, "password");
  EXPECT_EQ(d.secretValues[1].field, "metadata.annotations");
}

// ConfigMap sorts before Secret, so one type has been compared when the list fails. The caller
// gets the error with its text unchanged and no partial report.
TEST(CompareTest, AListThatFailsEndsTheComparison) {
  Snapshot archive;
  add(archive, configMap("shop", "a", "blue"));
  add(archive, parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s","namespace":"shop"}})"));
  FakeCluster cluster;
  cluster.refused = "Secret";
  Result<Report> report = Compare(archive, cluster, SecretMasker("k"));
  EXPECT_EQ(report.status().message(), "cannot list Secret: forbidden");
}

// The first archive has no Namespace object, so its type reaches the comparison through MoreTypes.
// The equal ConfigMap counts among the 2 objects without being a difference.
TEST(CompareTest, TwoArchivesCompareTheTypesOfBoth) {
  Snapshot archive;
  add(archive, configMap("shop", "a", "blue"));
  Snapshot second;
  add(second, configMap("shop", "a", "blue"));
  add(second, parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"shop"}})"));
  ArchiveSide other(std::move(second));
  Result<Report> report = Compare(archive, other, SecretMasker("k"));
  ASSERT_TRUE(report.ok());
  ASSERT_EQ(report->differences.size(), 1u);
  EXPECT_EQ(DisplayName(report->differences[0]), "Namespace shop");
  std::ostringstream text;
  PrintText(text, *report);
  EXPECT_EQ(text.str(),
            "only in other: Namespace shop\n"
            "1 difference (0 changed, 0 only in archive, 1 only in other) among 2 objects\n");
}

// One name with a namespace, and one cluster-scoped whose group has several dots; only the part
// after the slash, the version, is dropped.
TEST(CompareTest, DisplayNames) {
  Difference d{.apiVersion = "apps/v1", .kind = "Deployment", .ns = "shop", .name = "web"};
  EXPECT_EQ(DisplayName(d), "Deployment.apps shop/web");
  d = {.apiVersion = "rbac.authorization.k8s.io/v1", .kind = "ClusterRole", .ns = "", .name = "view"};
  EXPECT_EQ(DisplayName(d), "ClusterRole.rbac.authorization.k8s.io view");
}

}  // namespace
}  // namespace arkvale::diff
