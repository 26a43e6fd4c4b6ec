/*
 * Exercises DeCompress, Compress, ExceededLimit and isPathTraversal against real files in a
 * temporary directory. The extraction tests build input with libzip directly, so that a wrong
 * entry name, mode or checksum can be made without going through Compress. They then compare the
 * returned status and the resulting tree with exact expectations. The Compress tests go the other
 * way: they lay out a dump directory, archive it and read the result back with libzip or
 * DeCompress. The fixture owns the scratch directory, the empty destination and the umask, and
 * tests that loop over cases must reset the destination themselves.
 */
#include "pkg/util/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/testing.h"

namespace arkvale::util {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// One entry of an archive written by the test's own zip writer.
struct TestEntry {
  // Added with ZIP_FL_ENC_RAW, so the bytes reach the archive as given, including "..", a leading
  // "/" or a backslash.
  std::string name;
  std::string content;
  // When unset, the entry keeps the attributes libzip gives it by default.
  std::optional<std::uint32_t> unixMode;  // full st_mode, type bits included
  bool deflate = false;
};

// Writes `entries` with libzip, in order, as a zip archive at `path`.
void WriteZip(const std::string& path, const std::vector<TestEntry>& entries) {
  // The ASSERT macros return from this function alone: after a failure the caller still runs on,
  // with the test already marked as failed.
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << "zip_open " << error;
  for (const TestEntry& entry : entries) {
    // The last argument 0 leaves the buffer with the caller. libzip reads it during zip_close, so
    // `entries` must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    ASSERT_NE(source, nullptr);
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
    ASSERT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
    auto i = static_cast<zip_uint64_t>(index);
    ASSERT_EQ(zip_set_file_compression(archive, i, entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0), 0);
    if (entry.unixMode) {
      // The upper 16 bits of the attributes hold the Unix mode: S_IFREG | 0600 is 0x8180 and is
      // stored as 0x81800000.
      ASSERT_EQ(zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, *entry.unixMode << 16), 0);
    }
  }
  // The file is written here, not while entries are added. With no entries libzip leaves no
  // archive behind, which is why WriteEmptyZip builds one by hand.
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// An archive without entries: only the end-of-central-directory record.
void WriteEmptyZip(const std::string& path) {
  // The signature takes four bytes and the remaining 18 are zero, which gives zero entries, a
  // directory of size zero and no comment.
  std::array<char, 22> record = {'P', 'K', 5, 6};
  std::ofstream(path, std::ios::binary).write(record.data(), record.size());
}

// A path that cannot be opened reads as an empty string, so comparing with "" does not prove that
// the file exists.
std::string ReadFile(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Missing parent directories are created, and an existing file is truncated first.
void WriteFile(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every path below `dir`, relative to it, with a trailing "/" for directories.
std::vector<std::string> Tree(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    std::string rel = stdfs::relative(entry.path(), dir).string();
    // is_directory() follows links, so a link to a directory needs the second test to be listed
    // without the "/".
    out.push_back(entry.is_directory() && !entry.is_symlink() ? rel + "/" : rel);
  }
  // Directory iteration has no fixed order. Sorting by bytes lets callers use ElementsAre and puts
  // "dump/" ahead of "dump/a".
  std::sort(out.begin(), out.end());
  return out;
}

// Uses lstat so that a symlink shows up as S_IFLNK instead of passing for its target. The type
// bits are included; callers that want permissions alone mask with 07777.
mode_t ModeOf(const stdfs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// What an archive holds, read back with libzip.
struct ArchivedEntry {
  std::string name;
  std::uint16_t method;
  std::uint64_t size;
  // The upper half of the external attributes, file type bits included.
  std::uint32_t unixMode;
};

std::vector<ArchivedEntry> ReadEntries(const std::string& path) {
  int error = 0;
  // ZIP_CHECKCONS adds libzip's stricter consistency checks, so an archive whose headers disagree
  // fails to open here.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(archive, nullptr) << "zip_open " << error;
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded above
  // and the null handle is dealt with by hand.
  if (archive == nullptr) return {};
  std::vector<ArchivedEntry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    EXPECT_EQ(zip_stat_index(archive, i, ZIP_FL_ENC_RAW, &st), 0);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    EXPECT_EQ(zip_file_get_external_attributes(archive, i, 0, &opsys, &attributes), 0);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    // `st.name` points into memory owned by the archive, so it has to be copied before
    // zip_discard.
    out.push_back({st.name, st.comp_method, st.size, attributes >> 16});
  }
  zip_discard(archive);
  return out;
}

// Gives each test a scratch directory `tmp_` with an empty `dest_` inside it. Archives and decoy
// files go beside `dest_`, where an entry escaping by one level would land.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected modes below assume 022. The mask belongs to the whole process, so the old one
    // is kept for TearDown.
    oldUmask_ = ::umask(022);
    // With an empty path, `dest_` would become the relative path "out", and the tests' remove_all
    // calls would work in the current directory.
    ASSERT_FALSE(dir_.path().empty());
    dest_ = tmp_ / "out";
    stdfs::create_directory(dest_);
  }
  void TearDown() override { ::umask(oldUmask_); }

