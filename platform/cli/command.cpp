/*
 * Turns a list of words into one run of a command in a tree. Execute adds the built-in help and
 * completion at the root, Find walks down the tree and removes the command words, and executeFound
 * parses what is left on the chosen command before its pre-run and run steps. Find and parseFlags
 * scan the same words separately, so takesValueWord has to agree with parseFlags on which flags
 * use up the next word. Flag lookup, output streams and command paths all climb the parent links;
 * help text is built from the same tree and flags.
 */
#include "platform/cli/command.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "platform/log/log.h"
#include "platform/text/text.h"

namespace arkvale::cli {
namespace {

// The cast matters: isspace is undefined for negative char values, which bytes above 127 have
// where char is signed.
std::string trimTrailingBlanks(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// A flag's shorthand as Go's %q renders a byte: 'f'.
std::string quoteChar(char c) {
  if (std::isprint(static_cast<unsigned char>(c)) && c != '\'' && c != '\\') return fmt::format("'{}'", c);
  if (c == '\'' || c == '\\') return fmt::format("'\\{}'", c);
  return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
}

// Edit distance kept in a single row: after pass i, row[j] is the distance between the first i
// bytes of a and the first j of b. A swap of neighbours costs two, so "rnu" is 2 away from "run".
size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old value is the diagonal of the next column, so it must be saved before row[j] is
      // overwritten.
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::unique_ptr<Command> newHelpCommand(const std::string& root_name) {
  auto help = std::make_unique<Command>("help [command]", "Help about any command",
                                        fmt::format("Help provides help for any command in the application.\n"
                                                    "Simply type {} help [path to command] for full details.",
                                                    root_name));
  help->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    // The search starts at the root, not at the help command. With no words it returns the root
    // itself, so a bare "help" prints the root's help.
    ARK_ASSIGN_OR_RETURN(auto found, cmd.Root().Find(args));
    cmd.Out() << found.command->HelpText();
    return Status();
  };
  return help;
}

std::unique_ptr<Command> newCompletionCommand(const std::string& root_name) {
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      fmt::format("Generate the autocompletion script for {} for the specified shell.\n"
                  "See each sub-command's help for details on how to use the generated script.",
                  root_name));
  struct Shell {
    const char* name;
    const char* session;  // how to load it in the current session
    const char* always;   // how to install it for every new session
  };
  // These are fmt templates: {0} becomes the root's name, and doubled braces come out as single
  // ones, as in ${fpath[1]}.
  const Shell shells[] = {
      {"bash", "source <({0} completion bash)", "{0} completion bash > /etc/bash_completion.d/{0}"},
      {"zsh", "source <({0} completion zsh)", "{0} completion zsh > \"${{fpath[1]}}/_{0}\""},
      {"fish", "{0} completion fish | source", "{0} completion fish > ~/.config/fish/completions/{0}.fish"},
  };
  for (const Shell& shell : shells) {
    auto sub =
        std::make_unique<Command>(shell.name, fmt::format("Generate the autocompletion script for {}", shell.name),
                                  fmt::format("Generate the autocompletion script for the {} shell.\n\n"
                                              "To load completions in your current shell session:\n\n\t{}\n\n"
                                              "To load completions for every new session, execute once:\n\n\t{}\n\n"
                                              "You will need to start a new shell for this setup to take effect.",
                                              shell.name, fmt::format(fmt::runtime(shell.session), root_name),
                                              fmt::format(fmt::runtime(shell.always), root_name)));
    // The run step outlives the local shell table, so it keeps its own copy of the name.
    std::string name = shell.name;
    sub->run = [name](Command& cmd, const std::vector<std::string>&) -> Status {
      cmd.Out() << CompletionScript(cmd.Root(), name);
      return Status();
    };
    completion->AddCommand(std::move(sub));
  }
  return completion;
}

}  // namespace

Command::Command(std::string use, std::string short_description, std::string long_description)
    : use(std::move(use)),
      short_description(std::move(short_description)),
      long_description(std::move(long_description)) {}

std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const { return parent_ == nullptr ? Name() : parent_->CommandPath() + " " + Name(); }

Command& Command::Root() { return parent_ == nullptr ? *this : parent_->Root(); }

// Takes ownership. The returned pointer stays valid when more commands are added, because the
// vector moves only the owning pointers. `sub` must not be null.
Command* Command::AddCommand(std::unique_ptr<Command> sub) {
  sub->parent_ = this;
  commands_.push_back(std::move(sub));
  return commands_.back().get();
}

std::ostream& Command::Out() const {
  if (out_ != nullptr) return *out_;
  return parent_ != nullptr ? parent_->Out() : std::cout;
}

std::ostream& Command::Err() const {
  if (err_ != nullptr) return *err_;
  return parent_ != nullptr ? parent_->Err() : std::cerr;
}

