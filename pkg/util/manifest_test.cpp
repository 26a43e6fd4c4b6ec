/*
 * Checks manifests in real zip archives: what WriteArchive stores, what VerifyArchive reports
 * after damage, what ParseManifest refuses, and how encrypted archives open and clean up. The
 * tests build on a chain of helpers: MakeDump writes four YAML files, SampleRun supplies the data
 * of the run, and WriteTestArchive packs both into an archive of five entries, the manifest last.
 * Expected numbers such as 4 checked entries or a limit of 3 rest on those four files, so a change
 * to MakeDump has to be followed through the tests. EditZip alters a finished archive through
 * libzip.
 */
#include "pkg/util/manifest.h"

#include <zip.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/util/archive.h"
#include "pkg/util/archive_file.h"
#include "pkg/util/loader.h"
#include "platform/age/age.h"
#include "platform/testing/testing.h"

namespace arkvale::util {
namespace {

using testutil::TempDir;

const std::string kDump = "arkvale-dump-20260101120000";

// A small dump directory in `dir`: two cluster-scoped objects and two in namespace shop.
std::string MakeDump(const TempDir& dir) {
  dir.Write(kDump + "/namespace-shop.yaml", "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: shop\n");
  dir.Write(kDump + "/clusterrole-view.yaml",
            "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n  name: view\n");
  // The byte-flip case searches the raw archive for this value, so it has to stay unique and its
  // entry uncompressed.
  dir.Write(
      kDump + "/shop/configmap-cfg.yaml",
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cfg\n  namespace: shop\ndata:\n  k: unique-cfg-value\n");
  dir.Write(kDump + "/shop/configmap-other.yaml",
            "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: other\n  namespace: shop\n");
  return dir.path() + "/" + kDump;
}

// kinds and files stay empty here; the first test finds both filled in the archive, so
// WriteArchive supplies them from the dump directory.
Manifest SampleRun() {
  Manifest m;
  m.arkvaleVersion = "0.1.0";
  m.created = "2026-01-01T12:00:00Z";
  m.serverVersion = "v1.31.0";
  m.selection = {{"namespace", {"shop"}}, {"selector", ""}};
  return m;
}

// The dump directory stays in `dir` beside the archive, where tests read the original files again.
// EXPECT is used because ASSERT cannot return from a function with a result.
std::string WriteTestArchive(const TempDir& dir, const std::optional<age::EncryptTo>& to = std::nullopt) {
  std::string dump = MakeDump(dir);
  std::string dest = dir.path() + (to ? "/out.zip.age" : "/out.zip");
  Status s = WriteArchive(dump, dest, SampleRun(), to);
  EXPECT_TRUE(s.ok()) << s.message();
  return dest;
}

using testutil::ReadFile;
using testutil::WriteFile;

// Changes the archive with libzip: `edit` gets the open archive.
template <typename Fn>
void EditZip(const std::string& path, Fn edit) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), 0, &err);
  ASSERT_NE(z, nullptr) << err;
  edit(z);
  // libzip writes the edits only in zip_close, so a buffer given to zip_source_buffer has to
  // outlive `edit`; the cases below make theirs static for that.
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

TEST(ManifestTest, WrittenLastAndListsEveryFileWithItsDigest) {
  TempDir dir;
  std::string archive = WriteTestArchive(dir);
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  const zip_int64_t n = zip_get_num_entries(z, 0);
  // Four files and the manifest; directories get no entries of their own.
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(zip_get_name(z, n - 1, 0)), kManifestName);
  zip_stat_t st;
  zip_stat_index(z, n - 1, 0, &st);
  std::string text(st.size, '\0');
  zip_file_t* f = zip_fopen_index(z, n - 1, 0);
  ASSERT_EQ(zip_fread(f, text.data(), st.size), static_cast<zip_int64_t>(st.size));
  zip_fclose(f);
  zip_discard(z);

