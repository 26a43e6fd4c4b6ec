// Secrets stay secret: the program run as a whole against the test cluster, at the highest
// verbosity, must show neither the content of the Secrets it backs up and restores nor the
// credentials it connects with, on standard output or standard error, in successful and in
// failing runs; and what it writes to disk on the way (dump directory, archive, extraction
// directory) is readable by its owner only.
//
// A plugin of the test's own observes the working directory: it runs before every request
// (its credential is always expired), so it sees the dump directory of a backup and the
// extraction directory of a restore while the run uses them.
#include <sys/stat.h>
#include <zip.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/kube/cluster_testing.h"
#include "platform/kube/testing.h"
#include "platform/kube/util.h"
#include "platform/testing/testing.h"

namespace arkvale::cmds {
namespace {

using kube::internal::Base64Encode;
using kube::testing::ClusterDir;
using kube::testing::CommandResult;
using kube::testing::KubeconfigPath;
using kube::testing::Kubectl;
using kube::testing::ReadFile;
using nlohmann::json;

// Above the highest level any log line of the program uses (6: one line per request).
constexpr char kVerbosity[] = "10";

// Distinctive values seeded into the Secrets. Each is long enough that a part left over
// after the desensitizer masked the bytes behind a keyword would still be found.
constexpr char kDataValue[] = "hyg-data-9f3c2a71e0b84d5f6a7c8e9d0b1a2c3e4f5061728394";
constexpr char kStringDataValue[] = "hyg-stringdata-5d7e9f1a3b5c7d9e1f3a5b7c9d1e3f5a7b9c";
constexpr char kIniPassword[] = "hyg-ini-password-0a2b4c6d8e0f2a4b6c8d0e2f4a6b8c0d";
constexpr char kDockerPassword[] = "hyg-docker-password-7e6d5c4b3a2918f7e6d5c4b3a291";
constexpr char kTlsKeyBody[] = "MIIEhygTLSkeyBODYa1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0c1d2e3f";
constexpr char kTlsCertBody[] = "MIIDhygTLScertBODY0f1e2d3c4b5a69788796a5b4c3d2e1f0a1b2c3d4e5f6a";
// Credentials of failing runs: a token the server refuses and a password in a server URL.
constexpr char kRefusedToken[] = "hyg-refused-token-31415926535897932384626433832795";
constexpr char kUrlPassword[] = "hyg-url-password-27182818284590452353602874713527";

// A value that must never be shown, under a name for the failure message.
struct Forbidden {
  std::string name;
  std::string value;
};

// Where `value`, or any run of at least 23 of its bytes, appears in `text`: every window of
// 20 bytes starting at a multiple of 4 is looked for. Returns the window found, or "".
std::string findPart(const std::string& text, const std::string& value) {
  const size_t window = std::min<size_t>(20, value.size());
  for (size_t at = 0; at + window <= value.size(); at += 4) {
    std::string part = value.substr(at, window);
    if (text.find(part) != std::string::npos) return part;
  }
  return "";
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Whether `text` shows an Authorization header or a bearer token: the word "authorization"
// other than in the API group rbac.authorization.k8s.io, or the word "bearer".
bool showsAuthorization(const std::string& text) {
  const std::string low = lower(text);
  if (low.find("bearer") != std::string::npos) return true;
  for (size_t at = low.find("authorization"); at != std::string::npos; at = low.find("authorization", at + 1)) {
    if (at == 0 || low[at - 1] != '.') return true;
  }
  return false;
}

// The secret-looking lines of a PEM file (its base64 body), each a value on its own.
std::vector<std::string> pemBodyLines(const std::string& pem) {
  std::vector<std::string> out;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);) {
    if (line.size() >= 20 && !line.starts_with("-----")) out.push_back(line);
  }
  return out;
}

std::string readOrFail(const std::string& path) {
  Result<std::string> content = ReadFile(path);
  EXPECT_TRUE(content.ok()) << path << ": " << content.status().message();
  return content.ok() ? *content : "";
}

// The value of `key:` on a line of a kubeconfig written by scripts/cluster.
std::string kubeconfigField(const std::string& kubeconfig, const std::string& key) {
  std::istringstream in(kubeconfig);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(key + ": ");
    if (at != std::string::npos) return line.substr(at + key.size() + 2);
  }
  ADD_FAILURE() << "no " << key << " in kubeconfig";
  return "";
}

