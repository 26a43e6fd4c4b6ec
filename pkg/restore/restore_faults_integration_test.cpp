// The restore command against a cluster of the test's own whose etcd stops while objects
// are being created: every failing create is logged and counted, the run ends with its
// summary and status 2, and nothing waits without bound.
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/util/zip_testing.h"
#include "platform/kube/cluster_testing.h"
#include "platform/testing/testing.h"

namespace arkvale::restore {
namespace {

using kube::testing::CommandResult;
using kube::testing::PrivateCluster;
using kube::testing::RunCommand;
using ::testing::HasSubstr;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The API server gives up on a request after 2 s (its default is a minute, which etcd's
// absence lets each create wait out): the run's length stays within the test's bound.
TEST(RestoreFaultTest, EtcdStoppingDuringTheRestoreFailsTheRestCountedAndLogged) {
  testutil::TempDir work;
  PrivateCluster cluster(work.path() + "/cluster", "--request-timeout=2s");
  const std::string cluster_script = std::string(ARKVALE_SOURCE_DIR) + "/scripts/cluster";

  constexpr int kConfigMaps = 120;
  std::map<std::string, std::string> files;
  const std::string top = "arkvale-dump-20260101000000/";
  files[top + "namespace-etcd-fault.yaml"] = "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: etcd-fault\n";
  for (int i = 0; i < kConfigMaps; ++i) {
    files[top + fmt::format("etcd-fault/configmap-cm-{:03}.yaml", i)] = fmt::format(
        "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm-{:03}\n  namespace: etcd-fault\ndata:\n  i: \"{}\"\n",
        i, i);
  }
  const std::string archive = work.path() + "/dump.zip";
  util::testing::WriteZip(archive, files);
  const int objects = kConfigMaps + 1;

  // The run in the background, its log in a file. Once the namespace exists the run is
  // paused (120 creates take a tenth of a second, less than stopping etcd takes), etcd
  // stops, and the run goes on against the API server without it.
  const std::string log = work.path() + "/restore.log";
  const std::string pid_file = work.path() + "/restore.pid";
  testutil::ProcessResult result;
  std::atomic<bool> done{false};
  double seconds = 0;
  std::thread run([&] {
    const auto began = std::chrono::steady_clock::now();
    result = testutil::RunProcess(
        {"/bin/sh", "-c",
         fmt::format("echo $$ >{}.new && mv {}.new {} && exec {} restore -v 4 -k {}/admin.kubeconfig -d {} 2>{}",
                     pid_file, pid_file, pid_file, ARKVALE_BINARY, cluster.dir(), archive, log)},
        {.env = {{"KUBECONFIG", std::nullopt}, {"ARKVALE_MAXPROCS", "8"}}, .cwd = work.path(), .timeout_seconds = 240});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done && std::chrono::steady_clock::now() < deadline &&
         readFile(log).find("Created resource(kind=Namespace, /etcd-fault)") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string pid_text = readFile(pid_file);
  const pid_t pid = pid_text.empty() ? 0 : std::stoi(pid_text);
  const bool paused = !done && pid > 0 && kill(pid, SIGSTOP) == 0;
  CommandResult stopped = RunCommand(cluster_script + " stop " + cluster.dir() + " etcd 2>&1");
  if (paused) kill(pid, SIGCONT);
  run.join();
  ASSERT_EQ(stopped.status, 0) << stopped.output;
  std::cout << "restore ran " << seconds << " s\n";

  EXPECT_FALSE(result.timed_out);
  const std::string err = readFile(log);
  int created = 0, existed = 0, failed = 0;
  {
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
      created += line.find("Created resource(kind=") != std::string::npos ? 1 : 0;
      existed += line.find(" is already exists") != std::string::npos ? 1 : 0;
      failed += RE2::PartialMatch(line, R"(create resource obj (cm-\d+|etcd-fault) error: )") ? 1 : 0;
    }
  }
  std::cout << created << " created, " << failed << " failed\n";
  std::string summary;
  ASSERT_TRUE(RE2::PartialMatch(err,
                                R"((Restore\(\d+\) finished, \d+ resources restore tasks failed, \d+ resources )"
                                R"(restore tasks success))",
                                &summary))
      << err;
  EXPECT_EQ(summary, fmt::format("Restore({}) finished, {} resources restore tasks failed, {} resources restore "
                                 "tasks success",
                                 objects, failed, created + existed));
  EXPECT_EQ(created + existed + failed, objects);
  EXPECT_GT(failed, 0) << "etcd stopped only after the restore: " << err;
  EXPECT_EQ(result.exit_status, 2) << result.out << err;
  EXPECT_THAT(result.out, HasSubstr(fmt::format("{} of {} objects could not be restored", failed, objects)));

  // Every object the run reported created is there once etcd is back.
  CommandResult started = RunCommand(cluster_script + " start " + cluster.dir() + " etcd 2>&1");
  ASSERT_EQ(started.status, 0) << started.output;
  // The API server reconnects to etcd on its own schedule: its answers may time out first.
  CommandResult listed;
  for (int i = 0; i < 60 && listed.status != 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    listed =
        RunCommand("kubectl --kubeconfig " + cluster.dir() + "/admin.kubeconfig -n etcd-fault get configmaps -o name");
  }
  ASSERT_EQ(listed.status, 0) << listed.output;
  std::istringstream names(listed.output);
  int there = 0;
  for (std::string line; std::getline(names, line);) there += line.starts_with("configmap/cm-") ? 1 : 0;
  EXPECT_GE(there, created - 1) << listed.output << RunCommand("tail -n 30 " + cluster.dir() + "/etcd.log").output;
}

}  // namespace
}  // namespace arkvale::restore
