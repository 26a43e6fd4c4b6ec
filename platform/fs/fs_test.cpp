/*
 * Checks the path helpers on fixed strings, then runs the real file system through one long
 * scenario in a temporary directory. The steps of that scenario build on one another: the file
 * created in x/y is renamed to g, the walk expects exactly that state, and the removals at the end
 * need the tree made after the walk. A step added or moved midway can change what the later ones
 * see.
 */
#include "platform/fs/fs.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/testing.h"

namespace arkvale::fs {
namespace {

using ::testing::ElementsAre;

using testutil::TempDir;

TEST(FsTest, CleanAndDir) {
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", "."},         {"/", "/"},      {"a//b/", "a/b"},          {"./a/./b", "a/b"},
      {"a/../..", ".."}, {"/../a", "/a"}, {"/tmp/out/", "/tmp/out"}, {"a/b/../c", "a/c"},
      {"..", ".."},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(Clean(in), want) << in;
  EXPECT_EQ(Dir("a/b"), "a");
  EXPECT_EQ(Dir("b"), ".");
  EXPECT_EQ(Dir("/b"), "/");
  // The trailing slash counts as an empty last element, so only it goes.
  EXPECT_EQ(Dir("/tmp/out/"), "/tmp/out");
}

TEST(FsTest, OperationsOnTheRealFileSystem) {
  TempDir dir;
  FileSystem& fs = OS();
  const std::string nested = dir.path() + "/x/y";
  ASSERT_TRUE(fs.MkdirAll(nested, 0700).ok());
  ASSERT_TRUE(fs.MkdirAll(nested, 0700).ok()) << "an existing directory is accepted";
  // 0700 has no group or other bits, so a usual umask leaves it whole.
  EXPECT_EQ(fs.Lstat(nested)->mode, 0700u);

  Result<std::unique_ptr<File>> f = fs.CreateExclusive(nested + "/f", 0600);
  ASSERT_TRUE(f.ok()) << f.status().message();
  ASSERT_TRUE((*f)->Write("hello").ok());
  ASSERT_TRUE((*f)->Close().ok());
  EXPECT_FALSE((*f)->Close().ok());
  EXPECT_EQ(fs.Lstat(nested + "/f")->size, 5);
  EXPECT_EQ(fs.Lstat(nested + "/f")->mode, 0600u);
  EXPECT_EQ(fs.CreateExclusive(nested + "/f", 0600).status().message(), "open " + nested + "/f: file exists");
  EXPECT_EQ(fs.CreateExclusive(nested + "/f", 0600).status().errno_value(), EEXIST) << "taken names are told apart";

  ASSERT_TRUE(fs.Rename(nested + "/f", dir.path() + "/g").ok());
  EXPECT_EQ(fs.Remove(nested + "/f").message(), "remove " + nested + "/f: no such file or directory");
  EXPECT_TRUE(fs.Remove(nested + "/f").Is(ErrorKind::kIo));
  EXPECT_EQ(fs.Remove(nested + "/f").errno_value(), ENOENT);

  // Paths are recorded without the temporary prefix, so the root shows as an empty text. y is
  // empty by now because f was moved to g.
  std::vector<std::string> seen;
  ASSERT_TRUE(Walk(fs, dir.path(), [&](const std::string& p, const Result<FileInfo>& info) {
                EXPECT_TRUE(info.ok());
                seen.push_back(p.substr(dir.path().size()));
                return Status();
              }).ok());
  EXPECT_THAT(seen, ElementsAre("", "/g", "/x", "/x/y"));

  // A tree with files at several levels and a link to a directory outside it: the link
  // goes, what it points to stays.
  ASSERT_TRUE(fs.MkdirAll(nested + "/z", 0700).ok());
  ASSERT_TRUE(fs.MkdirAll(dir.path() + "/outside", 0700).ok());
  for (const std::string& file : {nested + "/a", nested + "/z/b", dir.path() + "/x/c", dir.path() + "/outside/d"}) {
    // The returned file is dropped at once, and its destructor closes it.
    ASSERT_TRUE(fs.CreateExclusive(file, 0600).ok()) << file;
  }
  ASSERT_EQ(::symlink((dir.path() + "/outside").c_str(), (nested + "/link").c_str()), 0);
  ASSERT_TRUE(fs.RemoveAll(dir.path() + "/x").ok());
  ASSERT_TRUE(fs.RemoveAll(dir.path() + "/x").ok()) << "a missing path is not an error";
  EXPECT_FALSE(fs.Lstat(dir.path() + "/x").ok());
  EXPECT_TRUE(fs.Lstat(dir.path() + "/outside/d").ok());
  ASSERT_TRUE(fs.RemoveAll(dir.path() + "/g").ok()) << "a file alone";
  EXPECT_FALSE(fs.Lstat(dir.path() + "/g").ok());
  // rel need not exist, as the path is cleaned as text.
  Result<std::string> abs = Abs(fs, "rel/../a");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(*abs, Clean(*fs.Getwd() + "/a"));
}

}  // namespace
}  // namespace arkvale::fs
