/*
 * Sets outcomes on a Report and reads them back as Records(), as parsed JSON text, or from a
 * written file through ReadFailed. Texts that may quote a credential pass the log's message
 * filter, which the fixture installs once for the whole suite, so the tests on masking depend on
 * that setup. The YAML cases stand apart: they call IdentityFromYaml alone and need no Report.
 */
#include "pkg/report/report.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extension/logfilter/filter.h"
#include "platform/log/log.h"
#include "platform/testing/testing.h"
#include "security/log/desensitizer.h"

namespace arkvale::report {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds the smallest object that has an identity. An empty `ns` leaves the namespace member out
// instead of storing "", as a cluster-scoped object has none; IdentityOf must then supply the ""
// itself.
kube::Object object(const std::string& api, const std::string& kind, const std::string& ns, const std::string& name) {
  kube::Object o = {{"apiVersion", api}, {"kind", kind}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  return o;
}

// googletest makes one instance per test, so dir_ is fresh each time, while the message filter
// stays installed from one test to the next.
class ReportTest : public ::testing::Test {
 protected:
  // Reasons pass the program's own filter, as in the program.
  static void SetUpTestSuite() {
    log::SetMessageFilter(std::make_unique<logfilter::Filter>(security::NewDesensitizer()));
  }
  testutil::TempDir dir_;
};

TEST_F(ReportTest, NamesAreExactAndReasonsAreFiltered) {
  Report r("restore", "a.zip", false);
  // Both names are masked in a log line; the reason quoting one and a credential is too.
  const std::string reason = "services \"emailservice\" is invalid: password=hunter2";
  r.Set(object("v1", "Service", "shop", "emailservice"), Outcome::kFailed, reason);
  r.Set(object("cert-manager.io/v1", "Issuer", "", "selfsigned"), Outcome::kCreated);

  nlohmann::json doc = nlohmann::json::parse(r.Json(Status::Error("1 of 2 objects could not be restored"), "T"));
  ASSERT_EQ(doc["objects"].size(), 2u);
  EXPECT_EQ(doc["objects"][0]["name"], "emailservice");
  EXPECT_EQ(doc["objects"][0]["namespace"], "shop");
  EXPECT_EQ(doc["objects"][1]["name"], "selfsigned");
  EXPECT_EQ(doc["objects"][1]["namespace"], "");
  EXPECT_EQ(doc["objects"][1].count("reason"), 0u);
  const std::string written = doc["objects"][0]["reason"];
  // The three checks need each other: equality with the filter's output alone would also hold for
  // a filter that changes nothing, and a changed text could still show the password.
  EXPECT_EQ(written, log::GetMessageFilter()->FilterF("{}", fmt::make_format_args(reason)));
  EXPECT_NE(written, reason);
  EXPECT_THAT(written, ::testing::Not(HasSubstr("hunter2")));
}

// The identity read from a backup's YAML without a parser, or nothing where a parser is
// needed to be exact.
TEST_F(ReportTest, IdentityFromYaml) {
  // Holds lines that look like the answer but are not: a `name` four spaces deep under
  // annotations, the owner's apiVersion, kind and name, and spec.name at the same two-space depth
  // as the right one. Indentation alone is therefore not enough; the reader must know whether it
  // is still inside metadata.
  const std::string owned =
      "apiVersion: apps/v1\nkind: ReplicaSet\nmetadata:\n  annotations:\n    name: not-this\n  labels:\n    app: web\n"
      "  name: web-7d4b9\n  namespace: shop\n  ownerReferences:\n  - apiVersion: apps/v1\n    kind: Deployment\n"
      "    name: web\nspec:\n  name: nor-this\n  replicas: 2\n";
  struct Case {
    std::string name, yaml;
    // nullopt is expected wherever a plain line match could be wrong: `name: "123"` would need
    // unquoting, and of two names neither can be preferred.
    std::optional<Identity> want;
  } cases[] = {
      {"namespaced, nested names ignored", owned, Identity{"apps/v1", "ReplicaSet", "shop", "web-7d4b9"}},
      {"cluster-scoped", "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: emailservice\n",
       Identity{"v1", "Namespace", "", "emailservice"}},
      {"colons in a name",
       "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n  name: system:auth\n",
       Identity{"rbac.authorization.k8s.io/v1", "ClusterRole", "", "system:auth"}},
      {"quoted name", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: \"123\"\n  namespace: a\n", std::nullopt},
      {"name with a blank", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a b\n", std::nullopt},
      {"no kind", "apiVersion: v1\nmetadata:\n  name: a\n", std::nullopt},
      {"no name", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  namespace: a\n", std::nullopt},
      {"name only outside metadata", "apiVersion: v1\nkind: ConfigMap\nspec:\n  name: a\n", std::nullopt},
      {"twice", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n  name: b\n", std::nullopt},
      {"slash in a name", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a/b\n", std::nullopt},
      {"CRLF", "apiVersion: v1\r\nkind: ConfigMap\r\nmetadata:\r\n  name: a\r\n", std::nullopt},
      {"flow style", "{apiVersion: v1, kind: ConfigMap, metadata: {name: a}}\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(IdentityFromYaml(c.yaml), c.want) << c.name;
}

TEST_F(ReportTest, TopLevelFieldsAndCounts) {
  Report r("restore", "s3://bucket/key.zip", true);
  r.Set(object("v1", "ConfigMap", "a", "one"), Outcome::kWouldCreate);
  r.Set(object("v1", "ConfigMap", "a", "two"), Outcome::kWouldCreate, "its namespace \"a\" would be created");
  r.Set(object("v1", "Secret", "a", "three"), Outcome::kWouldFail, "forbidden");

  // The same records are rendered twice with different statuses. Success comes from the status
  // alone: here one object is wouldFail and `succeeded` is still true.
  nlohmann::json ok = nlohmann::json::parse(r.Json(Status(), "2026-12-18T01:40:00Z"));
  EXPECT_EQ(ok["kind"], "ArkvaleReport");
  EXPECT_EQ(ok["formatVersion"], 1);
  EXPECT_EQ(ok["command"], "restore");
  EXPECT_EQ(ok["dryRun"], true);
  EXPECT_EQ(ok["archive"], "s3://bucket/key.zip");
  EXPECT_EQ(ok["time"], "2026-12-18T01:40:00Z");
  EXPECT_TRUE(ok.contains("arkvaleVersion"));
  EXPECT_EQ(ok["succeeded"], true);
  EXPECT_FALSE(ok.contains("error"));
  // Comparing the whole map also shows that outcomes no object has are left out rather than
  // counted as 0.
  EXPECT_EQ(ok["counts"], (nlohmann::json{{"wouldCreate", 2}, {"wouldFail", 1}}));

  nlohmann::json failed = nlohmann::json::parse(r.Json(Status::Error("broken: token=abcdef"), "T"));
  EXPECT_EQ(failed["succeeded"], false);
  EXPECT_THAT(failed["error"].get<std::string>(), HasSubstr("broken"));
  EXPECT_THAT(failed["error"].get<std::string>(), ::testing::Not(HasSubstr("abcdef")));
}

TEST_F(ReportTest, LaterOutcomeReplacesEarlierInFirstMetOrder) {
  Report r("restore", "a.zip", false);
  const kube::Object pod = object("v1", "Pod", "a", "p");
  const kube::Object cm = object("v1", "ConfigMap", "a", "c");
  // The first Set fixes the position: the pod stays record 0 and the ConfigMap record 1, however
  // often their outcomes change later.
  r.Set(pod, Outcome::kNotAttempted);
  r.Set(cm, Outcome::kNotAttempted, "its namespace does not exist");
  r.Set(pod, Outcome::kCreated);
  // Placed between two Set calls: the later one replaces outcome and reason but must keep these
  // counts, as the checks for 1 and 2 below show.
  r.SetOwners(pod, 1, 2);
  r.Set(pod, Outcome::kDeleted, "its owner is gone");
  r.SetOutcome(IdentityOf(cm), Outcome::kFailed);

  std::vector<Record> records = r.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id.name, "p");
  EXPECT_EQ(records[0].outcome, Outcome::kDeleted);
  EXPECT_EQ(records[0].reason, "its owner is gone");
  EXPECT_EQ(records[0].ownersRewritten, 1);
  EXPECT_EQ(records[0].ownersRemoved, 2);
  EXPECT_EQ(records[1].outcome, Outcome::kFailed);
  EXPECT_EQ(records[1].reason, "its namespace does not exist");
  nlohmann::json doc = nlohmann::json::parse(r.Json(Status(), "T"));
  EXPECT_EQ(doc["objects"][0]["ownerReferences"], (nlohmann::json{{"rewritten", 1}, {"removed", 2}}));
  EXPECT_FALSE(doc["objects"][1].contains("ownerReferences"));
}

TEST_F(ReportTest, ConcurrentSetsKeepEveryObject) {
  Report r("backup", "a.zip", false);
  std::vector<std::thread> threads;
  // Thread t writes the names t*1000 to t*1000+249, so 3000 to 3249 for t = 3. The ranges do not
  // overlap: 4 x 250 calls must leave 1000 records, and fewer would mean a lost insertion.
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; r is
    // shared by reference, so the joins must come before the count is taken and before r goes out
    // of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i)
        r.Set(Identity{"v1", "ConfigMap", "ns", std::to_string(t * 1000 + i)}, Outcome::kBackedUp);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(r.Records().size(), 1000u);
}

TEST_F(ReportTest, WriteIsPrivateAndReplacesTheFile) {
  // The file exists already and is readable by others, so the mode check below shows that Write
  // brings 0600 itself; truncating the old file in place would have kept 0644.
  const std::string path = dir_.Write("report.json", "old", 0644);
  Report r("restore", "a.zip", false);
  r.Set(object("v1", "Service", "shop", "emailservice"), Outcome::kFailed, "refused");
  ASSERT_TRUE(r.Write(path, Status()).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_THAT(dir_.Tree(), ElementsAre("report.json"));  // no temporary file left
  Result<std::set<Identity>> failed = ReadFailed(path);
  ASSERT_TRUE(failed.ok()) << failed.status().message();
  EXPECT_THAT(*failed, ElementsAre(Identity{"v1", "Service", "shop", "emailservice"}));
}

TEST_F(ReportTest, WriteIntoMissingDirectoryFails) {
  Report r("restore", "a.zip", false);
  Status s = r.Write(dir_.path() + "/missing/report.json", Status());
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("missing/report.json"));
}

TEST_F(ReportTest, ReadFailedTakesFailedDeletedAndWouldFail) {
  Report r("restore", "a.zip", false);
  r.Set(Identity{"v1", "ConfigMap", "a", "created"}, Outcome::kCreated);
  r.Set(Identity{"v1", "ConfigMap", "a", "failed"}, Outcome::kFailed, "x");
  r.Set(Identity{"apps/v1", "Deployment", "a", "deleted"}, Outcome::kDeleted, "x");
  r.Set(Identity{"v1", "Namespace", "", "would"}, Outcome::kWouldFail, "x");
  r.Set(Identity{"v1", "ConfigMap", "a", "skipped"}, Outcome::kSkipped, "x");
  r.Set(Identity{"v1", "ConfigMap", "a", "existed"}, Outcome::kExisted);
  r.Set(Identity{"v1", "ConfigMap", "a", "later"}, Outcome::kNotAttempted);
  const std::string path = dir_.path() + "/r.json";
  ASSERT_TRUE(r.Write(path, Status::Error("partial")).ok());
  Result<std::set<Identity>> failed = ReadFailed(path);
  ASSERT_TRUE(failed.ok()) << failed.status().message();
  // ElementsAre checks the order too, which is that of Identity's operator<: apiVersion decides
  // first, so "apps/v1" precedes "v1", then kind, so ConfigMap precedes Namespace. The records
  // were added in another order.
  EXPECT_THAT(*failed,
              ElementsAre(Identity{"apps/v1", "Deployment", "a", "deleted"}, Identity{"v1", "ConfigMap", "a", "failed"},
                          Identity{"v1", "Namespace", "", "would"}));
}

TEST_F(ReportTest, ReadFailedRefusesWhatIsNotARestoreReport) {
  Report backup("backup", "a.zip", false);
  backup.Set(Identity{"v1", "ConfigMap", "a", "c"}, Outcome::kBackedUp);
  const std::string backupReport = backup.Json(Status(), "T");
  // A valid restore report with no records; several cases below change one field of it, so that
  // each of those refusals has a single cause.
  const std::string good = Report("restore", "a.zip", false).Json(Status(), "T");
  // Returns `good` with one member replaced, or removed when `value` is null. It parses a new copy
  // each time, so the cases do not affect one another.
  auto with = [&](const std::string& key, const nlohmann::json& value) {
    nlohmann::json doc = nlohmann::json::parse(good);
    if (value.is_null()) {
      doc.erase(key);
    } else {
      doc[key] = value;
    }
    return doc.dump();
  };
  const nlohmann::json nameless =
      nlohmann::json::array({{{"apiVersion", "v1"}, {"kind", "Pod"}, {"result", "failed"}}});
  struct Case {
    std::string name, content, error;
  } cases[] = {
      {"backup report", backupReport, "is the report of a backup, not of a restore"},
      {"not json", "apiVersion: v1\nkind: ConfigMap\n", "is not an arkvale report: it is not JSON"},
      {"empty", "", "is not an arkvale report: it is not JSON"},
      {"other json", R"({"objects": []})", "is not an arkvale report: its kind"},
      {"array", "[]", "is not an arkvale report: its kind"},
      {"newer format", with("formatVersion", 2), "its formatVersion is not 1"},
      {"no command", with("command", nullptr), "its command is neither"},
      {"no objects", with("objects", nullptr), "it has no objects"},
      {"record without name", with("objects", nameless), "object 0 lacks"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.Write(c.name, c.content);
    Result<std::set<Identity>> read = ReadFailed(path);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_THAT(read.status().message(), HasSubstr(c.error)) << c.name;
    EXPECT_THAT(read.status().message(), HasSubstr(path)) << c.name;
  }
  // A file that is not there must be an error too, not an empty set, which would read as "nothing
  // failed".
  EXPECT_FALSE(ReadFailed(dir_.path() + "/absent").ok());
}

}  // namespace
}  // namespace arkvale::report
