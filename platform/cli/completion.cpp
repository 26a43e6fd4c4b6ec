// Shell completion scripts generated from a command tree.
//
// Every script follows the same plan: walk the words before the cursor from the root,
// descending into the subcommand each leading non-flag word names and skipping the value
// word of each flag that takes one; then offer the flags of the command reached when the
// current word starts with "-", and its subcommands otherwise. The tree is written into
// the script as tables (one case per command path), so the script never runs the program.

#include <cctype>

#include "platform/cli/command.h"

namespace arkvale::cli {
namespace {

struct Node {
  Command* command;
  std::string path;                // "arkvale backup"
  std::vector<const Flag*> flags;  // every flag that applies, local first
};

void collect(Command& cmd, std::vector<Node>& out) {
  Node node{&cmd, cmd.CommandPath(), {}};
  for (const auto& f : cmd.Flags().flags()) node.flags.push_back(f.get());
  for (Command* c = &cmd; c != nullptr; c = c->Parent()) {
    for (const auto& f : c->PersistentFlags().flags()) {
      if (cmd.FindFlag(f->name) == f.get()) node.flags.push_back(f.get());
    }
  }
  out.push_back(std::move(node));
  for (const auto& sub : cmd.Commands()) collect(*sub, out);
}

// The program name as part of a shell function name.
std::string identifier(std::string_view name) {
  std::string out;
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

std::vector<std::string> flagWords(const Flag& f) {
  std::vector<std::string> words{"--" + f.name};
  if (f.shorthand != 0) words.push_back(std::string("-") + f.shorthand);
  return words;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::vector<std::string> commandNames(const Command& cmd) {
  std::vector<std::string> names;
  for (const auto& sub : cmd.Commands()) names.push_back(sub->Name());
  return names;
}

std::vector<std::string> allFlagWords(const Node& node) {
  std::vector<std::string> words;
  for (const Flag* f : node.flags) {
    for (auto& w : flagWords(*f)) words.push_back(std::move(w));
  }
  return words;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// The three helper functions that bash and zsh scripts share: subcommands of a path,
// flag words of a path, and whether a flag word of a path takes the next word.
std::string posixTables(const std::vector<Node>& nodes) {
  std::string commands, flags, valued;
  for (const Node& n : nodes) {
    if (!n.command->Commands().empty()) {
      commands += fmt::format("    \"{}\") echo \"{}\" ;;\n", n.path, join(commandNames(*n.command), " "));
    }
    flags += fmt::format("    \"{}\") echo \"{}\" ;;\n", n.path, join(allFlagWords(n), " "));
    for (const Flag* f : n.flags) {
      if (f->value->IsBool()) continue;
      for (const auto& w : flagWords(*f)) valued += fmt::format("    \"{} {}\") return 0 ;;\n", n.path, w);
    }
  }
  return "__%FN%_commands() {\n    case \"$1\" in\n" + commands + "    esac\n}\n\n" +
         "__%FN%_flags() {\n    case \"$1\" in\n" + flags + "    esac\n}\n\n" +
         "# Succeeds when flag word $2 of command path $1 takes the next word as its value.\n" +
         "__%FN%_takes_value() {\n    case \"$1 $2\" in\n" + valued + "    esac\n    return 1\n}\n";
}

// The loop over the words before the cursor, shared by bash and zsh. Leaves the command
// path in cmdpath, seen=1 once a positional word was passed, skip=1 when the current word
// is a flag's value.
constexpr std::string_view kPosixWalk = R"sh(        if ((skip)); then
            skip=0
            continue
        fi
        case $word in
        --) return 0 ;;
        -*=*) ;;
        -?*) __%FN%_takes_value "$cmdpath" "$word" && skip=1 ;;
        *)
            if ((!seen)) && [[ " $(__%FN%_commands "$cmdpath") " == *" $word "* ]]; then
                cmdpath="$cmdpath $word"
            else
                seen=1
            fi
            ;;
        esac
    done
)sh";

constexpr std::string_view kBash = R"sh(# bash completion for %PROG%
# To load it: source <(%PROG% completion bash)

%TABLES%
_%FN%() {
    local cur=${COMP_WORDS[COMP_CWORD]} cmdpath=%PROG% word i skip=0 seen=0
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        # bash splits "--flag=value" into three words; the one after "=" is a value.
        if [[ $word == "=" ]]; then
            skip=1
            continue
        fi
%WALK%    if ((skip)) || [[ $cur == "=" ]]; then
        return 0
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(__%FN%_flags "$cmdpath")" -- "$cur"))
    elif ((!seen)); then
        COMPREPLY=($(compgen -W "$(__%FN%_commands "$cmdpath")" -- "$cur"))
    fi
}

complete -o default -F _%FN% %PROG%
)sh";