  // Each call overwrites the same in.zip, so a path from an earlier call names the newest archive.
  std::string Zip(const std::vector<TestEntry>& entries) {
    std::string path = (tmp_ / "in.zip").string();
    WriteZip(path, entries);
    return path;
  }

  Result<std::string> Extract(const std::string& archive, const ArchiveLimits& limits = {}) {
    return DeCompress(archive, dest_.string(), limits);
  }

  mode_t oldUmask_ = 0;
  testutil::TempDir dir_{"archive-test-"};
  // Initialised from `dir_`, so it must stay declared after it.
  stdfs::path tmp_{dir_.path()};
  stdfs::path dest_;  // the extraction directory, created empty
};

// --- isPathTraversal ---------------------------------------------------------------------

TEST(IsPathTraversalTest, CleansThenRefusesAbsoluteAndParentElements) {
  struct Case {
    std::string name;
    bool traversal;
  };
  // Names are judged after cleaning: "a/../../evil" becomes "../evil" and is refused, while "a/.."
  // becomes "." and passes. An element that merely starts or ends with dots, such as "..a", is an
  // ordinary name, and a backslash separates nothing.
  const std::vector<Case> cases = {
      {"../evil", true},
      {"a/../../evil", true},
      {"/etc/evil", true},
      {"//evil", true},
      {"..", true},
      {"./../x", true},
      {"a/b/../../..", true},
      {"a/../b", false},
      {"a/./b", false},
      {"a//b", false},
      {"a/..", false},
      {"", false},
      {".", false},
      {"..\\evil", false},
      {"a\\..\\..\\x", false},
      {"\\etc\\evil", false},
      {"..a/b", false},
      {"a/..b", false},
      {"dump/ns/cm-x.yaml", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPathTraversal(c.name), c.traversal) << '"' << c.name << '"';
}

// --- DeCompress: limits ----------------------------------------------------------------

TEST_F(ArchiveTest, EntryCountLimit) {
  // The default limit itself and one above it.
  for (std::size_t count : {std::size_t{1024}, std::size_t{1025}}) {
    SCOPED_TRACE(count);
    // SetUp runs once per test, not per round, so leftovers of the previous round are cleared
    // here.
    stdfs::remove_all(dest_);
    stdfs::create_directory(dest_);
    std::vector<TestEntry> entries;
    for (std::size_t i = 0; i < count; ++i) entries.push_back({"dump/f" + std::to_string(i) + ".yaml", "x"});
    Result<std::string> top = Extract(Zip(entries));
    if (count == 1024) {
      ASSERT_TRUE(top.ok()) << top.status().message();
      EXPECT_EQ(std::distance(stdfs::directory_iterator(dest_ / "dump"), stdfs::directory_iterator()), 1024);
    } else {
      EXPECT_EQ(top.status().message(), "too many files will be unzip");
      EXPECT_TRUE(stdfs::is_empty(dest_)) << "refused before anything is written";
    }
  }
}

TEST_F(ArchiveTest, RaisedEntryCountLimit) {
  std::vector<TestEntry> entries;
  // The contents are empty, so the entry count is the one limit that can matter.
  for (int i = 0; i < 1025; ++i) entries.push_back({"dump/f" + std::to_string(i), ""});
  ArchiveLimits limits;
  limits.maxEntries = 1025;
  EXPECT_TRUE(Extract(Zip(entries), limits).ok());
}

TEST_F(ArchiveTest, EntrySizeLimitAppliesToTheDeclaredSize) {
  // The largest entry accepted by default, and one byte more.
  for (std::uint64_t size : {std::uint64_t{6553600}, std::uint64_t{6553601}}) {
    SCOPED_TRACE(size);
    stdfs::remove_all(dest_);
    stdfs::create_directory(dest_);
    // Deflated, a run of one letter takes far less room than the limit in both rounds, so a check
    // of the compressed size would let both through.
    Result<std::string> top = Extract(Zip({{"dump/big", std::string(size, 'z'), std::nullopt, true}}));
    if (size == 6553600) {
      ASSERT_TRUE(top.ok()) << top.status().message();
      EXPECT_EQ(stdfs::file_size(dest_ / "dump/big"), size);
    } else {
      EXPECT_EQ(top.status().message(), "the file or dir being uncompressed is too large");
      EXPECT_FALSE(stdfs::exists(dest_ / "dump/big"));
    }
  }
}

TEST_F(ArchiveTest, TotalSizeIsCheckedBeforeEachEntry) {
  // Entries of 30 bytes under a limit of 100: 90 bytes before the 4th (within the limit),
  // 120 before the 5th (over it).
  ArchiveLimits limits;
  limits.maxTotalSize = 100;
  std::vector<TestEntry> entries;
  for (int i = 1; i <= 6; ++i) entries.push_back({"dump/f" + std::to_string(i), std::string(30, 'a')});
  Result<std::string> top = Extract(Zip(entries), limits);
  EXPECT_EQ(top.status().message(), "the file or dir being uncompressed is too large");
  // Files extracted before the refusal are left in place; nothing is rolled back.
  EXPECT_THAT(Tree(dest_), ElementsAre("dump/", "dump/f1", "dump/f2", "dump/f3", "dump/f4"));

  // The six entries hold 180 bytes, yet 150 is enough: before the last entry the sum is 5 * 30 =
  // 150, which is not over the limit.
  limits.maxTotalSize = 150;
  stdfs::remove_all(dest_);
  stdfs::create_directory(dest_);
  EXPECT_TRUE(Extract(Zip(entries), limits).ok());
}

TEST_F(ArchiveTest, EmptyArchiveIsRefused) {
  std::string path = (tmp_ / "empty.zip").string();
  WriteEmptyZip(path);
  EXPECT_EQ(Extract(path).status().message(), "the zipFile can not be empty");
}

TEST_F(ArchiveTest, UnreadableArchives) {
  WriteFile(tmp_ / "notes.zip", "this is not a zip archive, just text\n");
  Result<std::string> notZip = Extract((tmp_ / "notes.zip").string());
  EXPECT_THAT(notZip.status().message(), StartsWith("open the zip file error: "));
  Result<std::string> missing = Extract((tmp_ / "missing.zip").string());
  EXPECT_THAT(missing.status().message(), StartsWith("open the zip file error: "));
  // Neither failure leaves anything in the destination.
  EXPECT_TRUE(stdfs::is_empty(dest_));
}

// --- DeCompress: names -------------------------------------------------------------------

TEST_F(ArchiveTest, TraversalNamesAreRefusedAfterEarlierEntries) {
  // The first two clean to "../evil", which would land in `tmp_`; the third is absolute.
  for (const std::string evil : {"../evil", "dump/../../evil", "/tmp/evil"}) {
    SCOPED_TRACE(evil);
    stdfs::remove_all(dest_);
    stdfs::create_directory(dest_);
    Result<std::string> top = Extract(Zip({{"dump/a", "1"}, {"dump/b", "2"}, {evil, "boom"}, {"dump/c", "3"}}));
    // The error quotes the name as it stands in the archive, not its cleaned form.
    EXPECT_EQ(top.status().message(), "Cross-directory file(" + evil + ") are not allowed ");
    // Extraction stops at the refused entry: the two before it stay, and "dump/c" after it is not
    // written.
    EXPECT_THAT(Tree(dest_), ElementsAre("dump/", "dump/a", "dump/b"));
    EXPECT_FALSE(stdfs::exists(tmp_ / "evil"));
  }
}

TEST_F(ArchiveTest, NamesAreCleanedAndBackslashesAreOrdinary) {
  Result<std::string> top =
      Extract(Zip({{"dump/a/./b", "1"}, {"dump//c//d", "2"}, {"dump/x/../y", "3"}, {"dump/..\\evil", "4"}}));
  ASSERT_TRUE(top.ok()) << top.status().message();
  EXPECT_EQ(*top, (dest_ / "dump").string());
  // "dump/x/../y" is cleaned before any directory is made, so no "dump/x" appears. "..\evil" is
  // one file name and sorts first because "." precedes the letters.
  EXPECT_THAT(Tree(dest_),
              ElementsAre("dump/", "dump/..\\evil", "dump/a/", "dump/a/b", "dump/c/", "dump/c/d", "dump/y"));
  EXPECT_EQ(ReadFile(dest_ / "dump/..\\evil"), "4");
}

TEST_F(ArchiveTest, TopDirectoryComesFromTheFirstEntry) {
  Result<std::string> top = Extract(Zip({{"second/x", "1"}, {"first/y", "2"}}));
  ASSERT_TRUE(top.ok()) << top.status().message();
  // The first entry in archive order decides, although "first" would come before "second"
  // alphabetically.
  EXPECT_EQ(*top, (dest_ / "second").string());
  EXPECT_TRUE(stdfs::exists(dest_ / "first/y"));

  // A destination given with a trailing "/" gives no doubled separator.
  stdfs::remove_all(dest_);
  stdfs::create_directory(dest_);
  // Calls DeCompress directly because Extract passes `dest_` without the slash. It reads the
  // in.zip written above.
  Result<std::string> again = DeCompress((tmp_ / "in.zip").string(), dest_.string() + "/");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (dest_ / "second").string());
}

