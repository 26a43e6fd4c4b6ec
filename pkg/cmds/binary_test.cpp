// Runs the built program and checks standard output, standard error and exit status.
//
// ARKVALE_BINARY is the program as built; ARKVALE_UNVERSIONED_BINARY the same entry linked
// with the empty version record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "pkg/util/archive.h"
#include "pkg/util/archive_file.h"
#include "platform/testing/testing.h"
#include "version/version.h"

namespace arkvale::cmds {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using Env = std::map<std::string, std::optional<std::string>>;

// A scratch home directory without a kubeconfig, shared by the cases.
const std::string& scratchHome() {
  // Created on the first call and kept until the process ends, so the returned reference stays
  // valid for callers that hold on to it, such as the `d` of the kubeconfig cases.
  static const testutil::TempDir dir("arkvale-home-");
  return dir.path();
}

// Runs `binary` with `args` and returns its output, error text and exit status. `env` is taken by
// value because the defaults below are added to it; an entry holding nullopt stands for a variable
// that is unset.
testutil::ProcessResult run(const char* binary, const std::vector<std::string>& args, Env env = {}) {
  // The program's own path comes first in argv, so the cases list only what follows it.
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  // No kubeconfig but the ones the case names.
  env.try_emplace("HOME", scratchHome());
  // try_emplace adds an entry only when the key is absent. A case that passes HOME as nullopt
  // therefore keeps it unset instead of getting the scratch home back.
  env.try_emplace("USERPROFILE", std::nullopt);
  env.try_emplace("KUBECONFIG", std::nullopt);
  env.try_emplace("ARKVALE_MAXPROCS", std::nullopt);
  // The working directory is scratch too: relative defaults such as ./arkvale-dump resolve there
  // and not in the directory the tests were started from.
  return testutil::RunProcess(argv, {.env = env, .cwd = scratchHome()});
}

// Only the beginning of the root help, up to the third command. It is matched with StartsWith, so
// commands listed after restore don't disturb it, but a change in the order of these three does.
constexpr char kRootHelpStart[] =
    "arkvale by Obu - Backup & Restore Workload Data as yaml files\n\nUsage:\n  arkvale [command]\n\n"
    "Available Commands:\n  version     Prints binary version number.\n"
    "  backup      Backup Workload Data as yaml files\n  restore     ProcessRestore from backup\n";

// What version prints for an empty record: six lines appear even without a value. The toolchain,
// compiler and platform lines are absent because they are printed only when they are set.
constexpr char kEmptyReport[] =
    "Version = \nVersionStrategy = \nGitTag = \nGitBranch = \nCommitHash = \nCommitTimestamp = \n";

// One run of a program and what it must produce. The last member has a default, so a row that
// stops after `out` also demands that nothing reaches standard error.
struct Case {
  const char* name;
  const char* binary;
  // Arguments after the program name, which run() puts in front.
  std::vector<std::string> args;
  Env env;
  int status;
  ::testing::Matcher<std::string> out;
  ::testing::Matcher<std::string> err = IsEmpty();
};

// Help, usage errors, version and completion, each as a separate process. Usage errors are
// expected on standard output with status 255, while standard error stays empty.
TEST(BinaryTest, OutputAndExitStatus) {
  // The help text of one run serves as the reference for the other spellings. The first row checks
  // how it begins; the -h, --help, help and bare -v 4 rows must then equal it byte for byte.
  const std::string help = run(ARKVALE_BINARY, {}).out;
  // A plain string in the `out` column is an exact match including the line end, so a message
  // printed twice fails. The rows with --check expect the report first and the error after it: the
  // version is printed before the constraint is judged, and --short leaves just the error when the
  // version is empty.
  const Case cases[] = {
      {"no arguments: root help", ARKVALE_BINARY, {}, {}, 0, StartsWith(kRootHelpStart)},
      {"-h", ARKVALE_BINARY, {"-h"}, {}, 0, help},
      {"--help", ARKVALE_BINARY, {"--help"}, {}, 0, help},
      {"help", ARKVALE_BINARY, {"help"}, {}, 0, help},
      {"verbosity alone", ARKVALE_BINARY, {"-v", "4"}, {}, 0, help},
      {"help backup",
       ARKVALE_BINARY,
       {"help", "backup"},
       {},
       0,
       AllOf(StartsWith("Backup Workload Data as yaml files\n\nUsage:\n  arkvale backup [flags]\n"),
             HasSubstr("  -d, --local-dir string             Where to dump yaml files (default \"./arkvale-dump\")\n"),
             HasSubstr("effect, and the default value will be used.\n"))},
      {"restore --help",
       ARKVALE_BINARY,
       {"restore", "--help"},
       {},
       0,
       AllOf(StartsWith("ProcessRestore from backup\n\n"),
             HasSubstr("  -d, --local-dir string             Where to restore (default \"./arkvale-dump.zip\")\n"),
             HasSubstr("  -f, --restore-conf string          restore conf file\n"))},
      {"unknown command", ARKVALE_BINARY, {"foo"}, {}, 255, std::string("unknown command \"foo\" for \"arkvale\"\n")},
      {"unknown command with suggestion",
       ARKVALE_BINARY,
       {"bakup"},
       {},
       255,
       std::string("unknown command \"bakup\" for \"arkvale\"\n\nDid you mean this?\n\tbackup\n")},
      {"unknown flag", ARKVALE_BINARY, {"backup", "--foo"}, {}, 255, std::string("unknown flag: --foo\n")},
      {"unknown flag of root", ARKVALE_BINARY, {"--foo"}, {}, 255, std::string("unknown flag: --foo\n")},
      {"unknown shorthand",
       ARKVALE_BINARY,
       {"restore", "-w"},
       {},
       255,
       std::string("unknown shorthand flag: 'w' in -w\n")},
      {"missing value", ARKVALE_BINARY, {"backup", "-n"}, {}, 255, std::string("flag needs an argument: 'n' in -n\n")},
      {"bad boolean",
       ARKVALE_BINARY,
       {"backup", "-w=maybe"},
       {},
       255,
       std::string("invalid argument \"maybe\" for \"-w, --exclude-having-owner-ref\" flag: strconv.ParseBool: "
                   "parsing \"maybe\": invalid syntax\n")},
      {"bad verbosity",
       ARKVALE_BINARY,
       {"--v=high", "version"},
       {},
       255,
       std::string("invalid argument \"high\" for \"-v, --v\" flag: strconv.ParseInt: parsing \"high\": invalid "
                   "syntax\n")},
      {"-n with -e",
       ARKVALE_BINARY,
       {"backup", "-n", "a", "-e", "b"},
       {},
       255,
       std::string("cannot use both namespace and exclude-namespaces flags at the same time\n")},
      {"repeated -n with -e",
       ARKVALE_BINARY,
       {"backup", "--namespace", "a,b", "--namespace", "c", "--exclude-namespaces=kube.*"},
       {},
       255,
       std::string("cannot use both namespace and exclude-namespaces flags at the same time\n")},
      {"empty version", ARKVALE_UNVERSIONED_BINARY, {"version"}, {}, 0, std::string(kEmptyReport)},
      {"empty version, stray argument", ARKVALE_UNVERSIONED_BINARY, {"version", "x"}, {}, 0, std::string(kEmptyReport)},
      {"empty version --short", ARKVALE_UNVERSIONED_BINARY, {"version", "--short"}, {}, 0, std::string()},
      {"empty version --check",
       ARKVALE_UNVERSIONED_BINARY,
       {"version", "--check", ">=1.0"},
       {},
       255,
       std::string(kEmptyReport) + "failed to parse version: Invalid Semantic Version\n"},
      {"empty version --short --check",
       ARKVALE_UNVERSIONED_BINARY,
       {"version", "--short", "--check=*"},
       {},
       255,
       std::string("failed to parse version: Invalid Semantic Version\n")},
      {"malformed constraint",
       ARKVALE_UNVERSIONED_BINARY,
       {"version", "--check", ">=>1"},
       {},
       255,
       std::string(kEmptyReport) + "failed to parse --check: improper constraint: >=>1\n"},
      {"completion bash",
       ARKVALE_BINARY,
       {"completion", "bash"},
       {},
       0,
       AllOf(StartsWith("# bash completion for arkvale\n"), HasSubstr("complete -o default -F _arkvale arkvale\n"),
             HasSubstr("--kubeconfig -k --api-server -s --context -q --namespace -n"))},
      {"completion fish", ARKVALE_BINARY, {"completion", "fish"}, {}, 0, HasSubstr("-l exclude-having-owner-ref -d")},
  };
  // The checks are EXPECTs, so one failing row still shows its status and both streams, and the
  // remaining rows run as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.binary, c.args, c.env);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_THAT(r.out, c.out);
    EXPECT_THAT(r.err, c.err);
  }
}

