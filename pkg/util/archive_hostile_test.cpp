// DeCompress against hostile archives: names that try to leave the extraction directory,
// entries that lie about their size or kind, damaged archives and compression bombs.
// Every case ends with one of DeCompress's own messages and writes nothing outside the
// extraction directory.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/util/archive.h"
#include "pkg/util/archive_testing.h"
#include "platform/testing/testing.h"

namespace arkvale::util {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

std::uint32_t Crc32(std::string_view data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// One entry of a zip archive written byte by byte, so that it can say what libzip would
// never write: sizes and checksums that do not fit the content, any name, any mode.
struct RawEntry {
  std::string name;
  std::string data;  // the bytes stored, compressed or not
  std::uint16_t method = ZIP_CM_STORE;
  std::optional<std::uint32_t> size;  // declared uncompressed size; default: data's size
  std::optional<std::uint32_t> crc;   // default: the CRC of `data`
  std::uint32_t unixMode = S_IFREG | 0644;
  std::string trailing;  // bytes after the stored data that no header counts
};

void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

std::string RawZip(const std::vector<RawEntry>& entries) {
  std::string out, central;
  for (const RawEntry& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = e.crc.value_or(Crc32(e.data));
    const auto stored = static_cast<std::uint32_t>(e.data.size());
    const std::uint32_t size = e.size.value_or(stored);
    auto common = [&](std::string& h) {
      Put16(h, 20);  // version needed
      Put16(h, 0);   // flags
      Put16(h, e.method);
      Put16(h, 0);     // time
      Put16(h, 0x21);  // date: 1980-01-01
      Put32(h, crc);
      Put32(h, stored);
      Put32(h, size);
      Put16(h, static_cast<std::uint32_t>(e.name.size()));
      Put16(h, 0);  // extra field length
    };
    Put32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += e.data;
    out += e.trailing;

    Put32(central, 0x02014b50);
    Put16(central, (3 << 8) | 20);  // made by Unix
    common(central);
    Put16(central, 0);  // comment length
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, e.unixMode << 16);
    Put32(central, offset);
    central += e.name;
  }
  const auto cdOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  Put32(out, static_cast<std::uint32_t>(central.size()));
  Put32(out, cdOffset);
  Put16(out, 0);
  return out;
}

// `content` deflated as a zip writer stores it (raw deflate), read back from an archive
// libzip wrote.
std::string Deflated(const std::string& content, const stdfs::path& scratch) {
  const std::string path = (scratch / "deflate.zip").string();
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
  zip_int64_t index = zip_file_add(archive, "x", source, 0);
  EXPECT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9), 0);
  EXPECT_EQ(zip_close(archive), 0);
  archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  zip_stat_t st;
  zip_stat_index(archive, 0, 0, &st);
  std::string raw(st.comp_size, '\0');
  zip_file_t* file = zip_fopen_index(archive, 0, ZIP_FL_COMPRESSED);
  EXPECT_EQ(zip_fread(file, raw.data(), raw.size()), static_cast<zip_int64_t>(raw.size()));
  zip_fclose(file);
  zip_discard(archive);
  stdfs::remove(path);
  return raw;
}

