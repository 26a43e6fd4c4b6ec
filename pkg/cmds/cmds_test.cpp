// The command tree in-process: what the flags put into the option records, the run
// steps' outcomes, and the version command with chosen version records.
#include "pkg/cmds/cmds.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <chrono>

#include <optional>
#include <sstream>

#include "pkg/diff/diff.h"
#include "pkg/selection/selection.h"
#include "platform/log/log.h"
#include "platform/testing/testing.h"

namespace arkvale::cmds {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A tree built by NewRootCmd whose drivers record the option records they get.
struct Tree {
  // Builds the tree around `record`. The drivers capture `this`, so a Tree has to stay where it
  // was constructed: a moved one would still record into the old object.
  explicit Tree(version::Record record = version::Get()) {
    Drivers d;
    // Takes a copy of the options, so a test can look at them after the command has finished. The
    // result is read at the time of the call, which lets a test set it after building the tree.
    d.backup = [this](const backup::Options& o) {
      backup = o;
      return backup_result;
    };
    d.restore = [this](const restore::Options& o) {
      restore = o;
      return restore_result;
    };
    d.version = std::move(record);
    root = NewRootCmd(d);
    // Help and version output go into these streams, so the tests can check that a failing command
    // leaves both empty.
    root->SetOut(&out);
    root->SetErr(&err);
  }
  // `args` begins with the command's name, not the program's.
  Status Execute(const std::vector<std::string>& args) { return root->Execute(args); }

