/*
 * Checks the inspection of dump archives from the decoded report up to the printed output. The
 * tests write small YAML dumps to disk, pack them into zip archives and pass these to Inspect, or
 * to ProcessInspect for the whole command. Expected sizes are read from the files on disk, while
 * counts, paths and messages are written out. A recurring check is that the scratch directory is
 * empty afterwards, on success as well as on failure.
 */
#include "pkg/inspect/inspect.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/testing.h"

namespace arkvale::inspect {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The top directory of the dumps. Paths in a report start with it, which is why the expected file
// names below are built from it.
constexpr char kDump[] = "arkvale-dump-20261216120000";

// Each case gets a work directory for its dumps and archives, and a directory of its own
// as $TMPDIR, which must be empty again after every inspection.
class InspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would make work_ / "tmp" a relative path, and the test would write into the
    // current directory.
    ASSERT_FALSE(dir_.path().empty());
    tmp_ = work_ / "tmp";
    stdfs::create_directory(tmp_);
    // Inspect runs in this process, so it sees the variable. It has to be set before the first
    // inspection, or the scratch files would land elsewhere and Leftovers would prove nothing.
    env_.Set("TMPDIR", tmp_.string());
  }

  // Writes `content` at `rel` below the work directory.
  void Write(const std::string& rel, const std::string& content) { dir_.Write(rel, content); }
  // Packs the sources (paths below the work directory, in order) into `name`.
  std::string Pack(const std::vector<std::string>& sources, const std::string& name = "dump.zip") {
    std::vector<util::OpenFile> files;
    // The order of the sources is the order in the archive, and the first entry decides which
    // directory counts as the dump.
    for (const std::string& s : sources) {
      auto f = util::OpenFile::Open((work_ / s).string());
      EXPECT_TRUE(f.ok()) << f.status().message();
      files.push_back(std::move(*f));
    }
    // The pointers are taken once files is complete: a push_back can move the elements to new
    // memory and would leave earlier pointers dangling. The open files must also outlive the call
    // to Compress.
    std::vector<const util::OpenFile*> pointers;
    for (const auto& f : files) pointers.push_back(&f);
    std::string dest = (work_ / name).string();
    Status s = util::Compress(pointers, dest);
    EXPECT_TRUE(s.ok()) << s.message();
    return dest;
  }
  // What is left in $TMPDIR.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    // Looks at the top level only, which is enough: a scratch directory left behind shows up by
    // its own name, whatever it holds.
    for (const auto& e : stdfs::directory_iterator(tmp_)) names.push_back(e.path().filename().string());
    return names;
  }

  // A small dump: cluster-scoped objects in the top directory, namespaced ones in one
  // directory per namespace. shop/configmap-b.yaml has no metadata.namespace (its directory
  // stands in); shop/secret-moved.yaml names a namespace of its own.
  std::string SmallDump() {
    // Eight object files: three at the top, four in shop and one in default. Several tests rely on
    // that number, so adding a file here means changing their counts and the entry limits of 7 and
    // 8.
    const std::string d = std::string(kDump) + "/";
    Write(d + "namespace-shop.yaml", "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: shop\n");
    Write(d + "namespace-default.yaml", "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: default\n");
    Write(d + "clusterrole-view.yaml",
          "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n  name: view\n");
    Write(d + "shop/configmap-a.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n  namespace: shop\n");
    Write(d + "shop/configmap-b.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: b\ndata:\n  k: v\n");
    Write(d + "shop/deployment-web.yaml",
          "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n  namespace: shop\n");
    Write(d + "shop/secret-moved.yaml", "apiVersion: v1\nkind: Secret\nmetadata:\n  name: moved\n  namespace: vault\n");
    Write(d + "default/service-kubernetes.yaml",
          "apiVersion: v1\nkind: Service\nmetadata:\n  name: kubernetes\n  namespace: default\n");
    return Pack({kDump});
  }
  // Takes a path below the dump directory. The report counts uncompressed bytes, so the size on
  // disk is what it has to show; the cast matches its signed fields.
  int64_t SizeOf(const std::string& rel) const { return static_cast<int64_t>(stdfs::file_size(work_ / kDump / rel)); }

  // work_ is initialized from dir_, so dir_ has to stay declared before it.
  testutil::TempDir dir_{"inspect-test-"};
  stdfs::path work_{dir_.path()}, tmp_;
  testutil::EnvGuard env_;        // $TMPDIR
  testutil::LogCapture silence_;  // keeps the log lines off standard error
};