  Result<Manifest> m = ParseManifest(text);
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->arkvaleVersion, "0.1.0");
  EXPECT_EQ(m->serverVersion, "v1.31.0");
  EXPECT_EQ(m->created, "2026-01-01T12:00:00Z");
  EXPECT_EQ(m->selection["namespace"][0], "shop");
  // Counted by the part of the file name before the first dash, so both configmap files fall under
  // one key.
  EXPECT_EQ(m->kinds, (std::map<std::string, std::int64_t>{{"clusterrole", 1}, {"configmap", 2}, {"namespace", 1}}));
  ASSERT_EQ(m->files.size(), 4u);
  // Paths are sorted, and "clusterrole-view.yaml" comes before "namespace-shop.yaml" and "shop/".
  EXPECT_EQ(m->files[0].path, kDump + "/clusterrole-view.yaml");
  // sha256 of the file, as sha256sum prints it.
  testutil::ProcessResult sum =
      testutil::RunProcess({"sha256sum", dir.path() + "/" + kDump + "/clusterrole-view.yaml"});
  // sha256sum prints the digest, then the file name; the first 64 characters are the digest,
  // computed here without the code under test.
  EXPECT_EQ(m->files[0].sha256, sum.out.substr(0, 64));
  EXPECT_EQ(m->files[0].size, dir.Read(kDump + "/clusterrole-view.yaml").size());

  Result<Verification> v = VerifyArchive(archive);
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_TRUE(v->hasManifest);
  EXPECT_TRUE(v->whole());
  // The manifest is not compared with itself, hence 4 of 5 entries.
  EXPECT_EQ(v->checked, 4u);
}

// A restore of an older arkvale extracts every entry (the manifest too) and loads the top
// directory of the first entry: the manifest, beside that directory, is never read as an
// object and never logged.
TEST(ManifestTest, TheUnchangedLoaderNeverSeesTheManifest) {
  TempDir dir;
  std::string archive = WriteTestArchive(dir);
  TempDir out;
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  std::string top;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    std::string name = zip_get_name(z, i, 0);
    // Takes the top directory from the first entry, so the test fails if the manifest is ever
    // stored first.
    if (i == 0) top = name.substr(0, name.find('/'));
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    zip_fread(f, content.data(), st.size);
    zip_fclose(f);
    out.Write(name, content);
  }
  zip_discard(z);
  EXPECT_EQ(top, kDump);
  EXPECT_EQ(testutil::ListDir(out.path()), (std::vector<std::string>{kDump, std::string(kManifestName)}));

  testutil::LogCapture log;
  // These objects outlive a single test: cleared first so that the count is this test's own, and
  // again below so that nothing reaches later tests.
  loadedObjects().clear();
  ASSERT_TRUE(OpenAndDecodeYaml(out.path() + "/" + top).ok());
  EXPECT_EQ(loadedObjects().size(), 4u);
  EXPECT_TRUE(log.Messages('E').empty()) << log.Messages('E').front();
  loadedObjects().clear();

  // Today's extraction leaves it out altogether.
  TempDir today;
  Result<std::string> extracted = DeCompress(archive, today.path());
  ASSERT_TRUE(extracted.ok()) << extracted.status().message();
  EXPECT_EQ(testutil::ListDir(today.path()), (std::vector<std::string>{kDump}));
}

