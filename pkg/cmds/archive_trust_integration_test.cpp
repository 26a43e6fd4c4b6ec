// Archives users can trust, end to end with the program against the test cluster: verify
// names damaged entries and restore refuses them before creating anything; archives
// encrypted here open with the age command and the other way round; a wrong key, a cut or
// an altered encrypted archive fails cleanly and leaves no plaintext. kubectl checks what
// the cluster holds.
#include <zip.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/util/zip_testing.h"
#include "platform/kube/cluster_testing.h"
#include "platform/testing/testing.h"

namespace arkvale::cmds {
namespace {

using kube::testing::CreateNamespace;
using kube::testing::KubeconfigPath;
using kube::testing::Kubectl;
using ::testing::HasSubstr;
using testutil::RunProcess;
using testutil::TempDir;

using testutil::ReadFile;
using testutil::WriteFile;

class ArchiveTrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new std::string(CreateNamespace("trust"));
    for (const char* name : {"alpha", "beta", "gamma"}) {
      kube::testing::CommandResult r =
          Kubectl("create configmap " + std::string(name) + " -n " + *source_ + " --from-literal=k=value-of-" + name);
      ASSERT_EQ(r.status, 0) << r.output;
    }
    ASSERT_EQ(Kubectl("create secret generic creds -n " + *source_ + " --from-literal=password=hunter2").status, 0);
  }
  static void TearDownTestSuite() { delete source_; }

  // Runs the program in work() with TMPDIR at tmp().
  testutil::ProcessResult Arkvale(std::vector<std::string> args) {
    args.insert(args.begin(), ARKVALE_BINARY);
    return RunProcess(
        args,
        {.env = {{"KUBECONFIG", std::nullopt}, {"TMPDIR", tmp_.path()}}, .cwd = work_.path(), .timeout_seconds = 300});
  }

  // Backs the source namespace up into work()/NAME.zip (or .zip.age with `extra` flags).
  void Backup(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"backup", "-k", KubeconfigPath("admin"), "-n", *source_, "-d", name};
    args.insert(args.end(), extra.begin(), extra.end());
    testutil::ProcessResult r = Arkvale(args);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  }

  // Restores `archive` with the source namespace mapped into a new, empty one (the archive
  // of a namespace's objects holds no Namespace), whose name is returned.
  std::string Restore(const std::string& archive, std::vector<std::string> extra, testutil::ProcessResult* out) {
    std::string target = CreateNamespace("trust-copy");
    std::vector<std::string> args = {"restore",
                                     "-k",
                                     KubeconfigPath("admin"),
                                     "-d",
                                     archive,
                                     "-n",
                                     *source_,
                                     "--namespace-mapping",
                                     *source_ + "=" + target};
    args.insert(args.end(), extra.begin(), extra.end());
    *out = Arkvale(args);
    return target;
  }

  // Whether anything was created in namespace `ns`, as kubectl lists it.
  static bool Created(const std::string& ns) {
    kube::testing::CommandResult r = Kubectl("get configmaps,secrets -n " + ns + " -o name");
    EXPECT_EQ(r.status, 0) << r.output;
    return !r.output.empty();
  }

  static std::string ConfigMapValue(const std::string& ns, const std::string& name) {
    return Kubectl("get configmap " + name + " -n " + ns + " -o jsonpath={.data.k}").output;
  }

  // No file of the program's own is left: the work directory holds only `expected`, the
  // temporary directory nothing.
  void ExpectNoLeftovers(const std::vector<std::string>& expected) {
    EXPECT_EQ(testutil::ListDir(work_.path()), expected);
    EXPECT_EQ(testutil::ListDir(tmp_.path()), std::vector<std::string>{});
  }

  std::string work(const std::string& name) const { return work_.path() + "/" + name; }

  // An age key pair made by age-keygen in work(): the recipient.
  std::string Keygen(const std::string& file) {
    testutil::ProcessResult r = RunProcess({"age-keygen", "-o", work(file)});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::string text = ReadFile(work(file));
    std::size_t at = text.find("# public key: ");
    return text.substr(at + 14, text.find('\n', at) - at - 14);
  }

  static std::string* source_;
  TempDir work_{"arkvale-trust-"};
  TempDir tmp_{"arkvale-trust-tmp-"};
};

std::string* ArchiveTrustTest::source_ = nullptr;

