/*
 * Checks two owners of system resources against the real file system: PrivateDir for a directory
 * and UniqueFd for a file descriptor. Both tests let an owner go out of scope and then ask the
 * system whether the resource is gone.
 */
#include "platform/fs/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/fd.h"
#include "platform/testing/testing.h"

namespace arkvale::fs {
namespace {

using testutil::TempDir;

TEST(PrivateDirTest, OwnsItsDirectoryAndWhatIsInIt) {
  TempDir parent;
  std::string path;
  {
    // The parent ends in "/./", so the name is built as "PARENT/.//run-XXXXXX"; normalizing must
    // turn it into "PARENT/run-XXXXXX".
    Result<std::unique_ptr<PrivateDir>> dir = PrivateDir::Make(parent.path() + "/./", "run-");
    ASSERT_TRUE(dir.ok()) << dir.status().message();
    path = (*dir)->path();
    EXPECT_EQ(path.rfind(parent.path() + "/run-", 0), 0u) << path << ": absolute and clean";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::filesystem::create_directories(path + "/a/b");
    // The path occurs twice, which checks that the search goes on after the first removal.
    EXPECT_EQ((*dir)->Relative("open " + path + "/a/b: x; " + path + "/c"), "open a/b: x; c");
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "removed with everything in it";

  Result<std::unique_ptr<PrivateDir>> missing = PrivateDir::Make(parent.path() + "/none", "run-", "scratch directory");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(),
            "create a scratch directory in " + parent.path() + "/none: no such file or directory");
  EXPECT_EQ(missing.status().errno_value(), ENOENT);
}

TEST(UniqueFdTest, ClosesWhatItHoldsOnce) {
  TempDir dir;
  const std::string file = dir.path() + "/f";
  int raw = -1;
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    raw = fd.get();
    UniqueFd moved = std::move(fd);
    EXPECT_FALSE(fd.valid()) << "the moved-from owner closes nothing";  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.get(), raw);
  }
  // F_GETFD fails on a descriptor that is not open, so it probes without changing anything.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed by its owner";

  UniqueFd kept(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const int released = kept.release();
  EXPECT_NE(::fcntl(released, F_GETFD), -1) << "released, not closed";
  UniqueFd again(released);
  EXPECT_TRUE(again.Close().ok());
  EXPECT_FALSE(again.valid());

  // Nothing is opened after again.Close(), so the number is still unused and closing it reports
  // EBADF.
  UniqueFd bad(released);  // closed above
  Status closed = bad.Close();
  EXPECT_EQ(closed.message(), "close: bad file descriptor");
  EXPECT_EQ(closed.errno_value(), EBADF);
}

}  // namespace
}  // namespace arkvale::fs