// The nearest flag wins: this command's local flags, then persistent flags from here up to the
// root. Local flags of ancestors are not considered.
Flag* Command::FindFlag(std::string_view name) const {
  if (Flag* f = flags_.Lookup(name)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::FindShorthand(char shorthand) const {
  if (Flag* f = flags_.ShorthandLookup(shorthand)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.ShorthandLookup(shorthand)) return f;
  }
  return nullptr;
}

std::vector<const Flag*> Command::localFlags() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_.flags()) out.push_back(f.get());
  for (const auto& f : persistent_flags_.flags()) {
    // A local flag hides a persistent one of the same name, as in FindFlag, so the name is listed
    // once.
    if (flags_.Lookup(f->name) == nullptr) out.push_back(f.get());
  }
  return out;
}

std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& f : c->persistent_flags_.flags()) {
      // Keeps an ancestor's flag only if a lookup from this command would reach that very flag;
      // one hidden by a nearer flag is dropped.
      if (FindFlag(f->name) == f.get()) out.push_back(f.get());
    }
  }
  return out;
}

Command* Command::findSubcommand(std::string_view name) const {
  for (const auto& sub : commands_) {
    if (sub->Name() == name) return sub.get();
  }
  return nullptr;
}

std::string Command::suggestionsFor(std::string_view typed) const {
  std::string out;
  std::string typed_lower = text::ToLower(typed);
  for (const auto& sub : commands_) {
    if (sub->Name() == "help") continue;
    std::string name = text::ToLower(sub->Name());
    // Either test is enough: "comp" is six edits from "completion" but is a prefix of it. An empty
    // word is a prefix of every name, hence the guard.
    if (levenshtein(typed_lower, name) <= 2 || (!typed_lower.empty() && name.starts_with(typed_lower))) {
      out += "\n\t" + sub->Name();
    }
  }
  return out.empty() ? out : "\n\nDid you mean this?" + out;
}

bool Command::takesValueWord(std::string_view arg) const {
  if (arg.starts_with("--")) {
    std::string_view name = arg.substr(2);
    if (name.find('=') != std::string_view::npos) return false;
    const Flag* f = FindFlag(name);
    // An unknown flag fails later; assume it has a value so that its value word is not
    // taken for a command name.
    return f == nullptr || !f->value->IsBool();
  }
  // A group of shorthands: booleans up to the first one that takes a value, which takes
  // the rest of the word or, when nothing is left, the next word.
  for (size_t i = 1; i < arg.size(); ++i) {
    const Flag* f = FindShorthand(arg[i]);
    // An unknown shorthand is assumed to take a value, which is the next word only if the letter
    // ends the group.
    if (f == nullptr) return i + 1 == arg.size();
    if (i + 1 < arg.size() && arg[i + 1] == '=') return false;
    // In "-wn x" with a boolean w, n is last and takes x; in "-wnx" the x is already its value.
    if (!f->value->IsBool()) return i + 1 == arg.size();
  }
  return false;
}

// Goes down one level per round: finds the first word that is neither a flag nor a flag's value,
// matches it to a subcommand and removes it. Flags stay in place, so {"-v", "3", "run"} ends at
// run with {"-v", "3"} left to parse.
Result<Command::Found> Command::Find(std::vector<std::string> args) {
  Command* cur = this;
  while (true) {
    size_t word = args.size();
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--") break;
      if (a.size() > 1 && a[0] == '-') {
        // Skips the value word, or the "3" of "-v 3 run" would be looked up as a command. Only
        // flags visible from the current level are known here.
        if (cur->takesValueWord(a)) ++i;
        continue;
      }
      word = i;
      break;
    }
    if (word == args.size()) break;
    Command* sub = cur->findSubcommand(args[word]);
    if (sub == nullptr) {
      // Otherwise the word is a positional argument: the command has a run step to receive it, or
      // has no subcommands.
      if (!cur->Runnable() && !cur->commands_.empty()) {
        return Status::Errorf("unknown command {} for {}{}", log::Quote(args[word]), log::Quote(cur->CommandPath()),
                              cur->suggestionsFor(args[word]));
      }
      break;
    }
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(word));
    cur = sub;
  }
  return Found{cur, std::move(args)};
}

