/*
 * Binds command-line flags to variables that the caller owns, parses text into them and formats
 * the flags for help. The typed registration methods store the default through the caller's
 * pointer, wrap that pointer in a value object and pass it to VarP, which records the default as
 * text. SetFlag later writes parsed input through the same object. The raw pointers are kept, so
 * the variables must outlive the flags. List flags are read and printed as CSV records.
 */
#include "platform/cli/flags.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/log/log.h"

namespace arkvale::cli {
namespace {

// Accepts any text, the empty string included, so Set cannot fail.
class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override {
    *p_ = std::string(text);
    return Status();
  }
  std::string String() const override { return *p_; }
  std::string_view Type() const override { return "string"; }

 private:
  std::string* p_;
};

// Accepts only the twelve spellings listed in Set, so "yes" or "tRUE" is an error and leaves the
// variable as it was.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view text) override {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
      *p_ = true;
    } else if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
      *p_ = false;
    } else {
      return Status::Errorf("strconv.ParseBool: parsing {}: invalid syntax", log::Quote(text));
    }
    return Status();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  // The empty type name makes FlagUsages print no type word after the flag.
  std::string_view Type() const override { return ""; }
  bool IsBool() const override { return true; }

 private:
  bool* p_;
};

class IntValue : public Value {
 public:
  explicit IntValue(int* p) : p_(p) {}
  Status Set(std::string_view text) override {
    std::string_view digits = text;
    // std::from_chars rejects a leading plus, so one is dropped here: "+5" parses as 5. With "+-5"
    // the plus stays, so the text fails instead of being read as -5.
    if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
    int n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc::result_out_of_range) {
      return Status::Errorf("strconv.ParseInt: parsing {}: value out of range", log::Quote(text));
    }
    // Parsing stops at the first character that is not a digit, so "12x" yields 12 with end short
    // of the text. Comparing end with the end of the text turns that into an error.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
      return Status::Errorf("strconv.ParseInt: parsing {}: invalid syntax", log::Quote(text));
    }
    *p_ = n;
    return Status();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string_view Type() const override { return "int"; }

 private:
  int* p_;
};