  std::unique_ptr<cli::Command> root;
  // Empty until the driver has been called, which is how the tests tell that a command was refused
  // before its run step. A value from an earlier Execute on the same tree stays.
  std::optional<backup::Options> backup;
  std::optional<restore::Options> restore;
  // Both start out as success; a test that needs a failing driver assigns one before Execute.
  Status backup_result, restore_result;
  std::ostringstream out, err;
};

// Checks the tree itself: which commands it has, in which order, and that a parse error comes back
// to the caller without anything being printed.
TEST(RootTest, CommandsInRegistrationOrderAndErrorsSilenced) {
  Tree t;
  std::vector<std::string> names;
  for (const auto& c : t.root->Commands()) names.push_back(c->Name());
  // ElementsAre compares the order as well. The root help lists the commands in this order, which
  // the tests of the built program rely on.
  EXPECT_THAT(names, ElementsAre("version", "backup", "restore", "inspect", "verify", "list", "diff"));
  EXPECT_EQ(t.root->short_description, "arkvale by Obu - Backup & Restore Workload Data as yaml files");
  EXPECT_EQ(t.root->long_description, t.root->short_description);
  // The argument lists run on one tree and its streams add up, so the two checks after the loop
  // cover all of these failures at once.
  for (const auto& args : std::vector<std::vector<std::string>>{{"nope"},
                                                                {"backup", "--nope"},
                                                                {"restore", "--nope"},
                                                                {"version", "--nope"},
                                                                {"backup", "-n"},
                                                                {"inspect", "--nope"},
                                                                {"verify", "--nope"},
                                                                {"list", "--nope"}}) {
    EXPECT_FALSE(t.Execute(args).ok());
  }
  EXPECT_THAT(t.out.str(), IsEmpty()) << "no usage after an error";
  EXPECT_THAT(t.err.str(), IsEmpty()) << "the parser prints no error";
}

// Parses many spellings of the backup flags and compares the options that reach the driver with
// the expected record.
TEST(BackupTest, FlagsFillTheOptions) {
  // Has to come before any Tree is built, because the kubeconfig default is computed from HOME
  // while the commands are constructed.
  testutil::EnvGuard env({{"HOME", "/home/op"}, {"USERPROFILE", std::nullopt}});
  struct Case {
    std::vector<std::string> args;
    backup::Options want;
  };
  backup::Options defaults;
  defaults.KubeConf = "/home/op/.kube/config";
  defaults.LocalDir = "./arkvale-dump";
  // Copies the defaults and applies one change, so a row names only the fields its flags touch and
  // the others are checked to have kept their default.
  auto with = [&](auto change) {
    backup::Options o = defaults;
    change(o);
    return o;
  };
  auto owner = with([](backup::Options& o) { o.NoOwnerRef = true; });
  // A boolean flag takes a value only after "=". In {"-w", "false"} the word is a positional
  // argument that is ignored, so the option still becomes true; "-w=false" turns it off. List
  // flags split at commas and add up: "a,b" and then "c" give a, b, c, while the quoted
  // "namespace:,odd" stays one element.
  const Case cases[] = {
      {{}, defaults},
      {{"-w"}, owner},
      {{"-w=true"}, owner},
      {{"-w", "true"}, owner},
      {{"-w", "false"}, owner},
      {{"--exclude-having-owner-ref"}, owner},
      {{"--exclude-having-owner-ref", "false"}, owner},
      {{"-w=false"}, defaults},
      {{"--exclude-having-owner-ref=false"}, defaults},
      {{"--namespace", "a,b", "--namespace", "c"}, with([](auto& o) {
         o.Namespaces = {"a", "b", "c"};
       })},
      {{"-n", "a,b"}, with([](auto& o) {
         o.Namespaces = {"a", "b"};
       })},
      {{"-e", "kube"}, with([](auto& o) { o.ExcludeNamespaces = {"kube"}; })},
      {{"-e", "temp.*,kube-.*", "--exclude-namespaces=x"}, with([](auto& o) {
         o.ExcludeNamespaces = {"temp.*", "kube-.*", "x"};
       })},
      {{"-k", "/k", "-s", "https://10.0.0.1:6443", "-q", "ctx", "-x", "pod", "-i", "deployment,service", "-y",
        "configmap:kube-system/kube-dns", "-z", "\"namespace:,odd\"", "-d", "/tmp/out"},
       with([](auto& o) {
         o.KubeConf = "/k";
         o.ApiServer = "https://10.0.0.1:6443";
         o.Context = "ctx";
         o.ExcludeKind = {"pod"};
         o.IncludeKind = {"deployment", "service"};
         o.ExcludeObj = {"configmap:kube-system/kube-dns"};
         o.IncludeObj = {"namespace:,odd"};
         o.LocalDir = "/tmp/out";
       })},
      {{"--kubeconfig=", "--local-dir=d", "--api-server", "s", "--context=c", "--exclude-kind=a", "--include-kind", "b",
        "--exclude-object=c", "--include-object", "d"},
       with([](auto& o) {
         o.KubeConf = "";
         o.LocalDir = "d";
         o.ApiServer = "s";
         o.Context = "c";
         o.ExcludeKind = {"a"};
         o.IncludeKind = {"b"};
         o.ExcludeObj = {"c"};
         o.IncludeObj = {"d"};
       })},
      {{"ignored", "positional", "-w"}, owner},
      // One selector, commas and all: not split like the list flags.
      {{"-l", "env in (prod,dev),app,!canary"}, with([](auto& o) { o.Selector = "env in (prod,dev),app,!canary"; })},
      {{"--selector=tier=web"}, with([](auto& o) { o.Selector = "tier=web"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A fresh tree for each row, since repeated list flags add to what the options already hold.
    Tree t;
    std::vector<std::string> args = {"backup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Status s = t.Execute(args);
    // ASSERT, as the recorded options are dereferenced just below and exist only when the driver
    // ran.
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(t.backup.has_value());
    const backup::Options& got = *t.backup;
    // The fields are compared one by one, so a new option is not covered until it gets a line
    // here. SyncTimeout has its own test below.
    EXPECT_EQ(got.ApiServer, c.want.ApiServer);
    EXPECT_EQ(got.Context, c.want.Context);
    EXPECT_EQ(got.KubeConf, c.want.KubeConf);
    // Order counts: the lists must hold the values in the sequence given on the command line.
    EXPECT_THAT(got.Namespaces, ElementsAreArray(c.want.Namespaces));
    EXPECT_THAT(got.ExcludeNamespaces, ElementsAreArray(c.want.ExcludeNamespaces));
    EXPECT_THAT(got.ExcludeKind, ElementsAreArray(c.want.ExcludeKind));
    EXPECT_THAT(got.IncludeKind, ElementsAreArray(c.want.IncludeKind));
    EXPECT_THAT(got.ExcludeObj, ElementsAreArray(c.want.ExcludeObj));
    EXPECT_THAT(got.IncludeObj, ElementsAreArray(c.want.IncludeObj));
    EXPECT_EQ(got.LocalDir, c.want.LocalDir);
    EXPECT_EQ(got.NoOwnerRef, c.want.NoOwnerRef);
    EXPECT_EQ(got.Selector, c.want.Selector);
  }
}

// Which durations --sync-timeout accepts, its default, and the wording for those it refuses.
TEST(BackupTest, SyncTimeoutFlag) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The expected values convert to nanoseconds without loss. A compound and a fractional form mean
  // the same: 1h30m and 1.5h are both 90 minutes.
  const std::vector<std::pair<std::vector<std::string>, std::chrono::nanoseconds>> good = {
      {{}, minutes(5)},
      {{"--sync-timeout=90s"}, seconds(90)},
      {{"--sync-timeout", "10m"}, minutes(10)},
      {{"--sync-timeout=1h30m"}, minutes(90)},
      {{"--sync-timeout=1.5h"}, minutes(90)},
      {{"--sync-timeout=250ms"}, milliseconds(250)},
  };
  for (const auto& [args, want] : good) {
    Tree t;
    std::vector<std::string> all = {"backup"};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_TRUE(t.Execute(all).ok()) << ::testing::PrintToString(args);
    EXPECT_EQ(t.backup->SyncTimeout, want) << ::testing::PrintToString(args);
  }
  // A number without a unit and one with an unknown unit are refused, and a negative duration is
  // reported as invalid as well. Zero parses correctly and is turned down by a separate check,
  // hence the other wording.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"abc", "time: invalid duration \"abc\""},      {"5", "time: invalid duration \"5\""},
      {"5x", "time: invalid duration \"5x\""},        {"-5m", "time: invalid duration \"-5m\""},
      {"0s", "the duration \"0s\" must be positive"},
  };
  for (const auto& [value, reason] : bad) {
    Tree t;
    EXPECT_EQ(t.Execute({"backup", "--sync-timeout=" + value}).message(),
              fmt::format("invalid argument \"{}\" for \"--sync-timeout\" flag: {}", value, reason));
    // A bad flag value must end the command before the backup starts.
    EXPECT_FALSE(t.backup.has_value());
  }
}

// The conflict is found by the run step's validation, after parsing has succeeded. It must hold
// for both orders and for short and long flag names.
TEST(BackupTest, NamespaceWithExcludeNamespacesFailsBeforeTheDriver) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"backup", "-n", "a", "-e", "b"}, {"backup", "--exclude-namespaces=x", "--namespace=y,z"}}) {
    Tree t;
    testutil::LogCapture logs;
    EXPECT_EQ(t.Execute(args).message(), "cannot use both namespace and exclude-namespaces flags at the same time");
    EXPECT_FALSE(t.backup.has_value());
    // Unlike a failure of the driver, a validation error is only returned and leaves no log line.
    EXPECT_THAT(logs.Lines(), IsEmpty());
  }
}