TEST_F(ArchiveTest, DirectoryEntriesCreateDirectories) {
  // A directory is recognised by a trailing "/" or by S_IFDIR in its mode; "dump/d" has the mode
  // alone.
  Result<std::string> top = Extract(Zip({{"dump/", ""}, {"dump/empty/", ""}, {"dump/d", "", S_IFDIR | 0777}}));
  ASSERT_TRUE(top.ok()) << top.status().message();
  EXPECT_THAT(Tree(dest_), ElementsAre("dump/", "dump/d/", "dump/empty/"));
  // 0777 under umask 022 would give 0755, so 0750 shows that the entry's own mode is not used for
  // directories.
  EXPECT_EQ(ModeOf(dest_ / "dump/d") & 07777, 0750u);
}

TEST_F(ArchiveTest, ExistingFileIsOverwritten) {
  // The old content is longer than the new, so a missing truncation would leave its tail behind.
  WriteFile(dest_ / "dump/a.yaml", "a much longer older content\n");
  ASSERT_TRUE(Extract(Zip({{"dump/a.yaml", "new\n"}})).ok());
  EXPECT_EQ(ReadFile(dest_ / "dump/a.yaml"), "new\n");
}

// --- DeCompress: what gets created ---------------------------------------------------------

TEST_F(ArchiveTest, FilesGetPermissionBitsOnly) {
  // 06755 must lose setuid and setgid, and 01644 its sticky bit, while 0600 passes unchanged.
  // ModeOf does not follow links, so a real symlink at "dump/link" would fail the S_IFREG
  // comparison.
  Result<std::string> top = Extract(Zip({
      {"dump/setuid", "s", S_IFREG | 06755},
      {"dump/sticky", "t", S_IFREG | 01644},
      {"dump/private", "p", S_IFREG | 0600},
      {"dump/link", "/etc/passwd", S_IFLNK | 0777},
  }));
  ASSERT_TRUE(top.ok()) << top.status().message();
  EXPECT_EQ(ModeOf(dest_ / "dump/setuid"), S_IFREG | 0755u);
  EXPECT_EQ(ModeOf(dest_ / "dump/sticky"), S_IFREG | 0644u);
  EXPECT_EQ(ModeOf(dest_ / "dump/private"), S_IFREG | 0600u);
  // A link entry becomes a regular file holding the link's text (umask 022 applies).
  EXPECT_EQ(ModeOf(dest_ / "dump/link"), S_IFREG | 0755u);
  EXPECT_EQ(ReadFile(dest_ / "dump/link"), "/etc/passwd");
}

