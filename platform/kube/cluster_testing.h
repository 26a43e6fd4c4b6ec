// Helpers for tests against the local test cluster (ARKVALE_TEST_CLUSTER names its state
// directory). A missing cluster fails the test; it never skips.
#ifndef ARKVALE_PLATFORM_KUBE_CLUSTER_TESTING_H_
#define ARKVALE_PLATFORM_KUBE_CLUSTER_TESTING_H_

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/kube/kubeconfig.h"
#include "platform/testing/testing.h"

namespace arkvale::kube::testing {

inline std::string ClusterDir() {
  const char* dir = std::getenv("ARKVALE_TEST_CLUSTER");
  if (dir == nullptr || *dir == '\0') {
    ADD_FAILURE() << "ARKVALE_TEST_CLUSTER is not set: start a cluster with scripts/cluster up DIR";
    return "/nonexistent-test-cluster";
  }
  return dir;
}

// DIR/NAME.kubeconfig for NAME in admin, cert, exec, restricted.
inline std::string KubeconfigPath(const std::string& name) { return ClusterDir() + "/" + name + ".kubeconfig"; }

inline RestConfig LoadConfig(const std::string& name, const ConfigOverrides& overrides = {}) {
  LoadingRules rules;
  rules.explicit_path = KubeconfigPath(name);
  Result<RestConfig> config = BuildRestConfig(rules, overrides, InClusterSource{});
  EXPECT_TRUE(config.ok()) << config.status().message();
  return config.ok() ? *config : RestConfig{};
}

struct CommandResult {
  int status = -1;
  std::string output;  // standard output (and error where the command sends it there)
};

// Runs `cmd` through the shell (killed after ten minutes). Standard error is passed on to
// this process's unless `cmd` redirects it.
inline CommandResult RunCommand(const std::string& cmd) {
  testutil::ProcessResult run = testutil::RunProcess({"/bin/sh", "-c", cmd}, {.timeout_seconds = 600});
  std::fputs(run.err.c_str(), stderr);
  return {.status = run.exit_status, .output = std::move(run.out)};
}

// Runs kubectl as the admin of the cluster in `dir` (the shared cluster by default).
inline CommandResult Kubectl(const std::string& args, const std::string& dir = "") {
  std::string kubeconfig = (dir.empty() ? ClusterDir() : dir) + "/admin.kubeconfig";
  return RunCommand("kubectl --kubeconfig " + kubeconfig + " " + args + " 2>&1");
}

// A cluster of the test's own (scripts/cluster up), for changes that would disturb the
// tests sharing the common one; `apiserver_args` are extra kube-apiserver flags (no quotes).
// Stopped and removed on destruction. The test target defines ARKVALE_SOURCE_DIR, where
// scripts/cluster is found.
class PrivateCluster {
 public:
  explicit PrivateCluster(std::string dir, const std::string& apiserver_args = "") : dir_(std::move(dir)) {
#ifdef ARKVALE_SOURCE_DIR
    script_ = std::string(ARKVALE_SOURCE_DIR) + "/scripts/cluster";
#else
    ADD_FAILURE() << "ARKVALE_SOURCE_DIR is not defined for this test";
#endif
    // A start that failed is repeated once, in a fresh directory: etcd has been seen to
    // exit at once now and then on a busy machine. The failure is still shown.
    std::string up_command =
        "ARKVALE_APISERVER_EXTRA_ARGS='" + apiserver_args + "' " + script_ + " up " + dir_ + " 2>&1";
    CommandResult up = RunCommand(up_command);
    if (up.status != 0) {
      std::fprintf(stderr, "first cluster start failed, starting again:\n%s%s\n", up.output.c_str(),
                   RunCommand("tail -n 20 " + dir_ + "/etcd.log " + dir_ + "/kube-apiserver.log 2>&1").output.c_str());
      RunCommand(script_ + " down " + dir_ + " 2>&1");
      up = RunCommand(up_command);
    }
    EXPECT_EQ(up.status, 0) << up.output;
  }
  ~PrivateCluster() {
    CommandResult down = RunCommand(script_ + " down " + dir_ + " 2>&1");
    EXPECT_EQ(down.status, 0) << down.output;
  }
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string script_;
};

// A name no other test run uses: "prefix-<pid>-<counter>".
inline std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Creates a namespace with kubectl and returns its name.
inline std::string CreateNamespace(const std::string& prefix) {
  std::string ns = UniqueName(prefix);
  CommandResult r = Kubectl("create namespace " + ns);
  EXPECT_EQ(r.status, 0) << r.output;
  return ns;
}

}  // namespace arkvale::kube::testing

#endif  // ARKVALE_PLATFORM_KUBE_CLUSTER_TESTING_H_