// The example a selection flag's help gives is a value that the flag's check accepts.
TEST(SelectionFlagsTest, HelpExamplesPassTheChecks) {
  // Each flag with the label name that CheckLabels gets for it; for namespaces that name is
  // singular while the flag is plural.
  const std::pair<const char*, const char*> flags[] = {{"--exclude-namespaces", "exclude-namespace"},
                                                       {"--exclude-kind", "exclude-kind"},
                                                       {"--include-kind", "include-kind"}};
  for (const char* cmd : {"backup", "restore"}) {
    Tree t;
    ASSERT_TRUE(t.Execute({cmd, "--help"}).ok());
    const std::string help = t.out.str();
    for (const auto& [flag, what] : flags) {
      SCOPED_TRACE(std::string(cmd) + " " + flag);
      // The type word after the name finds the flag's own line in the help, not another flag's
      // text that mentions it.
      size_t at = help.find(std::string(flag) + " strings ");
      ASSERT_NE(at, std::string::npos) << help;
      // Cut at the line end, so an example belonging to a later flag cannot be picked up by
      // mistake.
      std::string line = help.substr(at, help.find('\n', at) - at);
      size_t eg = line.find("Eg. '");
      ASSERT_NE(eg, std::string::npos) << line;
      // The marker "Eg. '" is five characters long, so the example starts at eg + 5 and its length
      // is the closing quote's position minus that start. With eg at 40 and the quote at 52, 7
      // characters are taken from 45.
      std::string example = line.substr(eg + 5, line.find('\'', eg + 5) - eg - 5);
      // The text between the quotes is passed as a single label, without splitting it at commas
      // first.
      EXPECT_TRUE(selection::CheckLabels({example}, what).ok()) << example;
    }
  }
}