TEST_F(ArchiveTest, ExistingSymlinksAreNeverFollowed) {
  stdfs::path outside = tmp_ / "outside";
  WriteFile(outside / "victim", "keep me");

  // A link standing where a file is extracted.
  stdfs::create_directory(dest_ / "dump");
  stdfs::create_symlink(outside / "victim", dest_ / "dump" / "a.yaml");
  Result<std::string> file = Extract(Zip({{"dump/a.yaml", "overwritten"}}));
  // The link is neither followed nor replaced: extraction reports an error.
  EXPECT_THAT(file.status().message(),
              StartsWith("create target file " + (dest_ / "dump/a.yaml").string() + " error:"));
  EXPECT_EQ(ReadFile(outside / "victim"), "keep me");

  // A link standing where a directory is needed, at the top and further down.
  for (const std::string dir : {"dump", "dump/ns"}) {
    SCOPED_TRACE(dir);
    stdfs::remove_all(dest_);
    // Creates the whole path and then removes its last element, so that the parent is a real
    // directory and the link alone stands in the way.
    stdfs::create_directories(dest_ / dir);
    stdfs::remove(dest_ / dir);
    stdfs::create_directory_symlink(outside, dest_ / dir);
    // With the link at "dump/ns", following it would overwrite outside/victim and create
    // outside/new.
    Result<std::string> nested = Extract(Zip({{"dump/ns/victim", "overwritten"}, {"dump/ns/new", "new"}}));
    EXPECT_THAT(nested.status().message(), StartsWith("make dir err:"));
    EXPECT_EQ(ReadFile(outside / "victim"), "keep me");
    EXPECT_FALSE(stdfs::exists(outside / "new"));
  }
}

