/*
 * Runs the provider against small shell scripts written to a temporary directory, so real
 * processes, environment and time limits are exercised. Most scripts leave traces in that
 * directory, such as a line per run, which the tests read back to count runs and inspect what was
 * passed. The scripts' replies come from a file named reply, which a test can rewrite between
 * calls to change what the next run returns. The concurrency tests use files, a latch and a
 * deliberate sleep to make callers overlap with a run.
 */
#include "platform/kube/exec_credential.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/kube/testing.h"
#include "platform/kube/util.h"

namespace arkvale::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

constexpr char kV1[] = "client.authentication.k8s.io/v1";

// A plugin that records each run, its arguments, MYVAR and KUBERNETES_EXEC_INFO in its
// directory and prints the credential stored in ./reply.
std::string WritePlugin(const TempDir& dir) {
  // The script finds its directory from $0, so it works whatever the current directory is. It
  // appends to runs but overwrites the other files, which therefore describe the latest run only.
  // Mode 0755 makes it executable, as it is started directly.
  return dir.Write("plugin.sh", R"(#!/bin/sh
dir=$(dirname "$0")
echo run >> "$dir/runs"
echo "$@" > "$dir/args"
printf '%s' "$MYVAR" > "$dir/myvar"
printf '%s' "$KUBERNETES_EXEC_INFO" > "$dir/info"
cat "$dir/reply"
)",
                   0755);
}

// Wraps a status object, given as JSON text, in the envelope that run() checks first. Its
// apiVersion has to equal kV1, which PluginConfig sets, or the reply is refused before the status
// is read.
std::string Credential(const std::string& status) {
  return std::string(R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":)") + status +
         "}";
}

// The plugin appends one line per run, so the newline count is the run count. The file does not
// exist before the first run, and an unreadable file counts as 0.
int Runs(const TempDir& dir) {
  Result<std::string> runs = testing::ReadFile(dir.path() + "/runs");
  return runs.ok() ? static_cast<int>(std::count(runs->begin(), runs->end(), '\n')) : 0;
}

RestConfig PluginConfig(const std::string& command) {
  RestConfig config;
  config.host = "https://api.example:6443";
  // Inline data, so ExecInfo has no file to read.
  config.tls.ca_data = "CA PEM";
  config.has_exec = true;
  config.exec.command = command;
  config.exec.api_version = kV1;
  config.exec.args = {"--flag", "value"};
  config.exec.env = {{"MYVAR", "from-config"}};
  return config;
}

TEST(ExecCredentialTest, CachesUntilExpiry) {
  TempDir dir;
  RestConfig config = PluginConfig(WritePlugin(dir));
  // Far enough ahead that the second Get is answered from the cache.
  dir.Write("reply", Credential(R"({"token":"t1","expirationTimestamp":"2999-01-01T00:00:00Z"})"));
  ExecCredentialProvider provider(config.exec, ExecCredentialProvider::ExecInfo(config));

  Result<ExecCredential> first = provider.Get();
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->token, "t1");
  ASSERT_TRUE(first->expiry.has_value());
  Result<ExecCredential> second = provider.Get();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->token, "t1");
  EXPECT_EQ(Runs(dir), 1);

  // A credential that has expired is replaced at the next use.
  dir.Write("reply", Credential(R"({"token":"t2","expirationTimestamp":"2000-01-01T10:00:00.5+02:00"})"));
  // Needed because t1 is valid for centuries: without it the new reply would never be asked for.
  // The new time is 08:00:00 UTC on that day, long past, and its fraction and zone exercise the
  // parser.
  ASSERT_TRUE(provider.Invalidate(*second));
  // A credential that arrives already expired is still returned to the caller that ran the plugin,
  // but the next Get finds it stale. Each of these two calls runs the plugin, which with the first
  // run makes three.
  EXPECT_EQ(provider.Get()->token, "t2");
  EXPECT_EQ(provider.Get()->token, "t2");
  EXPECT_EQ(Runs(dir), 3);
}

