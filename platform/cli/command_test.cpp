/*
 * Runs whole command lines through a small tree and checks what reached the run step, the returned
 * status and the two output streams. TestTree binds every flag to a field of its Parsed record,
 * and its run and pre-run steps write to the same record, so one Execute call leaves everything to
 * compare in one place. Flag values and printed text persist in a tree, so the table tests build a
 * new one for each row. Help texts are compared in full, while error cases compare the exact
 * message.
 */
#include "platform/cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace arkvale::cli {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What a parse of the test tree produced.
struct Parsed {
  std::string command;  // path of the command whose run step ran
  std::vector<std::string> args;
  std::string kubeconfig;
  std::vector<std::string> namespaces;
  // Set by the flag named "exclude", shorthand 'w'.
  bool wait = false;
  bool short_output = false;
  int verbosity = 0;
  // Kept apart from `command`, so a test can tell whether the pre-run step, the run step or both
  // were reached.
  std::string pre_run;  // path of the command the pre-run step ran for
};

// app
//   -v, --v int (persistent)
//   run: -k/--kubeconfig string, -n/--namespace strings, -w/--exclude bool (persistent), --short (local)
//   other
class TestTree {
 public:
  // The steps capture `this` and the flags point into `parsed`, so a TestTree must stay where it
  // was built.
  TestTree() : root_(std::make_unique<Command>("app", "App does things", "App does things.\nAt length.")) {
    root_->PersistentFlags().IntVarP(&parsed.verbosity, "v", 'v', 0, "Verbosity");
    root_->persistent_pre_run = [this](Command& cmd, const std::vector<std::string>&) {
      parsed.pre_run = cmd.CommandPath();
      return Status();
    };
    auto run = std::make_unique<Command>("run", "Runs it");
    run->PersistentFlags().StringVarP(&parsed.kubeconfig, "kubeconfig", 'k', "/home/u/.kube/config", "Kubeconfig");
    run->PersistentFlags().StringSliceVarP(&parsed.namespaces, "namespace", 'n', {}, "Namespaces");
    run->PersistentFlags().BoolVarP(&parsed.wait, "exclude", 'w', false, "Exclude");
    run->Flags().BoolVarP(&parsed.short_output, "short", 0, false, "Short");
    run->run = [this](Command& cmd, const std::vector<std::string>& args) { return record(cmd, args); };
    // The root owns the subcommand; the raw pointer kept here is valid as long as the root lives.
    run_ = root_->AddCommand(std::move(run));
    auto other = std::make_unique<Command>("other", "Other one");
    other->run = [this](Command& cmd, const std::vector<std::string>& args) { return record(cmd, args); };
    other_ = root_->AddCommand(std::move(other));
    // Setting the streams on the root is enough, because subcommands without their own inherit
    // them.
    root_->SetOut(&out);
    root_->SetErr(&err);
  }

  Status Execute(const std::vector<std::string>& args) { return root_->Execute(args); }
  Command& root() { return *root_; }
  Command& run() { return *run_; }
  Command& other() { return *other_; }

  Parsed parsed;
  // A default Status is a success, so run steps succeed unless a test sets this.
  Status run_result;  // what the run steps return
  std::ostringstream out, err;

 private:
  Status record(Command& cmd, const std::vector<std::string>& args) {
    parsed.command = cmd.CommandPath();
    parsed.args = args;
    return run_result;
  }

  // Declared after the record and the streams, so it is destroyed before the objects its flags and
  // stream pointers refer to.
  std::unique_ptr<Command> root_;
  Command* run_;
  Command* other_;
};