constexpr std::string_view kZsh = R"sh(#compdef %PROG%
# zsh completion for %PROG%
# To load it: source <(%PROG% completion zsh)   (after compinit)

%TABLES%
_%FN%() {
    local cmdpath=%PROG% word i skip=0 seen=0
    for ((i = 2; i < CURRENT; i++)); do
        word=${words[i]}
%WALK%    if ((skip)); then
        _files
    elif [[ ${words[CURRENT]} == -*=* ]]; then
        compset -P '*='
        _files
    elif [[ ${words[CURRENT]} == -* ]]; then
        compadd -- ${=$(__%FN%_flags "$cmdpath")}
    elif ((!seen)); then
        compadd -- ${=$(__%FN%_commands "$cmdpath")}
    else
        _files
    fi
}

if [[ $funcstack[1] == _%FN% ]]; then
    _%FN% "$@"
else
    compdef _%FN% %PROG%
fi
)sh";

constexpr std::string_view kFish = R"sh(# fish completion for %PROG%
# To load it: %PROG% completion fish | source

%TABLES%
# Prints the command path reached by the words before the cursor, then 1 when a
# positional word was passed (no subcommand can follow), 0 otherwise.
function __%FN%_state
    set -l words (commandline -opc)
    set -e words[1]
    set -l cmdpath %PROG%
    set -l skip 0
    set -l seen 0
    for word in $words
        if test $skip = 1
            set skip 0
            continue
        end
        switch $word
            case --
                set seen 1
            case '-*=*'
            case '-?*'
                if __%FN%_takes_value "$cmdpath" "$word"
                    set skip 1
                end
            case '*'
                if test $seen = 0; and contains -- $word (__%FN%_commands "$cmdpath")
                    set cmdpath "$cmdpath $word"
                else
                    set seen 1
                end
        end
    end
    echo $cmdpath
    echo $seen
end

# True when the command line is at command path $argv[1] and a subcommand may follow.
function __%FN%_at
    set -l state (__%FN%_state)
    test "$state[1]" = "$argv[1]"; and test "$state[2]" = 0
end

# True when the command line is at command path $argv[1].
function __%FN%_in
    set -l state (__%FN%_state)
    test "$state[1]" = "$argv[1]"
end

complete -c %PROG% -f
%COMPLETIONS%)sh";

// A text in fish single quotes.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string fishScript(const std::vector<Node>& nodes) {
  std::string commands, valued, completions;
  for (const Node& n : nodes) {
    if (!n.command->Commands().empty()) {
      commands += fmt::format("        case {}\n            printf '%s\\n' {}\n", fishQuote(n.path),
                              join(commandNames(*n.command), " "));
      for (const auto& sub : n.command->Commands()) {
        completions +=
            fmt::format("complete -c %PROG% -n {} -a {} -d {}\n", fishQuote(fmt::format("__%FN%_at \"{}\"", n.path)),
                        sub->Name(), fishQuote(sub->short_description));
      }
    }
    for (const Flag* f : n.flags) {
      std::string line = fmt::format("complete -c %PROG% -n {}", fishQuote(fmt::format("__%FN%_in \"{}\"", n.path)));
      if (f->shorthand != 0) line += fmt::format(" -s {}", f->shorthand);
      line += " -l " + f->name;
      if (!f->value->IsBool()) {
        line += " -r -F";
        for (const auto& w : flagWords(*f)) valued += " " + fishQuote(n.path + " " + w);
      }
      completions += line + " -d " + fishQuote(f->usage) + "\n";
    }
  }
  std::string tables = "function __%FN%_commands\n    switch $argv[1]\n" + commands + "    end\nend\n\n" +
                       "# Succeeds when flag word $argv[2] of command path $argv[1] takes the next word.\n" +
                       "function __%FN%_takes_value\n";
  if (!valued.empty())
    tables += "    switch \"$argv[1] $argv[2]\"\n        case" + valued + "\n            return 0\n    end\n";
  tables += "    return 1\nend\n";
  std::string script(kFish);
  replaceAll(script, "%TABLES%", tables);
  replaceAll(script, "%COMPLETIONS%", completions);
  return script;
}

}  // namespace

std::string CompletionScript(Command& root, std::string_view shell) {
  root.InitDefaults();
  std::vector<Node> nodes;
  collect(root, nodes);
  std::string script;
  if (shell == "fish") {
    script = fishScript(nodes);
  } else {
    script = std::string(shell == "zsh" ? kZsh : kBash);
    replaceAll(script, "%TABLES%", posixTables(nodes));
    replaceAll(script, "%WALK%", kPosixWalk);
  }
  replaceAll(script, "%FN%", identifier(root.Name()));
  replaceAll(script, "%PROG%", root.Name());
  return script;
}

}  // namespace arkvale::cli