TEST(ManifestTest, VerifyNamesChangedMissingAndAddedEntries) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
    std::vector<std::string> findings;
  };
  const std::string cfg = kDump + "/shop/configmap-cfg.yaml";
  const std::vector<Case> cases = {
      {"a byte flipped in a stored entry",
       [](const std::string& path) {
         std::string bytes = ReadFile(path);
         std::size_t at = bytes.find("unique-cfg-value");
         ASSERT_NE(at, std::string::npos);
         // One changed bit (0x75 to 0x55) against an unchanged recorded CRC: libzip's read fails,
         // so neither size nor digest gets compared.
         bytes[at] = 'U';
         WriteFile(path, bytes);
       },
       {"changed: " + cfg + " (unreadable: CRC error)"}},
      {"content replaced, size and CRC consistent",
       [&](const std::string& path) {
         // libzip records a new size and CRC, so the entry reads without error and only the
         // manifest can tell. The new text is 54 bytes long and the original 99; size is compared
         // first, so the finding names sizes and not the digest.
         EditZip(path, [&](zip_t* z) {
           static const std::string other = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: evil\n";
           zip_source_t* src = zip_source_buffer(z, other.data(), other.size(), 0);
           ASSERT_EQ(zip_file_replace(z, zip_name_locate(z, cfg.c_str(), 0), src, 0), 0);
         });
       },
       {fmt::format("changed: {} ({} bytes, the manifest says {})", cfg,
                    std::string("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: evil\n").size(),
                    std::string("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cfg\n  namespace: shop\ndata:\n"
                                "  k: unique-cfg-value\n")
                        .size())}},
      {"an entry removed",
       [&](const std::string& path) {
         // No entry is left to visit, so the finding comes from the last loop of VerifyArchive,
         // over the manifest's own list.
         EditZip(path, [&](zip_t* z) { ASSERT_EQ(zip_delete(z, zip_name_locate(z, cfg.c_str(), 0)), 0); });
       },
       {"missing: " + cfg}},
      {"an entry added",
       [](const std::string& path) {
         // The new entry lands after the manifest, which is located by name and not by its
         // position.
         EditZip(path, [](zip_t* z) {
           static const std::string extra = "kind: Secret\n";
           zip_source_t* src = zip_source_buffer(z, extra.data(), extra.size(), 0);
           ASSERT_GE(zip_file_add(z, (kDump + "/shop/secret-x.yaml").c_str(), src, 0), 0);
         });
       },
       {"added: " + kDump + "/shop/secret-x.yaml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string archive = WriteTestArchive(dir);
    c.damage(archive);
    Result<Verification> v = VerifyArchive(archive);
    ASSERT_TRUE(v.ok()) << v.status().message();
    // Comparing whole lists also makes sure that one damage yields exactly one finding.
    EXPECT_EQ(DescribeFindings(*v), c.findings);
    EXPECT_TRUE(IsArchiveMismatch(ArchiveMismatch("out.zip", *v)));

    Result<std::unique_ptr<OpenedArchive>> opened = OpenArchive(archive, {});
    ASSERT_TRUE(opened.ok());
    // Opening succeeds even for a damaged archive; the refusal comes from CheckArchive. With true
    // as its last argument the same archive is accepted.
    Status refused = CheckArchive("out.zip", **opened, {}, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.message().find(c.findings.front()), std::string::npos) << refused.message();
    EXPECT_TRUE(CheckArchive("out.zip", **opened, {}, true).ok());
  }
}

TEST(ManifestTest, VerifyKeepsTheExtractionLimitsWithoutCountingTheManifest) {
  TempDir dir;
  std::string archive = WriteTestArchive(dir);
  // Five entries pass a limit of 4 because the manifest is not counted.
  EXPECT_TRUE(VerifyArchive(archive, {.maxEntries = 4}).ok());
  Result<Verification> tooMany = VerifyArchive(archive, {.maxEntries = 3});
  ASSERT_FALSE(tooMany.ok());
  // The message has to name the limit that would let this archive through.
  EXPECT_NE(tooMany.status().message().find("--max-entries=4"), std::string::npos) << tooMany.status().message();
  // The smallest file has 54 bytes, so whichever file comes first already exceeds 50.
  Result<Verification> tooLarge = VerifyArchive(archive, {.maxEntrySize = 50});
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_NE(tooLarge.status().message().find("too large"), std::string::npos);
  // DeCompress counts the same way.
  TempDir out;
  EXPECT_TRUE(DeCompress(archive, out.path(), {.maxEntries = 4}).ok());
}

TEST(ManifestTest, ArchivesWithoutManifestAreNotCompared) {
  TempDir dir;
  std::string dump = MakeDump(dir);
  Result<OpenFile> source = OpenFile::Open(dump);
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE(Compress({&*source}, dir.path() + "/old.zip").ok());
  Result<Verification> v = VerifyArchive(dir.path() + "/old.zip");
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->hasManifest);
  testutil::LogCapture log;
  Result<std::unique_ptr<OpenedArchive>> opened = OpenArchive(dir.path() + "/old.zip", {});
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(CheckArchive("old.zip", **opened, {}, false).ok());
  // With the refusal on, a missing manifest still passes, but has to leave exactly one warning.
  ASSERT_EQ(log.Messages('W').size(), 1u);
  EXPECT_NE(log.Messages('W').front().find("has no manifest"), std::string::npos);
}