std::string ReadFile(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every path below `dir`, relative to it, with a trailing "/" for directories and "@" for
// anything that is neither a directory nor a regular file.
std::vector<std::string> Tree(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    std::string rel = stdfs::relative(entry.path(), dir).string();
    if (entry.is_directory() && !entry.is_symlink()) {
      rel += "/";
    } else if (entry.is_symlink() || !entry.is_regular_file()) {
      rel += "@";
    }
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The extraction directory sits three levels down in a scratch tree, beside a file that
// must stay as it is, so that names climbing one, two or three levels land somewhere
// visible.
class HostileArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    Reset();
  }

  // Empties the scratch tree but for the extraction directory and the bystander file.
  void Reset() {
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(tmp_)) stdfs::remove_all(entry.path(), ec);
    stdfs::create_directories(dest_());
    std::ofstream(tmp_ / "a" / "b" / "bystander") << "keep";
  }
  stdfs::path dest_() const { return tmp_ / "a" / "b" / "out"; }

  // Extracts `bytes` and checks that nothing outside the extraction directory changed.
  Result<std::string> Extract(const std::string& bytes, const ArchiveLimits& limits = {}) {
    const stdfs::path archive = tmp_ / "in.zip";
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
    Result<std::string> top = DeCompress(archive.string(), dest_().string(), limits);
    EXPECT_THAT(Tree(tmp_), ::testing::IsSupersetOf({"a/", "a/b/", "a/b/bystander", "a/b/out/", "in.zip"}));
    for (const std::string& path : Tree(tmp_)) {
      EXPECT_TRUE(path == "a/" || path == "a/b/" || path == "a/b/bystander" || path == "in.zip" ||
                  path.starts_with("a/b/out/"))
          << "written outside the extraction directory: " << path;
      EXPECT_FALSE(path.ends_with("@")) << "not a regular file or directory: " << path;
    }
    EXPECT_EQ(ReadFile(tmp_ / "a" / "b" / "bystander"), "keep");
    if (!top.ok()) {
      EXPECT_TRUE(IsDeCompressError(top.status().message())) << top.status().message();
    }
    return top;
  }

  testutil::TempDir dir_{"archive-hostile-"};
  stdfs::path tmp_{dir_.path()};
};

TEST_F(HostileArchiveTest, NamesThatLeaveTheDirectoryAreRefused) {
  for (const std::string name :
       {"..", "../", "../x", "./../x", ".././x", "../../x", "../../../x", "a/../../x", "dump/../../../x",
        "dump/./../../x", "dump/x/../../../b/bystander", "/x", "//x", "/tmp/x", "/../x", "../a/b/bystander"}) {
    SCOPED_TRACE(name);
    Reset();
    Result<std::string> top = Extract(RawZip({{"dump/first", "1"}, {name, "evil"}, {"dump/last", "2"}}));
    EXPECT_EQ(top.status().message(), "Cross-directory file(" + name + ") are not allowed ");
    EXPECT_THAT(Tree(dest_()), ElementsAre("dump/", "dump/first"));
  }
}