TEST_F(ArchiveTrustTest, VerifyNamesDamagedEntriesAndRestoreRefusesThemBeforeCreatingAnything) {
  Backup("dump");
  testutil::ProcessResult whole = Arkvale({"verify", "dump.zip"});
  EXPECT_EQ(whole.exit_status, 0) << whole.out << whole.err;
  EXPECT_THAT(whole.out, HasSubstr("match the manifest"));

  std::string top;
  util::testing::ReadZipBelowTop(work("dump.zip"), &top);
  const std::string alpha = top + "/" + *source_ + "/configmap-alpha.yaml";
  const std::string plain = ReadFile(work("dump.zip"));
  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
    std::string finding;
  };
  const std::vector<Case> cases = {
      {"a byte flipped",
       [&](const std::string& path) {
         std::string bytes = plain;
         std::size_t at = bytes.find("value-of-alpha");
         ASSERT_NE(at, std::string::npos);
         bytes[at] = 'V';
         WriteFile(path, bytes);
       },
       "changed: " + alpha},
      {"an entry removed",
       [&](const std::string& path) {
         WriteFile(path, plain);
         int err = 0;
         zip_t* z = zip_open(path.c_str(), 0, &err);
         ASSERT_NE(z, nullptr);
         ASSERT_EQ(zip_delete(z, zip_name_locate(z, alpha.c_str(), 0)), 0);
         ASSERT_EQ(zip_close(z), 0);
       },
       "missing: " + alpha},
      {"an entry added",
       [&](const std::string& path) {
         WriteFile(path, plain);
         int err = 0;
         zip_t* z = zip_open(path.c_str(), 0, &err);
         ASSERT_NE(z, nullptr);
         static const std::string extra =
             "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: planted\n  namespace: x\ndata:\n  k: v\n";
         zip_source_t* src = zip_source_buffer(z, extra.data(), extra.size(), 0);
         ASSERT_GE(zip_file_add(z, (top + "/" + *source_ + "/configmap-planted.yaml").c_str(), src, 0), 0);
         ASSERT_EQ(zip_close(z), 0);
       },
       "added: " + top + "/" + *source_ + "/configmap-planted.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(work("damaged.zip"));
    testutil::ProcessResult v = Arkvale({"verify", "damaged.zip"});
    EXPECT_EQ(v.exit_status, 2) << v.out << v.err;
    EXPECT_THAT(v.out, HasSubstr(c.finding));

    testutil::ProcessResult r;
    std::string target = Restore("damaged.zip", {}, &r);
    EXPECT_EQ(r.exit_status, 255) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.finding));
    EXPECT_THAT(r.out, HasSubstr("--skip-verify"));
    EXPECT_FALSE(Created(target)) << "nothing was created";

    testutil::ProcessResult inspect = Arkvale({"inspect", "damaged.zip"});
    EXPECT_EQ(inspect.exit_status, 255) << inspect.out;
    EXPECT_THAT(inspect.out, HasSubstr(c.finding));
    ExpectNoLeftovers({"damaged.zip", "dump.zip"});
  }

  // The risk taken explicitly: the archive with a planted entry restores.
  testutil::ProcessResult r;
  std::string target = Restore("damaged.zip", {"--skip-verify"}, &r);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(ConfigMapValue(target, "alpha"), "value-of-alpha");
}

