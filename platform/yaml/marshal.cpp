// Marshal: JSON to block-style YAML, written straight into one output string.

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/yaml/yaml.h"

namespace arkvale::yaml {
namespace {

using nlohmann::json;

// Keys whose quoted form is longer than this are written as explicit keys ("? key"):
// YAML readers accept at most 1024 characters before the ':' of an implicit key.
constexpr std::size_t kMaxImplicitKeyBytes = 1000;

// Decodes one UTF-8 sequence at s[i]. Returns its length and sets `cp`, or returns 0
// for a byte that does not start a valid, shortest-form sequence of a scalar value.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// Characters that YAML readers refuse in a document or treat as line breaks, and
// so must appear escaped in a double-quoted text. Tab, line feed and the printable
// range are not among them.
bool NeedsEscape(char32_t cp) {
  if (cp < 0x20) return cp != '\t' && cp != '\n';
  if (cp < 0x7F) return false;
  if (cp <= 0x9F) return true;  // DEL and the C1 controls, U+0085 (a YAML 1.1 line break) among them
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return true;
  return cp == 0xFFFE || cp == 0xFFFF;
}

// What a scan of a text found.
struct TextTraits {
  bool invalidUtf8 = false;
  bool escapes = false;  // characters that need an escape (see NeedsEscape)
  bool tab = false;
  bool newline = false;
};

TextTraits Scan(std::string_view s) {
  TextTraits t;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      t.invalidUtf8 = true;
      ++i;
      continue;
    }
    if (cp == '\n') t.newline = true;
    if (cp == '\t') t.tab = true;
    if (NeedsEscape(cp)) t.escapes = true;
    i += n;
  }
  return t;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != lower[i]) return false;
  }
  return true;
}

// True when some YAML 1.1 or 1.2 reader resolves the plain scalar `s` to something
// other than a text: null, a boolean, a number in any notation, a date or time, a merge
// or value key. Numbers are recognised broadly: a text that starts like a number and
// holds only characters found in numbers, dates and times is treated as one.
bool ResolvesToNonText(std::string_view s) {
  static constexpr std::array<std::string_view, 17> kWords = {"y",   "n",    "yes",  "no",       "true", "false",
                                                              "on",  "off",  "null", "~",        "<<",   "=",
                                                              "nan", ".nan", "inf",  "infinity", ".inf"};
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  for (std::string_view w : kWords) {
    if (EqualsIgnoreCase(s, w)) return true;
    if (body.size() != s.size() && (w == "inf" || w == "infinity" || w == ".inf") && EqualsIgnoreCase(body, w)) {
      return true;
    }
  }
  if (body.empty()) return false;
  if (!(body[0] >= '0' && body[0] <= '9') && body[0] != '.') return false;
  static constexpr std::string_view kNumberChars = "0123456789abcdefABCDEFxXoO_.:+-tTzZ ";
  return s.find_first_not_of(kNumberChars) == std::string_view::npos;
}

// True when `s` can be written as a plain scalar on one line and every reader reads it
// back as exactly this text. Traits must come from Scan(s).
bool PlainSafe(std::string_view s, const TextTraits& t) {
  if (s.empty() || t.invalidUtf8 || t.escapes || t.tab || t.newline) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  static constexpr std::string_view kIndicators = "?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  if (s.front() == '-' && (s.size() == 1 || s[1] == ' ' || s.starts_with("---"))) return false;
  if (s.starts_with("...")) return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  return !ResolvesToNonText(s);
}

// A multi-line text can be a literal block scalar when it has at least one non-empty
// line and nothing that a block scalar cannot carry (escapes, invalid bytes: a carriage
// return counts among the escapes).
bool LiteralSafe(std::string_view s, const TextTraits& t) {
  if (t.invalidUtf8 || t.escapes) return false;
  return s.find_first_not_of('\n') != std::string_view::npos;
}