TEST(CommandTest, ParsesFlagSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::vector<std::string> positional;
    std::vector<std::string> namespaces;
    bool wait = false;
    std::string kubeconfig = "/home/u/.kube/config";
    int verbosity = 0;
  };
  // Trailing fields left out of a row take the defaults of Case. Note the rows with "-w" "false":
  // a boolean takes a value only after "=", so the flag is true and "false" is a positional
  // argument. In {"-n", "a", "run"} the root does not know -n, yet "a" must be skipped as its
  // value for run to be found.
  const Case cases[] = {
      {{"run"}, "app run", {}, {}},
      {{"run", "-w"}, "app run", {}, {}, true},
      {{"run", "-w=true"}, "app run", {}, {}, true},
      {{"run", "--exclude"}, "app run", {}, {}, true},
      {{"run", "-w", "true"}, "app run", {"true"}, {}, true},
      {{"run", "-w", "false"}, "app run", {"false"}, {}, true},
      {{"run", "-w=false"}, "app run", {}, {}, false},
      {{"run", "--exclude=false"}, "app run", {}, {}, false},
      {{"run", "-w", "-w=0"}, "app run", {}, {}, false},
      {{"run", "-n", "a,b", "--namespace", "c"}, "app run", {}, {"a", "b", "c"}},
      {{"run", "-na", "-n=b", "--namespace=c,\"d,e\""}, "app run", {}, {"a", "b", "c", "d,e"}},
      {{"run", "-wn", "x"}, "app run", {}, {"x"}, true},
      {{"run", "-wnx"}, "app run", {}, {"x"}, true},
      {{"run", "-kfoo"}, "app run", {}, {}, false, "foo"},
      {{"run", "-k=foo"}, "app run", {}, {}, false, "foo"},
      {{"run", "-k="}, "app run", {}, {}, false, ""},
      {{"run", "--kubeconfig", "-w"}, "app run", {}, {}, false, "-w"},
      {{"run", "--kubeconfig="}, "app run", {}, {}, false, ""},
      {{"-v", "3", "run"}, "app run", {}, {}, false, "/home/u/.kube/config", 3},
      {{"--v=2", "run", "-v", "4"}, "app run", {}, {}, false, "/home/u/.kube/config", 4},
      {{"-n", "a", "run"}, "app run", {}, {"a"}},
      {{"run", "--", "-w", "x"}, "app run", {"-w", "x"}, {}},
      {{"run", "x", "-w", "y", "-"}, "app run", {"x", "y", "-"}, {}, true},
      {{"run", "other"}, "app run", {"other"}, {}},
      {{"other", "run"}, "app other", {"run"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TestTree t;
    Status s = t.Execute(c.args);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(t.parsed.command, c.command);
    EXPECT_THAT(t.parsed.args, ElementsAreArray(c.positional));
    EXPECT_THAT(t.parsed.namespaces, ElementsAreArray(c.namespaces));
    EXPECT_EQ(t.parsed.wait, c.wait);
    EXPECT_EQ(t.parsed.kubeconfig, c.kubeconfig);
    EXPECT_EQ(t.parsed.verbosity, c.verbosity);
    // The root's pre-run step sees the command that runs, not the root.
    EXPECT_EQ(t.parsed.pre_run, c.command);
    EXPECT_THAT(t.out.str(), IsEmpty());
    EXPECT_THAT(t.err.str(), IsEmpty());
  }
}

TEST(CommandTest, RejectsBadCommandLines) {
  // In {"--foo", "run"} the unknown flag is assumed to take "run" as its value, so the root itself
  // parses the line and reports the flag. In "-wf" the w is already consumed, so the message
  // quotes only "-f". "powershell" is rejected as a command because completion has subcommands but
  // no run step.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"foo"}, "unknown command \"foo\" for \"app\""},
      {{"-v", "1", "foo", "run"}, "unknown command \"foo\" for \"app\""},
      {{"rnu"}, "unknown command \"rnu\" for \"app\"\n\nDid you mean this?\n\trun"},
      {{"oth"}, "unknown command \"oth\" for \"app\"\n\nDid you mean this?\n\tother"},
      {{"completion", "powershell"}, "unknown command \"powershell\" for \"app completion\""},
      {{"help", "foo"}, "unknown command \"foo\" for \"app\""},
      {{"run", "--foo"}, "unknown flag: --foo"},
      {{"run", "--foo=1"}, "unknown flag: --foo"},
      {{"--foo", "run"}, "unknown flag: --foo"},
      {{"run", "-f"}, "unknown shorthand flag: 'f' in -f"},
      {{"run", "-wf"}, "unknown shorthand flag: 'f' in -f"},
      {{"run", "---x"}, "bad flag syntax: ---x"},
      {{"run", "--=x"}, "bad flag syntax: --=x"},
      {{"other", "--short"}, "unknown flag: --short"},
      {{"other", "-w"}, "unknown shorthand flag: 'w' in -w"},
      {{"run", "--namespace"}, "flag needs an argument: --namespace"},
      {{"run", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"run", "-wn"}, "flag needs an argument: 'n' in -n"},
      {{"run", "-w=x"},
       "invalid argument \"x\" for \"-w, --exclude\" flag: strconv.ParseBool: parsing \"x\": invalid syntax"},
      {{"run", "--short="},
       "invalid argument \"\" for \"--short\" flag: strconv.ParseBool: parsing \"\": invalid syntax"},
      {{"-v", "x", "run"},
       "invalid argument \"x\" for \"-v, --v\" flag: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {{"run", "-n", "a\"b"},
       "invalid argument \"a\\\"b\" for \"-n, --namespace\" flag: parse error on line 1, column 2: bare \" in "
       "non-quoted-field"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TestTree t;
    // With both outputs silenced, the message can reach the caller only through the returned
    // status.
    t.root().silence_errors = true;
    t.root().silence_usage = true;
    Status s = t.Execute(args);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), error);
    EXPECT_THAT(t.parsed.command, IsEmpty()) << "no run step runs";
    EXPECT_THAT(t.out.str(), IsEmpty());
    EXPECT_THAT(t.err.str(), IsEmpty());
  }
}