TEST(ManifestTest, TextWrittenPieceByPieceIsTheDocumentTheLibraryWrites) {
  const std::string digest(64, 'c');
  // No file exercises the bare "[]", one file the form without a comma, three the separators. The
  // three also bring the largest 64-bit size, characters that need escaping and a byte that is not
  // UTF-8.
  for (const std::vector<ManifestFile>& files : std::vector<std::vector<ManifestFile>>{
           {},
           {{"d/a.yaml", 0, digest}},
           {{"d/a.yaml", 3, digest},
            {"d/q\"uote\\.yaml", 18446744073709551615u, digest},
            {"d/bad\xff.yaml", 7, digest}},
       }) {
    Manifest m = SampleRun();
    m.files = files;
    m.kinds = {{"configmap", 2}, {"secret", 1}};
    nlohmann::json listed = nlohmann::json::array();
    // The order of keys here does not matter: the library sorts them, and ManifestText has to
    // write the same order by hand.
    for (const ManifestFile& f : files) listed.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
    const nlohmann::json doc = {{"format", m.format},       {"arkvale", m.arkvaleVersion},
                                {"created", m.created},     {"server", m.serverVersion},
                                {"selection", m.selection}, {"kinds", m.kinds},
                                {"files", listed}};
    const std::string want = doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    ManifestText writer(m);
    std::string text;
    int pieces = 0;
    while (writer.Next(&text)) ++pieces;
    EXPECT_EQ(text, want) << files.size() << " files";
    // A head and a tail besides the files: 0 files take 2 pieces, 3 files take 5.
    EXPECT_EQ(pieces, static_cast<int>(files.size()) + 2);
    EXPECT_FALSE(writer.Next(&text));
    EXPECT_EQ(ManifestToJson(m), want);
  }
}

TEST(ManifestTest, ParseRefusesMalformedManifests) {
  // A well-formed digest, so that a case fails on the rule it is meant for and not on this one.
  const std::string digest(64, 'a');
  struct Case {
    std::string text;
    std::string error;
  };
  // `error` is a fragment of the message. A digest is tried both too short and with 64 upper-case
  // letters, since length and case are separate rules; -1 is valid JSON but not an unsigned size.
  for (const Case& c : std::vector<Case>{
           {"", "not JSON"},
           {"[]", "not a JSON object"},
           {R"({"files": []})", "no format"},
           {R"({"format": 2, "files": []})", "newer arkvale"},
           {R"({"format": 1})", "no \"files\""},
           {R"({"format": 1, "files": [1]})", "file 1 is not an object"},
           {R"({"format": 1, "files": [{"size": 1, "sha256": ")" + digest + R"("}]})", "file 1 has no path"},
           {R"({"format": 1, "files": [{"path": "a", "size": -1, "sha256": ")" + digest + R"("}]})", "no size"},
           {R"({"format": 1, "files": [{"path": "a", "size": 1, "sha256": "AB"}]})", "sha256"},
           {R"({"format": 1, "files": [{"path": "a", "size": 1, "sha256": ")" + std::string(64, 'A') + R"("}]})",
            "sha256"},
           {fmt::format(R"({{"format": 1, "files": [{{"path": "a", "size": 1, "sha256": "{0}"}}, )"
                        R"({{"path": "a", "size": 1, "sha256": "{0}"}}]}})",
                        digest),
            "listed twice"},
           {R"({"format": 1, "kinds": {"a": "x"}, "files": []})", "kind \"a\""},
           {R"({"format": 1, "server": 3, "files": []})", "\"server\" is not a text"},
       }) {
    SCOPED_TRACE(c.text);
    Result<Manifest> m = ParseManifest(c.text);
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.status().message().find(c.error), std::string::npos) << m.status().message();
  }
  Manifest m = SampleRun();
  m.files = {{"a/b.yaml", 3, digest}};
  Result<Manifest> back = ParseManifest(ManifestToJson(m));
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->files, m.files);
}

