// A backup whose writes fail: a file-size limit on the process (the object files or only
// the archive outgrow it) and, where the test may mount one, a full file system. The backup
// fails naming the path and the cause, removes its dump directory and keeps the earlier
// archive.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/kube/cluster_testing.h"
#include "platform/testing/testing.h"

namespace arkvale::cmds {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Matcher;

constexpr int kObjects = 30;  // of 1.5 kB each: a dump of about 60 kB

// A small tmpfs mounted on a fresh directory while it lives (needs root).
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, const std::string& size) : dir_(dir) {
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

struct Case {
  const char* name;
  std::string fsize;  // prlimit's --fsize (bytes); empty: none
  bool fullDisk;      // the working directory is a 48 kB tmpfs
  Matcher<std::string> error;
};

TEST(DiskFullTest, BackupFailsAndKeepsTheEarlierArchive) {
  const std::string ns = kube::testing::CreateNamespace("diskfull");
  std::string items;
  for (int i = 0; i < kObjects; ++i) {
    nlohmann::json cm = {{"apiVersion", "v1"},
                         {"kind", "ConfigMap"},
                         {"metadata", {{"name", "cm-" + std::to_string(i)}, {"namespace", ns}}},
                         {"data", {{"value", std::string(1500, 'x')}}}};
    items += cm.dump() + "\n";
  }
  testutil::TempDir seed("arkvale-diskfull-seed-");
  ASSERT_EQ(kube::testing::Kubectl("create -f " + seed.Write("cms.json", items)).status, 0);

  const bool root = ::geteuid() == 0;
  std::vector<Case> cases = {
      // Each object file (about 1.6 kB) is over the limit: the recorder's writes fail.
      {"object files over the file-size limit", "1000", false,
       AllOf(HasSubstr("failed to write the dump: "), HasSubstr("file too large"), HasSubstr("/" + ns + "/"))},
      // The files fit, the archive (about 60 kB) does not.
      {"archive over the file-size limit", "20000", false,
       AllOf(HasSubstr("failed to compress arkvale-dump: "), HasSubstr("file too large"),
             HasSubstr("/.dump.zip.temp-"))},
  };
  // Without root no file system can be mounted; the file-size limit above stands in for it.
  if (root) cases.push_back({"full file system", "", true, HasSubstr("no space left on device")});
  std::printf("running as %s: %zu cases\n", root ? "root (with a full tmpfs)" : "non-root (file-size limits only)",
              cases.size());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir work("arkvale-diskfull-");
    std::optional<SmallFileSystem> small;
    if (c.fullDisk) {
      small.emplace(work.path(), "48k");
      ASSERT_TRUE(small->mounted()) << "mount tmpfs on " << work.path() << ": " << small->error();
    }
    const std::string kept = "an earlier archive of the same name";
    work.Write("dump.zip", kept);
    std::vector<std::string> argv;
    if (!c.fsize.empty()) argv = {"prlimit", "--fsize=" + c.fsize, "--"};
    argv.insert(argv.end(),
                {ARKVALE_BINARY, "backup", "-k", kube::testing::KubeconfigPath("admin"), "-n", ns, "-d", "dump"});
    testutil::ProcessResult run =
        testutil::RunProcess(argv, {.env = {{"KUBECONFIG", std::nullopt}}, .cwd = work.path(), .timeout_seconds = 120});
    EXPECT_EQ(run.exit_status, 255) << run.out << run.err;
    EXPECT_THAT(run.out, c.error) << run.err;
    EXPECT_THAT(run.err, ::testing::Not(HasSubstr("Backup success")));
    EXPECT_THAT(testutil::ListDir(work.path()), ElementsAre("dump.zip"));
    EXPECT_EQ(work.Read("dump.zip"), kept);
  }
}

}  // namespace
}  // namespace arkvale::cmds
