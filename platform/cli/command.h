// A command-line parser with nested commands, in the style of Go command lines.
//
// A program builds a tree of Commands, each with local flags (its own) and persistent
// flags (its own and inherited by every command below it), then calls Execute on the root
// with the arguments. Execute picks the command named by the leading non-flag words
// ("arkvale backup ..."), parses the flags that follow (flag syntax: flags.h; flags and
// positional arguments may be mixed; "--" ends the flags), and runs the command.
//
// Supplied by the parser: a "-h, --help" flag on every command, and on a root that has
// subcommands a "help [command]" command and a "completion" command whose subcommands
// bash, zsh and fish print a shell completion script for commands and flags.
//
// A command without a run step prints its help. Positional arguments are passed to the
// run step; a command without a run step that has subcommands rejects them as unknown
// commands.
//
// Errors (unknown command or flag, missing or bad flag value, or the run step's error)
// are returned by Execute. Unless silence_errors is set on the failing command or on the
// root, Execute also writes "Error: <text>" to the error stream; unless silence_usage is
// set on either, it then writes the command's usage to the output stream.
//
// Thread-safety: none; a tree is built, executed and destroyed on one thread.
#ifndef ARKVALE_PLATFORM_CLI_COMMAND_H_
#define ARKVALE_PLATFORM_CLI_COMMAND_H_

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/flags.h"
#include "platform/status/status.h"

namespace arkvale::cli {

class Command {
 public:
  // Receives the command that runs and its positional arguments.
  using RunFunc = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;

  // `use`: the command's name, optionally followed by a usage hint ("help [command]").
  Command(std::string use, std::string short_description, std::string long_description = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;
  std::string short_description;
  std::string long_description;
  // Run step; a command without one only shows its help.
  RunFunc run;
  // Runs before `run` of this command and of every command below it that has no
  // persistent_pre_run of its own (the nearest one wins).
  RunFunc persistent_pre_run;
  bool silence_errors = false;
  bool silence_usage = false;

  // The first word of `use`.
  std::string Name() const;
  // Names from the root down to this command, blank-separated ("arkvale backup").
  std::string CommandPath() const;
  bool Runnable() const { return static_cast<bool>(run); }

  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }
  // The flag of this name that applies to this command: local, own persistent, or a
  // persistent flag of an ancestor. nullptr when none.
  Flag* FindFlag(std::string_view name) const;
  Flag* FindShorthand(char shorthand) const;

  // Adds `sub` below this command and returns it.
  Command* AddCommand(std::unique_ptr<Command> sub);
  // In the order they were added.
  const std::vector<std::unique_ptr<Command>>& Commands() const { return commands_; }
  Command* Parent() const { return parent_; }
  Command& Root();

  // Output for help, usage and the run step's output; error stream for the parser's error
  // messages. Default: inherited from the parent, at the root standard output and error.
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& Out() const;
  std::ostream& Err() const;

  // Help: the description followed by the usage.
  std::string HelpText();
  // Usage: usage lines, subcommands, flags.
  std::string UsageText();

  // Parses `args` (without the program name), runs the chosen command, returns its
  // outcome. Called on any command, it executes from the root.
  Status Execute(const std::vector<std::string>& args);

  // Adds the parser's own help flags, help command and completion command to the tree
  // under this root (once). Execute, HelpText and CompletionScript call it.
  void InitDefaults();

  struct Found {
    Command* command;
    std::vector<std::string> args;  // `args` less the words that named the command
  };
  // The command named by the leading non-flag words of `args`, walking down from this
  // command. Error: a word that names no subcommand of a command that has subcommands
  // but no run step ("unknown command \"foo\" for \"arkvale\"").
  Result<Found> Find(std::vector<std::string> args);

 private:
  void addHelpFlags();
  Status executeFound(const std::vector<std::string>& args);
  Status parseFlags(const std::vector<std::string>& args, std::vector<std::string>& positional);
  // Whether `arg`, a flag word, is followed by a separate value word.
  bool takesValueWord(std::string_view arg) const;
  std::vector<const Flag*> localFlags() const;
  std::vector<const Flag*> inheritedFlags() const;
  Command* findSubcommand(std::string_view name) const;
  std::string suggestionsFor(std::string_view typed) const;

  FlagSet flags_;
  FlagSet persistent_flags_;
  std::vector<std::unique_ptr<Command>> commands_;
  Command* parent_ = nullptr;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  bool defaults_added_ = false;
  bool help_ = false;  // the -h, --help flag
};

// The completion script for `shell` ("bash", "zsh" or "fish") of the tree under `root`:
// completes command names and flag names at every level.
std::string CompletionScript(Command& root, std::string_view shell);

}  // namespace arkvale::cli

#endif  // ARKVALE_PLATFORM_CLI_COMMAND_H_