TEST_F(InspectTest, CountsPerNamespaceAndKindAsTableAndJson) {
  const std::string archive = SmallDump();
  Result<Report> report = Inspect(archive);
  ASSERT_TRUE(report.ok()) << report.status().message();
  EXPECT_THAT(Leftovers(), IsEmpty());

  // Sizes are summed by namespace and kind as the rows are, so the YAML text of the dump can
  // change without touching the expected numbers.
  const int64_t namespaces = SizeOf("namespace-shop.yaml") + SizeOf("namespace-default.yaml");
  const int64_t role = SizeOf("clusterrole-view.yaml");
  const int64_t configmaps = SizeOf("shop/configmap-a.yaml") + SizeOf("shop/configmap-b.yaml");
  const int64_t deployment = SizeOf("shop/deployment-web.yaml");
  const int64_t secret = SizeOf("shop/secret-moved.yaml");
  const int64_t service = SizeOf("default/service-kubernetes.yaml");
  const int64_t total = namespaces + role + configmaps + deployment + secret + service;
  EXPECT_EQ(report->Objects, 8);
  EXPECT_EQ(report->Size, total);
  EXPECT_THAT(report->Problems, IsEmpty());
  EXPECT_THAT(report->Ignored, IsEmpty());

  std::ostringstream table;
  PrintTable(table, *report);
  // Each column but the last is as wide as its longest cell plus three spaces: ClusterRole has 11
  // characters, so KIND is padded to 14. Rows are ordered by namespace, then kind, with the
  // cluster-scoped ones first.
  EXPECT_EQ(table.str(), fmt::format("NAMESPACE   KIND          OBJECTS   SIZE\n"
                                     "<cluster>   ClusterRole   1         {}\n"
                                     "<cluster>   Namespace     2         {}\n"
                                     "default     Service       1         {}\n"
                                     "shop        ConfigMap     2         {}\n"
                                     "shop        Deployment    1         {}\n"
                                     "vault       Secret        1         {}\n"
                                     "\n"
                                     "8 objects, {} bytes\n",
                                     role, namespaces, service, configmaps, deployment, secret, total));

  // Cluster-scoped rows have an empty namespace here, where the table prints <cluster>. The empty
  // lists are spelled json::array() because empty braces would not make an array.
  nlohmann::json expected = {
      {"archive", archive},
      {"kinds",
       {
           {{"namespace", ""}, {"kind", "ClusterRole"}, {"objects", 1}, {"size", role}},
           {{"namespace", ""}, {"kind", "Namespace"}, {"objects", 2}, {"size", namespaces}},
           {{"namespace", "default"}, {"kind", "Service"}, {"objects", 1}, {"size", service}},
           {{"namespace", "shop"}, {"kind", "ConfigMap"}, {"objects", 2}, {"size", configmaps}},
           {{"namespace", "shop"}, {"kind", "Deployment"}, {"objects", 1}, {"size", deployment}},
           {{"namespace", "vault"}, {"kind", "Secret"}, {"objects", 1}, {"size", secret}},
       }},
      {"total", {{"objects", 8}, {"size", total}}},
      {"problems", nlohmann::json::array()},
      {"ignored", nlohmann::json::array()},
  };
  EXPECT_EQ(ToJson(*report), expected) << ToJson(*report).dump(2);
}

// Every file that a restore would not load is named, and the rest are still counted.
TEST_F(InspectTest, UndecodableFilesAreNamedAndTheOthersCounted) {
  const std::string d = std::string(kDump) + "/";
  Write(d + "namespace-shop.yaml", "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: shop\n");
  Write(d + "empty.yaml", "");
  Write(d + "shop/configmap-a.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n");
  Write(d + "shop/nokind.yaml", "apiVersion: v1\nmetadata:\n  name: x\n");
  Write(d + "shop/broken.yaml", "kind: [unclosed\n");
  Write(d + "shop/list.yaml", "- kind: ConfigMap\n");
  // A file without the .yaml ending is no object file: it goes to the ignored list and is left out
  // of the 6 in the message below.
  Write(d + "shop/notes.txt", "not an object\n");
  const std::string archive = Pack({kDump});

  Result<Report> report = Inspect(archive);
  ASSERT_TRUE(report.ok()) << report.status().message();
  EXPECT_THAT(Leftovers(), IsEmpty());
  EXPECT_EQ(report->Objects, 2);
  // Fatal, because the lines below index the four elements. They come in path order, not in the
  // order written above: empty.yaml, then broken, list and nokind in shop.
  ASSERT_EQ(report->Problems.size(), 4u);
  EXPECT_EQ(report->Problems[0].File, d + "empty.yaml");
  EXPECT_EQ(report->Problems[0].Error, "the file holds no object");
  EXPECT_EQ(report->Problems[1].File, d + "shop/broken.yaml");
  // The wording for broken YAML is left open; the other three messages are pinned exactly.
  EXPECT_THAT(report->Problems[1].Error, Not(IsEmpty()));
  EXPECT_EQ(report->Problems[2].File, d + "shop/list.yaml");
  EXPECT_EQ(report->Problems[2].Error, "the document is not a mapping but a list");
  EXPECT_EQ(report->Problems[3].File, d + "shop/nokind.yaml");
  EXPECT_EQ(report->Problems[3].Error, "the object has no kind");
  EXPECT_THAT(report->Ignored, ElementsAre(d + "shop/notes.txt"));

  std::ostringstream table;
  PrintTable(table, *report);
  EXPECT_THAT(table.str(), HasSubstr("\n2 objects, "));
  EXPECT_THAT(table.str(), HasSubstr("\nunreadable: " + d + "shop/nokind.yaml: the object has no kind\n"));
  EXPECT_THAT(table.str(), HasSubstr("\nignored: " + d + "shop/notes.txt\n"));

  // Inspect itself succeeds with unreadable files, and this call turns the report into an error.
  // The 6 is the 4 problems plus the 2 objects counted.
  Status s = UnreadableObjects(*report);
  EXPECT_TRUE(IsUnreadableObjects(s));
  EXPECT_EQ(s.message(), "4 of 6 object files could not be read");
  // The same text in an ordinary error is not recognized, so callers must not build this status by
  // hand and expect the check to hold.
  EXPECT_FALSE(IsUnreadableObjects(Status::Error("4 of 6 object files could not be read")));
}