TEST_F(HostileArchiveTest, BackslashesAndControlBytesStayInsideTheDirectory) {
  struct Case {
    std::string name;
    std::string created;  // the path created below the extraction directory
  };
  const std::vector<Case> cases = {
      {"dump/..\\..\\x", "dump/..\\..\\x"},
      {"\\x", "\\x"},
      {"..\\x", "..\\x"},
      {"C:\\x", "C:\\x"},
      {"C:/x", "C:/x"},
      {"dump/a\nb", "dump/a\nb"},
      {"dump/\x01\x1f\x7f", "dump/\x01\x1f\x7f"},
      {"dump/\xff\xfe", "dump/\xff\xfe"},
      {"dump/ \t", "dump/ \t"},
      {"dump/a/./../b", "dump/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Result<std::string> top = Extract(RawZip({{c.name, "content"}}));
    ASSERT_TRUE(top.ok()) << top.status().message();
    EXPECT_EQ(ReadFile(dest_() / c.created), "content");
  }
}

TEST_F(HostileArchiveTest, DuplicateAndClashingNames) {
  // Two entries of one name: the archive is refused when it is opened, before anything is
  // written, whatever the cleaned names would be.
  for (const std::string second : {"dump/a", "dump//a"}) {
    SCOPED_TRACE(second);
    Reset();
    Result<std::string> dup = Extract(RawZip({{"dump/a", "first, longer"}, {"dump/b", "b"}, {second, "second"}}));
    if (second == "dump/a") {
      EXPECT_EQ(dup.status().message(), "open the zip file error: File already exists");
      EXPECT_TRUE(stdfs::is_empty(dest_()));
    } else {
      // Names equal only once cleaned: the later entry replaces the earlier one's content.
      ASSERT_TRUE(dup.ok()) << dup.status().message();
      EXPECT_EQ(ReadFile(dest_() / "dump/a"), "second");
    }
  }

  // A file where a directory is needed, and a directory where a file is to be written.
  Reset();
  EXPECT_THAT(Extract(RawZip({{"dump/a", "file"}, {"dump/a/b", "below a file"}})).status().message(),
              StartsWith("make dir err:"));
  Reset();
  EXPECT_THAT(Extract(RawZip({{"dump/a/", "", ZIP_CM_STORE, std::nullopt, std::nullopt, S_IFDIR | 0755},
                              {"dump/a", "file over a directory"}}))
                  .status()
                  .message(),
              StartsWith("create target file "));
}

TEST_F(HostileArchiveTest, SymbolicLinkEntriesAreNeverLinks) {
  // The classic escape: a link entry pointing out, then an entry written through it.
  for (const std::string target : {"../../..", "/tmp", "../bystander"}) {
    SCOPED_TRACE(target);
    Reset();
    Result<std::string> top = Extract(RawZip({
        {"dump/link", target, ZIP_CM_STORE, std::nullopt, std::nullopt, S_IFLNK | 0777},
        {"dump/link/x", "through the link"},
    }));
    EXPECT_THAT(top.status().message(), StartsWith("make dir err:"));
    EXPECT_EQ(ReadFile(dest_() / "dump/link"), target) << "kept as a regular file";
  }
  // Devices, FIFOs and sockets become regular files too.
  Reset();
  ASSERT_TRUE(Extract(RawZip({{"dump/fifo", "f", ZIP_CM_STORE, std::nullopt, std::nullopt, S_IFIFO | 0644},
                              {"dump/dev", "d", ZIP_CM_STORE, std::nullopt, std::nullopt, S_IFCHR | 0644}}))
                  .ok());
  EXPECT_THAT(Tree(dest_()), ElementsAre("dump/", "dump/dev", "dump/fifo"));
}

TEST_F(HostileArchiveTest, ContentThatDisagreesWithItsDeclaredSize) {
  const std::string big(100000, 'z');
  const std::string deflated = Deflated(big, tmp_);
  struct Case {
    std::string what;
    RawEntry entry;
  };
  const std::vector<Case> cases = {
      {"stored, declared shorter than stored", {"dump/a", "0123456789", ZIP_CM_STORE, 5, Crc32("01234")}},
      {"stored, declared longer than stored", {"dump/a", "01234", ZIP_CM_STORE, 10, Crc32("0123456789")}},
      {"deflated, expands beyond the declared size", {"dump/a", deflated, ZIP_CM_DEFLATE, 100, Crc32(big)}},
      {"deflated, ends before the declared size", {"dump/a", deflated, ZIP_CM_DEFLATE, 200000, Crc32(big)}},
      {"checksum does not match", {"dump/a", "content", ZIP_CM_STORE, std::nullopt, 0x12345678}},
      {"not a deflate stream", {"dump/a", "certainly not deflate", ZIP_CM_DEFLATE, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Result<std::string> top = Extract(RawZip({c.entry}));
    EXPECT_THAT(top.status().message(), StartsWith("copy dump/a file content error:"));
    const std::uint64_t declared = c.entry.size.value_or(c.entry.data.size());
    if (stdfs::exists(dest_() / "dump/a")) {
      EXPECT_LE(stdfs::file_size(dest_() / "dump/a"), declared);
    }
  }
  // Bytes after an entry's counted data are never read.
  Reset();
  RawEntry padded{"dump/a", "0123", ZIP_CM_STORE};
  padded.trailing = "TRAILING GARBAGE";
  Result<std::string> top = Extract(RawZip({padded, {"dump/b", "b"}}));
  ASSERT_TRUE(top.ok()) << top.status().message();
  EXPECT_EQ(ReadFile(dest_() / "dump/a"), "0123");
  EXPECT_EQ(ReadFile(dest_() / "dump/b"), "b");
}

TEST_F(HostileArchiveTest, TruncatedArchives) {
  const std::string whole =
      RawZip({{"dump/a.yaml", "kind: ConfigMap\n"}, {"dump/ns/b.yaml", std::string(300, 'b')}, {"dump/c", "c"}});
  for (std::size_t len = 0; len < whole.size(); ++len) {
    SCOPED_TRACE(len);
    Reset();
    Result<std::string> top = Extract(whole.substr(0, len));
    EXPECT_THAT(top.status().message(), StartsWith("open the zip file error: "));
  }
}

TEST_F(HostileArchiveTest, CorruptedArchives) {
  const std::string whole = RawZip({{"dump/a.yaml", "kind: ConfigMap\n"}, {"dump/ns/b.yaml", "b"}, {"dump/c", "c"}});
  for (std::size_t i = 0; i < whole.size(); ++i) {
    for (unsigned char value : {0x00, 0xff, 0x2f}) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " = " << int{value});
      if (static_cast<unsigned char>(whole[i]) == value) continue;
      Reset();
      std::string bytes = whole;
      bytes[i] = static_cast<char>(value);
      (void)Extract(bytes);  // any outcome but a crash, within the directory, with our message
    }
  }
}

TEST_F(HostileArchiveTest, CompressionBombs) {
  // One entry: declared beyond the entry limit, refused before anything is written.
  const std::string limit(6553601, '\0');
  Result<std::string> one =
      Extract(RawZip({{"dump/bomb", Deflated(limit, tmp_), ZIP_CM_DEFLATE, static_cast<std::uint32_t>(limit.size())}}));
  EXPECT_EQ(one.status().message(), "the file or dir being uncompressed is too large");
  EXPECT_TRUE(stdfs::is_empty(dest_()));

  // Many small entries that expand to more than the total limit: extraction stops at it.
  Reset();
  const std::string mebibyte(1 << 20, '\0');
  const std::string packed = Deflated(mebibyte, tmp_);
  const std::uint32_t crc = Crc32(mebibyte);
  std::vector<RawEntry> entries;
  for (int i = 0; i < 30; ++i) entries.push_back({"dump/f" + std::to_string(i), packed, ZIP_CM_DEFLATE, 1 << 20, crc});
  ArchiveLimits limits;
  limits.maxTotalSize = 10 << 20;
  Result<std::string> many = Extract(RawZip(entries), limits);
  EXPECT_EQ(many.status().message(), "the file or dir being uncompressed is too large");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dest_() / "dump"), stdfs::directory_iterator()), 11);
}

