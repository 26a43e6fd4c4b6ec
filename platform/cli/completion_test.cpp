// Runs the generated completion scripts in real bash, zsh and fish.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "platform/cli/command.h"
#include "platform/testing/testing.h"

namespace arkvale::cli {
namespace {

using ::testing::UnorderedElementsAreArray;

// app [-v int]
//   run  -k/--kubeconfig string, -n/--namespace strings, -w/--exclude bool, --short bool
//   other
//   (completion, help)
std::unique_ptr<Command> newTree() {
  static int v;
  static std::string k;
  static std::vector<std::string> n;
  static bool w, s;
  auto root = std::make_unique<Command>("app", "App");
  root->PersistentFlags().IntVarP(&v, "v", 'v', 0, "Verbosity");
  auto run = std::make_unique<Command>("run", "Runs it");
  run->PersistentFlags().StringVarP(&k, "kubeconfig", 'k', "", "Kubeconfig");
  run->PersistentFlags().StringSliceVarP(&n, "namespace", 'n', {}, "Namespaces, e.g. 'a'");
  run->PersistentFlags().BoolVarP(&w, "exclude", 'w', false, "Exclude");
  run->Flags().BoolVarP(&s, "short", 0, false, "Short");
  run->run = [](Command&, const std::vector<std::string>&) { return Status(); };
  root->AddCommand(std::move(run));
  auto other = std::make_unique<Command>("other", "Other one");
  other->run = [](Command&, const std::vector<std::string>&) { return Status(); };
  root->AddCommand(std::move(other));
  return root;
}

class CompletionTest : public ::testing::Test {
 protected:
  // The test cases run as parallel processes, each has its own directories.
  static const std::string& scratchDir() {
    static const testutil::TempDir dir("completion-");
    return dir.path();
  }

  // Writes the script for `shell` to a file and returns its path.
  std::string writeScript(const std::string& shell) {
    auto root = newTree();
    std::string path = scratchDir() + "/app-completion." + shell;
    std::ofstream(path) << CompletionScript(*root, shell);
    return path;
  }

  // Runs `argv` in an empty directory (so that file name completion offers nothing) and
  // returns its standard output, one entry per line.
  static std::vector<std::string> runLines(const std::vector<std::string>& argv) {
    static const testutil::TempDir empty_dir("completion-");
    auto result = testutil::RunProcess(argv, {.cwd = empty_dir.path()});
    EXPECT_EQ(result.exit_status, 0) << argv[0] << " failed: " << result.err;
    std::vector<std::string> lines;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

struct Case {
  std::vector<std::string> words;  // the words of the command line; the last one is being completed
  std::vector<std::string> expected;
};

// Completions that every shell must offer (bash and zsh also fall back to file names
// where this table offers nothing; fish is told which flags take files).
const Case kCases[] = {
    {{"app", ""}, {"run", "other", "completion", "help"}},
    {{"app", "r"}, {"run"}},
    {{"app", "-v", "3", "o"}, {"other"}},
    {{"app", "--v=3", "o"}, {"other"}},
    {{"app", "completion", ""}, {"bash", "zsh", "fish"}},
    {{"app", "completion", "z"}, {"zsh"}},
    {{"app", "run", "--na"}, {"--namespace"}},
    {{"app", "run", "--"}, {"--kubeconfig", "--namespace", "--exclude", "--short", "--help", "--v"}},
    {{"app", "other", "--"}, {"--help", "--v"}},
    {{"app", "-"}, {"--help", "-h", "--v", "-v"}},
    {{"app", "run", "-n", "a", "--s"}, {"--short"}},
    {{"app", "run", "-w", "--k"}, {"--kubeconfig"}},
    {{"app", "run", "-k", ""}, {}},
    {{"app", "run", "x", ""}, {}},
    {{"app", "run", "o"}, {}},
    {{"app", "foo", "r"}, {}},
};

std::string shellWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += " '" + w + "'";
  return out;
}

TEST_F(CompletionTest, Bash) {
  std::string script = writeScript("bash");
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::string words = shellWords(c.words);
    // bash splits "--v=3" at '=' into three words.
    if (c.words[1] == "--v=3") words = " 'app' '--v' '=' '3' 'o'";
    std::string program = fmt::format(
        "source '{}'; COMP_WORDS=({}); COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1)); _app; printf '%s\\n' "
        "\"${{COMPREPLY[@]}}\"",
        script, words);
    auto lines = runLines({"bash", "--norc", "--noprofile", "-c", program});
    if (c.expected.empty()) {
      EXPECT_THAT(lines, ::testing::ElementsAre(""));  // printf prints one empty line for no reply
    } else {
      EXPECT_THAT(lines, UnorderedElementsAreArray(c.expected));
    }
  }
}

TEST_F(CompletionTest, Zsh) {
  std::string script = writeScript("zsh");
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // compadd and _files exist only inside a completion widget: stand-ins print what the
    // completion function offers, and "prefix-only" for whatever does not start with it.
    std::string program =
        "compdef() { :; }; _files() { print -r -- FILES; };"
        "compadd() { shift; local w; for w in \"$@\"; do [[ $w == ${words[CURRENT]}* ]] && print -r -- $w; done; :; };"
        "source '" +
        script + "'; words=(" + shellWords(c.words) + "); CURRENT=${#words}; _app";
    auto lines = runLines({"zsh", "-f", "-c", program});
    std::erase(lines, "FILES");
    EXPECT_THAT(lines, UnorderedElementsAreArray(c.expected));
  }
}

TEST_F(CompletionTest, Fish) {
  std::string script = writeScript("fish");
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::string line;
    for (const auto& w : c.words) {
      if (!line.empty()) line += ' ';
      line += w;
    }
    std::string program = fmt::format("source '{}'; complete -C '{}'", script, line);
    std::vector<std::string> offered;
    for (const auto& l : runLines({"fish", "--no-config", "-c", program})) offered.push_back(l.substr(0, l.find('\t')));
    EXPECT_THAT(offered, UnorderedElementsAreArray(c.expected));
  }
}

TEST_F(CompletionTest, FishDescribesCommandsAndFlags) {
  std::string script = writeScript("fish");
  auto lines = runLines({"fish", "--no-config", "-c", "source '" + script + "'; complete -C 'app run --namespace'"});
  EXPECT_THAT(lines, ::testing::ElementsAre("--namespace\tNamespaces, e.g. 'a'"));
  lines = runLines({"fish", "--no-config", "-c", "source '" + script + "'; complete -C 'app o'"});
  EXPECT_THAT(lines, ::testing::ElementsAre("other\tOther one"));
}

TEST_F(CompletionTest, ScriptsPassSyntaxChecks) {
  EXPECT_THAT(runLines({"bash", "-n", writeScript("bash")}), ::testing::IsEmpty());
  EXPECT_THAT(runLines({"zsh", "-n", writeScript("zsh")}), ::testing::IsEmpty());
  EXPECT_THAT(runLines({"fish", "--no-execute", writeScript("fish")}), ::testing::IsEmpty());
}

}  // namespace
}  // namespace arkvale::cli