TEST_F(ArchiveTest, CorruptedContentFails) {
  std::string path = Zip({{"dump/a.yaml", "kind: ConfigMap\n"}});
  std::string bytes = ReadFile(path);
  // WriteZip stores entries uncompressed unless told otherwise, so the content can be found byte
  // for byte in the archive.
  std::size_t at = bytes.find("kind: ConfigMap");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'K';  // stored content no longer matches its checksum
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  // The headers are intact and the archive opens; the mismatch comes to light while the content is
  // copied.
  EXPECT_THAT(Extract(path).status().message(), StartsWith("copy dump/a.yaml file content error:"));
}

// --- Compress ------------------------------------------------------------------------------

class CompressTest : public ArchiveTest {
 protected:
  // A dump directory: nested files with their own modes and times, an empty subdirectory.
  stdfs::path MakeDump() {
    // Entry names start with this base name, and the tests below spell it out.
    stdfs::path dump = tmp_ / "arkvale-dump-20261216120000";
    WriteFile(dump / "namespace-shop.yaml", "kind: Namespace\n");
    WriteFile(dump / "shop/deployment-web.yaml", "kind: Deployment\n");
    WriteFile(dump / "shop/deep/er/configmap-x.yaml", std::string(100000, 'c'));
    WriteFile(dump / "empty-file.yaml", "");
    // Holds no regular file at any depth, so it must not show up in the archive.
    stdfs::create_directories(dump / "empty/inner");
    // Times are set after all writing, which would renew them. The seconds are odd on purpose of
    // precision: a zip header's DOS time counts in steps of two seconds, so an odd second survives
    // only through the extended timestamp field.
    SetFile(dump / "namespace-shop.yaml", 0640, 1700000001);
    SetFile(dump / "shop/deployment-web.yaml", 0600, 1600000003);
    SetFile(dump / "shop/deep/er/configmap-x.yaml", 0755, 1500000005);
    SetFile(dump / "empty-file.yaml", 0644, 1400000007);
    return dump;
  }
  static void SetFile(const stdfs::path& path, mode_t mode, std::time_t mtime) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    // Access time first, then modification time, both in whole seconds.
    std::array<timespec, 2> times = {timespec{mtime, 0}, timespec{mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0);
  }
  Status CompressPath(const std::string& source, const std::string& archive) {
    // Compress reads file contents through this descriptor when it closes the archive, so `dir`
    // has to stay open until the call returns.
    Result<OpenFile> dir = OpenFile::Open(source);
    if (!dir.ok()) return dir.status();
    return Compress({&*dir}, archive);
  }
  // The names in `dir` that are not `keep`.
  static std::vector<std::string> Names(const stdfs::path& dir) {
    // Hidden names are listed too, so a leftover temporary file, whose name starts with ".", is
    // noticed. The order is unspecified.
    std::vector<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    return out;
  }
};