TEST(CommandTest, SilenceSwitchesOfFailingCommandOrRoot) {
  enum Where { kNone, kRoot, kRun };
  struct Case {
    Where silence_errors;
    Where silence_usage;
    std::vector<std::string> args;
    bool error_printed;
    bool usage_printed;
  };
  // A switch counts on the failing command or on the root. Switches set on run do nothing when
  // other fails, nor for "foo", which fails before any subcommand is chosen and so counts as the
  // root's failure.
  const Case cases[] = {
      {kNone, kNone, {"run", "--foo"}, true, true},
      {kRoot, kNone, {"run", "--foo"}, false, true},
      {kNone, kRoot, {"run", "--foo"}, true, false},
      {kRun, kRun, {"run", "--foo"}, false, false},
      {kRun, kRun, {"other", "--foo"}, true, true},
      {kRoot, kRoot, {"other", "--foo"}, false, false},
      {kRun, kRun, {"foo"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TestTree t;
    if (c.silence_errors != kNone) (c.silence_errors == kRoot ? t.root() : t.run()).silence_errors = true;
    if (c.silence_usage != kNone) (c.silence_usage == kRoot ? t.root() : t.run()).silence_usage = true;
    Status s = t.Execute(c.args);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(t.err.str(), c.error_printed ? "Error: " + s.message() + "\n" : "");
    if (c.usage_printed) {
      EXPECT_THAT(t.out.str(), HasSubstr("Usage:\n"));
    } else {
      EXPECT_THAT(t.out.str(), IsEmpty());
    }
  }
}

TEST(CommandTest, RunStepErrorIsReturnedOnce) {
  TestTree t;
  t.root().silence_errors = true;
  t.root().silence_usage = true;
  t.run_result = Status::Error("it broke");
  Status s = t.Execute({"run", "-w"});
  EXPECT_EQ(s.message(), "it broke");
  // Shows that the run step was reached and that the error came from it, not from parsing.
  EXPECT_EQ(t.parsed.command, "app run");
  EXPECT_THAT(t.out.str(), IsEmpty());
  EXPECT_THAT(t.err.str(), IsEmpty());
}

TEST(CommandTest, PersistentPreRunNearestWins) {
  TestTree t;
  std::string own;
  t.run().persistent_pre_run = [&](Command& cmd, const std::vector<std::string>&) {
    own = cmd.CommandPath();
    return Status();
  };
  ASSERT_TRUE(t.Execute({"run"}).ok());
  EXPECT_EQ(own, "app run");
  // The nearer step replaces the root's; the two are not chained.
  EXPECT_THAT(t.parsed.pre_run, IsEmpty());

  TestTree failing;
  failing.root().persistent_pre_run = [](Command&, const std::vector<std::string>&) { return Status::Error("nope"); };
  failing.root().silence_errors = failing.root().silence_usage = true;
  EXPECT_EQ(failing.Execute({"other"}).message(), "nope");
  // A failing pre-run step keeps the run step from starting.
  EXPECT_THAT(failing.parsed.command, IsEmpty());
}

// The text starts right after the opening parenthesis, because the comparison is exact and a line
// break there would count. The root has no run step, so no "app [flags]" line appears. Completion
// and help come last because they are added at the first Execute, after the tree's own commands.
constexpr char kRootHelp[] = R"(App does things.
At length.

Usage:
  app [command]

Available Commands:
  run         Runs it
  other       Other one
  completion  Generate the autocompletion script for the specified shell
  help        Help about any command

Flags:
  -h, --help    help for app
  -v, --v int   Verbosity

Use "app [command] --help" for more information about a command.
)";

// With no long description, the short one heads the text. Flags appear by name, not in the order
// they were registered; run's own persistent flags are listed with its local ones, and only the
// root's go under Global Flags.
constexpr char kRunHelp[] = R"(Runs it

Usage:
  app run [flags]

Flags:
  -w, --exclude             Exclude
  -h, --help                help for run
  -k, --kubeconfig string   Kubeconfig (default "/home/u/.kube/config")
  -n, --namespace strings   Namespaces
      --short               Short

Global Flags:
  -v, --v int   Verbosity
)";