TEST_F(ArchiveTrustTest, ArchivesEncryptedHereOpenWithAgeAndRestore) {
  const std::string recipient = Keygen("key.txt");
  Backup("plain");
  Backup("sealed", {"--encrypt-to", recipient});
  ExpectNoLeftovers({"key.txt", "plain.zip", "sealed.zip.age"});
  EXPECT_TRUE(ReadFile(work("sealed.zip.age")).starts_with("age-encryption.org/v1\n"));

  // The age command opens it; inside is the same archive as a plain backup (but for the
  // time in the dump directory's name) with a whole manifest.
  testutil::ProcessResult d =
      RunProcess({"age", "-d", "-i", work("key.txt"), "-o", work("opened.zip"), work("sealed.zip.age")});
  ASSERT_EQ(d.exit_status, 0) << d.err;
  EXPECT_EQ(util::testing::ReadZipBelowTop(work("opened.zip")), util::testing::ReadZipBelowTop(work("plain.zip")));
  testutil::ProcessResult v = Arkvale({"verify", "opened.zip"});
  EXPECT_EQ(v.exit_status, 0) << v.out << v.err;
  ::unlink(work("opened.zip").c_str());

  v = Arkvale({"verify", "--identity", "key.txt", "sealed.zip.age"});
  EXPECT_EQ(v.exit_status, 0) << v.out << v.err;
  testutil::ProcessResult inspect = Arkvale({"inspect", "--identity", "key.txt", "sealed.zip.age"});
  EXPECT_EQ(inspect.exit_status, 0) << inspect.out << inspect.err;
  EXPECT_THAT(inspect.out, HasSubstr("ConfigMap"));
  EXPECT_THAT(inspect.out, ::testing::Not(HasSubstr("arkvale-decrypt-"))) << "the archive is shown by its own name";

  testutil::ProcessResult r;
  std::string target = Restore("sealed.zip.age", {"--identity", "key.txt"}, &r);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(ConfigMapValue(target, "beta"), "value-of-beta");
  ExpectNoLeftovers({"key.txt", "plain.zip", "sealed.zip.age"});

  // Passphrase mode, opened by age -d on a terminal.
  WriteFile(work("pass.txt"), "a long passphrase\n");
  Backup("phrase", {"--passphrase-file", "pass.txt"});
  d = RunProcess(
      {"sh", "-c", "printf 'a long passphrase\\n' | script -q -e -c 'age -d -o opened.zip phrase.zip.age' /dev/null"},
      {.cwd = work_.path()});
  ASSERT_EQ(d.exit_status, 0) << d.out << d.err;
  EXPECT_EQ(util::testing::ReadZipBelowTop(work("opened.zip")), util::testing::ReadZipBelowTop(work("plain.zip")));
}

TEST_F(ArchiveTrustTest, ArchivesTheAgeCommandEncryptedRestore) {
  const std::string recipient = Keygen("key.txt");
  Backup("dump");
  testutil::ProcessResult e = RunProcess({"age", "-r", recipient, "-o", work("dump.zip.age"), work("dump.zip")});
  ASSERT_EQ(e.exit_status, 0) << e.err;
  testutil::ProcessResult r;
  std::string target = Restore("dump.zip.age", {"--identity", "key.txt"}, &r);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(ConfigMapValue(target, "gamma"), "value-of-gamma");

  WriteFile(work("pass.txt"), "another passphrase\n");
  e = RunProcess(
      {"sh", "-c",
       "printf 'another passphrase\\nanother passphrase\\n' | script -q -e -c 'age -p -o phrase.age dump.zip' "
       "/dev/null"},
      {.cwd = work_.path()});
  ASSERT_EQ(e.exit_status, 0) << e.out << e.err;
  target = Restore("phrase.age", {"--passphrase-file", "pass.txt"}, &r);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(ConfigMapValue(target, "alpha"), "value-of-alpha");
  ExpectNoLeftovers({"dump.zip", "dump.zip.age", "key.txt", "pass.txt", "phrase.age"});
}

TEST_F(ArchiveTrustTest, WrongKeysCutAndAlteredFilesFailCleanly) {
  const std::string recipient = Keygen("key.txt");
  Keygen("other.txt");
  Backup("sealed", {"--encrypt-to", recipient});
  const std::string bytes = ReadFile(work("sealed.zip.age"));
  std::string altered = bytes;
  altered[bytes.size() / 2] ^= 0x01;
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> flags;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"wrong identity", bytes, {"--identity", "other.txt"}, "no identity matched"},
           {"no key", bytes, {}, "is encrypted: give --identity"},
           {"truncated", bytes.substr(0, bytes.size() - 10), {"--identity", "key.txt"}, "failed authentication"},
           {"altered", altered, {"--identity", "key.txt"}, "failed authentication"},
       }) {
    SCOPED_TRACE(c.name);
    WriteFile(work("case.zip.age"), c.bytes);
    testutil::ProcessResult r;
    std::string target = Restore("case.zip.age", c.flags, &r);
    EXPECT_EQ(r.exit_status, 255) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.error));
    EXPECT_FALSE(Created(target));
    std::vector<std::string> verify = {"verify", "case.zip.age"};
    verify.insert(verify.end(), c.flags.begin(), c.flags.end());
    testutil::ProcessResult v = Arkvale(verify);
    EXPECT_EQ(v.exit_status, 255) << v.out << v.err;
    EXPECT_THAT(v.out, HasSubstr(c.error));
    ExpectNoLeftovers({"case.zip.age", "key.txt", "other.txt", "sealed.zip.age"});
  }
}

}  // namespace
}  // namespace arkvale::cmds