TEST_F(CompressTest, RoundTripKeepsFilesModesAndTimes) {
  stdfs::path dump = MakeDump();
  std::string archive = (tmp_ / "arkvale-dump.zip").string();
  ASSERT_TRUE(CompressPath(dump.string(), archive).ok());
  // The temporary file is created with 0600, and renaming it onto the destination keeps that mode.
  EXPECT_EQ(ModeOf(archive) & 07777, 0600u);

  std::vector<ArchivedEntry> entries = ReadEntries(archive);
  std::vector<std::string> names;
  for (const ArchivedEntry& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, ZIP_CM_STORE) << e.name;
    EXPECT_TRUE(S_ISREG(e.unixMode)) << e.name;
  }
  // Entries follow the directory listing order, which the file system chooses.
  EXPECT_THAT(names, UnorderedElementsAre("arkvale-dump-20261216120000/namespace-shop.yaml",
                                          "arkvale-dump-20261216120000/shop/deployment-web.yaml",
                                          "arkvale-dump-20261216120000/shop/deep/er/configmap-x.yaml",
                                          "arkvale-dump-20261216120000/empty-file.yaml"));

  Result<std::string> top = DeCompress(archive, dest_.string());
  ASSERT_TRUE(top.ok()) << top.status().message();
  EXPECT_EQ(*top, (dest_ / "arkvale-dump-20261216120000").string());
  for (const char* rel :
       {"namespace-shop.yaml", "shop/deployment-web.yaml", "shop/deep/er/configmap-x.yaml", "empty-file.yaml"}) {
    SCOPED_TRACE(rel);
    stdfs::path before = dump / rel;
    stdfs::path after = stdfs::path(*top) / rel;
    EXPECT_EQ(ReadFile(after), ReadFile(before));
    struct stat a, b;
    ASSERT_EQ(::stat(before.c_str(), &b), 0);
    ASSERT_EQ(::stat(after.c_str(), &a), 0);
    // The whole mode can be compared because none of MakeDump's modes has a bit that umask 022
    // would clear.
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_mtime, b.st_mtime);
  }
  EXPECT_FALSE(stdfs::exists(stdfs::path(*top) / "empty")) << "directories leave no trace";
}