std::string kubeconfigWithUser(const std::string& server, const std::string& caData, const std::string& user) {
  return "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " + server +
         "\n    certificate-authority-data: " + caData + "\nusers:\n- name: u\n  user:\n" + user +
         "contexts:\n- name: x\n  context:\n    cluster: c\n    user: u\ncurrent-context: x\n";
}

std::string secretsManifest(const std::string& ns) {
  json docker = {{"auths",
                  {{"registry.hygiene.example",
                    {{"username", "robot"},
                     {"password", kDockerPassword},
                     {"auth", Base64Encode(std::string("robot:") + kDockerPassword)}}}}}};
  json opaque = {
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"metadata", {{"name", "hyg-opaque"}, {"namespace", ns}}},
      {"type", "Opaque"},
      {"data", {{"api-key", Base64Encode(kDataValue)}}},
      {"stringData",
       {{"password", kStringDataValue}, {"app.ini", std::string("[db]\npassword = ") + kIniPassword + "\n"}}}};
  json registry = {{"apiVersion", "v1"},
                   {"kind", "Secret"},
                   {"metadata", {{"name", "hyg-registry"}, {"namespace", ns}}},
                   {"type", "kubernetes.io/dockerconfigjson"},
                   {"stringData", {{".dockerconfigjson", docker.dump()}}}};
  json tls = {
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"metadata", {{"name", "hyg-tls"}, {"namespace", ns}}},
      {"type", "kubernetes.io/tls"},
      {"stringData",
       {{"tls.crt", std::string("-----BEGIN CERTIFICATE-----\n") + kTlsCertBody + "\n-----END CERTIFICATE-----\n"},
        {"tls.key", std::string("-----BEGIN PRIVATE KEY-----\n") + kTlsKeyBody + "\n-----END PRIVATE KEY-----\n"}}}};
  return json({{"apiVersion", "v1"}, {"kind", "List"}, {"items", {opaque, registry, tls}}}).dump();
}

// The data of the test's Secrets as the server holds them, by name.
std::map<std::string, json> secretData(const std::string& ns) {
  CommandResult r = Kubectl("get secrets -n " + ns + " -o json");
  EXPECT_EQ(r.status, 0) << r.output;
  std::map<std::string, json> out;
  json list = json::parse(r.output, nullptr, false);
  if (!list.is_object()) return out;
  for (const json& s : list["items"]) out[s["metadata"].value("name", "")] = s.value("data", json::object());
  return out;
}

// Modes of what the program keeps in its working directory: the dump and extraction
// directories with everything in them, and the archives (temporary ones included).
struct Observed {
  std::string mode;  // octal permission bits as find prints them
  char type;         // 'd' or 'f'
  std::string path;  // relative to the working directory
};

class SecretHygieneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = kube::testing::CreateNamespace("hygiene");
    std::filesystem::create_directories(work());
    const std::string manifest = dir_.Write("secrets.json", secretsManifest(ns_));
    CommandResult created = Kubectl("create -f " + manifest);
    ASSERT_EQ(created.status, 0) << created.output;
    original_ = secretData(ns_);
    ASSERT_EQ(original_.size(), 3u);

    // The Secrets' values in every form the server and the dump hold them.
    for (const auto& [name, data] : original_) {
      for (const auto& [key, encoded] : data.items()) {
        std::string where = name;
        where.append("/").append(key);
        add(where + " (base64)", encoded.get<std::string>());
        Result<std::string> decoded = kube::internal::Base64Decode(encoded.get<std::string>());
        ASSERT_TRUE(decoded.ok());
        add(where, *decoded);
      }
    }
    for (const char* v : {kDataValue, kStringDataValue, kIniPassword, kDockerPassword, kTlsKeyBody, kTlsCertBody}) {
      add("seeded value", v);
      add("seeded value (base64)", Base64Encode(v));
    }
    add("docker auth", Base64Encode(std::string("robot:") + kDockerPassword));

    // The credentials: the admin's and the restricted user's tokens, the exec plugin's
    // token, the certificate user's key (as file and as kubeconfig data), the refused
    // token and the password in a server URL.
    const std::string admin = readOrFail(KubeconfigPath("admin"));
    server_ = kubeconfigField(admin, "server");
    caData_ = kubeconfigField(admin, "certificate-authority-data");
    adminToken_ = kubeconfigField(admin, "token");
    add("admin token", adminToken_);
    add("restricted token", kubeconfigField(readOrFail(KubeconfigPath("restricted")), "token"));
    execToken_ = readOrFail(ClusterDir() + "/exec.token");
    while (!execToken_.empty() && std::isspace(static_cast<unsigned char>(execToken_.back()))) execToken_.pop_back();
    add("exec token", execToken_);
    const std::string key = readOrFail(ClusterDir() + "/pki/client.key");
    for (const std::string& line : pemBodyLines(key)) add("client key", line);
    add("client key data", Base64Encode(key));
    add("refused token", kRefusedToken);
    add("url password", kUrlPassword);

    // Kubeconfigs of the test's own: the certificate user with inline data, a token the
    // server refuses, and the observing exec plugin.
    certInline_ = dir_.Write("cert-inline.kubeconfig",
                             kubeconfigWithUser(server_, caData_,
                                                "    client-certificate-data: " +
                                                    Base64Encode(readOrFail(ClusterDir() + "/pki/client.crt")) +
                                                    "\n    client-key-data: " + Base64Encode(key) + "\n"));
    refused_ = dir_.Write("refused.kubeconfig",
                          kubeconfigWithUser(server_, caData_, std::string("    token: ") + kRefusedToken + "\n"));
    const std::string plugin = dir_.Write("observe-plugin",
                                          "#!/bin/sh\n"
                                          "find . -mindepth 1 -printf '%m %y %P\\n' >> '" +
                                              dir_.path() +
                                              "/observed'\n"
                                              "printf '{\"apiVersion\":\"client.authentication.k8s.io/v1\","
                                              "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"%s\","
                                              "\"expirationTimestamp\":\"2000-01-01T00:00:00Z\"}}' \"$(cat '" +
                                              ClusterDir() + "/exec.token')\"\n",
                                          0755);
    observing_ = dir_.Write("observing.kubeconfig",
                            kubeconfigWithUser(server_, caData_,
                                               "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n"
                                               "      command: " +
                                                   plugin + "\n      interactiveMode: Never\n"));
  }

  void add(const std::string& name, const std::string& value) { forbidden_.push_back({name, value}); }

  std::string work() const { return dir_.path() + "/work"; }

  // Runs the program at the highest verbosity in the working directory and checks that
  // neither output shows a forbidden value or an Authorization header.
  testutil::ProcessResult run(const std::string& what, std::vector<std::string> args) {
    std::vector<std::string> argv = {ARKVALE_BINARY, "-v", kVerbosity};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::ProcessResult r =
        testutil::RunProcess(argv, {.env = {{"KUBECONFIG", std::nullopt}}, .cwd = work(), .timeout_seconds = 120});
    for (const auto& [stream, text] : {std::pair{"standard output", &r.out}, std::pair{"standard error", &r.err}}) {
      std::vector<std::string> shown;  // "name (the part found)"
      for (const Forbidden& f : forbidden_) {
        if (std::string part = findPart(*text, f.value); !part.empty()) shown.push_back(f.name + " (" + part + ")");
      }
      if (showsAuthorization(*text)) shown.emplace_back("an Authorization header or bearer token");
      EXPECT_THAT(shown, ::testing::IsEmpty()) << what << ": " << stream << ":\n" << *text;
    }
    return r;
  }

  // What the observing plugin saw, read and forgotten.
  std::vector<Observed> observed() {
    std::vector<Observed> out;
    std::istringstream in(dir_.Read("observed"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      Observed o;
      fields >> o.mode >> o.type;
      std::getline(fields >> std::ws, o.path);
      out.push_back(o);
    }
    std::filesystem::remove(dir_.path() + "/observed");
    return out;
  }

  testutil::TempDir dir_{"arkvale-hygiene-"};
  std::string ns_;
  std::map<std::string, json> original_;
  std::vector<Forbidden> forbidden_;
  std::string server_, caData_, adminToken_, execToken_;
  std::string certInline_, refused_, observing_;
};