TEST(ExecCredentialTest, InvalidateDropsOnlyTheCredentialInUse) {
  TempDir dir;
  RestConfig config = PluginConfig(WritePlugin(dir));
  dir.Write("reply", Credential(R"({"token":"t"})"));  // no expiry: kept until rejected
  ExecCredentialProvider provider(config.exec, ExecCredentialProvider::ExecInfo(config));
  Result<ExecCredential> used = provider.Get();
  ASSERT_TRUE(used.ok());
  // Two requests were refused with the same credential: the plugin runs once more, not twice.
  EXPECT_TRUE(provider.Invalidate(*used));
  Result<ExecCredential> renewed = provider.Get();
  ASSERT_TRUE(renewed.ok());
  // The second refusal carries generation 1 while the cache holds generation 2, so nothing is
  // dropped and the Get below is served from the cache.
  EXPECT_FALSE(provider.Invalidate(*used));
  EXPECT_EQ(provider.Get()->generation, renewed->generation);
  EXPECT_EQ(Runs(dir), 2);
}

TEST(ExecCredentialTest, ConcurrentCallersShareOneRun) {
  TempDir dir;
  RestConfig config = PluginConfig(WritePlugin(dir));
  dir.Write("reply", Credential(R"({"token":"t"})"));
  ExecCredentialProvider provider(config.exec, ExecCredentialProvider::ExecInfo(config));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // No start signal is needed: a thread that comes during the run shares it, and one that comes
    // later finds the credential cached, which has no expiry. Either way there is one run.
    threads.emplace_back([&] { EXPECT_EQ(provider.Get()->token, "t"); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Runs(dir), 1);
}

TEST(ExecCredentialTest, PassesArgumentsEnvironmentAndExecInfo) {
  TempDir dir;
  RestConfig config = PluginConfig(WritePlugin(dir));
  config.exec.provide_cluster_info = true;
  config.tls.server_name = "api.internal";
  // A certificate pair without a token is a complete credential.
  dir.Write("reply", Credential(R"({"clientCertificateData":"CERT","clientKeyData":"KEY"})"));
  ExecCredentialProvider provider(config.exec, ExecCredentialProvider::ExecInfo(config));
  Result<ExecCredential> cred = provider.Get();
  ASSERT_TRUE(cred.ok()) << cred.status().message();
  EXPECT_EQ(cred->cert_pem, "CERT");
  EXPECT_EQ(cred->key_pem, "KEY");
  // echo joins the arguments with a space and adds the newline, whereas the plugin writes the
  // variables with printf, which adds none.
  EXPECT_EQ(*testing::ReadFile(dir.path() + "/args"), "--flag value\n");
  EXPECT_EQ(*testing::ReadFile(dir.path() + "/myvar"), "from-config");
  nlohmann::json info = nlohmann::json::parse(*testing::ReadFile(dir.path() + "/info"));
  EXPECT_EQ(info["apiVersion"], kV1);
  EXPECT_EQ(info["kind"], "ExecCredential");
  EXPECT_EQ(info["spec"]["interactive"], false);
  EXPECT_EQ(info["spec"]["cluster"]["server"], "https://api.example:6443");
  EXPECT_EQ(info["spec"]["cluster"]["tls-server-name"], "api.internal");
  EXPECT_EQ(info["spec"]["cluster"]["certificate-authority-data"], internal::Base64Encode("CA PEM"));

  // Without provideClusterInfo the cluster stays out of it.
  config.exec.provide_cluster_info = false;
  // ExecInfo is static and only builds text, so the changed config can be checked without another
  // plugin run.
  EXPECT_FALSE(nlohmann::json::parse(ExecCredentialProvider::ExecInfo(config))["spec"].contains("cluster"));
}

TEST(ExecCredentialTest, Failures) {
  TempDir dir;
  std::string plugin = WritePlugin(dir);
  struct Case {
    std::string command;
    std::string reply;
    std::string error;
  };
  // Each error is a part of the expected message. The first two commands cannot be started and so
  // carry the install hint; failing.sh starts and fails without reading reply; the remaining cases
  // share one plugin and differ in what it prints.
  const Case cases[] = {
      {dir.path() + "/absent", "", "exec: executable \"" + dir.path() + "/absent\" not found. Install it from x."},
      {"arkvale-no-such-plugin", "", "exec: executable \"arkvale-no-such-plugin\" not found. Install it from x."},
      {dir.Write("failing.sh", "#!/bin/sh\necho 'token expired, log in again' >&2\nexit 3\n", 0755), "",
       "failed with exit code 3: token expired, log in again"},
      {plugin, "SECRET-not-json", "did not print an ExecCredential in JSON"},
      {plugin, R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{}})",
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin returned version "
       "client.authentication.k8s.io/v1beta1"},
      {plugin, Credential("{}"), "returned no token or cert/key pair"},
      {plugin, Credential(R"({"clientCertificateData":"C"})"),
       "returned only one of clientCertificateData and clientKeyData"},
      {plugin, Credential(R"({"token":"SECRET","expirationTimestamp":"tomorrow"})"),
       "returned an invalid expirationTimestamp \"tomorrow\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.reply);
    dir.Write("reply", c.reply);
    ExecConfig exec = PluginConfig(c.command).exec;
    exec.install_hint = "Install it from x.";
    // A new provider per case, so no case sees another's cached credential. The exec info is
    // passed on unparsed, so an empty object will do.
    ExecCredentialProvider provider(exec, "{}");
    Result<ExecCredential> cred = provider.Get();
    ASSERT_FALSE(cred.ok());
    EXPECT_THAT(cred.status().message(), HasSubstr(c.error));
    // SECRET stands in two replies, once as text that is not JSON and once as a token beside a bad
    // timestamp. The latter error quotes the timestamp but must not show the token.
    EXPECT_THAT(cred.status().message(), Not(HasSubstr("SECRET")));
  }
}