// Archives that stop the inspection: the error names the archive, nothing is left behind.
TEST_F(InspectTest, BrokenArchivesFailNamingThem) {
  const std::string good = SmallDump();
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    // Reads the whole archive; binary mode keeps the bytes unchanged.
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A zip file has its directory at the end, so cutting off the second half makes it fail on
  // opening, before anything is extracted.
  Write("truncated.zip", bytes.substr(0, bytes.size() / 2));
  Write("garbage.zip", "this is not a zip archive at all\n");
  Write("alone.yaml", "kind: Namespace\n");
  // The dump directory is in this archive too, but second. The inspection goes by the first entry
  // and does not search for a directory further on.
  const std::string fileFirst = Pack({"alone.yaml", kDump}, "file-first.zip");

  struct Case {
    std::string archive;
    std::string error;
  };
  const Case cases[] = {
      {(work_ / "truncated.zip").string(),
       "cannot extract " + (work_ / "truncated.zip").string() + ": open the zip file error: "},
      {(work_ / "garbage.zip").string(),
       "cannot extract " + (work_ / "garbage.zip").string() + ": open the zip file error: "},
      {(work_ / "missing.zip").string(),
       "cannot extract " + (work_ / "missing.zip").string() + ": open the zip file error: "},
      {fileFirst, "cannot inspect " + fileFirst + ": its first entry alone.yaml is a file, not a dump directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    Result<Report> report = Inspect(c.archive);
    ASSERT_FALSE(report.ok());
    // Only the start is compared, which leaves the details after "open the zip file error: " open.
    EXPECT_THAT(report.status().message(), StartsWith(c.error));
    // An archive that cannot be inspected at all must stay distinct from one that was inspected
    // with unreadable files.
    EXPECT_FALSE(IsUnreadableObjects(report.status()));
    EXPECT_THAT(Leftovers(), IsEmpty());
  }
}

// Entries outside the first entry's directory are not restored: they are listed as ignored.
TEST_F(InspectTest, OtherTopLevelEntriesAreIgnored) {
  // Called for the files it writes; its own dump.zip is not used. The dump is packed again below,
  // placed first so that extra.txt is the entry outside it.
  SmallDump();
  Write("extra.txt", "x\n");
  Result<Report> report = Inspect(Pack({kDump, "extra.txt"}, "two.zip"));
  ASSERT_TRUE(report.ok()) << report.status().message();
  EXPECT_EQ(report->Objects, 8);
  EXPECT_THAT(report->Ignored, ElementsAre("extra.txt"));
}

// Without any object file there is no table; names from the archive cannot drive a
// terminal.
TEST_F(InspectTest, NoObjectsAndControlCharactersInNames) {
  const std::string d = std::string(kDump) + "/";
  Write(d + "notes.txt", "x\n");
  // The hex escape ends at the bracket, which is no hex digit, so the name holds one escape byte
  // followed by [2J.txt.
  Write(d + "esc\x1b[2J.txt", "x\n");
  Result<Report> report = Inspect(Pack({kDump}));
  ASSERT_TRUE(report.ok()) << report.status().message();
  EXPECT_EQ(report->Objects, 0);
  std::ostringstream table;
  PrintTable(table, *report);
  // With no rows the header and the blank line are dropped as well. The escape byte is printed as
  // the four visible characters \x1b.
  EXPECT_EQ(table.str(), "0 objects, 0 bytes: no object file in the archive\nignored: " + d +
                             "esc\\x1b[2J.txt\nignored: " + d + "notes.txt\n");
  EXPECT_THAT(Leftovers(), IsEmpty());
}

// The restore's extraction limits apply, and the error says which flag raises one.
TEST_F(InspectTest, ExtractionLimits) {
  const std::string archive = SmallDump();  // 8 entries, none over 100 bytes
  struct Case {
    util::ArchiveLimits limits;
    std::string error;  // empty: inspected
  };
  // A limit is the largest value allowed: 8 entries pass with maxEntries at 8 and fail at 7, where
  // the message suggests the 8 the archive needs. The last case sets all three limits above what
  // the dump holds.
  const Case cases[] = {
      {{.maxEntries = 7},
       "too many files will be unzip (it holds 8 entries, more than 7; restore it with --max-entries=8)"},
      {{.maxEntries = 8}, ""},
      {{.maxEntrySize = 10}, "the file or dir being uncompressed is too large (its largest file has "},
      {{.maxTotalSize = 100}, "the file or dir being uncompressed is too large ("},
      {{.maxEntries = 8, .maxEntrySize = 1000, .maxTotalSize = 100000}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<Report> report = Inspect(archive, c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(report.ok()) << report.status().message();
      EXPECT_EQ(report->Objects, 8);
    } else {
      ASSERT_FALSE(report.ok());
      // The failing cases share this prefix, so the table above lists just the part that names the
      // exceeded limit.
      EXPECT_THAT(report.status().message(), StartsWith("cannot extract " + archive + ": " + c.error));
    }
    EXPECT_THAT(Leftovers(), IsEmpty());
  }
}

TEST_F(InspectTest, ProcessInspectWritesTheChosenOutput) {
  const std::string d = std::string(kDump) + "/";
  Write(d + "namespace-shop.yaml", "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: shop\n");
  // Packed before bad.yaml is written. The second archive holds the same directory plus that file,
  // so the two differ by one unreadable object.
  const std::string good = Pack({kDump}, "good.zip");
  Write(d + "shop/bad.yaml", "metadata: {}\n");
  const std::string bad = Pack({kDump}, "bad.zip");

  {
    std::ostringstream out;
    Status s = ProcessInspect({.Archive = good, .Output = "json"}, out);
    EXPECT_TRUE(s.ok()) << s.message();
    nlohmann::json doc = nlohmann::json::parse(out.str());
    EXPECT_EQ(doc["total"]["objects"], 1);
  }
  {
    // A JSON document stays the whole output: the error carries no text of its own.
    std::ostringstream out;
    Status s = ProcessInspect({.Archive = bad, .Output = "json"}, out);
    EXPECT_TRUE(IsUnreadableObjects(s));
    EXPECT_EQ(s.message(), "");
    nlohmann::json doc = nlohmann::json::parse(out.str());
    EXPECT_EQ(doc["total"]["objects"], 1);
    EXPECT_EQ(doc["problems"][0]["file"], d + "shop/bad.yaml");
    EXPECT_EQ(doc["problems"][0]["error"], "the object has no kind");
  }
  {
    std::ostringstream out;
    // Without an output format the table is written. The error has its text here, since nothing
    // needs to parse this output: one object and one problem make "1 of 2".
    Status s = ProcessInspect({.Archive = bad}, out);
    EXPECT_TRUE(IsUnreadableObjects(s));
    EXPECT_EQ(s.message(), "1 of 2 object files could not be read");
    EXPECT_THAT(out.str(), StartsWith("NAMESPACE   KIND        OBJECTS   SIZE\n<cluster>   Namespace   1 "));
  }
  {
    std::ostringstream out;
    Status s = ProcessInspect({.Archive = good, .Output = "yaml"}, out);
    EXPECT_EQ(s.message(), "unknown output format \"yaml\" (allowed: json)");
    // A wrong format is rejected with nothing written, so no half output precedes the error.
    EXPECT_EQ(out.str(), "");
  }
  {
    // The limits of the options reach the extraction.
    std::ostringstream out;
    Status s = ProcessInspect({.Archive = good, .MaxEntrySize = 1}, out);
    EXPECT_THAT(s.message(), HasSubstr("--max-entry-size="));
    EXPECT_EQ(out.str(), "");
  }
  // Covers the five runs above together, the failed ones included.
  EXPECT_THAT(Leftovers(), IsEmpty());
}

}  // namespace
}  // namespace arkvale::inspect