// Unix permission bits of every entry of a zip archive.
std::map<std::string, unsigned> entryModes(const std::string& path) {
  std::map<std::string, unsigned> out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr) << path << ": " << err;
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    EXPECT_EQ(zip_file_get_external_attributes(z, i, 0, &opsys, &attributes), 0);
    out[zip_get_name(z, i, 0)] = (attributes >> 16) & 07777;
  }
  zip_discard(z);
  return out;
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(SecretHygieneTest, NoSecretReachesTheOutputAndNothingOnDiskIsReadableByOthers) {
  ASSERT_FALSE(HasFailure());
  const std::string admin = KubeconfigPath("admin");

  // Backups that succeed, with each kind of credential; the archive holds the Secrets.
  struct Backup {
    const char* what;
    std::string kubeconfig;
  };
  for (const Backup& b : {Backup{"token", admin}, Backup{"client certificate file", KubeconfigPath("cert")},
                          Backup{"client certificate data", certInline_}, Backup{"exec plugin", KubeconfigPath("exec")},
                          Backup{"observing exec plugin", observing_}}) {
    SCOPED_TRACE(b.what);
    testutil::ProcessResult r = run(b.what, {"backup", "-k", b.kubeconfig, "-n", ns_, "-d", "dump"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(fileMode(work() + "/dump.zip"), 0600u);
    std::map<std::string, unsigned> modes = entryModes(work() + "/dump.zip");
    int secrets = 0;
    for (const auto& [name, mode] : modes) {
      EXPECT_EQ(mode, 0600u) << name;
      secrets += name.find("/" + ns_ + "/secret-hyg-") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(secrets, 3) << ::testing::PrintToString(modes);
  }
  // The dump directory as the backup had it when it sent its requests.
  bool sawDump = false;
  for (const Observed& o : observed()) {
    if (!o.path.starts_with("dump-")) continue;
    sawDump = true;
    EXPECT_EQ(o.mode, o.type == 'd' ? "700" : "600") << o.path;
  }
  EXPECT_TRUE(sawDump) << "the plugin never saw the dump directory";

  // Backups that fail: a server that is not there (with a password in its URL), a token the
  // server refuses, a user who may not read Secrets.
  struct Failing {
    const char* what;
    std::vector<std::string> args;
  };
  const std::string unreachable = std::string("https://robot:") + kUrlPassword + "@127.0.0.1:1";
  for (const Failing& f : {
           Failing{"unreachable server", {"-k", admin, "-s", unreachable}},
           Failing{"refused token", {"-k", refused_}},
           Failing{"restricted user", {"-k", KubeconfigPath("restricted")}},
       }) {
    SCOPED_TRACE(f.what);
    std::vector<std::string> args = {"backup", "-n", ns_, "-d", "failed", "--sync-timeout", "20s"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    testutil::ProcessResult r = run(std::string("backup, ") + f.what, args);
    EXPECT_EQ(r.exit_status, 255) << r.out << r.err;
  }

  // Restores. The Secrets are deleted first so that a restore has to create them.
  CommandResult deleted = Kubectl("delete secrets --all -n " + ns_);
  ASSERT_EQ(deleted.status, 0) << deleted.output;
  const std::string badConf = dir_.Write(
      "bad-conf.json", std::string("{\"ImageRepo\": {\"docker.io\": \"robot:") + kUrlPassword + "@mirror.example");
  const std::string secretAsConf = dir_.Write("secret.json", original_.begin()->second.dump());
  struct Restore {
    const char* what;
    std::vector<std::string> args;
    int status;
  };
  for (const Restore& f : {
           Restore{"unreachable server", {"-k", admin, "-s", unreachable}, 255},
           Restore{"refused token", {"-k", refused_}, 255},
           Restore{"restricted user: every create fails", {"-k", KubeconfigPath("restricted")}, 2},
           Restore{"malformed restore configuration", {"-k", admin, "-f", badConf}, 255},
           Restore{"a Secret's data as restore configuration", {"-k", admin, "-f", secretAsConf}, 255},
           Restore{"observing exec plugin", {"-k", observing_}, 0},
           Restore{"client certificate data, objects exist", {"-k", certInline_}, 0},
       }) {
    SCOPED_TRACE(f.what);
    std::vector<std::string> args = {"restore", "-d", "dump.zip"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    testutil::ProcessResult r = run(std::string("restore, ") + f.what, args);
    EXPECT_EQ(r.exit_status, f.status) << r.out << r.err;
  }
  EXPECT_EQ(secretData(ns_), original_) << "the restore brought every Secret back as it was";

  // The extraction directory as the restore had it while it created the objects.
  bool sawExtracted = false;
  for (const Observed& o : observed()) {
    if (!o.path.starts_with("arkvale-restore-")) continue;
    if (o.path.find('/') == std::string::npos) {
      EXPECT_EQ(o.mode, "700") << o.path;
    } else if (o.type == 'f') {
      sawExtracted = true;
      EXPECT_EQ(o.mode, "600") << o.path;
    } else {
      EXPECT_EQ(std::stoi(o.mode, nullptr, 8) & 07, 0) << o.path;
    }
  }
  EXPECT_TRUE(sawExtracted) << "the plugin never saw an extracted file";

  // Inspecting the archive shows names and counts, never content.
  testutil::ProcessResult inspected = run("inspect", {"inspect", "dump.zip"});
  EXPECT_EQ(inspected.exit_status, 0) << inspected.out << inspected.err;
  // Left behind: archives only, none readable by others.
  for (const std::string& name : testutil::ListDir(work())) {
    EXPECT_TRUE(name.ends_with(".zip")) << name;
    EXPECT_EQ(fileMode(work() + "/" + name), 0600u) << name;
  }
}

// A directory standing where the backup would make its dump directory (another run's, or
// one that others may read) is not written into, and not removed: the backup fails.
TEST(DumpDirectoryTest, AnExistingOneIsNeitherUsedNorRemoved) {
  testutil::TempDir dir("arkvale-hygiene-");
  // The names the dump directory may get in the next seconds, each with a file of its own.
  const time_t now = ::time(nullptr);
  for (time_t t = now - 1; t <= now + 30; ++t) {
    struct tm local {};
    ::localtime_r(&t, &local);
    std::array<char, 16> digits{};
    std::strftime(digits.data(), digits.size(), "%Y%m%d%H%M%S", &local);
    const std::string name = std::string("dump-") + digits.data();
    dir.Write(name + "/keep.txt", "not the backup's\n");
    std::filesystem::permissions(dir.path() + "/" + name, std::filesystem::perms(0755));
  }
  const std::vector<std::string> before = dir.Tree();
  testutil::ProcessResult r = testutil::RunProcess(
      {ARKVALE_BINARY, "backup", "-k", KubeconfigPath("admin"), "-n", "hygiene-none", "-d", "dump"},
      {.env = {{"KUBECONFIG", std::nullopt}}, .cwd = dir.path(), .timeout_seconds = 120});
  EXPECT_EQ(r.exit_status, 255) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::MatchesRegex("can't create directory dump: mkdir dump-[0-9]{14}: file exists\n"));
  EXPECT_EQ(dir.Tree(), before);
}

}  // namespace
}  // namespace arkvale::cmds