// Calls the check directly, without parsing: either list alone or neither is fine, and only the
// pair is an error.
TEST(ValidateBackupOptionsTest, OnlyBothListsConflict) {
  const std::tuple<std::vector<std::string>, std::vector<std::string>, bool> cases[] = {
      {{}, {}, true}, {{"a", "b"}, {}, true}, {{}, {"kube"}, true}, {{"a"}, {"b"}, false}};
  for (const auto& [ns, ex, ok] : cases) {
    backup::Options o;
    o.Namespaces = ns;
    o.ExcludeNamespaces = ex;
    EXPECT_EQ(validateBackupOptions(o).ok(), ok);
  }
}

TEST(BackupTest, DriverFailureIsLoggedAndReturned) {
  Tree t;
  // The tree already exists at this point; the driver picks this up when Execute calls it.
  t.backup_result = Status::Error("failed to create a client: boom");
  testutil::LogCapture logs;
  Status s = t.Execute({"backup"});
  EXPECT_EQ(s.message(), "failed to create a client: boom");
  // One line and no more, and an ASSERT because the line is indexed next.
  ASSERT_THAT(logs.Lines(), ::testing::SizeIs(1));
  EXPECT_EQ(logs.Lines()[0][0], 'E');
  // Begins at the bracket that closes the log prefix, so time and source position don't matter;
  // the line end proves that nothing follows the error.
  EXPECT_THAT(logs.Lines()[0], HasSubstr("] processing backup fail: failed to create a client: boom\n"));
  // The command itself prints nothing, leaving the caller of Execute to show the error once.
  EXPECT_THAT(t.out.str(), IsEmpty());
}

