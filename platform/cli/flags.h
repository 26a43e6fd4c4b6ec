// Command-line flags: typed values bound to caller-owned variables, and sets of them.
//
// Syntax accepted by the parser (command.h) for a flag named "namespace" with shorthand
// 'n':  --namespace v   --namespace=v   -n v   -nv   -n=v
// A boolean flag takes a value only after '=' (-w, -w=true, --flag=false); a word after
// it is a positional argument. Boolean shorthands may be grouped (-wx is -w -x).
// A list flag may be repeated: each occurrence is read as one comma-separated record in
// which a double-quoted item may hold commas ("a,\"b,c\"" is a and b,c), and its items
// are appended to those of earlier occurrences (the first occurrence replaces the default).
//
// Thread-safety: none; flags are defined and parsed on one thread at start-up.
#ifndef ARKVALE_PLATFORM_CLI_FLAGS_H_
#define ARKVALE_PLATFORM_CLI_FLAGS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"

namespace arkvale::cli {

// A flag's value, stored in a variable that outlives the flag set.
class Value {
 public:
  virtual ~Value() = default;
  // Parses `text` and stores the result. The error names only the reason; the flag set
  // adds the flag's name.
  virtual Status Set(std::string_view text) = 0;
  // The current value as text: a list as "[a,b]".
  virtual std::string String() const = 0;
  // The value's type as shown in help ("string", "strings", "int"); empty for a boolean.
  virtual std::string_view Type() const = 0;
  // A boolean flag takes no separate value word.
  virtual bool IsBool() const { return false; }
};

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  std::string usage;
  std::string default_value;  // text form of the value when the flag was defined
  std::unique_ptr<Value> value;
  bool changed = false;  // set on the command line
};

// Reads `text` as one comma-separated record: items split at commas, an item in double
// quotes may hold commas, line ends and "" (a quote). The empty text is the empty list.
Result<std::vector<std::string>> ReadCsvRecord(std::string_view text);

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define a flag bound to `*p`, which is set to `value` now. `shorthand` 0 means none.
  // Defining a name or shorthand twice in one set is a programming error (aborts).
  void StringVarP(std::string* p, std::string name, char shorthand, std::string value, std::string usage);
  void BoolVarP(bool* p, std::string name, char shorthand, bool value, std::string usage);
  void IntVarP(int* p, std::string name, char shorthand, int value, std::string usage);
  void StringSliceVarP(std::vector<std::string>* p, std::string name, char shorthand, std::vector<std::string> value,
                       std::string usage);
  // Defines a flag with a value of the caller's type.
  void VarP(std::unique_ptr<Value> value, std::string name, char shorthand, std::string usage);

  // nullptr when absent.
  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(char shorthand) const;

  // In definition order.
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }

 private:
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Sets `flag` from a command-line text, marking it changed. Error:
// invalid argument "x" for "-w, --flag" flag: <reason>
Status SetFlag(Flag& flag, std::string_view text);

// Help lines for `flags`, sorted by name, aligned:
//   "  -n, --namespace strings   Only dump ... (default [a])"
std::string FlagUsages(const std::vector<const Flag*>& flags);

}  // namespace arkvale::cli

#endif  // ARKVALE_PLATFORM_CLI_FLAGS_H_