// Waits up to ten seconds for `path` to exist.
bool AwaitFile(const std::string& path) {
  for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Looks once more, so a file that appears during the last sleep still counts.
  return std::filesystem::exists(path);
}

// A plugin that does not finish in time is killed together with what it started, and the
// error names it.
TEST(ExecCredentialTest, TimeLimitKillsThePluginAndItsHelpers) {
  TempDir dir;
  // The shell starts sleep in the background, writes its process ID to helper and waits for it.
  // Killing the shell alone would leave the sleep running for 300 seconds.
  std::string plugin =
      dir.Write("hang.sh", "#!/bin/sh\nsleep 300 &\necho $! > \"$(dirname \"$0\")/helper\"\nwait\n", 0755);
  ExecConfig exec = PluginConfig(plugin).exec;
  exec.timeout = std::chrono::milliseconds(300);
  ExecCredentialProvider provider(exec, "{}");
  Result<ExecCredential> cred = provider.Get();
  ASSERT_FALSE(cred.ok());
  // 300 is not a whole number of seconds, so the limit is printed in milliseconds.
  EXPECT_EQ(cred.status().message(), "exec: executable \"" + plugin + "\" did not finish within 300ms and was killed");
  Result<std::string> helper = testing::ReadFile(dir.path() + "/helper");
  ASSERT_TRUE(helper.ok());
  // SIGKILL takes effect a moment later; the killed helper may linger as a zombie until its
  // new parent reaps it.
  std::string proc = "/proc/" + helper->substr(0, helper->find('\n')) + "/stat";
  Result<std::string> stat = testing::ReadFile(proc);
  // In /proc/<pid>/stat the state letter follows the command name in parentheses, so ") Z " means
  // a zombie. An unreadable file means the process is gone. The loop allows 500 waits of 10 ms,
  // about five seconds.
  for (int i = 0; i < 500 && stat.ok() && stat->find(") Z ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stat = testing::ReadFile(proc);
  }
  EXPECT_TRUE(!stat.ok() || stat->find(") Z ") != std::string::npos) << "the helper still runs: " << *stat;
}

// While the plugin runs, the provider stays usable: Invalidate does not wait for it.
TEST(ExecCredentialTest, PluginRunsWithoutHoldingTheProviderLock) {
  TempDir dir;
  std::string plugin = dir.Write("slow.sh", R"(#!/bin/sh
dir=$(dirname "$0")
touch "$dir/started"
while [ ! -e "$dir/go" ]; do sleep 0.02; done
cat "$dir/reply"
)",
                                 0755);
  dir.Write("reply", Credential(R"({"token":"t"})"));
  ExecCredentialProvider provider(PluginConfig(plugin).exec, "{}");
  std::thread getter([&] {
    Result<ExecCredential> cred = provider.Get();
    EXPECT_TRUE(cred.ok() && cred->token == "t");
  });
  // The started file proves that the plugin is running, and it cannot finish until go exists, so
  // Invalidate below surely meets a run under way.
  ASSERT_TRUE(AwaitFile(dir.path() + "/started"));
  // Called on a thread of its own so that a blocked call shows up as a timeout here instead of
  // hanging the test. Nothing is cached during the run, so the default credential passed in does
  // not matter.
  auto invalidated = std::async(std::launch::async, [&] { return provider.Invalidate(ExecCredential{}); });
  bool prompt = invalidated.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Written before prompt is checked, so the plugin ends and both threads finish even when the
  // expectation fails.
  dir.Write("go", "");
  getter.join();
  EXPECT_TRUE(prompt) << "Invalidate waited for the plugin to finish";
}