// The same check for restore's connection, path and configuration flags; selection and extraction
// limits are tested separately.
TEST(RestoreTest, FlagsFillTheOptions) {
  // USERPROFILE needs no entry, because a HOME that isn't empty takes precedence.
  testutil::EnvGuard env({{"HOME", "/home/op"}});
  struct Case {
    std::vector<std::string> args;
    restore::Options want;
  };
  // The records are filled by position: after the leading braces come ApiServer, Context,
  // KubeConf, LocalDir and RestoreConf. Reordering those members would silently shift the strings.
  // "--kubeconfig=" replaces the default with an empty path, and "-fx" is -f with its value
  // attached.
  const Case cases[] = {
      {{}, {{}, "", "", "/home/op/.kube/config", "./arkvale-dump.zip", ""}},
      {{"-k", "/k", "-s", "https://h", "-q", "c", "-f", "conf.json", "-d", "/tmp/a.zip"},
       {{}, "https://h", "c", "/k", "/tmp/a.zip", "conf.json"}},
      {{"--restore-conf=r", "--local-dir", "l", "--kubeconfig="}, {{}, "", "", "", "l", "r"}},
      {{"stray", "-fx"}, {{}, "", "", "/home/op/.kube/config", "./arkvale-dump.zip", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    std::vector<std::string> args = {"restore"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(t.Execute(args).ok());
    ASSERT_TRUE(t.restore.has_value());
    EXPECT_EQ(t.restore->ApiServer, c.want.ApiServer);
    EXPECT_EQ(t.restore->Context, c.want.Context);
    EXPECT_EQ(t.restore->KubeConf, c.want.KubeConf);
    EXPECT_EQ(t.restore->LocalDir, c.want.LocalDir);
    EXPECT_EQ(t.restore->RestoreConf, c.want.RestoreConf);
  }
  Tree t;
  // The owner reference switch belongs to backup alone; restore must not accept its letter.
  EXPECT_EQ(t.Execute({"restore", "-w"}).message(), "unknown shorthand flag: 'w' in -w");
}

// Also shows that restore takes -n together with -e, the combination that backup refuses.
TEST(RestoreTest, SelectionFlagsFillTheOptions) {
  Tree t;
  ASSERT_TRUE(t.Execute({"restore", "-n", "a,b", "--namespace", "c", "-e", "kube", "-x", "pod", "-i", "deploy,svc",
                         "-y", "configmap:kube-system/kube-dns", "-z", "namespace:a", "--namespace-mapping", "a=x,b=y",
                         "--namespace-mapping", "c=z"})
                  .ok());
  ASSERT_TRUE(t.restore.has_value());
  EXPECT_THAT(t.restore->Namespaces, ElementsAre("a", "b", "c"));
  EXPECT_THAT(t.restore->ExcludeNamespaces, ElementsAre("kube"));
  EXPECT_THAT(t.restore->ExcludeKind, ElementsAre("pod"));
  EXPECT_THAT(t.restore->IncludeKind, ElementsAre("deploy", "svc"));
  EXPECT_THAT(t.restore->ExcludeObj, ElementsAre("configmap:kube-system/kube-dns"));
  EXPECT_THAT(t.restore->IncludeObj, ElementsAre("namespace:a"));
  // The mappings arrive as the raw "from=to" texts in the order given; nothing at this level
  // splits them into pairs.
  EXPECT_THAT(t.restore->NamespaceMapping, ElementsAre("a=x", "b=y", "c=z"));
}

TEST(ExitStatusTest, DifferencesFoundByDiffAreOne) {
  // Finding differences is a result and not a breakdown, so it gets a status of its own that
  // scripts can tell from 255.
  EXPECT_EQ(ExitStatus(diff::Differences()), 1);
  EXPECT_EQ(ExitStatus(Status::Error("cannot list secrets")), 255);
}

// A restore that cannot start is logged and returned (255); one whose objects were not all
// restored is returned without another log line (2).
TEST(RestoreTest, DriverFailureIsReturned) {
  struct Case {
    Status result;
    const char* logged;  // nullptr: nothing logged
    int exit_status;
  };
  // Three outcomes: an error before the restore got going, a partial failure, and success. Only
  // the first one is logged, and the statuses are 255, 2 and 0.
  const Case cases[] = {
      {Status::Error("depress zip failed: open x.zip: no such file"),
       "] processing restore fail: depress zip failed: open x.zip: no such file\n", 255},
      {restore::PartialFailure(2, 31), nullptr, 2},
      {Status(), nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.message());
    Tree t;
    t.restore_result = c.result;
    testutil::LogCapture logs;
    Status s = t.Execute({"restore"});
    // The driver's error must come back unchanged whether or not it was logged; for success both
    // messages are empty.
    EXPECT_EQ(s.message(), c.result.message());
    EXPECT_EQ(ExitStatus(s), c.exit_status);
    if (c.logged == nullptr) {
      EXPECT_THAT(logs.Lines(), IsEmpty());
    } else {
      ASSERT_THAT(logs.Lines(), ::testing::SizeIs(1));
      EXPECT_EQ(logs.Lines()[0][0], 'E');
      EXPECT_THAT(logs.Lines()[0], HasSubstr(c.logged));
    }
    EXPECT_THAT(t.out.str(), IsEmpty());
  }
}

// The defaults and accepted values of the three limits, followed by values that must stop the
// command before the driver.
TEST(RestoreTest, ExtractionLimitFlags) {
  struct Case {
    std::vector<std::string> args;
    int64_t entries, entry_size, total_size;
  };
  // 8589934592 is 2 to the 33rd and doesn't fit in 32 bits, so this row fails if the flag or the
  // option is narrowed. The value 1 is the smallest one allowed.
  const Case cases[] = {
      {{}, 1024, 6553600, 104857600},
      {{"--max-entries", "5000", "--max-entry-size=1", "--max-total-size", "8589934592"}, 5000, 1, 8589934592},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    std::vector<std::string> args = {"restore"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(t.Execute(args).ok());
    ASSERT_TRUE(t.restore.has_value());
    EXPECT_EQ(t.restore->MaxEntries, c.entries);
    EXPECT_EQ(t.restore->MaxEntrySize, c.entry_size);
    EXPECT_EQ(t.restore->MaxTotalSize, c.total_size);
  }
  // Zero, a negative number, a unit suffix, an empty value and a number above the 64-bit maximum
  // of 9223372036854775807.
  for (const char* bad : {"--max-entries=0", "--max-entries=-1", "--max-entry-size=1k",
                          "--max-total-size=", "--max-entries=99999999999999999999"}) {
    Tree t;
    EXPECT_FALSE(t.Execute({"restore", bad}).ok()) << bad;
    EXPECT_FALSE(t.restore.has_value()) << bad;
  }
}

// Follows the home directory from the environment through homeDir and defaultConfig to the help
// text and the options the drivers get.
TEST(DefaultConfigTest, HomeThenUserProfileJoinedAndCleaned) {
  using Var = std::optional<std::string>;
  struct Case {
    Var home, userprofile;
    // The two differ on purpose: homeDir returns the variable's text untouched, and cleaning
    // happens only when the kubeconfig path is joined.
    std::string want_home, want_config;
  };
  // Cleaning is purely textual. "//h//./x/" becomes "/h/x", "/a/b/.." becomes "/a", a relative
  // home stays relative, and the root gives "/.kube/config" with one slash. An empty HOME falls
  // through to USERPROFILE just as an unset one does.
  const Case cases[] = {
      {"/home/u", std::nullopt, "/home/u", "/home/u/.kube/config"},
      {"/home/u", "/d", "/home/u", "/home/u/.kube/config"},
      {"", "/d", "/d", "/d/.kube/config"},
      {std::nullopt, "/d/", "/d/", "/d/.kube/config"},
      {"", "", "", ""},
      {std::nullopt, std::nullopt, "", ""},
      {"//h//./x/", std::nullopt, "//h//./x/", "/h/x/.kube/config"},
      {"/a/b/..", std::nullopt, "/a/b/..", "/a/.kube/config"},
      {"rel/dir", std::nullopt, "rel/dir", "rel/dir/.kube/config"},
      {"/", std::nullopt, "/", "/.kube/config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)") + " " + c.userprofile.value_or("(unset)"));
    // Set anew for each row and ahead of the trees below, which read the variables while they are
    // being built.
    testutil::EnvGuard env({{"HOME", c.home}, {"USERPROFILE", c.userprofile}});
    EXPECT_EQ(homeDir(), c.want_home);
    EXPECT_EQ(defaultConfig(), c.want_config);
    // Computed when the commands are built: it is the option's default and shows in help.
    for (const char* cmd : {"backup", "restore"}) {
      Tree t;
      ASSERT_TRUE(t.Execute({cmd, "--help"}).ok());
      std::string help = t.out.str();
      std::string kube_line = help.substr(help.find("--kubeconfig"));
      // Reduced to the flag's own line, since other flags such as --local-dir show a default too
      // and would upset the check for its absence.
      kube_line = kube_line.substr(0, kube_line.find('\n'));
      if (c.want_config.empty()) {
        EXPECT_THAT(kube_line, Not(HasSubstr("(default")));
      } else {
        EXPECT_THAT(kube_line, HasSubstr("(default \"" + c.want_config + "\")"));
      }
    }
    // One tree serves both commands here, because each driver records into its own member.
    Tree t;
    ASSERT_TRUE(t.Execute({"backup"}).ok());
    ASSERT_TRUE(t.Execute({"restore"}).ok());
    EXPECT_EQ(t.backup->KubeConf, c.want_config);
    EXPECT_EQ(t.restore->KubeConf, c.want_config);
  }
}

// The tests of the built program hold the same text; a change to the report's layout has to be
// made in both places.
constexpr char kEmptyReport[] =
    "Version = \nVersionStrategy = \nGitTag = \nGitBranch = \nCommitHash = \nCommitTimestamp = \n";

// Runs version with made-up records, which the built program cannot offer, and checks output and
// error separately.
TEST(VersionTest, PrintShortAndCheck) {
  version::Record v140;
  v140.Version = "1.4.0";
  const std::string report140 =
      "Version = 1.4.0\nVersionStrategy = \nGitTag = \nGitBranch = \nCommitHash = \nCommitTimestamp = \n";
  struct Case {
    std::string version;
    std::vector<std::string> args;
    std::string out;
    std::string error;  // empty: success
  };
  // The constraint is parsed before the version: "foo" is reported even when the version is empty.
  // Messages show normalized forms, so ">= 1.0, < 1.3" reads ">=1.0 <1.3" and v1.4 reads 1.4.0,
  // while the output keeps the record's text. A prerelease fails ">=1.0" but meets ">=1.0.0-0",
  // which names a prerelease itself. Flag errors come before any output.
  const Case cases[] = {
      {"", {}, kEmptyReport, ""},
      {"", {"--short"}, "", ""},
      {"", {"--check", ">=1.0"}, kEmptyReport, "failed to parse version: Invalid Semantic Version"},
      {"", {"--short", "--check=*"}, "", "failed to parse version: Invalid Semantic Version"},
      {"", {"--check", "foo"}, kEmptyReport, "failed to parse --check: improper constraint: foo"},
      {"1.4.0", {"--check", ">=1.2"}, report140, ""},
      {"1.4.0", {"--check=^1.2 || <0.5"}, report140, ""},
      {"1.4.0", {"--check", "<1.0"}, report140, "version \"1.4.0\" fails to meet constraint \"<1.0\""},
      {"1.4.0", {"--short", "--check", "<1.0"}, "1.4.0", "version \"1.4.0\" fails to meet constraint \"<1.0\""},
      {"1.4.0", {"--check", ">= 1.0, < 1.3"}, report140, "version \"1.4.0\" fails to meet constraint \">=1.0 <1.3\""},
      {"1.4.0", {"--check", ">=1.2 <="}, report140, "failed to parse --check: improper constraint: >=1.2 <="},
      {"v1.4", {"--short", "--check", "<1.0"}, "v1.4", "version \"1.4.0\" fails to meet constraint \"<1.0\""},
      {"1.5.0-beta.1",
       {"--short", "--check", ">=1.0"},
       "1.5.0-beta.1",
       "version \"1.5.0-beta.1\" fails to meet constraint \">=1.0\""},
      {"1.5.0-beta.1", {"--short", "--check", ">=1.0.0-0"}, "1.5.0-beta.1", ""},
      {"abc", {"--short", "--check", ">=1.0"}, "abc", "failed to parse version: Invalid Semantic Version"},
      {"1.4.0", {"--short", "stray"}, "1.4.0", ""},
      {"1.4.0", {"-w"}, "", "unknown shorthand flag: 'w' in -w"},
      {"1.4.0", {"--check"}, "", "flag needs an argument: --check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + ::testing::PrintToString(c.args));
    version::Record r;
    r.Version = c.version;
    // The record goes in through the drivers, so the result doesn't depend on how the test was
    // built.
    Tree t(r);
    std::vector<std::string> args = {"version"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Status s = t.Execute(args);
    EXPECT_EQ(t.out.str(), c.out);
    // Compared for successful rows as well, where the message has to be empty.
    EXPECT_EQ(s.message(), c.error);
  }
  // The version flags are its own.
  Tree t;
  // --short and --check are defined on version only, so its sibling commands must treat them as
  // unknown.
  EXPECT_EQ(t.Execute({"backup", "--short"}).message(), "unknown flag: --short");
  EXPECT_EQ(t.Execute({"restore", "--check=x"}).message(), "unknown flag: --check");
}

TEST(VersionTest, FullRecordPrintsOptionalLines) {
  // Filled by position, and the order of the members isn't the order of printing: the commit hash
  // "abc" is third here and fifth in the report, while the tag is fifth here and third there.
  version::Record r{"1.4.0",  "git-describe", "abc",         "main", "v1.4.0", "2024-01-02T03:04:05Z",
                    "12.2.0", "GNU",          "linux/x86_64"};
  Tree t(r);
  ASSERT_TRUE(t.Execute({"version"}).ok());
  EXPECT_EQ(t.out.str(),
            "Version = 1.4.0\nVersionStrategy = git-describe\nGitTag = v1.4.0\nGitBranch = main\nCommitHash = abc\n"
            "CommitTimestamp = 2024-01-02T03:04:05Z\nToolchainVersion = 12.2.0\nCompiler = GNU\n"
            "Platform = linux/x86_64\n");
}

// Covers -v before and after the command's name, with the value attached or separate, and the runs
// that don't give it.
TEST(VerbosityTest, FlagSetsLogVerbosityAndDefaultLeavesIt) {
  struct Case {
    std::vector<std::string> args;
    int want;
  };
  // Rows without the flag expect 7, the level set before each run. An explicit "-v 0" does set 0,
  // so giving the default value is not the same as leaving the flag out.
  const Case cases[] = {
      {{"-v", "4", "version"}, 4}, {{"version", "--v=2"}, 2}, {{"backup", "-v3"}, 3},
      {{"restore", "-v", "0"}, 0}, {{"version"}, 7},          {{"help"}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The level is global to the process and is reset for each row; 7 is a value that no row asks
    // for, so it can only remain if the command left it alone.
    log::SetVerbosity(7);
    Tree t;
    ASSERT_TRUE(t.Execute(c.args).ok());
    EXPECT_EQ(log::Verbosity(), c.want);
  }
  // Puts the global level back to 0 for the tests that run after this one.
  log::SetVerbosity(0);
}

}  // namespace
}  // namespace arkvale::cmds