TEST_F(CompressTest, EntryNames) {
  stdfs::path dump = MakeDump();
  // A trailing separator does not change the base name; a single file is named by its base name.
  std::string archive = (tmp_ / "a.zip").string();
  Result<OpenFile> dir = OpenFile::Open(dump.string() + "/");
  Result<OpenFile> file = OpenFile::Open((dump / "shop/deployment-web.yaml").string());
  ASSERT_TRUE(dir.ok() && file.ok());
  ASSERT_TRUE(Compress({&*file, &*dir}, archive).ok());
  std::vector<ArchivedEntry> entries = ReadEntries(archive);
  // The single file also lies inside the directory, so it is stored twice under different names: 1
  // + 4 = 5. Entries follow the order of the arguments, with the file first.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].name, "deployment-web.yaml");
  EXPECT_EQ(entries[0].unixMode, S_IFREG | 0600u);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_THAT(entries[i].name, StartsWith("arkvale-dump-20261216120000/"));
  }
}

TEST_F(CompressTest, EmptyDirectoryGivesAnEmptyArchiveThatExtractionRefuses) {
  stdfs::create_directories(tmp_ / "nothing/empty");
  std::string archive = (tmp_ / "nothing.zip").string();
  // libzip asks for an archive without entries to be removed; OutputCallback answers by writing an
  // empty archive and committing it.
  ASSERT_TRUE(CompressPath((tmp_ / "nothing").string(), archive).ok());
  // ReadEntries also returns nothing when the archive cannot be opened, but then it records a
  // failure of its own.
  EXPECT_TRUE(ReadEntries(archive).empty());
  EXPECT_EQ(DeCompress(archive, dest_.string()).status().message(), "the zipFile can not be empty");
}

TEST_F(CompressTest, ReplacesAnExistingArchive) {
  stdfs::path dump = MakeDump();
  std::string archive = (tmp_ / "arkvale-dump.zip").string();
  // Not a zip archive, which does not matter: the output source reports its existing content as
  // empty, and the destination is replaced by a rename.
  WriteFile(archive, "previous");
  ASSERT_TRUE(CompressPath(dump.string(), archive).ok());
  EXPECT_EQ(ReadEntries(archive).size(), 4u);
  EXPECT_THAT(Names(tmp_), UnorderedElementsAre("arkvale-dump-20261216120000", "arkvale-dump.zip", "out"));
}

// The archive holds Secrets: it is readable by its owner only, whatever the file-creation
// mask, and also when it replaces a file that others could read.
TEST_F(CompressTest, ArchiveIsPrivate) {
  stdfs::path dump = MakeDump();
  struct Case {
    mode_t umask;
    std::optional<mode_t> previous;  // mode of a file at the destination before
  };
  // Umask 0 hides nothing, so there the mode passed at creation must be narrow enough by itself.
  // The last three cases check that the replaced file's mode is not inherited.
  const Case cases[] = {{0, std::nullopt}, {022, std::nullopt}, {0, 0666}, {022, 0644}, {077, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask << " previous "
                                      << (c.previous ? *c.previous : 0));
    std::string archive = (tmp_ / "private.zip").string();
    // Clears the previous round's archive, so that a case without `previous` starts with no file.
    stdfs::remove(archive);
    if (c.previous) {
      WriteFile(archive, "previous");
      // Set explicitly because the umask narrows the mode of a newly created file: 0666 would
      // become 0644 under 022.
      ASSERT_EQ(::chmod(archive.c_str(), *c.previous), 0);
    }
    ::umask(c.umask);
    // The case's mask covers this call alone; 022 is back before the checks run.
    Status status = CompressPath(dump.string(), archive);
    ::umask(022);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(ModeOf(archive) & 07777, 0600u);
    EXPECT_EQ(ReadEntries(archive).size(), 4u);
  }
}