// The kubeconfig default as help shows it: from HOME, else USERPROFILE, else none.
TEST(BinaryTest, KubeconfigDefaultFromHomeOrUserProfile) {
  // Sets the two home variables and the end of the kubeconfig help line they should lead to.
  struct Case {
    // nullopt leaves the variable unset and "" sets it to nothing; the rows cover both because
    // HOME has to give way to USERPROFILE in either state.
    std::optional<std::string> home, userprofile;
    std::string tail;  // what follows the kubeconfig flag's help text
  };
  const std::string& d = scratchHome();
  // The third row shows the cleaning of the path: the scratch path followed by "//./" and then
  // .kube/config must come out with single slashes and no "." element. In the last two rows the
  // tail is a bare line end, as there is no home to derive a default from.
  const Case cases[] = {
      {"/home/op", d, " (default \"/home/op/.kube/config\")\n"},
      {"", d, " (default \"" + d + "/.kube/config\")\n"},
      {std::nullopt, d + "//./", " (default \"" + d + "/.kube/config\")\n"},
      {"", "", "\n"},
      {std::nullopt, std::nullopt, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)") + " " + c.userprofile.value_or("(unset)"));
    // Both commands get the flag from the same helper, so they must show the same default.
    for (const char* cmd : {"backup", "restore"}) {
      auto r = run(ARKVALE_BINARY, {cmd, "--help"}, {{"HOME", c.home}, {"USERPROFILE", c.userprofile}});
      EXPECT_EQ(r.exit_status, 0);
      // The tail begins right after the sentence's full stop. With "\n" as the tail, the match
      // succeeds only if the line ends there, which proves that no "(default ...)" follows.
      EXPECT_THAT(r.out, HasSubstr("Default is the $HOME/.kube/config." + c.tail)) << cmd;
    }
  }
}

