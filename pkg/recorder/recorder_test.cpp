/*
 * Drives a Listener against a real temporary directory and checks the files, the table of sums,
 * the counters and the logged errors that result. Most cases hand notifications straight to the
 * private handlers through ListenerTestPeer, on the test's own thread, so no loop runs and each
 * effect is visible when the call returns. FailingFs sits between the recorder and the disk to
 * make one chosen operation fail and to count file creations. The two sweep tests also start the
 * real loop; the first paces it with a fake clock, so no test waits for real time to pass.
 */
#include "pkg/recorder/recorder.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/testing/testing.h"

namespace arkvale::recorder {
namespace {

// A content sum as 64 lowercase hexadecimal digits.
std::string hex(const contentSum& sum) {
  std::string out;
  // The zero padding fixes the length: the byte 10 becomes "0a", not "a", so 32 bytes give 64
  // digits and two different sums cannot print alike.
  for (uint8_t b : sum) out += fmt::format("{:02x}", b);
  return out;
}
std::string genSum(std::string_view data) { return hex(sumOf(data)); }

}  // namespace

// Listener names this class as a friend, which opens its private members to the tests. The calls
// run file operations on the caller's thread, so use them only on a Listener whose loop is not
// running.
class ListenerTestPeer {
 public:
  static void process(Listener& l, const event::Notification& n) { l.processNextEvent(n); }
  static std::string relativePath(const Listener& l, const std::string& path) { return l.relativePath(path); }
  // The table of written files: relative path -> content sum in hexadecimal.
  static std::map<std::string, std::string> actives(const Listener& l) {
    // The table is read without `activesLock`, which holds only as long as no loop is changing it.
    // The sums are copied out as text, so a failed expectation prints something readable.
    std::map<std::string, std::string> out;
    for (const auto& [path, file] : l.actives) out.emplace(path, hex(file.sum));
    return out;
  }
  static void sweep(Listener& l) { l.deleteObsoleteFiles(); }
};

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using testutil::TempDir;

// The real file system, with one operation failing on demand and file creations counted.
class FailingFs final : public fs::FileSystem {
 public:
  // Compared as a whole word by each operation; empty lets everything through. It can be changed
  // between two notifications, but a file that is already open keeps the value it was created
  // with.
  std::string fail;  // "mkdir", "create", "write", "close", "rename", "remove", "lstat", "getwd"
  int creates = 0;

  Status MkdirAll(const std::string& path, mode_t perm) override {
    if (fail == "mkdir") return Status::Errorf("mkdir {}: read-only file system", path);
    return fs::OS().MkdirAll(path, perm);
  }
  Result<std::unique_ptr<fs::File>> CreateExclusive(const std::string& path, mode_t perm) override {
    // Counted before the failure check, so a refused attempt counts too. A test can thus tell "not
    // written again" from "tried and failed".
    ++creates;
    if (fail == "create") return Status::Errorf("open {}: no space left on device", path);
    Result<std::unique_ptr<fs::File>> f = fs::OS().CreateExclusive(path, perm);
    if (!f.ok()) return f;
    // The real file is wrapped because write and close fail on the file object, not on the file
    // system.
    return std::unique_ptr<fs::File>(std::make_unique<file>(std::move(*f), fail));
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (fail == "rename") return Status::Errorf("rename {} {}: permission denied", from, to);
    return fs::OS().Rename(from, to);
  }
  Status Remove(const std::string& path) override {
    if (fail == "remove") return Status::Errorf("remove {}: permission denied", path);
    return fs::OS().Remove(path);
  }
  Status RemoveAll(const std::string& path) override { return fs::OS().RemoveAll(path); }
  Result<fs::FileInfo> Lstat(const std::string& path) override {
    // Limited to paths containing "broken", so a sweep can get past other entries before it meets
    // the failing one.
    if (fail == "lstat" && path.find("broken") != std::string::npos) {
      return Status::Errorf("lstat {}: input/output error", path);
    }
    return fs::OS().Lstat(path);
  }
  Result<std::vector<std::string>> ReadDirNames(const std::string& path) override {
    return fs::OS().ReadDirNames(path);
  }
  Result<std::string> Getwd() override {
    if (fail == "getwd") return Status::Error("getwd: no such file or directory");
    return fs::OS().Getwd();
  }