// The two-character escape of a double-quoted text for `cp`, or nullptr. U+0085 has
// one too (\N), but not every reader decodes it into UTF-8; \x85 is read right by all.
const char* ShortEscape(char32_t cp) {
  switch (cp) {
    case 0x00:
      return "\\0";
    case 0x07:
      return "\\a";
    case 0x08:
      return "\\b";
    case 0x09:
      return "\\t";
    case 0x0A:
      return "\\n";
    case 0x0B:
      return "\\v";
    case 0x0C:
      return "\\f";
    case 0x0D:
      return "\\r";
    case 0x1B:
      return "\\e";
    case 0x2028:
      return "\\L";
    case 0x2029:
      return "\\P";
    default:
      return nullptr;
  }
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Writes the whole document. Nesting is followed with an explicit stack rather than
  // recursion, so that no depth of input can exhaust the thread's stack.
  void Document(const json& v) {
    if (!IsNonEmptyCollection(v)) {
      Scalar(v, 0);
      return;
    }
    stack_.push_back({&v, v.begin(), 0, false});
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next == f.node->end()) {
        stack_.pop_back();
        continue;
      }
      const json::const_iterator entry = f.next++;
      const std::size_t indent = f.indent;
      if (!f.inline_first || entry != f.node->begin()) Indent(indent);
      const json& value = entry.value();
      if (f.node->is_object()) {
        const bool explicit_key = Key(entry.key(), indent);
        if (!IsNonEmptyCollection(value)) {
          out_ += ' ';
          Scalar(value, indent);
          continue;
        }
        out_ += '\n';
        // List items stand at the indentation of their key; below an explicit ':' they
        // are indented further so that no reader can take them for entries of its own.
        const bool deeper = value.is_object() || explicit_key;
        stack_.push_back({&value, value.begin(), deeper ? indent + 2 : indent, false});
      } else {
        out_ += "- ";
        if (!IsNonEmptyCollection(value)) {
          Scalar(value, indent);
          continue;
        }
        stack_.push_back({&value, value.begin(), indent + 2, true});
      }
    }
  }

 private:
  // A mapping or list being written.
  struct Frame {
    const json* node;
    json::const_iterator next;  // the entry to write next
    std::size_t indent;         // column of its entries
    bool inline_first;          // its first entry continues the current line (after "- ")
  };

  static bool IsNonEmptyCollection(const json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

  void Indent(std::size_t n) { out_.append(n, ' '); }

  // Writes a mapping key and its ':'; returns whether it took the explicit form ("? key"
  // on a line of its own, then ':' at `indent`).
  bool Key(std::string_view key, std::size_t indent) {
    const std::size_t key_start = out_.size();
    Text(key, indent, /*is_key=*/true);
    const bool explicit_key = out_.size() - key_start > kMaxImplicitKeyBytes;
    if (explicit_key) {
      out_.insert(key_start, "? ");
      out_ += '\n';
      Indent(indent);
    }
    out_ += ':';
    return explicit_key;
  }

  // A scalar or an empty collection, followed by its line break. `indent` is the column
  // of the key or '-' that owns it.
  void Scalar(const json& v, std::size_t indent) {
    switch (v.type()) {
      case json::value_t::null:
        out_ += "null";
        break;
      case json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case json::value_t::number_integer:
        Integer(v.get<std::int64_t>());
        break;
      case json::value_t::number_unsigned:
        Integer(v.get<std::uint64_t>());
        break;
      case json::value_t::number_float:
        Float(v.get<double>());
        break;
      case json::value_t::string:
        Text(v.get_ref<const std::string&>(), indent, /*is_key=*/false);
        break;
      case json::value_t::object:
        out_ += "{}";
        break;
      case json::value_t::array:
        out_ += "[]";
        break;
      case json::value_t::binary:
      case json::value_t::discarded:
        out_ += "null";
        break;
    }
    if (!v.is_string() || out_.back() != '\n') out_ += '\n';
  }

  template <typename Int>
  void Integer(Int i) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
  }

  // The shortest text that reads back to `d`, always with a '.' in the mantissa and a
  // signed exponent, so that YAML 1.1 readers (which need both) take it for a float.
  void Float(double d) {
    if (std::isnan(d)) {
      out_ += ".nan";
      return;
    }
    if (std::isinf(d)) {
      out_ += d < 0 ? "-.inf" : ".inf";
      return;
    }
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = text.find('e');
    const std::string_view mantissa = text.substr(0, e);
    out_ += mantissa;
    if (mantissa.find('.') == std::string_view::npos) out_ += ".0";
    if (e != std::string_view::npos) out_ += text.substr(e);  // to_chars writes e+NN / e-NN
  }

  // A text, as a key (never a block scalar) or as a value. A block scalar ends with its
  // own line break.
  void Text(std::string_view s, std::size_t indent, bool is_key) {
    const TextTraits t = Scan(s);
    if (PlainSafe(s, t)) {
      out_ += s;
    } else if (!is_key && t.newline && LiteralSafe(s, t)) {
      Literal(s, indent);
    } else {
      DoubleQuoted(s);
    }
  }

  // A literal block scalar whose content lines stand at column indent + 2.
  void Literal(std::string_view s, std::size_t indent) {
    out_ += '|';
    const std::size_t first_content = s.find_first_not_of('\n');
    if (s[first_content] == ' ' || s[first_content] == '\t') out_ += '2';
    std::size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    if (trailing == 0) out_ += '-';
    if (trailing > 1) out_ += '+';
    out_ += '\n';
    // Lines of the text; with clip or keep chomping the final line break(s) come from
    // the block's own line breaks.
    const std::string_view body = trailing > 0 ? s.substr(0, s.size() - 1) : s;
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = body.find('\n', start);
      const std::string_view line = body.substr(start, nl == std::string_view::npos ? nl : nl - start);
      if (!line.empty()) {
        Indent(indent + 2);
        out_ += line;
      }
      out_ += '\n';
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  void DoubleQuoted(std::string_view s) {
    out_ += '"';
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < s.size();) {
      const char c = s[i];
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x20 && b < 0x7F) {
        if (c == '"' || c == '\\') out_ += '\\';
        out_ += c;
        ++i;
        continue;
      }
      char32_t cp = 0;
      const std::size_t n = DecodeUtf8(s, i, cp);
      if (n == 0) {
        out_ += "\\uFFFD";
        ++i;
        continue;
      }
      i += n;
      if (!NeedsEscape(cp) && cp != '\t' && cp != '\n') {
        out_.append(s.data() + i - n, n);
        continue;
      }
      if (const char* e = ShortEscape(cp)) {
        out_ += e;
      } else if (cp <= 0xFF) {
        out_ += "\\x";
        out_ += kHex[cp >> 4];
        out_ += kHex[cp & 0xF];
      } else {
        out_ += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out_ += kHex[(cp >> shift) & 0xF];
      }
    }
    out_ += '"';
  }

  std::string& out_;
  std::vector<Frame> stack_;
};

}  // namespace

std::string Marshal(const nlohmann::json& value) {
  std::string out;
  Writer(out).Document(value);
  return out;
}

}  // namespace arkvale::yaml