// A failing backup or restore logs one error line and prints the error on standard output
// (255). Both fail here for want of a cluster.
TEST(BinaryTest, FailedRunsLogOnceAndExit) {
  // This directory is never created, so the kubeconfig paths built from it cannot be opened and
  // the runs end before they reach a cluster.
  const std::string missing = scratchHome() + "/missing";
  // `logged` both picks the line out of standard error and fixes its beginning; `printed` tells
  // whether the error is also expected on standard output.
  struct Case {
    std::vector<std::string> args;
    const char* logged;
    int status;
    bool printed;
  };
  // The rows also show that their flag combinations pass parsing and validation: a usage error
  // would end the run without the "processing ... fail" line. Neither backup row with -n has -e,
  // since the two together are refused earlier.
  const Case cases[] = {
      {{"backup", "-k", missing + "/kubeconfig", "-d", missing + "/dump", "-n", "a,b"},
       "processing backup fail: ",
       255,
       true},
      {{"backup", "-k", missing + "/kubeconfig", "-d", missing + "/dump", "-e", "kube"},
       "processing backup fail: ",
       255,
       true},
      // Every boolean form is accepted; a word after -w is an ignored positional argument.
      {{"backup", "-k", missing + "/kubeconfig", "-d", missing + "/dump", "-w", "false", "-n", "a", "-n", "b"},
       "processing backup fail: ",
       255,
       true},
      {{"backup", "-k", missing + "/kubeconfig", "-d", missing + "/dump", "-w=true",
        "--exclude-having-owner-ref=false"},
       "processing backup fail: ",
       255,
       true},
      {{"restore", "-k", missing + "/kubeconfig", "-d", missing + "/dump.zip"}, "processing restore fail: ", 255, true},
      {{"-v", "4", "restore", "-k", missing + "/kubeconfig", "-d", missing + "/dump.zip"},
       "processing restore fail: ",
       255,
       true},
  };
  // Severity E, four digits, a time with six decimals, a number, the source file and line, then
  // the message. The groups are nested: for "...] processing backup fail: boom" the outer one
  // gives "processing backup fail: boom" and the inner one "boom".
  const RE2 line_format(R"(E\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ [a-z_]+\.cpp:\d+\] (processing \w+ fail: (.*)))");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(ARKVALE_BINARY, c.args);
    EXPECT_EQ(r.exit_status, c.status);
    std::vector<std::string> fail_lines;
    std::istringstream in(r.err);
    // Only lines holding the failure text are collected, so other log output, for instance from
    // the -v 4 row, doesn't count against the limit of one.
    for (std::string line; std::getline(in, line);) {
      if (line.find(c.logged) != std::string::npos) fail_lines.push_back(line);
    }
    // An ASSERT, because the first element is read below; the whole of standard error is shown
    // when the count is wrong.
    ASSERT_EQ(fail_lines.size(), 1u) << r.err;
    std::string message, error;
    ASSERT_TRUE(RE2::FullMatch(fail_lines[0], line_format, &message, &error)) << fail_lines[0];
    // The pattern accepts any word between "processing" and "fail", so this is what ties a
    // backup's line to backup and a restore's to restore.
    EXPECT_THAT(message, StartsWith(c.logged));
    // The inner group also matches nothing at all. Without this check, an empty error would pass
    // the next comparison as a lone line end.
    EXPECT_THAT(error, Not(IsEmpty()));
    // Ties the two streams together: the text taken from the log line plus one line end must be
    // the entire standard output. This works because the paths in these rows contain nothing that
    // the log masks.
    EXPECT_EQ(r.out, c.printed ? error + "\n" : "");
  }
}