// Applies flags in the order given and stops at the first error, by which time the flags before it
// are already set.
Status Command::parseFlags(const std::vector<std::string>& args, std::vector<std::string>& positional) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" and an empty word are positional arguments.
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string_view name = std::string_view(a).substr(2);
      // The name has at least one character here, since a bare "--" was handled above.
      if (name[0] == '-' || name[0] == '=') return Status::Errorf("bad flag syntax: {}", a);
      size_t eq = name.find('=');
      Flag* f = FindFlag(name.substr(0, eq));
      if (f == nullptr) return Status::Errorf("unknown flag: --{}", name.substr(0, eq));
      std::string value;
      if (eq != std::string_view::npos) {
        value = name.substr(eq + 1);
      } else if (f->value->IsBool()) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next word is the value even when it looks like a flag: "--kubeconfig -w" sets the
        // value "-w".
        value = args[++i];
      } else {
        return Status::Errorf("flag needs an argument: {}", a);
      }
      ARK_RETURN_IF_ERROR(SetFlag(*f, value));
      continue;
    }
    std::string_view shorthands = std::string_view(a).substr(1);
    while (!shorthands.empty()) {
      char c = shorthands[0];
      Flag* f = FindShorthand(c);
      if (f == nullptr) return Status::Errorf("unknown shorthand flag: {} in -{}", quoteChar(c), shorthands);
      std::string value;
      // Stays empty unless the flag is a boolean without "=", so any other flag uses up the word
      // and ends the loop.
      std::string_view rest;
      if (shorthands.size() > 1 && shorthands[1] == '=') {
        value = shorthands.substr(2);
      } else if (f->value->IsBool()) {
        value = "true";
        rest = shorthands.substr(1);
      } else if (shorthands.size() > 1) {
        value = shorthands.substr(1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Status::Errorf("flag needs an argument: {} in -{}", quoteChar(c), shorthands);
      }
      ARK_RETURN_IF_ERROR(SetFlag(*f, value));
      shorthands = rest;
    }
  }
  return Status();
}

// Works once per root, so commands have to be added before the first Execute or help text to get a
// help flag.
void Command::InitDefaults() {
  if (defaults_added_) return;
  defaults_added_ = true;
  if (!commands_.empty()) {
    // A command of the same name supplied by the program is kept.
    if (findSubcommand("completion") == nullptr) AddCommand(newCompletionCommand(Name()));
    if (findSubcommand("help") == nullptr) AddCommand(newHelpCommand(Name()));
  }
  // Comes after the built-in commands are added, so that they get help flags too.
  addHelpFlags();
}

void Command::addHelpFlags() {
  if (flags_.Lookup("help") == nullptr) {
    // Zero means no shorthand, used when the program has already given 'h' to another flag visible
    // here.
    char shorthand = FindShorthand('h') == nullptr ? 'h' : 0;
    flags_.BoolVarP(&help_, "help", shorthand, false, "help for " + Name());
  }
  for (const auto& sub : commands_) sub->addHelpFlags();
}

Status Command::executeFound(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  ARK_RETURN_IF_ERROR(parseFlags(args, positional));
  // Parsing comes first, so a bad flag is reported even next to --help. Showing help counts as
  // success.
  if (help_ || !Runnable()) {
    Out() << HelpText();
    return Status();
  }
  // Only the nearest pre-run step runs. It receives the command being run, not the one it was set
  // on, and its error keeps the run step from starting.
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->persistent_pre_run) {
      ARK_RETURN_IF_ERROR(c->persistent_pre_run(*this, positional));
      break;
    }
  }
  return run(*this, positional);
}

Status Command::Execute(const std::vector<std::string>& args) {
  Command& root = Root();
  root.InitDefaults();
  auto found = root.Find(args);
  // When no command was found, the root stands in: its silence switches and streams apply.
  Command* failing = found.ok() ? found->command : &root;
  Status s = found.ok() ? failing->executeFound(found->args) : found.status();
  if (!s.ok()) {
    if (!failing->silence_errors && !root.silence_errors) failing->Err() << "Error: " << s.message() << "\n";
    if (!failing->silence_usage && !root.silence_usage) failing->Out() << failing->UsageText() << "\n";
  }
  return s;
}

std::string Command::HelpText() {
  Root().InitDefaults();
  std::string description = trimTrailingBlanks(long_description.empty() ? short_description : long_description);
  return description.empty() ? UsageText() : description + "\n\n" + UsageText();
}

std::string Command::UsageText() {
  Root().InitDefaults();
  std::string out = "Usage:";
  if (Runnable()) {
    out += "\n  " + (parent_ == nullptr ? use : parent_->CommandPath() + " " + use);
    if (use.find("[flags]") == std::string::npos) out += " [flags]";
  }
  if (!commands_.empty()) {
    out += "\n  " + CommandPath() + " [command]";
    // The minimum column width; a longer command name widens the column for every row.
    size_t width = 11;
    for (const auto& sub : commands_) width = std::max(width, sub->Name().size());
    out += "\n\nAvailable Commands:";
    for (const auto& sub : commands_) {
      out += fmt::format("\n  {:<{}} {}", sub->Name(), width, sub->short_description);
    }
  }
  if (auto local = localFlags(); !local.empty()) {
    out += "\n\nFlags:\n" + trimTrailingBlanks(FlagUsages(local));
  }
  if (auto inherited = inheritedFlags(); !inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + trimTrailingBlanks(FlagUsages(inherited));
  }
  if (!commands_.empty()) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", CommandPath());
  }
  return out + "\n";
}

}  // namespace arkvale::cli