// Memory stays bounded while a bomb at the default limits is extracted: about 111 MB of
// content from 100 KB of archive. Measured in a child process, whose peak resident size
// starts from the parent's size at the fork.
TEST_F(HostileArchiveTest, BombExtractionMemoryIsBounded) {
  const std::string content(6553600, '\0');
  const std::string packed = Deflated(content, tmp_);
  const std::uint32_t crc = Crc32(content);
  std::vector<RawEntry> entries;
  for (int i = 0; i < 20; ++i) entries.push_back({"dump/f" + std::to_string(i), packed, ZIP_CM_DEFLATE, 6553600, crc});
  const std::string archive = (tmp_ / "bomb.zip").string();
  std::ofstream(archive, std::ios::binary) << RawZip(entries);

  std::ifstream statm("/proc/self/statm");
  long pagesTotal = 0, pagesResident = 0;
  statm >> pagesTotal >> pagesResident;
  const long residentBefore = pagesResident * ::sysconf(_SC_PAGESIZE);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<std::string> top = DeCompress(archive, dest_().string());
    ::_exit(!top.ok() && top.status().message() == "the file or dir being uncompressed is too large" ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the bomb was not refused at the total limit";
  const long grown = usage.ru_maxrss * 1024L - residentBefore;
  EXPECT_LT(grown, 32L << 20) << "extraction grew the process by " << grown << " bytes";
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dest_() / "dump"), stdfs::directory_iterator()), 17);
}

}  // namespace
}  // namespace arkvale::util