TEST(CommandTest, HelpInEveryForm) {
  // A line that ends at the root, such as {"-v", "2"}, prints help because there is nothing to
  // run. In {"-h", "run"} the help flag is a boolean and takes no value, so run is still found and
  // the flag is parsed there.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, kRootHelp},
      {{"-v", "2"}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"--help"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"run", "-h"}, kRunHelp},
      {{"run", "--help", "-w"}, kRunHelp},
      {{"run", "-wh"}, kRunHelp},
      {{"-h", "run"}, kRunHelp},
      {{"help", "run"}, kRunHelp},
  };
  for (const auto& [args, help] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TestTree t;
    ASSERT_TRUE(t.Execute(args).ok());
    EXPECT_EQ(t.out.str(), help);
    EXPECT_THAT(t.err.str(), IsEmpty());
    EXPECT_THAT(t.parsed.command, IsEmpty()) << "help does not run the command";
  }
}

TEST(CommandTest, CompletionCommandPrintsScripts) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    TestTree t;
    ASSERT_TRUE(t.Execute({"completion", shell}).ok());
    // The command must print exactly what a direct call returns for the same tree.
    EXPECT_EQ(t.out.str(), CompletionScript(t.root(), shell));
    EXPECT_THAT(t.out.str(), HasSubstr(std::string(shell) + " completion for app"));
  }
  // Uses a new tree, so the output holds only this call's text. Without a shell name, completion
  // prints its own help.
  TestTree t;
  ASSERT_TRUE(t.Execute({"completion"}).ok());
  EXPECT_THAT(t.out.str(),
              HasSubstr("Available Commands:\n  bash        Generate the autocompletion script for bash\n"));
}

}  // namespace
}  // namespace arkvale::cli