TEST_F(CompressTest, FailureLeavesThePreviousArchiveAlone) {
  // A source that fails while it is walked (a dangling link) and one that fails while its
  // content is copied (a file whose reads fail).
  struct Case {
    std::string what;
    stdfs::path target;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"dangling link", tmp_ / "does-not-exist", "compress file or dir error: stat "},
      {"unreadable content", "/proc/self/mem", "compress file or dir error: read "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::path dump = tmp_ / "dump";
    stdfs::remove_all(dump);
    WriteFile(dump / "a.yaml", "kind: A\n");
    // Compress stats children through links, so /proc/self/mem counts as a regular file and is
    // added. Its read at offset 0 then fails inside zip_close, whereas the dangling link already
    // fails at the stat, before any content is read.
    stdfs::create_symlink(c.target, dump / "b.yaml");
    std::string archive = (tmp_ / "arkvale-dump.zip").string();
    WriteFile(archive, "previous");

    Status status = CompressPath(dump.string(), archive);
    EXPECT_THAT(status.message(), StartsWith(c.error));
    EXPECT_THAT(status.message(), HasSubstr("b.yaml"));
    // The destination is touched by the final rename alone, which neither failure reaches.
    EXPECT_EQ(ReadFile(archive), "previous");
    EXPECT_THAT(Names(tmp_), UnorderedElementsAre("dump", "arkvale-dump.zip", "out")) << "no temporary file left";
  }
}

TEST_F(CompressTest, CreateFailure) {
  stdfs::path dump = MakeDump();
  // The temporary file is created beside the destination, so a missing directory fails there. The
  // error is not EEXIST, so no other name is tried.
  Status status = CompressPath(dump.string(), (tmp_ / "no-such-dir/arkvale-dump.zip").string());
  EXPECT_THAT(status.message(), StartsWith("create zip error: "));
}

// --- ExceededLimit -------------------------------------------------------------------------

TEST_F(ArchiveTest, ExceededLimitNamesTheFlag) {
  // Sizes 40, 70 and 1: the total is 111, and 110 bytes come before the last entry.
  std::string path = Zip({{"dump/a", std::string(40, 'a')}, {"dump/b", std::string(70, 'b')}, {"dump/c", "c"}});
  EXPECT_EQ(ExceededLimit(path), std::nullopt);

  ArchiveLimits limits;
  limits.maxEntries = 2;
  EXPECT_EQ(ExceededLimit(path, limits), "it holds 3 entries, more than 2; restore it with --max-entries=3");

  limits = ArchiveLimits();
  limits.maxEntrySize = 50;
  limits.maxTotalSize = 100;  // 110 bytes come before the last entry
  // Both limits are reported in one text, joined by "; ". The suggested total is the full 111,
  // although 110 would already let extraction pass.
  EXPECT_EQ(ExceededLimit(path, limits),
            "its largest file has 70 bytes, more than 50; restore it with --max-entry-size=70; "
            "its files hold 111 bytes, more than 100; restore it with --max-total-size=111");

  // Exactly what extraction refuses: 110 bytes before the last entry is within a limit of 110.
  limits = ArchiveLimits();
  limits.maxTotalSize = 110;
  EXPECT_EQ(ExceededLimit(path, limits), std::nullopt);
  EXPECT_TRUE(Extract(path, limits).ok());
  // 110 is over 109, so the last entry is refused and both functions must agree on it.
  limits.maxTotalSize = 109;
  EXPECT_NE(ExceededLimit(path, limits), std::nullopt);
  EXPECT_FALSE(Extract(path, limits).ok());

  // An archive that cannot be opened also gives nullopt, so this result alone does not mean that
  // extraction will succeed.
  EXPECT_EQ(ExceededLimit((tmp_ / "missing.zip").string()), std::nullopt);
}

}  // namespace
}  // namespace arkvale::util