// Writes one CSV record, quoting the items that need it.
std::string writeCsvRecord(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& item = items[i];
    // Commas, quotes and line breaks would change how the record reads back, so such items are
    // quoted: the items a and b,c become a,"b,c".
    bool quote = item.find_first_of(",\"\r\n") != std::string::npos || (!item.empty() && item[0] == ' ');
    if (!quote) {
      out += item;
      continue;
    }
    out += '"';
    for (char c : item) {
      // A quote inside a quoted item is written twice, the form readQuoted turns back into one.
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// With default x, setting "a,b" and then "c" leaves a, b, c.
class StringSliceValue : public Value {
 public:
  explicit StringSliceValue(std::vector<std::string>* p) : p_(p) {}
  Status Set(std::string_view text) override {
    // Parsing comes before any change to the list, so malformed text leaves it untouched. Empty
    // text gives no items, and as the first value it clears the default.
    ARK_ASSIGN_OR_RETURN(std::vector<std::string> items, ReadCsvRecord(text));
    if (!changed_) {
      *p_ = std::move(items);
      changed_ = true;
    } else {
      p_->insert(p_->end(), items.begin(), items.end());
    }
    return Status();
  }
  std::string String() const override { return "[" + writeCsvRecord(*p_) + "]"; }
  std::string_view Type() const override { return "strings"; }

 private:
  std::vector<std::string>* p_;
  bool changed_ = false;  // the first Set replaces the default, later ones append
};

// The flag's name as used in messages: "-n, --namespace" or "--check".
std::string displayName(const Flag& flag) {
  if (flag.shorthand != 0) return fmt::format("-{}, --{}", flag.shorthand, flag.name);
  return "--" + flag.name;
}

// Works on the text VarP recorded, where an empty list reads "[]". FlagUsages leaves out the
// default note for these values.
bool isZeroDefault(const Flag& flag) {
  const std::string& d = flag.default_value;
  return d.empty() || d == "false" || d == "0" || d == "[]";
}

// Reads a CSV record from `text` (Go encoding/csv rules: no blank trimming, strict quotes).
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  // Skips blank lines before and after the record. Blank input gives an empty list, while "a,"
  // gives two fields, the second empty, because a comma always starts another field.
  Result<std::vector<std::string>> Read() {
    while (atLineEnd()) skipLineEnd();
    std::vector<std::string> fields;
    if (pos_ == text_.size()) return fields;
    while (true) {
      ARK_ASSIGN_OR_RETURN(std::string field, at('"') ? readQuoted() : readPlain());
      fields.push_back(std::move(field));
      if (!at(',')) break;
      ++pos_;
    }
    while (atLineEnd()) skipLineEnd();
    if (pos_ != text_.size()) return fail("a list value holds one record only");
    return fields;
  }

 private:
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  // A carriage return counts only when a newline follows; a lone one is ordinary field text.
  bool atLineEnd() const { return at('\n') || (at('\r') && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n'); }
  // Call only when atLineEnd() holds, since the step is one or two characters depending on the one
  // at pos_.
  void skipLineEnd() {
    pos_ += at('\r') ? 2 : 1;
    ++line_;
    line_start_ = pos_;
  }
  Status fail(std::string_view what) const {
    return Status::Errorf("parse error on line {}, column {}: {}", line_, pos_ - line_start_ + 1, what);
  }

  Result<std::string> readPlain() {
    std::string field;
    while (pos_ < text_.size() && !at(',') && !atLineEnd()) {
      // Read sends a field that starts with a quote to readQuoted, so a quote met here comes after
      // other text, even just a space.
      if (at('"')) return fail("bare \" in non-quoted-field");
      field += text_[pos_++];
    }
    return field;
  }

  Result<std::string> readQuoted() {
    std::string field;
    ++pos_;  // opening quote
    while (true) {
      if (pos_ == text_.size()) return fail("extraneous or missing \" in quoted-field");
      if (at('"')) {
        ++pos_;
        // A doubled quote stands for one, so "a""b" gives a"b. A single quote closes the field and
        // must be followed by a comma, a line end or the end of the text.
        if (at('"')) {
          field += '"';
          ++pos_;
          continue;
        }
        if (pos_ == text_.size() || at(',') || atLineEnd()) return field;
        return fail("extraneous or missing \" in quoted-field");
      }
      // Line breaks are allowed inside quotes. Going through skipLineEnd keeps error positions
      // right, and "\r\n" is stored as "\n".
      if (atLineEnd()) {
        skipLineEnd();
        field += '\n';
        continue;
      }
      field += text_[pos_++];
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
};

}  // namespace

Result<std::vector<std::string>> ReadCsvRecord(std::string_view text) { return CsvReader(text).Read(); }

// A repeated name or shorthand aborts the program. Shorthand 0 means none and may be shared by
// many flags.
void FlagSet::VarP(std::unique_ptr<Value> value, std::string name, char shorthand, std::string usage) {
  if (Lookup(name) != nullptr || (shorthand != 0 && ShorthandLookup(shorthand) != nullptr)) {
    std::fprintf(stderr, "flag redefined: %s\n", name.c_str());
    std::abort();
  }
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->shorthand = shorthand;
  flag->usage = std::move(usage);
  // The variable must already hold its default here, which is why the typed methods assign it
  // first. This also has to precede the move of value below.
  flag->default_value = value->String();
  flag->value = std::move(value);
  flags_.push_back(std::move(flag));
}

void FlagSet::StringVarP(std::string* p, std::string name, char shorthand, std::string value, std::string usage) {
  *p = std::move(value);
  VarP(std::make_unique<StringValue>(p), std::move(name), shorthand, std::move(usage));
}

void FlagSet::BoolVarP(bool* p, std::string name, char shorthand, bool value, std::string usage) {
  *p = value;
  VarP(std::make_unique<BoolValue>(p), std::move(name), shorthand, std::move(usage));
}

void FlagSet::IntVarP(int* p, std::string name, char shorthand, int value, std::string usage) {
  *p = value;
  VarP(std::make_unique<IntValue>(p), std::move(name), shorthand, std::move(usage));
}

void FlagSet::StringSliceVarP(std::vector<std::string>* p, std::string name, char shorthand,
                              std::vector<std::string> value, std::string usage) {
  *p = std::move(value);
  VarP(std::make_unique<StringSliceValue>(p), std::move(name), shorthand, std::move(usage));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

// Passing 0 would match the first flag that has no shorthand, so rule it out beforehand as VarP
// does.
Flag* FlagSet::ShorthandLookup(char shorthand) const {
  for (const auto& f : flags_) {
    if (f->shorthand == shorthand) return f.get();
  }
  return nullptr;
}

Status SetFlag(Flag& flag, std::string_view text) {
  Status s = flag.value->Set(text);
  if (!s.ok()) {
    return Status::Errorf("invalid argument {} for {} flag: {}", log::Quote(text), log::Quote(displayName(flag)),
                          s.message());
  }
  // Reached only after a successful parse, so a rejected value does not mark the flag as changed.
  flag.changed = true;
  return Status();
}

// Works in two passes, because the usage column depends on the longest left part. Sorting is done
// on a copy, leaving the caller's order alone.
std::string FlagUsages(const std::vector<const Flag*>& flags) {
  std::vector<const Flag*> sorted = flags;
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::string> left;
  size_t width = 0;
  for (const Flag* f : sorted) {
    // The six spaces take the place of "  -x, " so that long names line up.
    std::string l = f->shorthand != 0 ? fmt::format("  -{}, --{}", f->shorthand, f->name) : "      --" + f->name;
    if (!f->value->Type().empty()) l += fmt::format(" {}", f->value->Type());
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  std::string out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Flag& f = *sorted[i];
    // The longest left part gets three spaces after it: with width 13, a part of 12 characters
    // gets four.
    out += left[i] + std::string(width - left[i].size() + 3, ' ') + f.usage;
    if (!isZeroDefault(f)) {
      bool text = f.value->Type() == "string";
      out += fmt::format(" (default {})", text ? log::Quote(f.default_value) : f.default_value);
    }
    out += '\n';
  }
  return out;
}

}  // namespace arkvale::cli
