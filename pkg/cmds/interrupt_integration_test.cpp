// The program interrupted by SIGINT or SIGTERM while it works against a real cluster: it
// stops, removes what it made in its working directory, keeps the earlier archive and
// exits with 128 + the signal's number.
//
// The run must still be going when the signal comes, so the cluster holds a few thousand
// ConfigMaps, and the signal is sent when the program's log shows the phase: for a backup,
// the answer to the listing of those ConfigMaps (the dump is being written); for a restore,
// the hundredth object handled (objects are being created). A cluster of the test's own
// keeps those objects away from the tests that share the common one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "platform/kube/cluster_testing.h"
#include "platform/testing/testing.h"

extern char** environ;

namespace arkvale::cmds {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr int kObjects = 2000;
constexpr int kSeedParts = 4;

// The program running in the background, its standard output and error read as they come.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv = {ARKVALE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<char*> envp;  // without KUBECONFIG: only -k counts
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 11) != "KUBECONFIG=") envp.push_back(*e);
    }
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    int rc = ::posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << ARKVALE_BINARY << ": " << rc;
      pid_ = -1;
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads output until `count` lines of standard error match `pattern` (true), the output
  // ends or `timeout` passes (false).
  bool WaitForLines(const std::string& pattern, int count, std::chrono::seconds timeout) {
    const RE2 re(pattern);
    const Clock::time_point deadline = Clock::now() + timeout;
    size_t scanned = 0;
    int seen = 0;
    while (Clock::now() < deadline) {
      for (size_t end = err_.find('\n', scanned); end != std::string::npos; end = err_.find('\n', scanned)) {
        if (RE2::PartialMatch(std::string_view(err_).substr(scanned, end - scanned), re)) ++seen;
        scanned = end + 1;
        if (seen >= count) return true;
      }
      if (!readSome(deadline)) return false;
    }
    return false;
  }

  void Signal(int signo) { ::kill(pid_, signo); }

  // Reads the rest of the output and reaps the program: its exit status, or 128 + the
  // signal that ended it; -1 when it is still running after `timeout` (it is killed then).
  int Wait(std::chrono::seconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (readSome(deadline)) {
    }
    int status = 0;
    for (;;) {
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (Clock::now() >= deadline) return -1;  // the destructor kills it
      ::usleep(10000);
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Waits for output until `deadline`; false once both streams ended or time is up.
  bool readSome(Clock::time_point deadline) {
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left)) <= 0) return Clock::now() < deadline;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || p[i].revents == 0) continue;
      ssize_t n = ::read(fds_[i], buf, sizeof buf);
      if (n <= 0) {
        ::close(fds_[i]);
        fds_[i] = -1;
        continue;
      }
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  std::string out_, err_;
};

// Creates kObjects ConfigMaps of 1.5 kB in `ns` with kubectl, in kSeedParts lists at once.
void seed(const std::string& clusterDir, const std::string& ns, const std::string& scratch) {
  std::string commands;
  for (int part = 0; part < kSeedParts; ++part) {
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < kObjects / kSeedParts; ++i) {
      items.push_back(
          {{"apiVersion", "v1"},
           {"kind", "ConfigMap"},
           {"metadata", {{"name", "cm-" + std::to_string(part) + "-" + std::to_string(i)}, {"namespace", ns}}},
           {"data", {{"value", std::string(1500, 'a' + part)}}}});
    }
    const std::string file = scratch + "/seed-" + std::to_string(part) + ".json";
    std::ofstream(file) << nlohmann::json{{"apiVersion", "v1"}, {"kind", "List"}, {"items", items}}.dump();
    commands.append("kubectl --kubeconfig ").append(clusterDir).append("/admin.kubeconfig create -f ");
    commands.append(file).append(" >/dev/null & ");
  }
  kube::testing::CommandResult r = kube::testing::RunCommand("(" + commands + "wait) 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  r = kube::testing::Kubectl("get configmaps -n " + ns + " --no-headers -o name | wc -l", clusterDir);
  ASSERT_EQ(r.output, std::to_string(kObjects) + "\n") << "seeding fell short";
}

struct Case {
  const char* name;
  const char* command;  // backup or restore
  int signo;
  int status;
  const char* error;  // on standard output
};