// Encrypted archives: written, opened with the key into a private directory that goes away
// with the opened archive; a wrong key, a cut or an altered file leave nothing behind.
TEST(ArchiveFileTest, EncryptedArchivesOpenOnlyWithTheirKeyAndLeaveNothingBehind) {
  TempDir dir;
  TempDir tmp;
  // TMPDIR points at a directory of this test's own, so that whatever opening leaves behind shows
  // in its listing.
  testutil::EnvGuard env{{"TMPDIR", tmp.path()}};
  Result<age::Identity> id = age::GenerateIdentity();
  ASSERT_TRUE(id.ok());
  const std::string identityFile = dir.Write("key.txt", "# test key\n" + age::FormatIdentity(*id) + "\n", 0600);
  const std::string otherFile = dir.Write("other.txt", age::FormatIdentity(*age::GenerateIdentity()) + "\n", 0600);
  std::string archive = WriteTestArchive(dir, age::EncryptTo{.recipients = {*age::RecipientOf(*id)}});
  EXPECT_EQ(testutil::ListDir(dir.path()),
            (std::vector<std::string>{"arkvale-dump-20260101120000", "key.txt", "other.txt", "out.zip.age"}))
      << "no plaintext archive, no private directory left beside it";
  {
    // The inner block ends the life of `opened`, which has to remove the private directory before
    // the listing that follows the block.
    Result<std::unique_ptr<OpenedArchive>> opened = OpenArchive(archive, {.identityFile = identityFile});
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    EXPECT_TRUE((*opened)->encrypted());
    ASSERT_EQ(testutil::ListDir(tmp.path()).size(), 1u);
    Result<Verification> v = VerifyArchive((*opened)->zipPath());
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->whole());
  }
  EXPECT_TRUE(testutil::ListDir(tmp.path()).empty());

  const std::string bytes = dir.Read("out.zip.age");
  struct Case {
    std::string name;
    std::string bytes;
    std::string key;
    std::string error;
  };
  std::string altered = bytes;
  // Flips one bit 100 bytes before the end; the archive has to be refused for it just as for 1000
  // missing bytes.
  altered[altered.size() - 100] ^= 0x20;
  for (const Case& c : std::vector<Case>{
           {"wrong identity", bytes, otherFile, "no identity matched"},
           {"no key", bytes, "", "is encrypted: give --identity"},
           {"truncated", bytes.substr(0, bytes.size() - 1000), identityFile, "failed authentication"},
           {"altered", altered, identityFile, "failed authentication"},
       }) {
    SCOPED_TRACE(c.name);
    dir.Write("case.zip.age", c.bytes);
    Result<std::unique_ptr<OpenedArchive>> opened = OpenArchive(dir.path() + "/case.zip.age", {.identityFile = c.key});
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.status().message().find(c.error), std::string::npos) << opened.status().message();
    EXPECT_TRUE(testutil::ListDir(tmp.path()).empty()) << "no plaintext left in the temporary directory";
  }
}

TEST(ArchiveFileTest, EncryptionForReadsRecipientsAndPassphrases) {
  TempDir dir;
  std::string recipient = age::FormatRecipient(*age::RecipientOf(*age::GenerateIdentity()));
  // The comment line is skipped, so the file adds one recipient to the one passed directly. Both
  // are the same key and still count as 2.
  std::string file = dir.Write("recipients", "# ops\n" + recipient + "\n");
  // Only the first line is the passphrase, without its CR LF.
  std::string pass = dir.Write("pass", "s3cret phrase\r\nignored\n");
  Result<std::optional<age::EncryptTo>> to = EncryptionFor({recipient}, file, "");
  ASSERT_TRUE(to.ok()) << to.status().message();
  ASSERT_TRUE(to->has_value());
  EXPECT_EQ((*to)->recipients.size(), 2u);
  // Asking for nothing is no error but gives an empty optional, which WriteTestArchive uses for an
  // unencrypted archive.
  Result<std::optional<age::EncryptTo>> none = EncryptionFor({}, "", "");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  Result<std::optional<age::EncryptTo>> phrase = EncryptionFor({}, "", pass);
  ASSERT_TRUE(phrase.ok());
  EXPECT_EQ((*phrase)->passphrase, "s3cret phrase");
  // Recipients and a passphrase exclude each other.
  EXPECT_FALSE(EncryptionFor({recipient}, "", pass).ok());
  EXPECT_FALSE(EncryptionFor({"age1notakey"}, "", "").ok());
  // An empty first line is refused even though text follows, since later lines do not count.
  EXPECT_FALSE(EncryptionFor({}, "", dir.Write("empty", "\nsecond line\n")).ok());
}

}  // namespace
}  // namespace arkvale::util