 private:
  class file final : public fs::File {
   public:
    file(std::unique_ptr<fs::File> f, std::string fail) : f_(std::move(f)), fail_(std::move(fail)) {}
    const std::string& Name() const override { return f_->Name(); }
    Status Write(std::string_view data) override {
      // Fails before any byte reaches the disk, so the temporary file exists but stays empty.
      if (fail_ == "write") return Status::Errorf("write {}: no space left on device", Name());
      return f_->Write(data);
    }
    Status Close() override {
      // The real file is closed first even when a failure is wanted; otherwise the simulated error
      // would leave the descriptor open.
      Status s = f_->Close();
      if (fail_ == "close") return Status::Errorf("close {}: input/output error", Name());
      return s;
    }

   private:
    std::unique_ptr<fs::File> f_;
    std::string fail_;
  };
};

// Takes the kind first, while the Notification holds the key before the kind. Both are strings, so
// a swap would compile and only show up as a wrong path.
event::Notification upsert(const std::string& kind, const std::string& key, const std::string& yaml) {
  return event::Notification{event::Upsert, key, kind, yaml};
}
event::Notification del(const std::string& kind, const std::string& key) {
  return event::Notification{event::Delete, key, kind, ""};
}

// Follows two objects through write, resend, change, delete and rewrite, checking disk, table and
// counters along the way.
TEST(RecorderTest, LayoutModesAndUnchangedContent) {
  TempDir dir;
  FailingFs fs;
  auto l = Listener::New(event::New(), dir.path(), std::chrono::seconds(300), false, fs);
  ListenerTestPeer::process(*l, upsert("deployment", "shop/web", "kind: Deployment\n"));
  ListenerTestPeer::process(*l, upsert("namespace", "shop", "kind: Namespace\n"));
  // The same object with the same bytes: its sum matches the table, so the count of creations
  // below stays at 2 after three notifications.
  ListenerTestPeer::process(*l, upsert("deployment", "shop/web", "kind: Deployment\n"));
  EXPECT_EQ(fs.creates, 2) << "identical bytes are written once";
  EXPECT_THAT(dir.Tree(), ElementsAre("namespace-shop.yaml", "shop", "shop/deployment-web.yaml"));
  // The directory has mode 0700 and the file below 0600, so group and others get no access to the
  // dump.
  EXPECT_EQ(std::filesystem::status(dir.path() + "/shop").permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(dir.path() + "/shop/deployment-web.yaml").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_THAT(
      ListenerTestPeer::actives(*l),
      UnorderedElementsAre(
          std::pair<const std::string, std::string>("/namespace-shop.yaml", genSum("kind: Namespace\n")),
          std::pair<const std::string, std::string>("/shop/deployment-web.yaml", genSum("kind: Deployment\n"))));
  EXPECT_EQ(genSum("kind: Deployment\n").size(), 64u);
  EXPECT_NE(genSum("a"), genSum("b"));

  ListenerTestPeer::process(*l, upsert("deployment", "shop/web", "kind: Deployment\nspec: {}\n"));
  EXPECT_EQ(dir.Read("shop/deployment-web.yaml"), "kind: Deployment\nspec: {}\n");
  EXPECT_THAT(dir.Tree(), ElementsAre("namespace-shop.yaml", "shop", "shop/deployment-web.yaml"))
      << "no temporary file remains";
  EXPECT_EQ(l->GetStats().objects, 2);
  EXPECT_EQ(l->GetStats().kinds, 2);

  ListenerTestPeer::process(*l, del("deployment", "shop/web"));
  EXPECT_THAT(dir.Tree(), ElementsAre("namespace-shop.yaml", "shop"));
  // The delete must drop the table entry together with the file. If the sum stayed, the next
  // upsert with these same bytes would pass for unchanged and no file would come back.
  EXPECT_EQ(ListenerTestPeer::actives(*l).count("/shop/deployment-web.yaml"), 0u);
  EXPECT_EQ(l->GetStats().kinds, 1);
  ListenerTestPeer::process(*l, upsert("deployment", "shop/web", "kind: Deployment\nspec: {}\n"));
  EXPECT_EQ(dir.Read("shop/deployment-web.yaml"), "kind: Deployment\nspec: {}\n") << "written again after a delete";
  // Two deployments and one namespace: three objects, but two kinds.
  ListenerTestPeer::process(*l, upsert("deployment", "shop/api", "kind: Deployment\n"));
  EXPECT_EQ(l->GetStats().objects, 3);
  EXPECT_EQ(l->GetStats().kinds, 2) << "a kind counted again after its last file went, and once for two files";
  // The kind's counter falls from 2 to 1 and then to 0, and only at 0 does the kind stop being
  // counted.
  ListenerTestPeer::process(*l, del("deployment", "shop/web"));
  ListenerTestPeer::process(*l, del("deployment", "shop/api"));
  ListenerTestPeer::process(*l, del("namespace", "shop"));
  EXPECT_EQ(l->GetStats().objects, 0);
  EXPECT_EQ(l->GetStats().kinds, 0);
}

// The kind "foo" with the name "bar-baz" and the kind "foo-bar" with the name "baz" name the
// same file: the second object is an error, the first object's file stays as it was, and a
// delete of the second leaves it too.
TEST(RecorderTest, TwoObjectsNeverShareAFile) {
  TempDir dir;
  FailingFs fs;
  auto l = Listener::New(event::New(), dir.path(), std::chrono::seconds(300), false, fs);
  testutil::LogCapture errors;
  ListenerTestPeer::process(*l, upsert("foo", "shop/bar-baz", "kind: Foo\n"));
  ListenerTestPeer::process(*l, upsert("foo-bar", "shop/baz", "kind: FooBar\n"));
  // The kind has to be compared before the content sum. With the sum first, these bytes would look
  // like an unchanged file and the clash would go unreported.
  ListenerTestPeer::process(*l, upsert("foo-bar", "shop/baz", "kind: Foo\n"));  // same bytes: still another object
  ListenerTestPeer::process(*l, del("foo-bar", "shop/baz"));
  // A key without a namespace puts the file in the root as foo-bar-baz.yaml, so it does not meet
  // shop/foo-bar-baz.yaml.
  ListenerTestPeer::process(*l, upsert("foo", "bar-baz", "kind: Foo\n"));  // cluster-scoped: another directory
  const std::string clash =
      "the file shop/foo-bar-baz.yaml holds an object of kind foo already: two objects would share it";
  // Three errors from five notifications: the two upserts of foo-bar and its delete.
  EXPECT_THAT(errors.Messages('E'),
              ElementsAre("failed to delete or save shop/baz: " + clash, "failed to delete or save shop/baz: " + clash,
                          "failed to delete or save shop/baz: " + clash));
  EXPECT_THAT(dir.Tree(), ElementsAre("foo-bar-baz.yaml", "shop", "shop/foo-bar-baz.yaml"));
  EXPECT_EQ(dir.Read("shop/foo-bar-baz.yaml"), "kind: Foo\n");
  const Listener::Stats stats = l->GetStats();
  EXPECT_EQ(stats.objects, 2);
  EXPECT_EQ(stats.failures, 3) << "each one fails the backup";
  EXPECT_EQ(stats.firstFailure.message(), clash);
}

TEST(RecorderTest, RelativeDumpDirectoryAndPaths) {
  FailingFs fs;
  const std::string cwd = *fs.Getwd();
  auto l = Listener::New(event::New(), "out/dump-1/", std::chrono::seconds(300), false, fs);
  // The working directory is put in front of the relative directory, and its trailing slash does
  // not become a double one.
  EXPECT_EQ(*getPath(fs, "out/dump-1/", upsert("node", "worker-1", "")), cwd + "/out/dump-1/node-worker-1.yaml");
  // The dots in the name are kept and ".yaml" is still appended, so a name that seems to have an
  // extension gets a second one.
  EXPECT_EQ(*getPath(fs, "/d", upsert("configmap", "kube-system/kube-root-ca.crt", "")),
            "/d/kube-system/configmap-kube-root-ca.crt.yaml");
  // The prefix is removed in its absolute form although the Listener was given a relative
  // directory. The leading separator stays, as the keys of the table begin with one.
  EXPECT_EQ(ListenerTestPeer::relativePath(*l, cwd + "/out/dump-1/shop/deployment-web.yaml"),
            "/shop/deployment-web.yaml");
  // A path outside the dump directory comes back unchanged.
  EXPECT_EQ(ListenerTestPeer::relativePath(*l, "/elsewhere/x.yaml"), "/elsewhere/x.yaml");

  // Set after the Listener exists: the path is resolved for each notification, so the failure
  // appears here and not in the constructor.
  fs.fail = "getwd";
  testutil::LogCapture errors;
  ListenerTestPeer::process(*l, upsert("node", "worker-1", "x"));
  EXPECT_THAT(errors.Messages('E'), ElementsAre("failed to get worker-1 path: getwd: no such file or directory"));
}

// Breaks each step of a save in turn, in the order in which a save takes them, then repeats the
// same notification on a healthy disk.
TEST(RecorderTest, FailedWritesAreReportedAndRetriedByTheNextNotification) {
  struct Case {
    std::string fail;
    std::string want;  // with D for the directory, T for the temporary file
    // True from the write step on: the temporary file has been created by then, and a failed save
    // leaves it in place.
    bool temp_remains;
  };
  const std::vector<Case> cases = {
      {"mkdir", "can't create local directory D/shop: mkdir D/shop: read-only file system", false},
      {"create", "failed to create a temporary file: open T: no space left on device", false},
      {"write", "failed to write to T on disk: write T: no space left on device", true},
      {"close", "failed to close a temporary file: close T: input/output error", true},
      {"rename", "failed to rename T to D/shop/configmap-a.yaml: rename T D/shop/configmap-a.yaml: permission denied",
       true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    FailingFs fs;
    fs.fail = c.fail;
    auto l = Listener::New(event::New(), dir.path(), std::chrono::seconds(300), false, fs);
    testutil::LogCapture errors;
    ListenerTestPeer::process(*l, upsert("configmap", "shop/a", "data: {}\n"));
    std::vector<std::string> tree = dir.Tree();
    std::string temp;
    for (const std::string& e : tree) {
      // `rfind` with position 0 can match only at the start, so this is a prefix test.
      if (e.rfind("shop/.temp-arkvale-", 0) == 0) temp = dir.path() + "/" + e;
    }
    EXPECT_EQ(!temp.empty(), c.temp_remains) << c.fail << ": " << ::testing::PrintToString(tree);
    if (!temp.empty()) {
      // The terms are the separator (1), "shop/" (5), ".temp-arkvale-" (14) and the digits (9).
      EXPECT_EQ(temp.size(), dir.path().size() + 1 + 5 + 14 + 9) << "nine random digits";
    }
    // ASSERT, not EXPECT: the next line reads element 0, which must exist.
    ASSERT_EQ(errors.Messages('E').size(), 1u) << c.fail;
    std::string line = errors.Messages('E')[0];
    // The name of a temporary file that was not created is random too.
    if (temp.empty()) {
      size_t at = line.find(dir.path() + "/shop/.temp-arkvale-");
      // The name is cut out of the message by its known length: "/shop/" is 6 characters, then the
      // prefix and the digits. The mkdir message names no temporary file, so `temp` stays empty
      // there.
      if (at != std::string::npos) temp = line.substr(at, dir.path().size() + 6 + 14 + 9);
    }
    // One pass, so that a 'T' or "D/" in the random names is not taken for a placeholder.
    std::string want = "failed to delete or save shop/a: ";
    for (size_t i = 0; i < c.want.size(); ++i) {
      if (c.want[i] == 'T') {
        // Only the 'D' is replaced; the slash that identified it is copied by the next round, so
        // "D/shop" becomes the directory followed by "/shop".
        want += temp;
      } else if (c.want.compare(i, 2, "D/") == 0) {
        want += dir.path();
      } else {
        want += c.want[i];
      }
    }
    EXPECT_EQ(line, want) << c.fail;
    // The table may be updated only after the rename has succeeded. An entry left by a failed save
    // would make the repeated notification below look unchanged, and the object would be lost from
    // the dump.
    EXPECT_THAT(ListenerTestPeer::actives(*l), IsEmpty()) << c.fail;

    fs.fail.clear();
    ListenerTestPeer::process(*l, upsert("configmap", "shop/a", "data: {}\n"));
    EXPECT_EQ(dir.Read("shop/configmap-a.yaml"), "data: {}\n") << c.fail << ": the same object is tried again";
  }
}

TEST(RecorderTest, DeleteOfAFileNeverWritten) {
  TempDir dir;
  auto l = Listener::New(event::New(), dir.path(), std::chrono::seconds(300), false);
  testutil::LogCapture errors;
  ListenerTestPeer::process(*l, del("configmap", "shop/none"));
  EXPECT_THAT(errors.Messages('E'), ElementsAre("failed to delete or save shop/none: remove " + dir.path() +
                                                "/shop/configmap-none.yaml: no such file or directory"));
  EXPECT_THAT(dir.Tree(), IsEmpty());
  // The error is logged but not counted, unlike the refused delete in TwoObjectsNeverShareAFile,
  // which does add to the failures.
  EXPECT_EQ(l->GetStats().failures, 0) << "the dump lacks nothing: the run must not fail for it";
}

TEST(RecorderTest, DryRunTouchesNothing) {
  TempDir dir;
  // A real sweep would remove this file, since it ends in ".yaml" and was not written in this run.
  dir.Write("old.yaml", "x");
  auto l = Listener::New(event::New(), dir.path(), std::chrono::seconds(300), true);
  ListenerTestPeer::process(*l, upsert("configmap", "shop/a", "data: {}\n"));
  ListenerTestPeer::process(*l, del("configmap", "shop/b"));
  ListenerTestPeer::sweep(*l);
  EXPECT_THAT(dir.Tree(), ElementsAre("old.yaml"));
}

TEST(RecorderTest, SweepRemovesOnlyYamlFilesNotWrittenInThisRun) {
  TempDir dir;
  dir.Write("old.yaml", "x");
  dir.Write("old.yml", "x");
  dir.Write("notes.txt", "x");
  // An old temporary file does not end in ".yaml", so the sweep leaves it.
  dir.Write("shop/.temp-arkvale-123456789", "x");
  dir.Write("gone/deployment-x.yaml", "x");
  std::filesystem::create_directories(dir.path() + "/empty");
  // Declared before the Listener because the clock has to outlive it.
  sync::FakeClock clock;
  auto notifier = event::New();
  auto l = Listener::New(notifier, dir.path(), std::chrono::seconds(300), false, fs::OS(), clock);
  l->Start();
  notifier->Send(upsert("configmap", "shop/kept", "data: {}\n"));
  // Waits until the loop has its timer on the fake clock. Stepping earlier would advance the time
  // before the timer was set, and the sweep would then not be due at 300 seconds.
  clock.BlockUntilWaiters(1);
  clock.Step(std::chrono::seconds(299));
  // A notification that is ignored: once it is taken, the loop is idle again.
  notifier->Send(event::Notification{static_cast<event::Action>(7), "x", "x", ""});
  // Six files, counting the new configmap, and the directories shop, gone and empty.
  EXPECT_EQ(dir.Tree().size(), 9u) << "no sweep before one full interval";
  // 299 + 1 reaches the interval of 300 seconds exactly.
  clock.Step(std::chrono::seconds(1));
  notifier->Send(event::Notification{static_cast<event::Action>(7), "x", "x", ""});
  // The loop must have ended before the tree is read, or a sweep could still be changing it.
  l->Stop();
  // Two of the nine entries are gone, old.yaml and gone/deployment-x.yaml. The directory that the
  // second one leaves empty stays.
  EXPECT_THAT(dir.Tree(), ElementsAre("empty", "gone", "notes.txt", "old.yml", "shop", "shop/.temp-arkvale-123456789",
                                      "shop/configmap-kept.yaml"));
}

TEST(RecorderTest, SweepStopsAtAnEntryWithoutStatusAndStopRunsNoSweep) {
  TempDir dir;
  dir.Write("a.yaml", "x");
  dir.Write("broken.yaml", "x");
  dir.Write("c.yaml", "x");
  FailingFs fs;
  fs.fail = "lstat";
  auto l = Listener::New(event::New(), dir.path(), std::chrono::seconds(300), false, fs);
  testutil::LogCapture errors;
  ListenerTestPeer::sweep(*l);
  // Entries are visited in name order: a.yaml is removed, broken.yaml ends the sweep, and c.yaml
  // is not reached although it would qualify.
  EXPECT_THAT(errors.Messages('E'), ElementsAre("failed to gc some files: can't stat " + dir.path() + "/broken.yaml"));
  EXPECT_THAT(dir.Tree(), ElementsAre("broken.yaml", "c.yaml"));

  dir.Write("stale.yaml", "x");
  auto started = Listener::New(event::New(), dir.path(), std::chrono::seconds(300), false);
  started->Start();
  // The interval has not passed, so stale.yaml would vanish only if stopping ran a last sweep.
  started->Stop();
  EXPECT_THAT(dir.Tree(), ElementsAre("broken.yaml", "c.yaml", "stale.yaml"));
}

}  // namespace
}  // namespace arkvale::recorder