TEST(InterruptTest, BackupAndRestoreStopCleanly) {
  const Clock::time_point began = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - began).count(); };
  testutil::TempDir scratch("arkvale-interrupt-");
  kube::testing::PrivateCluster cluster(scratch.path() + "/cluster");
  std::printf("cluster up after %.1f s\n", elapsed());
  const std::string kubeconfig = cluster.dir() + "/admin.kubeconfig";
  const std::string ns = "interrupted";
  ASSERT_EQ(kube::testing::Kubectl("create namespace " + ns, cluster.dir()).status, 0);
  seed(cluster.dir(), ns, scratch.path());
  if (HasFatalFailure()) return;
  std::printf("%d ConfigMaps created after %.1f s\n", kObjects, elapsed());

  // The archive a restore reads: a whole backup of the namespace.
  const std::string archiveDir = scratch.path() + "/archive";
  std::filesystem::create_directory(archiveDir);
  {
    Child full({"backup", "-k", kubeconfig, "-n", ns, "-d", "dump"}, archiveDir);
    ASSERT_EQ(full.Wait(std::chrono::seconds(120)), 0) << full.out() << full.err();
  }
  const std::string archive = scratch.Read("archive/dump.zip");
  ASSERT_GT(archive.size(), 500000u);

  const Case cases[] = {
      {"backup, SIGINT", "backup", SIGINT, 130, "interrupted by SIGINT"},
      {"backup, SIGTERM", "backup", SIGTERM, 143, "interrupted by SIGTERM"},
      {"restore, SIGINT", "restore", SIGINT, 130, "interrupted by SIGINT"},
      {"restore, SIGTERM", "restore", SIGTERM, 143, "interrupted by SIGTERM"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir work("arkvale-interrupt-work-");
    // The report of what happened, outside the working directory.
    const std::string report = scratch.path() + "/report-" + std::to_string(++run) + ".json";
    // The earlier archive of the same name, which must come through unchanged.
    std::vector<std::string> args;
    std::string phase;
    int lines = 1;
    std::string kept;
    if (std::string(c.command) == "backup") {
      kept = "an earlier archive of the same name";
      work.Write("dump.zip", kept);
      args = {"-v", "6", "backup", "-k", kubeconfig, "-n", ns, "-d", "dump", "--report", report};
      phase = "GET \\S*/namespaces/" + ns + "/configmaps\\?resourceVersion=0 200";
    } else {
      kept = archive;
      work.Write("dump.zip", kept);
      args = {"restore", "-k", kubeconfig, "-d", "dump.zip", "--max-entries", "3000", "--report", report};
      phase = "(?i)resource\\(kind=ConfigMap, " + ns + "/cm-[0-9-]+\\)";
      lines = 100;
    }
    Child child(args, work.path());
    ASSERT_TRUE(child.WaitForLines(phase, lines, std::chrono::seconds(60))) << child.out() << child.err();
    const Clock::time_point sent = Clock::now();
    child.Signal(c.signo);
    const int status = child.Wait(std::chrono::seconds(30));
    const double took = std::chrono::duration<double>(Clock::now() - sent).count();
    std::printf("%s: exited %.2f s after the signal (%.1f s)\n", c.name, took, elapsed());

    EXPECT_EQ(status, c.status) << child.out() << child.err();
    EXPECT_THAT(child.out(), HasSubstr(c.error));
    EXPECT_THAT(child.err(), ::testing::Not(HasSubstr("Backup success")));
    EXPECT_THAT(child.err(), ::testing::Not(HasSubstr(") finished, ")));
    // Only the earlier archive is left: no dump or extraction directory, no temporary archive.
    EXPECT_THAT(testutil::ListDir(work.path()), ElementsAre("dump.zip"));
    EXPECT_TRUE(work.Read("dump.zip") == kept) << "the earlier archive changed";
    // The report says what happened before the signal: nothing was archived; the restore
    // handled some objects and did not come to the others.
    const nlohmann::json written = nlohmann::json::parse(testutil::ReadFile(report), nullptr, false);
    ASSERT_TRUE(written.is_object()) << testutil::ReadFile(report);
    EXPECT_EQ(written["succeeded"], false);
    EXPECT_THAT(written.value("error", ""), HasSubstr(c.error));
    const nlohmann::json& counts = written["counts"];
    if (std::string(c.command) == "backup") {
      EXPECT_FALSE(counts.contains("backedUp")) << counts;
    } else {
      // Restored into the cluster it came from: found there already, most of them.
      EXPECT_GE(counts.value("created", 0) + counts.value("existed", 0), 100) << counts;
      EXPECT_GT(counts.value("notAttempted", 0), 0) << counts;
      EXPECT_EQ(counts.value("created", 0) + counts.value("notAttempted", 0) + counts.value("existed", 0),
                static_cast<int>(written["objects"].size()))
          << counts;
    }
  }
}

}  // namespace
}  // namespace arkvale::cmds
