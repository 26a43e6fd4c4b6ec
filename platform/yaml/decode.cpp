// ToJson: YAML events from yaml-cpp's parser turned into JSON without recursion, with
// anchors expanded under limits.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <istream>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "platform/yaml/yaml.h"

namespace arkvale::yaml {
namespace {

using nlohmann::json;

// An input stream over memory the caller owns; nothing is copied.
class MemoryBuf : public std::streambuf {
 public:
  explicit MemoryBuf(std::string_view text) {
    char* begin = const_cast<char*>(text.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast): only read
    setg(begin, begin, begin + text.size());
  }
};

// Thrown by the event handler to abandon a parse; caught in ToJson.
struct DecodeError {
  Status status;
};

[[noreturn]] void Fail(const YAML::Mark& mark, std::string_view what) {
  throw DecodeError{Status::Errorf("yaml: line {}, column {}: {}", mark.line + 1, mark.column + 1, what)};
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

bool IsNullWord(std::string_view s) { return OneOf(s, {"", "~", "null", "Null", "NULL"}); }

std::optional<bool> BoolWord(std::string_view s) {
  if (OneOf(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"})) return true;
  if (OneOf(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"})) return false;
  return std::nullopt;
}

bool IsInfOrNan(std::string_view s) {
  return OneOf(s,
               {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"});
}

// An integer in the notations YAML readers share: optional sign, then 0x / 0o / 0b
// with digits of that base, 0 followed by octal digits, or decimal digits; '_' between
// digits is ignored. Returns nullopt for anything else or a value beyond 64 bits.
std::optional<json> ParseInteger(std::string_view s) {
  std::string digits;
  digits.reserve(s.size());
  for (char c : s) {
    if (c != '_') digits += c;
  }
  std::string_view d = digits;
  bool negative = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    negative = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return std::nullopt;
  int base = 10;
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) {
    base = 16;
    d.remove_prefix(2);
  } else if (d.size() > 2 && d[0] == '0' && (d[1] == 'o' || d[1] == 'O')) {
    base = 8;
    d.remove_prefix(2);
  } else if (d.size() > 2 && d[0] == '0' && (d[1] == 'b' || d[1] == 'B')) {
    base = 2;
    d.remove_prefix(2);
  } else if (d.size() > 1 && d[0] == '0') {
    base = 8;
    d.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const auto r = std::from_chars(d.data(), d.data() + d.size(), magnitude, base);
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return std::nullopt;
  if (!negative) {
    if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) return json(static_cast<std::int64_t>(magnitude));
    return json(magnitude);
  }
  if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) return json(-static_cast<std::int64_t>(magnitude));
  if (magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1) return json(INT64_MIN);
  return std::nullopt;
}

// A float in YAML's decimal notation: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
// with '_' ignored when `underscores` is set. Returns nullopt for anything else or a value
// out of double's range.
std::optional<double> ParseFloat(std::string_view s, bool underscores) {
  std::string t;
  t.reserve(s.size());
  for (char c : s) {
    if (c != '_' || !underscores) t += c;
  }
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::size_t int_digits = digits();
  std::size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    frac_digits = digits();
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  const char* begin = t.data();
  if (*begin == '+') ++begin;
  double v = 0;
  const auto r = std::from_chars(begin, t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || std::isinf(v)) return std::nullopt;
  return v;
}

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// A finished node: its JSON value and what it counted against the limits.
struct Built {
  json value;
  std::size_t nodes = 0;
  std::size_t text_bytes = 0;
  std::string key_text;  // for scalars: the text a mapping key made of it gets
  bool scalar = false;
};

// An open mapping or list.
struct Frame {
  json value;
  bool is_map = false;
  YAML::anchor_t anchor = 0;
  std::size_t nodes_before = 0;  // counters when the collection began
  std::size_t text_before = 0;
  std::optional<std::string> key;  // mapping: the key awaiting its value
  bool merge_key = false;          // mapping: the awaited value is a "<<" merge
  std::vector<json> merges;        // mapping: merged mappings, in order
  YAML::Mark mark;
};

class Builder : public YAML::EventHandler {
 public:
  explicit Builder(const DecodeLimits& limits) : limits_(limits) {}

  json TakeResult() { return std::move(result_); }
  bool done() const { return done_; }

  void OnDocumentStart(const YAML::Mark& /*mark*/) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Built b;
    b.scalar = true;
    b.key_text = "null";
    Count(mark, 1, 0);
    b.nodes = 1;
    Finish(std::move(b), anchor, mark);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    if (it == anchors_.end()) Fail(mark, "alias to a node that contains it");
    const Built& a = it->second;
    Count(mark, a.nodes, a.text_bytes);  // before the copy, so that a refused alias costs nothing
    Built b = a;
    Finish(std::move(b), 0, mark);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Built b;
    b.scalar = true;
    b.key_text = value;
    b.value = Resolve(mark, tag, value);
    b.nodes = 1;
    b.text_bytes = value.size();
    Count(mark, 1, value.size());
    if (tag == "?" && value == "<<" && ExpectingKey()) merge_pending_ = true;
    Finish(std::move(b), anchor, mark);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& /*tag*/, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value /*style*/) override {
    Open(mark, anchor, false);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& /*tag*/, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value /*style*/) override {
    Open(mark, anchor, true);
  }
  void OnMapEnd() override { Close(); }

 private:
  bool ExpectingKey() const { return !stack_.empty() && stack_.back().is_map && !stack_.back().key; }

  void Count(const YAML::Mark& mark, std::size_t nodes, std::size_t text_bytes) {
    nodes_ += nodes;
    text_bytes_ += text_bytes;
    if (nodes_ > limits_.maxNodes) {
      Fail(mark, fmt::format("document has more than {} nodes (aliases included)", limits_.maxNodes));
    }
    if (text_bytes_ > limits_.maxTextBytes) {
      Fail(mark, fmt::format("document has more than {} bytes of text (aliases included)", limits_.maxTextBytes));
    }
  }

  json Resolve(const YAML::Mark& mark, const std::string& tag, const std::string& value) {
    if (tag == "!") return value;  // quoted or block scalar
    if (tag == "?") {
      if (IsNullWord(value)) return nullptr;
      if (auto b = BoolWord(value)) return *b;
      if (value.empty()) return value;
      const char c = value[0];
      if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
        if (IsInfOrNan(value)) Fail(mark, fmt::format("{} cannot be represented in JSON", value));
        if (c != '.') {
          if (auto i = ParseInteger(value)) return std::move(*i);
        }
        // As kubectl's reader does: '_' is ignored in numbers that start with a digit or sign.
        if (auto f = ParseFloat(value, c != '.')) return *f;
      }
      return value;
    }
    if (!tag.starts_with(kTagPrefix)) return value;  // local and unknown tags: the text
    const std::string_view type = std::string_view(tag).substr(kTagPrefix.size());
    if (type == "str") return value;
    if (type == "null") {
      if (IsNullWord(value)) return nullptr;
    } else if (type == "bool") {
      if (auto b = BoolWord(value)) return *b;
    } else if (type == "int") {
      if (auto i = ParseInteger(value)) return std::move(*i);
    } else if (type == "float") {
      if (IsInfOrNan(value)) Fail(mark, fmt::format("{} cannot be represented in JSON", value));
      if (auto f = ParseFloat(value, true)) return *f;
    } else {
      return value;
    }
    // The value itself is not quoted: it may be a Secret's; line and column point to it.
    Fail(mark, fmt::format("the value is not a valid !!{}", type));
  }

  void Open(const YAML::Mark& mark, YAML::anchor_t anchor, bool is_map) {
    if (ExpectingKey()) Fail(mark, "a mapping key must be a scalar");
    if (stack_.size() >= limits_.maxDepth) {
      Fail(mark, fmt::format("nesting deeper than {} levels", limits_.maxDepth));
    }
    Count(mark, 1, 0);
    Frame f;
    f.value = is_map ? json::object() : json::array();
    f.is_map = is_map;
    f.anchor = anchor;
    f.nodes_before = nodes_ - 1;
    f.text_before = text_bytes_;
    f.mark = mark;
    stack_.push_back(std::move(f));
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.is_map) {
      // Keys of the mapping itself win over merged ones, earlier merges over later ones.
      for (json& m : f.merges) {
        for (auto& [k, v] : m.items()) f.value.emplace(k, std::move(v));
      }
    }
    Built b;
    b.value = std::move(f.value);
    b.nodes = nodes_ - f.nodes_before;
    b.text_bytes = text_bytes_ - f.text_before;
    Finish(std::move(b), f.anchor, f.mark);
  }

  // Hands a finished node to its parent (or makes it the result) and records its anchor.
  void Finish(Built b, YAML::anchor_t anchor, const YAML::Mark& mark) {
    if (anchor != 0) anchors_[anchor] = b;
    if (stack_.empty()) {
      result_ = std::move(b.value);
      done_ = true;
      return;
    }
    Frame& parent = stack_.back();
    if (!parent.is_map) {
      parent.value.push_back(std::move(b.value));
      return;
    }
    if (!parent.key) {
      if (!b.scalar) Fail(mark, "a mapping key must be a scalar");
      parent.key = std::move(b.key_text);
      parent.merge_key = merge_pending_;
      merge_pending_ = false;
      return;
    }
    if (parent.merge_key) {
      parent.merge_key = false;
      parent.key.reset();
      Merge(parent, std::move(b.value), mark);
      return;
    }
    parent.value[*parent.key] = std::move(b.value);
    parent.key.reset();
  }

  static void Merge(Frame& parent, json value, const YAML::Mark& mark) {
    if (value.is_object()) {
      parent.merges.push_back(std::move(value));
      return;
    }
    if (value.is_array()) {
      for (json& m : value) {
        if (!m.is_object()) Fail(mark, "a merge key (<<) needs a mapping or a list of mappings");
        parent.merges.push_back(std::move(m));
      }
      return;
    }
    Fail(mark, "a merge key (<<) needs a mapping or a list of mappings");
  }

  const DecodeLimits& limits_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Built> anchors_;
  std::size_t nodes_ = 0;
  std::size_t text_bytes_ = 0;
  bool merge_pending_ = false;
  json result_;
  bool done_ = false;
};

}  // namespace

Result<nlohmann::json> ToJson(std::string_view text, const DecodeLimits& limits) {
  try {
    MemoryBuf buf(text);
    std::istream in(&buf);
    YAML::Parser parser(in);
    Builder builder(limits);
    if (!parser.HandleNextDocument(builder) || !builder.done()) return json(nullptr);
    return builder.TakeResult();
  } catch (const DecodeError& e) {
    return e.status;
  } catch (const YAML::DeepRecursion& e) {
    return Status::Errorf("yaml: line {}, column {}: nesting deeper than the parser's limit of about {} levels",
                          e.mark.line + 1, e.mark.column + 1, 500);
  } catch (const YAML::Exception& e) {
    return Status::Errorf("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  } catch (const std::exception& e) {
    return Status::Errorf("yaml: {}", e.what());
  }
}

}  // namespace arkvale::yaml