// Log lines pass through the desensitizer: a credential-like value in a failing path is
// masked on standard error, while the error text on standard output stays as it was.
TEST(BinaryTest, LoggedErrorsAreDesensitized) {
  // The last path element has the form key=value, which the log's masking reacts to; the missing
  // directory makes the backup fail with this path in its error.
  const std::string kubeconfig = scratchHome() + "/missing/password=hunter2";
  auto r = run(ARKVALE_BINARY, {"backup", "-k", kubeconfig, "-d", scratchHome() + "/missing/dump"});
  EXPECT_EQ(r.exit_status, 255);
  // The wrapping text around the path must survive the masking, so that the log still tells which
  // step failed.
  EXPECT_THAT(r.err, HasSubstr("processing backup fail: failed to create a client: failed to build a restconfig: "));
  // The key stays readable and the asterisks follow it directly: the equals sign is replaced
  // together with the value.
  EXPECT_THAT(r.err, HasSubstr("password********************"));
  // Searches all of standard error, so the value may not turn up in another log line either.
  EXPECT_THAT(r.err, Not(HasSubstr("hunter2")));
  EXPECT_THAT(r.out, HasSubstr("password=hunter2"));
}

// The program as built reports the record the build put into it.
TEST(BinaryTest, VersionReportsTheBuildRecord) {
  // The expected text is made in this process by the same Print and Get that the command relies
  // on, so the test holds for whatever record the build supplied.
  std::ostringstream report;
  version::Print(report, version::Get());
  auto r = run(ARKVALE_BINARY, {"version"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, report.str());
  r = run(ARKVALE_BINARY, {"version", "--short"});
  // Exact equality also checks that --short adds no line end.
  EXPECT_EQ(r.out, version::Get().Version);
  // Every build carries a version that scripts can check.
  r = run(ARKVALE_BINARY, {"version", "--short", "--check", ">=0.1"});
  // The error of a failed check is printed on standard output, which is why that is the text shown
  // on failure.
  EXPECT_EQ(r.exit_status, 0) << r.out;
}

// inspect: the table or JSON on standard output, the exit status telling a readable archive
// (0), unreadable object files (2) and an archive that cannot be inspected (255) apart, and
// nothing left in $TMPDIR.
TEST(BinaryTest, InspectStatusesAndOutput) {
  namespace stdfs = std::filesystem;
  // A directory of its own rather than the shared scratch home, removed when the test ends.
  testutil::TempDir work_dir("arkvale-inspect-");
  // Stops here when no directory could be made: with an empty path, `tmp` below would become
  // "/tmp", and the emptiness check at the end would look at the system's directory.
  ASSERT_FALSE(work_dir.path().empty());
  const std::string& work = work_dir.path();
  const std::string tmp = work + "/tmp";
  // The directory must exist before the first run, since is_empty throws for a path that isn't
  // there.
  stdfs::create_directories(tmp);
  auto write = [&](const std::string& rel, const std::string& content) { work_dir.Write(rel, content); };
  // As a backup writes it: with its manifest (an archive without one is inspected with a
  // warning on standard error).
  auto pack = [&](const std::string& dir, const std::string& name) {
    // The directory's name becomes part of the entry names, as the expected messages show with
    // "bad/shop/configmap-b.yaml". The manifest is passed with default contents.
    Status s = util::WriteArchive(work + "/" + dir, work + "/" + name, util::Manifest{}, std::nullopt);
    // EXPECT and not ASSERT, because a lambda that returns a value cannot use the ASSERT macros.
    EXPECT_TRUE(s.ok()) << s.message();
    return work + "/" + name;
  };
  // The byte counts of these two files are used below: 15 + 16 + 10 + 13 = 54 for the Namespace
  // and 15 + 16 + 10 + 10 + 18 = 69 for the ConfigMap. Editing the text changes the table, the
  // JSON total and the limits.
  write("good/namespace-shop.yaml", "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: shop\n");
  write("good/shop/configmap-a.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n  namespace: shop\n");
  const std::string good = pack("good", "good.zip");
  write("bad/namespace-shop.yaml", "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: shop\n");
  // Has no namespace yet still counts as readable; the file after it lacks its kind and is the one
  // failure among the three.
  write("bad/shop/configmap-a.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n");
  write("bad/shop/configmap-b.yaml", "apiVersion: v1\nmetadata:\n  name: b\n");
  const std::string bad = pack("bad", "bad.zip");
  write("changed/namespace-shop.yaml", "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: shop\n");
  // The same ConfigMap as in good with a data section added, so a diff of the two archives finds
  // exactly one changed object.
  write("changed/shop/configmap-a.yaml",
        "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n  namespace: shop\ndata:\n  x: z\n");
  const std::string changed = pack("changed", "changed.zip");
  std::string bytes;
  {
    // Binary mode keeps the archive's bytes as they are on platforms that translate line ends.
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A zip file closes with an end record of at least 22 bytes; cutting off 30 damages it, so the
  // archive cannot be opened at all.
  write("truncated.zip", bytes.substr(0, bytes.size() - 30));
  const std::string truncated = work + "/truncated.zip";

  // accept() is true only when the entire text is one JSON document, so a summary or warning line
  // printed next to it would fail the row.
  auto isJson = [](const std::string& text) { return nlohmann::json::accept(text); };
  // The cluster-scoped Namespace is listed under <cluster>, and the last line adds up the sizes:
  // 54 + 69 = 123.
  const std::string table =
      "NAMESPACE   KIND        OBJECTS   SIZE\n<cluster>   Namespace   1         54\n"
      "shop        ConfigMap   1         69\n\n2 objects, 123 bytes\n";
  // The raised limits equal what good holds: 2 entries, 69 bytes in the largest, 123 in total. So
  // a limit is inclusive and the manifest isn't counted. In the diff, data follows apiVersion
  // although the file has it last, and three lines of context end the hunk at the name: 4 old
  // lines, 6 new ones. An unreadable object gives inspect status 2 but diff 255.
  const Case cases[] = {
      {"readable", ARKVALE_BINARY, {"inspect", good}, {}, 0, table},
      {"readable, json", ARKVALE_BINARY, {"inspect", good, "-o", "json"}, {}, 0, ::testing::Truly(isJson)},
      {"readable, --output=json",
       ARKVALE_BINARY,
       {"inspect", "--output=json", good},
       {},
       0,
       HasSubstr("\"total\": {\n    \"objects\": 2,\n    \"size\": 123\n  }")},
      {"unreadable file",
       ARKVALE_BINARY,
       {"inspect", bad},
       {},
       2,
       AllOf(StartsWith("NAMESPACE   KIND        OBJECTS   SIZE\n"),
             HasSubstr("\nunreadable: bad/shop/configmap-b.yaml: the object has no kind\n"),
             ::testing::EndsWith("\n1 of 3 object files could not be read\n"))},
      {"unreadable file, json: the whole output is the document",
       ARKVALE_BINARY,
       {"inspect", "-o", "json", bad},
       {},
       2,
       AllOf(::testing::Truly(isJson), HasSubstr("\"file\": \"bad/shop/configmap-b.yaml\""))},
      {"truncated",
       ARKVALE_BINARY,
       {"inspect", truncated, "-o", "json"},
       {},
       255,
       AllOf(StartsWith("cannot extract " + truncated + ": open the zip file error: "), Not(HasSubstr("\n\n")))},
      {"missing",
       ARKVALE_BINARY,
       {"inspect", work + "/missing.zip"},
       {},
       255,
       StartsWith("cannot extract " + work + "/missing.zip: ")},
      {"over a limit",
       ARKVALE_BINARY,
       {"inspect", "--max-entries", "1", good},
       {},
       255,
       std::string(
           "cannot extract " + good +
           ": too many files will be unzip (it holds 2 entries, more than 1; restore it with --max-entries=2)\n")},
      {"limit raised",
       ARKVALE_BINARY,
       {"inspect", "--max-entries=2", "--max-entry-size=69", "--max-total-size=123", good},
       {},
       0,
       table},
      {"limit not positive",
       ARKVALE_BINARY,
       {"inspect", "--max-total-size=0", good},
       {},
       255,
       std::string("invalid argument \"0\" for \"--max-total-size\" flag: must be a positive number\n")},
      {"no archive", ARKVALE_BINARY, {"inspect"}, {}, 255, std::string("accepts 1 arg(s), received 0\n")},
      {"two archives", ARKVALE_BINARY, {"inspect", good, bad}, {}, 255, std::string("accepts 1 arg(s), received 2\n")},
      {"unknown format",
       ARKVALE_BINARY,
       {"inspect", good, "-o", "yaml"},
       {},
       255,
       std::string("unknown output format \"yaml\" (allowed: json)\n")},
      // diff of two archives: no cluster, the same scratch directories.
      {"diff: an archive with itself",
       ARKVALE_BINARY,
       {"diff", good, good},
       {},
       0,
       std::string("0 differences (0 changed, 0 only in archive, 0 only in other) among 2 objects\n")},
      {"diff: two archives that differ",
       ARKVALE_BINARY,
       {"diff", good, changed},
       {},
       1,
       std::string("changed: ConfigMap shop/a\n--- archive ConfigMap shop/a\n+++ other ConfigMap shop/a\n"
                   "@@ -1,4 +1,6 @@\n apiVersion: v1\n+data:\n+  x: z\n kind: ConfigMap\n metadata:\n   name: a\n"
                   "1 difference (1 changed, 0 only in archive, 0 only in other) among 2 objects\n")},
      {"diff: json", ARKVALE_BINARY, {"diff", "-o", "json", good, changed}, {}, 1, ::testing::Truly(isJson)},
      {"diff: an unreadable object file",
       ARKVALE_BINARY,
       {"diff", good, bad},
       {},
       255,
       std::string("cannot read " + bad + ": bad/shop/configmap-b.yaml: the object has no kind\n")},
      {"diff: no archive", ARKVALE_BINARY, {"diff"}, {}, 255, std::string("accepts 1 or 2 arg(s), received 0\n")},
      {"help",
       ARKVALE_BINARY,
       {"inspect", "--help"},
       {},
       0,
       AllOf(StartsWith("Check a backup archive without a cluster and count its objects\n\n"),
             HasSubstr("  arkvale inspect ARCHIVE [flags]\n"), HasSubstr("--max-entries int "),
             HasSubstr("--max-entry-size int "), HasSubstr("--max-total-size int "),
             HasSubstr("-o, --output string "))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are const, so TMPDIR goes into a copy.
    Env env = c.env;
    env["TMPDIR"] = tmp;
    auto r = run(c.binary, c.args, env);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_THAT(r.out, c.out);
    EXPECT_THAT(r.err, c.err);
    // Checked after each run, failing ones included. The directory is shared by the rows, so
    // something left behind by one run makes the later ones fail too; the first failure names the
    // culprit.
    EXPECT_TRUE(stdfs::is_empty(tmp)) << "scratch directory left in " << tmp;
  }
}

}  // namespace
}  // namespace arkvale::cmds