// Callers that arrive while a run is under way take its outcome, a failure too: a failing
// plugin is not run once per waiting caller.
TEST(ExecCredentialTest, ConcurrentCallersShareOneFailedRun) {
  TempDir dir;
  std::string plugin = dir.Write("fail.sh", R"(#!/bin/sh
echo run >> "$(dirname "$0")/runs"
sleep 1
echo 'login required' >&2
exit 1
)",
                                 0755);
  ExecCredentialProvider provider(PluginConfig(plugin).exec, "{}");
  constexpr int kCallers = 8;
  // Failures are not cached, so a caller arriving after the run would start another. The latch
  // releases all eight together, and the plugin's one-second sleep gives them time to join the
  // first run.
  std::latch start(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      Result<ExecCredential> cred = provider.Get();
      ASSERT_FALSE(cred.ok());
      EXPECT_THAT(cred.status().message(), HasSubstr("failed with exit code 1: login required"));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Runs(dir), 1);
}

// A credential is small; output past the cap (1 MiB) fails at once instead of being read
// for ever or cut to its tail.
TEST(ExecCredentialTest, OutputBeyondTheCapFails) {
  TempDir dir;
  // 2000000 spaces exceed the cap of 1048576 bytes, yet leading spaces are valid JSON. Without the
  // cap, or with only the tail kept, this output would parse as a good credential.
  std::string padded = dir.Write(
      "padded.sh",
      "#!/bin/sh\nhead -c 2000000 /dev/zero | tr '\\0' ' '\necho '" + Credential(R"({"token":"t"})") + "'\n", 0755);
  // yes prints without end, so this plugin never exits by itself.
  std::string endless = dir.Write("endless.sh", "#!/bin/sh\nexec yes\n", 0755);
  for (const std::string& plugin : {padded, endless}) {
    ExecCredentialProvider provider(PluginConfig(plugin).exec, "{}");
    Result<ExecCredential> cred = provider.Get();
    ASSERT_FALSE(cred.ok()) << plugin;
    // The exact text shows that the cap ended the run, not the time limit, whose message differs.
    EXPECT_EQ(cred.status().message(), "exec: executable \"" + plugin + "\" printed more than 1 MiB");
  }
}

}  // namespace
}  // namespace arkvale::kube
