/*
 * Checks that what Marshal writes is read back as the same value, and that ToJson reads, refuses
 * and bounds YAML as intended. AwkwardTexts feeds AwkwardObject, which builds an input and the
 * value expected from it; the round-trip tests marshal the input and hand the text to ToJson, to
 * PyYAML or to kubectl. Results are compared with Same, which is strict about number types, except
 * for kubectl, and Difference explains a mismatch. The remaining tests pin exact output text,
 * scalar resolution, error messages and the limits on nodes, text bytes and depth. Two round trips
 * start external programs, so they need kubectl and a python3 whose PyYAML has the libyaml loader.
 */
#include "platform/yaml/yaml.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.h"

namespace arkvale::yaml {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Equality that tells integers from floats and -0.0 from 0.0; nlohmann's operator==
// compares numbers by value only.
bool Same(const json& a, const json& b) {
  // nlohmann stores a parsed non-negative integer as unsigned but one built from a C++ int as
  // signed. Both count as integers here, so 80 from json::parse equals 80 from a literal, while 80
  // and 80.0 differ.
  const bool a_int = a.is_number_integer();  // signed or unsigned
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (a_int != b_int) return false;
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    // One side is signed and the other unsigned. The sign is tested before the cast because -1
    // cast to uint64 becomes 18446744073709551615 and would then equal the largest unsigned value.
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const json& u = a.is_number_unsigned() ? a : b;
      const json& s = a.is_number_unsigned() ? b : a;
      return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  // Integers were settled above, so a type mismatch here means a float against something that is
  // no number.
  if (a.is_number_float() || b.is_number_float()) {
    if (a.type() != b.type()) return false;
    const double x = a.get<double>();
    const double y = b.get<double>();
    // 0.0 == -0.0 holds for doubles, hence the extra look at the sign bit. A NaN equals nothing,
    // itself included, so values compared with this function must not contain one.
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b proves that the key sets match; no second pass
    // over b is needed.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      // Children go through Same again and not through operator==, which would accept 1 for 1.0
      // anywhere below the top level.
      if (other == b.end() || !Same(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  }
  // Only types without nested numbers arrive here, such as texts, booleans and null, so the
  // library's comparison is strict enough.
  return a == b;
}

// The first place where two values differ, for failure messages.
std::string Difference(const json& want, const json& got, const std::string& path = "") {
  // Descends into the first child that Same rejects, adding its key or index to the path, until it
  // reaches a missing key, an unexpected key or a pair it can't split further. Keys are dumped as
  // JSON so that blanks, line breaks and control characters show up in the message.
  if (want.is_object() && got.is_object()) {
    for (auto it = want.begin(); it != want.end(); ++it) {
      const auto other = got.find(it.key());
      if (other == got.end()) return path + "/" + json(it.key()).dump() + ": missing";
      if (!Same(*it, *other)) return Difference(*it, *other, path + "/" + json(it.key()).dump());
    }
    // Reached only when each wanted key is present with an equal value, so what is left to report
    // is a key that got has in addition.
    for (auto it = got.begin(); it != got.end(); ++it) {
      if (!want.contains(it.key())) return path + "/" + json(it.key()).dump() + ": unexpected";
    }
  }
  // Lists of different lengths are not walked; they fall through and are printed whole, as an
  // index would say little about where an item was lost.
  if (want.is_array() && got.is_array() && want.size() == got.size()) {
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (!Same(want[i], got[i])) return Difference(want[i], got[i], path + "/" + std::to_string(i));
    }
  }
  // The replace handler matters because dump throws on invalid UTF-8 by default, which would hide
  // the mismatch behind an exception.
  return path + ": want " + want.dump(-1, ' ', false, json::error_handler_t::replace) + ", got " +
         got.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A text with its expected reading after a round trip (differs only for invalid UTF-8).
struct AwkwardText {
  std::string text;
  std::string reads_back;
};

// The texts also serve as mapping keys in AwkwardObject. A text listed twice does no harm there,
// since input and expectation both keep its later label. Two different texts with the same reading
// would clash, though: the file would hold that key twice, and the reader's choice between them
// need not match the label expected. Keep the readings of new invalid texts distinct.
std::vector<AwkwardText> AwkwardTexts() {
  // The text with a NUL carries the s suffix because a std::string built from a plain literal ends
  // at the first NUL and would lose the bytes after it.
  std::vector<std::string> valid = {
      // Words that readers resolve to booleans or null.
      "true",
      "True",
      "TRUE",
      "tRuE",
      "false",
      "FALSE",
      "yes",
      "Yes",
      "YES",
      "yEs",
      "no",
      "No",
      "on",
      "On",
      "OFF",
      "off",
      "y",
      "Y",
      "n",
      "N",
      "null",
      "Null",
      "NULL",
      "nuLL",
      "~",
      "",
      // Numbers in every notation, dates and times.
      "0",
      "1",
      "-1",
      "+1",
      "007",
      "0777",
      "09",
      "0x1F",
      "0X1f",
      "-0x1F",
      "0o17",
      "0b101",
      "1_000",
      "1__0",
      "1e3",
      "1E3",
      "1e+3",
      "1.5",
      "-1.5",
      ".5",
      "1.",
      "+.5",
      "1.0e+300",
      ".inf",
      "-.inf",
      "+.INF",
      ".Inf",
      ".nan",
      ".NaN",
      "inf",
      "-inf",
      "nan",
      "NaN",
      "Infinity",
      "1:20",
      "-1:20:30",
      "190:20:30.15",
      "12:30:45.5",
      "2024-01-01",
      "2024-1-1",
      "2024-01-01T10:00:00Z",
      "2001-12-14 21:59:43.10 -5",
      "2001-12-14t21:59:43.10-05:00",
      "18446744073709551616",
      "99999999999999999999999",
      "0.1",
      "1e999",
      // Texts that merely look a little like the above stay plain but must still read back.
      "10Gi",
      "100m",
      "1.2.3",
      "v1",
      "1h30m",
      "0xZZ",
      "deadbeef",
      "e1",
      "x1e3",
      "-x",
      "+x",
      ".x",
      "._1",
      // Indicators and markers.
      "<<",
      "=",
      "-",
      "--",
      "---",
      "---x",
      "--- x",
      "...",
      "....",
      "... x",
      "- x",
      "-x",
      "--flag=1",
      "?",
      "? x",
      "?x",
      ":",
      ":x",
      ": x",
      "a:",
      "a: b",
      "a:b",
      "a::",
      "a #b",
      "a#b",
      "#x",
      "# x",
      "&a",
      "*a",
      "!tag",
      "!!str",
      "|",
      "|x",
      "| x",
      ">",
      ">-",
      "'q'",
      "\"q\"",
      "'",
      "\"",
      "%TAG",
      "@x",
      "`x",
      "[x]",
      "{x}",
      "[",
      "]",
      "{",
      "}",
      ",x",
      "x,y",
      "x, y",
      "a ,b",
      "x]",
      "\\",
      "\\n",
      "a\\b",
      "key: value # comment",
      // Blanks.
      " lead",
      "trail ",
      " ",
      "  ",
      "\t",
      "a\tb",
      "tab\t",
      "\tlead tab",
      // Multi-line texts.
      "line1\nline2",
      "line1\nline2\n",
      "line1\nline2\n\n",
      "line1\nline2\n\n\n",
      "\n",
      "\n\n",
      "\nx",
      "\n\nx\n",
      "x\n",
      "  indented\nnext\n",
      " one blank\n",
      "\tTab first\nline",
      "first\n  second\n",
      "a\n \n b",
      "a\n\n\nb",
      "trailing spaces  \nx",
      "x\n  ",
      "x\n  \n",
      "- item\n# not a comment\n",
      "---\n...\n",
      "key: value\n- x\n",
      "\n  lead after empty line\n",
      "a\n\tb\n",
      "\"quoted\"\n'single'\n",
      // Control characters and line breaks other than \n.
      "crlf\r\nline",
      "cr\ronly",
      "trailing cr\r",
      "\r\n",
      "nul\0byte"s,
      "bell\a",
      "esc\x1b",
      "del\x7f",
      "vt\v",
      "\x01\x02\x03",
      // Unicode.
      "unicode: \u00fcn\u00efc\u00f6d\u00e9",
      "\u65e5\u672c\u8a9e",
      "emoji \U0001F600",
      "\U0001F600",
      "nbsp\u00a0",
      "\u00a0lead nbsp",
      "nel\u0085x",
      "c1\u0090x",
      "ls\u2028x",
      "ps\u2029x",
      "bom\ufeffx",
      "\ufeffbom lead",
      "\ufffe",
      "\uffff",
      "\ufffd",
      "multi\nline \u00fc\U0001F600\n",
      // Long.
      std::string(5000, 'x'),
      std::string(3000, 'y') + "\n" + std::string(3000, 'z'),
  };
  std::vector<AwkwardText> out;
  for (std::string& t : valid) out.push_back({t, t});
  // Bytes that are not UTF-8 come back as one replacement character each.
  const std::string r = "\ufffd";
  out.push_back({"bad\xff", "bad" + r});
  // The two bytes would decode to 0x2F, a slash, which UTF-8 must write in one byte. The sequence
  // is therefore rejected as a whole and each of its bytes is replaced.
  out.push_back({"\xc0\xaf", r + r});                  // overlong
  out.push_back({"\xed\xa0\x80", r + r + r});          // surrogate
  out.push_back({"cut \xe2\x82", "cut " + r + r});     // truncated
  // These bytes would decode to 0x110000, one past the last code point, and four bytes give four
  // replacement characters.
  out.push_back({"\xf4\x90\x80\x80", r + r + r + r});  // above U+10FFFF
  out.push_back({"multi\n\xfe line\n", "multi\n" + r + " line\n"});
  return out;
}

// One object holding every awkward value in every place a value can stand: as mapping
// values, as keys, as list items, nested. `want` gets what a reader must produce.
void AwkwardObject(json& in, json& want) {
  in = {{"apiVersion", "v1"}, {"kind", "Awkward"}, {"metadata", {{"name", "awkward"}, {"labels", {{"keep", "me"}}}}}};
  // The header holds only texts that read back unchanged, so both objects share it, and they
  // differ only under data. kubectl needs apiVersion and kind to take the file as an object.
  want = in;
  json values_in = json::object(), values_want = json::object();
  json keys_in = json::object(), keys_want = json::object();
  json list_in = json::array(), list_want = json::array();
  json nested_in = json::array(), nested_want = json::array();
  int i = 0;
  for (const AwkwardText& t : AwkwardTexts()) {
    // Labels run v0, v1 and so on in the order of AwkwardTexts, so the path in a failure message
    // leads back to the text at that index.
    const std::string label = "v" + std::to_string(i++);
    values_in[label] = t.text;
    values_want[label] = t.reads_back;
    // Here the text is the key and the label the value, so a key that changed on the way is
    // reported as missing, and two keys that got mixed up show each other's label.
    keys_in[t.text] = label;
    keys_want[t.reads_back] = label;
    list_in.push_back(t.text);
    list_want.push_back(t.reads_back);
    nested_in.push_back({{"k", t.text}, {"list", {t.text}}});
    nested_want.push_back({{"k", t.reads_back}, {"list", {t.reads_back}}});
  }
  // The same numbers stand in input and expectation. 1.0, 123456789.0 and 1e16 are floats with
  // integral values: written without a fraction or an exponent they would come back as integers,
  // which Same rejects. Infinity and NaN are left out because ToJson refuses them.
  json numbers = {
      {"zero", 0},
      {"minus-one", -1},
      {"int64-min", std::numeric_limits<std::int64_t>::min()},
      {"int64-max", std::numeric_limits<std::int64_t>::max()},
      {"uint64-max", std::numeric_limits<std::uint64_t>::max()},
      {"tenth", 0.1},
      {"negative-zero", -0.0},
      {"one", 1.0},
      {"big", 1e300},
      {"tiny", 1e-300},
      {"denormal", 5e-324},
      {"max", std::numeric_limits<double>::max()},
      {"lowest", std::numeric_limits<double>::lowest()},
      {"integral", 123456789.0},
      {"e16", 1e16},
      {"micro", 0.000001},
      {"small", 2.5e-7},
      {"third", 1.0 / 3},
      {"true", true},
      {"false", false},
      {"null", nullptr},
  };
  // nlohmann turns a brace list into an object when each element is a pair that begins with a
  // text, and into an array otherwise; json::array makes the choice explicit for lists of lists.
  // The long keys exceed the 1024 characters YAML allows for a key on one line with its colon, and
  // are tried with a scalar, a mapping and a list as value.
  json nesting = {
      {"empty-map", json::object()},
      {"empty-list", json::array()},
      {"list-of-empty", {json::array(), json::object(), json::array({json::array()})}},
      {"map-of-empty", {{"a", json::object()}, {"b", json::array()}, {"c", {{"d", json::object()}}}}},
      {"lists-of-lists", {{1, 2}, {3}, {{4, {5}}}, json::array({json::array({json::array()})})}},
      {"maps-in-lists", {{{"a", 1}, {"b", json::array()}}, {{"c", {{"d", {"e", "f"}}}}}}},
      {"multi-line-in-list", {"a\nb\n", " lead\n", {"x\ny", "z\n\n"}}},
      {"long-key",
       {{std::string(1200, 'k'), "v"}, {std::string(1100, 'l'), {{"a", 1}}}, {std::string(1050, 'm'), {1, 2}}}},
      {"multi-line-key", {{"a\nb", 1}, {"c\r\n", 2}}},
  };
  in["data"] = {{"values", values_in}, {"keys", keys_in},    {"list", list_in},
                {"nested", nested_in}, {"numbers", numbers}, {"nesting", nesting}};
  want["data"] = {{"values", values_want}, {"keys", keys_want},  {"list", list_want},
                  {"nested", nested_want}, {"numbers", numbers}, {"nesting", nesting}};
}

// Owns a file for as long as the object lives, so it must outlive the program that reads it; the
// tests keep it in a local variable until the outcome is in.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    std::string tmpl = "/tmp/arkvale-yaml-XXXXXX.yaml";
    // The 5 is the length of the suffix .yaml, which must stay behind the six X characters.
    // mkstemps writes the chosen name into the buffer, so the template has to be a modifiable
    // string and is read again afterwards.
    const int fd = ::mkstemps(tmpl.data(), 5);
    if (fd >= 0) ::close(fd);
    path_ = tmpl;
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before another process opens it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  // A copy would hold the same path, and the first of the two to be destroyed would delete the
  // file under the other.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

process::Outcome RunTool(std::string program, std::vector<std::string> args) {
  process::Options options{.program = std::move(program), .args = std::move(args)};
  // 64 MiB of output. The object holds each awkward text five times, and the Python script prints
  // the whole object twice, so the result is far longer than a usual tool's output.
  options.max_stdout = 64 << 20;
  return process::Run(options);
}

TEST(RoundTrip, ToJsonReadsBackEveryAwkwardValue) {
  json in, want;
  AwkwardObject(in, want);
  const Result<json> got = ToJson(Marshal(in));
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(Same(want, *got)) << Difference(want, *got);
}

// At the top level a text starts in column zero, where --- and ... are document markers, and a
// block text has no parent to be indented from. AwkwardObject can't reach these cases, because its
// texts stand behind a key or a dash.
TEST(RoundTrip, ToJsonReadsBackEveryAwkwardTextAsTopLevelScalar) {
  for (const AwkwardText& t : AwkwardTexts()) {
    const std::string text = Marshal(t.text);
    const Result<json> got = ToJson(text);
    ASSERT_TRUE(got.ok()) << json(t.reads_back).dump() << ": " << got.status().message();
    EXPECT_TRUE(Same(json(t.reads_back), *got)) << "written as " << text << Difference(t.reads_back, *got);
  }
}

// PyYAML implements YAML 1.1 twice: in Python and on libyaml. Both must read the file back,
// with every mapping key a text (json.dumps would silently turn a key True into "true").
TEST(RoundTrip, PyYamlReadsBackEveryAwkwardValue) {
  json in, want;
  AwkwardObject(in, want);
  const TempFile file(Marshal(in));
  // check stops at a value JSON has no type for, such as the date PyYAML makes of an unquoted
  // 2024-01-01. sys.exit with a text prints it to stderr and exits with 1, so it appears in the
  // assertion on the exit code. A PyYAML without libyaml fails the test instead of skipping half
  // of it. json.dumps escapes line breaks inside texts, so each loader's document takes exactly
  // one output line.
  static constexpr const char* kScript = R"(
import json, sys, yaml
def check(o, where):
    if isinstance(o, dict):
        for k, v in o.items():
            if not isinstance(k, str):
                sys.exit('%s: key %r is not a text' % (where, k))
            check(v, where)
    elif isinstance(o, list):
        for v in o:
            check(v, where)
    elif not (o is None or isinstance(o, (str, bool, int, float))):
        sys.exit('%s: %r is not a JSON value' % (where, o))
for loader in (yaml.SafeLoader, getattr(yaml, 'CSafeLoader', None)):
    if loader is None:
        sys.exit('PyYAML lacks libyaml')
    with open(sys.argv[1], 'rb') as f:
        doc = yaml.load(f, Loader=loader)
    check(doc, loader.__name__)
    print(json.dumps(doc, allow_nan=False))
)";
  // With -c, Python puts the arguments after the script into sys.argv from index 1 on, which is
  // where the script looks for the path.
  const process::Outcome out = RunTool("python3", {"-c", kScript, file.path()});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::size_t start = 0;
  // The names must stay in the order of the script's loader loop, since output lines are matched
  // to loaders by position alone.
  for (const char* loader : {"SafeLoader", "CSafeLoader"}) {
    const std::size_t end = out.out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << loader;
    const json got = json::parse(out.out.substr(start, end - start));
    EXPECT_TRUE(Same(want, got)) << loader << ": " << Difference(want, got);
    start = end + 1;
  }
}

// kubectl reads a local file into an unstructured object without a server. Its JSON
// holds numbers as int64 or float64 and writes integral floats without a fraction, so
// numbers compare by value here.
TEST(RoundTrip, KubectlReadsBackEveryAwkwardValue) {
  json in, want;
  AwkwardObject(in, want);
  const TempFile file(Marshal(in));
  // An argument ending in a dash removes that label. The object doesn't have it, so the command
  // changes nothing and prints what it read.
  const process::Outcome out =
      RunTool("kubectl", {"label", "--local", "-f", file.path(), "arkvale-absent-label-", "-o", "json"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const json got = json::parse(out.out);
  // operator== converts an integer to double when the other side is a float, so the largest uint64
  // still matches after kubectl has turned it into 1.8446744073709552e19.
  EXPECT_EQ(want, got) << Difference(want, got);
}

TEST(Marshal, LayoutOfASmallObject) {
  const json pod = json::parse(R"({
    "kind": "Pod", "apiVersion": "v1",
    "metadata": {"name": "web", "labels": {"tier": "1", "app": "web"}, "annotations": {}},
    "spec": {
      "containers": [{"name": "c", "image": "nginx:1.25", "args": ["--port=8080", "-v"], "env": [],
                      "ports": [{"containerPort": 80, "protocol": "TCP"}]}],
      "matrix": [[1, 2], [], [{"b": 2.5, "a": null}]],
      "script": "#!/bin/sh\necho hi\n",
      "indented": "  two\nlines",
      "enabled": true
    }
  })");
  // Keys come out sorted because nlohmann's objects are ordered by key, whatever the order in the
  // input. A list starts in the column of its key, and a list item's first key shares the line
  // with the dash. The indented text begins with blanks, so its header states the indentation: in
  // |2- the content starts two columns past the parent's, the other two blanks before "two" belong
  // to the text, and the dash says that no line break ends it.
  EXPECT_EQ(Marshal(pod),
            "apiVersion: v1\n"
            "kind: Pod\n"
            "metadata:\n"
            "  annotations: {}\n"
            "  labels:\n"
            "    app: web\n"
            "    tier: \"1\"\n"
            "  name: web\n"
            "spec:\n"
            "  containers:\n"
            "  - args:\n"
            "    - --port=8080\n"
            "    - -v\n"
            "    env: []\n"
            "    image: nginx:1.25\n"
            "    name: c\n"
            "    ports:\n"
            "    - containerPort: 80\n"
            "      protocol: TCP\n"
            "  enabled: true\n"
            "  indented: |2-\n"
            "      two\n"
            "    lines\n"
            "  matrix:\n"
            "  - - 1\n"
            "    - 2\n"
            "  - []\n"
            "  - - a: null\n"
            "      b: 2.5\n"
            "  script: |\n"
            "    #!/bin/sh\n"
            "    echo hi\n");
}

// How single values are written: plain where every reader agrees, quoted otherwise. The
// round trips above prove that readers agree; this shows that plain form is kept where
// it is safe and which form is chosen.
TEST(Marshal, ValueForms) {
  // Each form is what follows "k: ", without the final line break, which the loop adds. For the
  // text ending in two line breaks, the form's own last break ends the second line and the added
  // one is the blank line that |+ keeps. A leading tab, like a leading blank, calls for an
  // explicit indentation. Large floats are written as 1.0e+300 because PyYAML takes an exponent
  // only with a dot before it and a sign in it, and would read 1e300 as text.
  const std::vector<std::pair<json, std::string>> cases = {
      {"plain text", "plain text"},
      {"10Gi", "10Gi"},
      {"--port=8080", "--port=8080"},
      {"a:b", "a:b"},
      {"a#b", "a#b"},
      {"\u00fcber \U0001F600", "\u00fcber \U0001F600"},
      {"", "\"\""},
      {"yes", "\"yes\""},
      {"oN", "\"oN\""},
      {"~", "\"~\""},
      {"0x1F", "\"0x1F\""},
      {"1_000", "\"1_000\""},
      {"1:20", "\"1:20\""},
      {"2024-01-01T10:00:00Z", "\"2024-01-01T10:00:00Z\""},
      {"<<", "\"<<\""},
      {"- x", "\"- x\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"a:", "\"a:\""},
      {" lead", "\" lead\""},
      {"say \"hi\"\\", "say \"hi\"\\"},
      {"\"hi\"\\", "\"\\\"hi\\\"\\\\\""},
      {"tab\there", "\"tab\\there\""},
      {"bell\a nel\u0085 ls\u2028 bom\ufeff", "\"bell\\a nel\\x85 ls\\L bom\\uFEFF\""},
      {"bad \xff byte", "\"bad \\uFFFD byte\""},
      {"crlf\r\n", "\"crlf\\r\\n\""},
      {"two\nlines", "|-\n  two\n  lines"},
      {"two\nlines\n\n", "|+\n  two\n  lines\n"},
      {"\n\n", "\"\\n\\n\""},
      {"\tx\ny\n", "|2\n  \tx\n  y"},
      {std::int64_t{-42}, "-42"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e300, "1.0e+300"},
      {2.5e-7, "2.5e-07"},
      {1e16, "1.0e+16"},
      {123456.5, "123456.5"},
      {std::numeric_limits<double>::infinity(), ".inf"},
      {std::nan(""), ".nan"},
      {false, "false"},
      {nullptr, "null"},
      {json::object(), "{}"},
      {json::array(), "[]"},
  };
  for (const auto& [value, form] : cases) {
    EXPECT_EQ(Marshal({{"k", value}}), "k: " + form + "\n")
        << value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  // Keys are quoted by the same rules as values, except that a multi-line key is written with
  // escapes and not as a block.
  EXPECT_EQ(Marshal({{"yes", 1}, {"a: b", 2}, {"two\nlines", 3}}), "\"a: b\": 2\n\"two\\nlines\": 3\n\"yes\": 1\n");
  const std::string long_key(1001, 'k');
  // A key of 1001 characters already takes the explicit form, with a question mark before the key
  // and the value under a colon of its own. The short key after it returns to the usual form.
  EXPECT_EQ(Marshal({{long_key, {{"a", 1}}}, {"z", {1}}}), "? " + long_key + "\n:\n  a: 1\nz:\n- 1\n");
  EXPECT_EQ(Marshal("top"), "top\n");
  EXPECT_EQ(Marshal(json::object()), "{}\n");
  EXPECT_EQ(Marshal({1, {2, 3}}), "- 1\n- - 2\n  - 3\n");
}

TEST(Marshal, DeepNestingDoesNotExhaustTheStack) {
  json deep = 1;
  // The move hands the inner list over without copying it. A copy in each round would make the
  // loop quadratic and would itself recurse through all the levels.
  for (int i = 0; i < 200000; ++i) deep = json::array({std::move(deep)});
  const std::string text = Marshal(deep);
  // Each level adds a dash and a blank, 400000 characters in all; the 1 and the line break are the
  // last two.
  EXPECT_EQ(text.size(), 2u * 200000 + 2);
  EXPECT_TRUE(text.starts_with("- - - "));
}

TEST(ToJson, ScalarResolution) {
  // An integer that fits neither int64 nor uint64 becomes a float if it is decimal, as
  // 18446744073709551616 does, but stays text if it is hexadecimal. 0777 is octal, 7*64 + 7*8 + 7
  // = 511, while 09 has no octal reading and becomes the float 9.0. 1e999 overflows a double and
  // stays text. 1:20 stays text too, though YAML 1.1 readers may take it as 1*60 + 20 = 80, which
  // is why Marshal quotes it.
  const std::vector<std::pair<std::string, json>> cases = {
      // null
      {"", nullptr},
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"nUll", "nUll"},
      {"!!null ''", nullptr},
      // booleans, with the YAML 1.1 words kubectl's reader also takes
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"false", false},
      {"yes", true},
      {"No", false},
      {"ON", true},
      {"off", false},
      {"y", true},
      {"N", false},
      {"tRUE", "tRUE"},
      {"!!bool yes", true},
      // integers
      {"0", 0},
      {"-17", -17},
      {"+17", 17},
      {"1_000", 1000},
      {"0x1F", 31},
      {"-0x1f", -31},
      {"0o17", 15},
      {"0b101", 5},
      {"0777", 511},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 18446744073709551616.0},
      {"0x1FFFFFFFFFFFFFFFF", "0x1FFFFFFFFFFFFFFFF"},
      {"!!int '42'", 42},
      // floats
      {"1.5", 1.5},
      {"-0.0", -0.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"1.0e+300", 1e300},
      {"2.5E-7", 2.5e-7},
      {"1_0.5", 10.5},
      {"09", 9.0},
      {"1e999", "1e999"},
      {"!!float 1", 1.0},
      // texts
      {"1.2.3", "1.2.3"},
      {"10Gi", "10Gi"},
      {"0xZZ", "0xZZ"},
      {"._1", "._1"},
      {"2024-01-01", "2024-01-01"},
      {"2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z"},
      {"1:20", "1:20"},
      {"'true'", "true"},
      {"\"42\"", "42"},
      {"\"\"", ""},
      {"!!str 42", "42"},
      {"!!str", ""},
      {"!custom 42", "42"},
      {"|\n  42\n", "42\n"},
      {"\"\\u00fc\\x85\\t\\U0001F600\"", "\u00fc\u0085\t\U0001F600"},
  };
  for (const auto& [scalar, want] : cases) {
    const Result<json> got = ToJson("v: " + scalar + "\n");
    ASSERT_TRUE(got.ok()) << scalar << ": " << got.status().message();
    // Same is needed here because operator== would let 1. pass as the integer 1, and -0.0 as 0.
    EXPECT_TRUE(Same(json({{"v", want}}), *got)) << scalar << ": got " << got->dump();
  }
}

TEST(ToJson, Documents) {
  // Only the first document is read: the unclosed list after the second marker is no error. A
  // mapping's own key beats a merged one, so q is 3, and among merged mappings the earlier wins,
  // so p is 1. A quoted << is an ordinary key. The byte order mark is a literal of its own because
  // the a that follows is a hexadecimal digit and would be drawn into the last escape.
  const std::vector<std::pair<std::string, json>> cases = {
      {"", nullptr},
      {"# only a comment\n", nullptr},
      {"a: 1\n---\nb: 2\n", {{"a", 1}}},
      {"---\na: 1\n...\n--- [unclosed\n", {{"a", 1}}},
      {"42", 42},
      {"- a\n- [b, {c: d}]\n", json::parse(R"(["a", ["b", {"c": "d"}]])")},
      // keys are their text; the last of repeated keys wins
      {"1: a\n0x10: b\ntrue: c\n~: d\n1.50: e\n",
       {{"1", "a"}, {"0x10", "b"}, {"true", "c"}, {"null", "d"}, {"1.50", "e"}}},
      {"a: 1\na: 2\n", {{"a", 2}}},
      // anchors, aliases and merge keys
      {"a: &x {p: 1}\nb: *x\n", {{"a", {{"p", 1}}}, {"b", {{"p", 1}}}}},
      {"a: &k key\n*k : v\n", {{"a", "key"}, {"key", "v"}}},
      {"base: &b {p: 1, q: 2}\nm:\n  <<: *b\n  q: 3\n", {{"base", {{"p", 1}, {"q", 2}}}, {"m", {{"p", 1}, {"q", 3}}}}},
      {"m:\n  <<: [{p: 1}, {p: 2, r: 3}]\n", {{"m", {{"p", 1}, {"r", 3}}}}},
      {"m:\n  '<<': {p: 1}\n", {{"m", {{"<<", {{"p", 1}}}}}}},
      // CRLF line ends and a byte order mark
      {"\xef\xbb\xbf"
       "a: 1\r\nb: |\r\n  x\r\n",
       {{"a", 1}, {"b", "x\n"}}},
  };
  for (const auto& [text, want] : cases) {
    const Result<json> got = ToJson(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.status().message();
    EXPECT_TRUE(Same(want, *got)) << text << ": got " << got->dump();
  }
}

TEST(ToJson, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: [1, 2\n", "line"},
      {"a: {b: 1\n", "line"},
      {"a: \"bad escape \\q\"\n", "line"},
      {"a: b: c\n", "line 1"},
      {"a:\n  - 1\n  b: 2\n", "line 3"},
      {"a: *missing\n", "line"},
      {"\tb: 1\n", "line 1"},
      {"a: &x [1, *x]\n", "alias to a node that contains it"},
      {"a: .inf\n", ".inf cannot be represented in JSON"},
      {"a: -.Inf\n", "cannot be represented in JSON"},
      {"a: .nan\n", "cannot be represented in JSON"},
      {"a: !!float .NaN\n", "cannot be represented in JSON"},
      {"a: !!int x\n", "is not a valid !!int"},
      {"a: !!bool maybe\n", "is not a valid !!bool"},
      {"a: !!null x\n", "is not a valid !!null"},
      {"? [a]\n: 1\n", "a mapping key must be a scalar"},
      {"{a: 1}: 1\n", "a mapping key must be a scalar"},
      {"m:\n  <<: 1\n", "merge key"},
  };
  for (const auto& [text, message] : cases) {
    const Result<json> got = ToJson(text);
    ASSERT_FALSE(got.ok()) << text << ": read as " << got->dump();
    EXPECT_NE(got.status().message().find(message), std::string::npos) << text << ": " << got.status().message();
    EXPECT_TRUE(got.status().message().starts_with("yaml: ")) << got.status().message();
  }
}

// A value that does not fit its tag is located, not quoted: it may be a Secret's.
TEST(ToJson, TagErrorsDoNotQuoteTheValue) {
  for (const char* tag : {"int", "bool", "null", "float"}) {
    const std::string text = std::string("data:\n  password: !!") + tag + " hyg-S3cret-value\n";
    const Result<json> got = ToJson(text);
    ASSERT_FALSE(got.ok()) << text;
    // Searching for a fragment from the middle of the value also catches a message that quotes
    // only part of it.
    EXPECT_EQ(got.status().message().find("S3cret"), std::string::npos) << got.status().message();
    EXPECT_TRUE(got.status().message().starts_with("yaml: line 2, column ")) << got.status().message();
    EXPECT_NE(got.status().message().find(std::string("not a valid !!") + tag), std::string::npos)
        << got.status().message();
  }
}

// Nine levels of nine aliases: under 1 KiB of text, 9^9 (387 million) values when expanded.
std::string BillionLaughs() {
  std::string text = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // For i = 1 this writes a1: &a1 followed by nine times *a0: one alias before the inner loop and
  // eight from it. The last level, a8, therefore stands for 9^9 texts.
  for (int i = 1; i < 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 9; ++k) text += ", " + prev;
    text += "]\n";
  }
  return text;
}

TEST(ToJson, AliasExpansionIsBounded) {
  const Result<json> laughs = ToJson(BillionLaughs());
  ASSERT_FALSE(laughs.ok());
  // Each level costs one node for the list plus nine times the level below: 10, 91, 820, 7381,
  // 66430, 597871, 5380840. The million is thus passed at a6, well before the full expansion.
  EXPECT_NE(laughs.status().message().find("more than 1000000 nodes (aliases included)"), std::string::npos)
      << laughs.status().message();

  // A long text used many times: few values, many bytes.
  std::string text = "t: &t " + std::string(1 << 20, 'x') + "\nl: [";
  // With the alias added after the loop the list has 101 items, and the 1 MiB text counts 102
  // times. That is only 106 nodes, so the node limit can't be what stops it.
  for (int i = 0; i < 100; ++i) text += "*t, ";
  text += "*t]\n";
  const Result<json> texts = ToJson(text);
  ASSERT_FALSE(texts.ok());
  EXPECT_NE(texts.status().message().find("bytes of text (aliases included)"), std::string::npos)
      << texts.status().message();

  // The limits count every value, with and without aliases, and are exact.
  const std::string small = "a: &x [1, 2]\nb: *x\n";  // mapping, 2 keys, list, 1, 2, the alias's 3 values
  // A document that needs exactly the limit is accepted; one node less and it is refused.
  EXPECT_TRUE(ToJson(small, {.maxNodes = 9}).ok());
  EXPECT_FALSE(ToJson(small, {.maxNodes = 8}).ok());
  // Keys count as text as well: ab and cd make four bytes, ab and cde five.
  EXPECT_TRUE(ToJson("ab: cd\n", {.maxTextBytes = 4}).ok());
  EXPECT_FALSE(ToJson("ab: cde\n", {.maxTextBytes = 4}).ok());
}

TEST(ToJson, DeepNestingIsACleanError) {
  const std::size_t n = 100000;
  // Flow lists with and without their closing brackets, flow mappings, block lists on one line and
  // indented block mappings reach the depth by different syntax, and each must end in an error
  // with a position, not in a crash.
  const std::vector<std::string> deep = {
      std::string(n, '[') + std::string(n, ']'),
      std::string(n, '['),
      [&] {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "{a: ";
        return s + "1" + std::string(n, '}');
      }(),
      [&] {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "- ";
        return s + "x\n";
      }(),
      [&] {
        std::string s;
        // Level i is indented by 2 * i blanks, so the text grows with the square of the depth:
        // about 4 MB for 2000 levels, but some 10 GB for the 100000 used above.
        for (std::size_t i = 0; i < 2000; ++i) s += std::string(2 * i, ' ') + "a:\n";
        return s;
      }(),
  };
  for (const std::string& text : deep) {
    const Result<json> got = ToJson(text);
    // The inputs are huge, so a failure shows only their first 20 characters.
    ASSERT_FALSE(got.ok()) << text.substr(0, 20);
    EXPECT_TRUE(got.status().message().starts_with("yaml: line ")) << got.status().message();
  }
  // 401 levels fail and 400 pass, so the default limit is the deepest nesting still accepted.
  const Result<json> over = ToJson(std::string(401, '[') + std::string(401, ']'));
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.status().message().find("nesting deeper than 400 levels"), std::string::npos)
      << over.status().message();
  EXPECT_TRUE(ToJson(std::string(400, '[') + std::string(400, ']')).ok());
  // Only mappings and lists count as levels: outer mapping, inner mapping and list make three, and
  // the scalar inside adds none. The second list in the next case is the fourth level.
  EXPECT_TRUE(ToJson("a: {b: [1]}\n", {.maxDepth = 3}).ok());
  EXPECT_FALSE(ToJson("a: {b: [[1]]}\n", {.maxDepth = 3}).ok());
  // Raised beyond what the parser takes: its own limit answers, cleanly.
  const Result<json> parser = ToJson(std::string(600, '[') + std::string(600, ']'), {.maxDepth = 1000});
  ASSERT_FALSE(parser.ok());
  EXPECT_NE(parser.status().message().find("parser's limit"), std::string::npos) << parser.status().message();
}

}  // namespace
}  // namespace arkvale::yaml
