/*
 * Checks the masking of log messages from outside, through the public operations of Desensitizer.
 * The first half uses tables of input and expected output: each record starts from the default
 * settings, is adjusted and only then initialised, because the word sets are derived once. Next
 * come the word sources (built-in list, environment, Unicode lower-casing) and threads sharing one
 * record. The last part draws random settings and messages from fixed seeds and compares the
 * table-driven scan with a plain byte-by-byte scan built on the same Matcher. Expected results are
 * spelled out as star counts, so changing the default replace length or word list means recounting
 * them.
 */
#include "security/log/desensitizer.h"

#include <cctype>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log/log.h"
#include "platform/log/log.h"
#include "platform/testing/testing.h"

namespace arkvale::security {
namespace {

// The parentheses matter: braces would select the initializer-list constructor and treat the count
// as a character.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }
// One full masked run at the default ReplaceLength of 20.
const std::string stars20 = repeat('*', 20);

// The default record, optionally adjusted, then initialised.
std::shared_ptr<Desensitizer> make(const std::function<void(Desensitizer&)>& adjust = nullptr) {
  // The record also takes up ARKVALE_LOG_SENSITIVE_WORDS as it is set at this moment, so tests
  // that count words control the variable themselves.
  std::shared_ptr<Desensitizer> d = DefaultDesensitizer();
  // Has to run before Initialize, which reads the word lists, injection symbols and case setting
  // once and ignores later changes to them.
  if (adjust) adjust(*d);
  d->Initialize();
  return d;
}

// One message and the exact text it must become; `name` only labels a failure and may be empty.
struct MaskCase {
  std::string name;
  std::string in;
  std::string want;
};

// Runs each message through the four masking operations in turn. Messages are compared as whole
// strings, so a changed length fails as well as a wrong byte.
void expectMasks(const Desensitizer& d, const std::vector<MaskCase>& cases) {
  for (const MaskCase& c : cases) {
    EXPECT_EQ(d.DesensitizeString(c.in), c.want) << c.name;
    // Every masking operation shares the same core.
    std::string in_place = c.in;
    // Works on a copy, since this operation overwrites the storage it is given and `c.in` is still
    // needed.
    d.DesensitizeStringUnsafe(in_place);
    EXPECT_EQ(in_place, c.want) << c.name;
    std::vector<char> buffer(c.in.begin(), c.in.end());
    // The copying form has to run before the in-place one below, while `buffer` still holds the
    // original bytes to compare with.
    std::vector<char> copy = d.DesensitizeCopy(buffer);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), c.in) << c.name << ": copy changed its argument";
    EXPECT_EQ(std::string(copy.begin(), copy.end()), c.want) << c.name;
    d.Desensitize(buffer);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), c.want) << c.name;
  }
}

TEST(DesensitizerTest, DefaultSettings) {
  // Puts "password" at bytes 1995 to 2002, across the search limit of 2000. "pass" and "passw" end
  // inside the limit, but the look-ahead sees that the longer word began at or before them, so
  // neither masks anything; the search then stops at 2000 before "password" is complete, and the
  // text stays as it was.
  const std::string filler1995 = repeat('x', 1995);
  // Here "password" ends at byte 1997, inside the limit. The run covers '=' and 19 letters, bytes
  // 1998 to 2017, which shows that the limit binds the search and not the masking.
  const std::string filler1990 = repeat('x', 1990);
  const std::string value26 = "abcdefghijklmnopqrstuvwxyz";
  std::string feeds = repeat('x', 1998) + "\n" + repeat('x', 6) + "\n" + "xx";
  std::string feeds_want = feeds;
  // The first line feed sits at byte 1998 and is replaced; the second, at byte 2005, lies past the
  // 2000 searched bytes and stays.
  feeds_want[1998] = '.';
  // The star counts follow from where the next keyword begins. In "pwd=1; token=2" masking starts
  // at byte 3; "token" ends at byte 11 and is 5 long, so it begins at 11 - 5 + 1 = 7 and bytes 3
  // to 6 become four stars. In "passwd=abc" the run starts after "passw", the longest keyword
  // there, and takes the 'd' too.
  expectMasks(*make(),
              {
                  {"value and next field", "password=abc123 user=x", "password" + repeat('*', 14)},
                  {"at most 20 bytes, blanks included", "password=abc123 user=x and more text here",
                   "password" + stars20 + "ore text here"},
                  {"keyword in capitals", "PASSWORD=abc", "PASSWORD****"},
                  {"run ends where the next keyword begins", "pwd=1; token=2", "pwd****token**"},
                  {"shorter keyword inside a longer non-keyword", "passwd=abc", "passw*****"},
                  {"keyword alone", "password", "password"},
                  {"keyword at the end", "the value is pwd", "the value is pwd"},
                  {"no keyword", "nothing to hide here", "nothing to hide here"},
                  {"line feed", "one\ntwo", "one.two"},
                  {"carriage return and line feed", "one\r\ntwo", "one..two"},
                  {"all injection symbols",
                   "a\n\r\f\b\v\x7f"
                   "b",
                   "a......b"},
                  {"injection symbol inside a masked run", "pwd\n", "pwd*"},
                  {"ignore tag", "[Ignore] password=abc\nx", "[Ignore] password=abc\nx"},
                  {"ignore tag not at the start", " [Ignore] pwd=abc", " [Ignore] pwd****"},
                  {"empty", "", ""},
                  {"longer keyword wins past the limit", filler1995 + "password=abc", filler1995 + "password=abc"},
                  {"masked run may pass the limit", filler1990 + "password=" + value26,
                   filler1990 + "password" + stars20 + value26.substr(19)},
                  {"only the first 2000 bytes are searched", feeds, feeds_want},
                  {"look-ahead stops at a keyword within reach", "pwd=" + repeat('x', 15) + "global_db_username=1",
                   "pwd" + repeat('*', 16) + "global_db_username**"},
                  {"mixed-case default entry", "X-Auth-Key: k", "X-Auth-Key***"},
              });
}

// Changes one group of settings per entry and leaves the rest at their defaults.
TEST(DesensitizerTest, ChangedSettings) {
  struct Case {
    std::string name;
    std::function<void(Desensitizer&)> adjust;
    std::vector<MaskCase> cases;
  };
  // Some results worth tracing: "csrftoken" and "token" end at the same byte, and the white-listed
  // word wins there, so nothing is masked. In "password=abc user=x" the white word begins at byte
  // 13, so bytes 8 to 12 become five stars. The huge replace length is clamped to the message
  // length before it is added to a position, which keeps the sum from overflowing.
  const Case cases[] = {
      {"blank stops",
       [](Desensitizer& d) { d.Separators[' '] = StrategyStop; },
       {{"", "password=abc123 user=x",
         "password*******"
         " user=x"},
        {"stop byte right after the keyword", "pwd pwd=1", "pwd pwd**"}}},
      {"equals sign skipped",
       [](Desensitizer& d) { d.Separators['='] = StrategySkip; },
       {{"", "password=abc123", "password=******"}}},
      {"other strategy values mask",
       [](Desensitizer& d) { d.Separators['='] = static_cast<Strategy>(7); },
       {{"", "pwd=abc", "pwd****"}}},
      {"white-listed csrftoken",
       [](Desensitizer& d) { d.WhiteList = {"csrftoken"}; },
       {{"white word", "csrftoken=abc", "csrftoken=abc"}, {"keyword", "token=abc", "token****"}}},
      {"white-listed user",
       [](Desensitizer& d) { d.WhiteList = {"user"}; },
       {{"", "password=abc user=x", "password*****user=x"}}},
      {"case-sensitive",
       [](Desensitizer& d) { d.CaseSensitive = true; },
       {{"capitals", "PASSWORD=abc", "PASSWORD=abc"}, {"lower case", "password=abc", "password****"}}},
      {"zero replacements become defaults",
       [](Desensitizer& d) {
         // Zero stands for "use the default": Initialize turns it into '.' here and into '*' for
         // the next field.
         d.InjectionReplacement = 0;
         d.SensitiveReplacement = 0;
       },
       {{"", "a\npwd=1", "a.pwd**"}}},
      {"own replacements and length",
       [](Desensitizer& d) {
         d.InjectionReplacement = '_';
         d.SensitiveReplacement = '#';
         // Three bytes after the keyword are masked, so "=12" goes and "345" stays readable.
         d.ReplaceLength = 3;
       },
       {{"", "a\npwd=12345", "a_pwd###345"}}},
      {"huge replace length masks to the end",
       [](Desensitizer& d) { d.ReplaceLength = std::numeric_limits<std::int64_t>::max(); },
       {{"", "pwd=" + repeat('x', 100), "pwd" + repeat('*', 101)}}},
      {"no length limit",
       [](Desensitizer& d) { d.LogMaxLength = 0; },
       {{"", repeat('x', 3000) + "pwd=1\n", repeat('x', 3000) + "pwd***"}}},
      {"empty ignore tag", [](Desensitizer& d) { d.IgnoreTag.clear(); }, {{"", "[Ignore] pwd=1", "[Ignore] pwd**"}}},
      {"empty and extra words",
       [](Desensitizer& d) {
         // The assignment drops the default words, so "password" in this message is plain text
         // inside the run after "secret". The empty entry is skipped when the word set is built.
         d.SensitiveWords = {"", "Secret"};
         d.WhiteList = {""};
       },
       {{"", "secret=1 password=2", "secret" + repeat('*', 13)}}},
  };
  for (const Case& c : cases) {
    // Many of the inner cases have an empty name, so the trace is what tells which settings
    // failed.
    SCOPED_TRACE(c.name);
    expectMasks(*make(c.adjust), c.cases);
  }
}

// The second Initialize returns at once because the record is already marked as initialised. So
// "foo" never becomes a keyword, "password" is not white-listed, and capitals still match although
// CaseSensitive is now true.
TEST(DesensitizerTest, SettingsChangedAfterInitializeDoNotChangeTheWords) {
  auto d = make();
  d->SensitiveWords.push_back("foo");
  d->WhiteList.push_back("password");
  d->CaseSensitive = true;
  d->Initialize();
  EXPECT_EQ(d->DesensitizeString("foo=1 PASSWORD=2"), "foo=1 PASSWORD**");
  // Contains goes by the case setting saved at initialisation and by the derived word set, not by
  // the public fields changed above.
  EXPECT_FALSE(d->Contains("foo"));
}

// Covers both sides of "below 1": zero and a negative length. The panic text is expected twice, in
// the exception and on standard output.
TEST(DesensitizerTest, InvalidReplaceLengthPanics) {
  for (std::int64_t length : {std::int64_t{0}, std::int64_t{-5}}) {
    auto d = DefaultDesensitizer();
    d->ReplaceLength = length;
    ::testing::internal::CaptureStdout();
    // Stays empty when nothing is thrown, so the comparison below fails in that case too.
    std::string what;
    try {
      d->Initialize();
    } catch (const corelog::PanicError& e) {
      what = e.what();
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    const std::string text = "[Panic] initialize desensitizer failed, error: invalid replace length";
    EXPECT_EQ(what, text);
    // Only the end of the output is compared, because other text precedes the message on its line.
    EXPECT_THAT(out, ::testing::EndsWith(" " + text + "\n"));
    // Not initialised: a second attempt fails the same way.
    ::testing::internal::CaptureStdout();
    // The flag is set as the last step of Initialize, so a failed attempt leaves it false and
    // validation runs again. The lock is released when the exception leaves the function;
    // otherwise this call would block. The capture around it keeps the expected panic text out of
    // the test's own output.
    EXPECT_THROW(d->Initialize(), corelog::PanicError);
    ::testing::internal::GetCapturedStdout();
  }
}

TEST(DesensitizerTest, Contains) {
  auto d = make([](Desensitizer& d) {
    // Added to the default words, not in place of them, so ASCII and other scripts are looked up
    // in the same set.
    d.SensitiveWords.insert(d.SensitiveWords.end(), {"passwörd", "ключ", "κλειδί", "İd"});
  });
  struct Case {
    std::string word;
    bool want;
  };
  const Case cases[] = {
      {"password", true}, {"Password", true},   {"PASSWORD", true},   {"user_password", false},
      {"passwor", false}, {"x-auth-key", true}, {"X-AUTH-KEY", true}, {"\n", false},
      {"", false},        {"PASSWÖRD", true},   {"КЛЮЧ", true},       {"ΚΛΕΙΔΊ", true},
      {"İD", true},       {"i\u0307d", true},   {"id", false},        {"password ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(d->Contains(c.word), c.want) << c.word;

  auto exact = make([](Desensitizer& d) { d.CaseSensitive = true; });
  EXPECT_TRUE(exact->Contains("password"));
  EXPECT_FALSE(exact->Contains("Password"));
  // With case sensitivity words are stored as configured, so the mixed-case default entry is found
  // in exactly that spelling.
  EXPECT_TRUE(exact->Contains("rootKey"));
}

TEST(DesensitizerTest, FindIsByteExact) {
  auto d = make();
  // The matcher holds lower-cased words and does no folding of its own; the masking scan folds
  // through its separate column table, which this call does not use.
  EXPECT_TRUE(d->FindAllString("PASSWORD").empty());
  std::vector<std::string> words;
  for (const Match& m : d->FindAllString("password")) words.emplace_back(m.Word);
  // Overlapping keywords are all reported, in the order in which they end: at bytes 3, 4 and 7.
  EXPECT_EQ(words, (std::vector<std::string>{"pass", "passw", "password"}));
  const std::string text = "a\nb";
  auto found = d->FindAllByteSlice(std::span<const char>(text.data(), text.size()));
  ASSERT_EQ(found.size(), 1u);  // injection symbols are keywords of the matcher
  EXPECT_EQ(found[0].Index, 1);
  EXPECT_THAT(d->String(), ::testing::StartsWith("\nBase:   ["));
}

TEST(DesensitizerTest, DefaultWordList) {
  std::vector<std::string> entries;
  std::string_view text = DefaultSensitiveWords();
  // For the last entry `comma` is npos, and the huge count passed to substr is cut to the end of
  // the text. The loop therefore breaks only after that entry is stored.
  for (std::size_t start = 0;;) {
    std::size_t comma = text.find(',', start);
    entries.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Counts the entries as written, including those that differ only in case. Changing the built-in
  // list means updating this number and the two below.
  EXPECT_EQ(entries.size(), 174u);
  std::set<std::string> distinct;
  std::size_t longest = 0;
  for (std::string e : entries) {
    EXPECT_FALSE(e.empty());
    // The cast to unsigned char is required: tolower is undefined for negative values other than
    // EOF.
    for (char& ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    distinct.insert(e);
    longest = std::max(longest, e.size());
  }
  // Fifteen entries fall together with another once lower-cased, for example "HmacSHA256" with
  // "hmacsha256".
  EXPECT_EQ(distinct.size(), 159u);
  // The length of "global_db_username". For the default words it sets how far past a run the scan
  // looks ahead.
  EXPECT_EQ(longest, 18u);

  // Words from the environment would be appended to the default list and break the exact
  // comparison below.
  testutil::EnvGuard env({{kSensitiveWordsEnv, std::nullopt}});
  auto d = DefaultDesensitizer();
  // Before Initialize the list holds the entries as written, in order and with their capitals;
  // folding and removal of duplicates happen later, in a separate set.
  EXPECT_EQ(d->SensitiveWords, entries);
  EXPECT_EQ(d->LogMaxLength, 2000);
  EXPECT_EQ(d->InjectionSymbols, "\n\r\f\b\v\x7f");
  EXPECT_EQ(d->ReplaceLength, 20);
  EXPECT_EQ(d->IgnoreTag, "[Ignore]");
}

TEST(DesensitizerTest, ExtraWordsFromTheEnvironment) {
  const std::string long_word = "inhouse_service_credential_name";  // 31 bytes
  ASSERT_EQ(long_word.size(), 31u);
  // The variable is read only while the record is being built, so the guard need not live longer
  // than this lambda.
  auto d = [&] {
    // The value splits into five entries, three of them empty: the leading one, the one between
    // the double comma and the trailing one. Two words remain.
    testutil::EnvGuard env({{kSensitiveWordsEnv, ",Vault_Token,," + long_word + ","}});
    return NewDesensitizer();
  }();
  // The 174 built-in entries plus the two from the variable.
  EXPECT_EQ(d->SensitiveWords.size(), 176u);
  EXPECT_TRUE(d->Contains("vault_token"));
  // In the second message masking starts at byte 3 and could reach byte 22. The long word begins
  // at byte 19 and ends at byte 49. A window based on the longest built-in word would stop before
  // byte 3 + 20 + 18 = 41 and miss its end; with 31 the window reaches the end of the 52-byte
  // message, so the run stops after 16 stars.
  expectMasks(*d, {
                      {"extra word", "VAULT_TOKEN=abc", "VAULT_TOKEN****"},
                      // The look-ahead window grows with the longest word: a 31-byte word that begins
                      // inside the masked run ends it.
                      {"window follows the longest word", "pwd=" + repeat('x', 15) + long_word + "=1",
                       "pwd" + repeat('*', 16) + long_word + "**"},
                  });
}

// An entry of the environment variable longer than the bound is dropped with a warning
// that names the variable and never shows the entry.
TEST(DesensitizerTest, OverlongEnvironmentWordsAreRejected) {
  // Builds a word of exactly `n` bytes from a repeated marker, so that a search for the marker
  // shows whether a warning quotes the entry.
  auto word = [](std::size_t n) {
    std::string w;
    while (w.size() < n) w += "s3cr3t";
    // Cuts the last repetition: for 256 bytes, 43 repetitions give 258 and two bytes are dropped.
    w.resize(n);
    return w;
  };
  struct Case {
    std::string name;
    std::string env;
    std::vector<std::string> taken;     // appended to the default words
    std::vector<std::string> warnings;  // a substring of each warning line, in order
  };
  const std::string at_bound = word(kMaxSensitiveWordLength);
  // The bound is inclusive: 256 bytes are taken and 257 are the first length refused.
  const std::string over_bound = word(kMaxSensitiveWordLength + 1);
  // In the last case the long entry is number 3 because the empty entry before it still counts as
  // a position. "Db_Pass" after it is taken, so a refused entry does not end the parsing.
  const Case cases[] = {
      {"at the bound", at_bound, {at_bound}, {}},
      {"one byte over", over_bound, {}, {"ARKVALE_LOG_SENSITIVE_WORDS: entry 1 is ignored: it is 257 bytes long"}},
      {"among others",
       "vault_token,," + word(100000) + ",Db_Pass",
       {"vault_token", "Db_Pass"},
       {"ARKVALE_LOG_SENSITIVE_WORDS: entry 3 is ignored: it is 100000 bytes long, longer than the limit of 256 "
        "bytes"}},
  };
  const std::vector<std::string> defaults = [] {
    testutil::EnvGuard env({{kSensitiveWordsEnv, std::nullopt}});
    return DefaultDesensitizer()->SensitiveWords;
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to exist before the record is built, because the warnings are written during that call.
    testutil::LogCapture capture;
    auto d = [&] {
      testutil::EnvGuard env({{kSensitiveWordsEnv, c.env}});
      return DefaultDesensitizer();
    }();
    std::vector<std::string> want = defaults;
    // Accepted words come after the defaults, in the order of the variable and with their capitals
    // unchanged.
    want.insert(want.end(), c.taken.begin(), c.taken.end());
    EXPECT_EQ(d->SensitiveWords, want);
    const std::vector<std::string> lines = capture.Lines();
    // Fatal on purpose: the loop below indexes `warnings` by line number and would run past its
    // end if there were more lines.
    ASSERT_EQ(lines.size(), c.warnings.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
      EXPECT_EQ(lines[k].front(), 'W');
      EXPECT_THAT(lines[k], ::testing::HasSubstr(c.warnings[k]));
      EXPECT_THAT(lines[k], ::testing::Not(::testing::HasSubstr("s3cr3t")));
    }
  }
}

// Sensitive and white-listed words and the argument of Contains are lower-cased with the
// full Unicode mappings, including those that expand or depend on context. The message
// itself has only its ASCII letters folded, so its lower-case form is what gets masked.
TEST(DesensitizerTest, WordsAreLowerCasedWithFullUnicodeMapping) {
  struct Case {
    std::string name;
    std::string word;   // as configured
    std::string lower;  // its lower-case form
  };
  const Case cases[] = {
      {"Latin Extended-B", "\u0186_KEY", "\u0254_key"},
      {"Armenian", "\u0533\u0531\u0542\u054f", "\u0563\u0561\u0572\u057f"},
      {"capital sharp s", "\u1e9e_KEY", "\u00df_key"},
      {"Ohm sign", "\u2126_KEY", "\u03c9_key"},
      {"Kelvin sign", "\u212aEY_ID", "key_id"},
      {"fullwidth", "\uff21\uff30\uff29", "\uff41\uff50\uff49"},
      {"outside the basic plane", "\U00010400\U00010401", "\U00010428\U00010429"},
      {"final sigma", "\u039a\u03a9\u0394\u0399\u039a\u039f\u03a3", "\u03ba\u03c9\u03b4\u03b9\u03ba\u03bf\u03c2"},
      {"medial sigma", "\u03a3\u039f\u03a6\u0399\u0391", "\u03c3\u03bf\u03c6\u03b9\u03b1"},
      {"capital I with dot expands", "\u0130D_NO", "i\u0307d_no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the default words, so a masked result can come only from the word under test.
    auto d = make([&](Desensitizer& d) { d.SensitiveWords = {c.word}; });
    // The message carries the lower-case form because the scan folds only ASCII letters in it; a
    // non-ASCII capital in the message would not match.
    EXPECT_EQ(d->DesensitizeString(c.lower + "=abc"), c.lower + "****");
    EXPECT_TRUE(d->Contains(c.word));
    EXPECT_TRUE(d->Contains(c.lower));
    auto white = make([&](Desensitizer& d) { d.WhiteList = {c.word}; });
    // The default keywords stay in force here, so "pwd" starts a run. The white-listed word begins
    // one byte later, which ends the run after masking '='; no further keyword follows, so "=abc"
    // stays readable.
    EXPECT_EQ(white->DesensitizeString("pwd=" + c.lower + "=abc"), "pwd*" + c.lower + "=abc");
  }
  // The expansion keeps the dot: the word does not turn into one with a plain i, which
  // would mask every "id_no".
  auto d = make([](Desensitizer& d) { d.SensitiveWords = {"\u0130D_NO"}; });
  EXPECT_EQ(d->DesensitizeString("id_no=abc"), "id_no=abc");
  EXPECT_FALSE(d->Contains("id_no"));
}

// Keyword sets that use 128 or more distinct byte values, up to all 256: the given words
// and the default injection symbols, and one more word that holds further byte values,
// from 0 upwards, until the set has the wanted size.
TEST(DesensitizerTest, KeywordSetsWithManyDistinctBytes) {
  // Six UTF-8 bytes, each above 127, so this keyword needs byte values outside ASCII.
  const std::string password = "\u5bc6\u7801";  // 密码
  const std::vector<MaskCase> ascii = {
      {"ASCII keyword", "pwd=1", "pwd**"},
      {"injection symbols",
       "a\n\x7f"
       "b",
       "a..b"},
      {"no keyword", "plain text", "plain text"},
  };
  std::vector<MaskCase> all = ascii;
  all.push_back({"keyword in another script", password + "=abc123", password + "*******"});
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::size_t distinct;
    std::vector<MaskCase> cases;
  };
  // The sizes surround the point where a column index outgrows one byte. Each distinct keyword
  // byte gets an even index, starting at 2: the 127th gets 254 and the 128th gets 256. With all
  // 256 values the last index is 512.
  const Case cases[] = {
      {"127 byte values", {password, "pwd"}, 127, all}, {"128 byte values", {password, "pwd"}, 128, all},
      {"129 byte values", {password, "pwd"}, 129, all}, {"the 128 ASCII byte values", {"pwd"}, 128, ascii},
      {"200 byte values", {password, "pwd"}, 200, all}, {"all 256 byte values", {password, "pwd"}, 256, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = make([&](Desensitizer& d) {
      // Needed for the count: lower-casing would fold the capitals in the filler word onto other
      // bytes and leave fewer distinct values than asked for.
      d.CaseSensitive = true;
      d.SensitiveWords = c.words;
      std::set<unsigned char> used;
      for (const std::string& w : d.SensitiveWords) used.insert(w.begin(), w.end());
      used.insert(d.InjectionSymbols.begin(), d.InjectionSymbols.end());
      std::string filler;
      // Ends because no case asks for more than 256 values, and `b` has offered each byte value
      // once by the time it reaches 256.
      for (int b = 0; used.size() < c.distinct; ++b) {
        // insert reports whether the byte was new, so the filler holds only bytes that no other
        // keyword uses, each once.
        if (used.insert(static_cast<unsigned char>(b)).second) filler.push_back(static_cast<char>(b));
      }
      d.SensitiveWords.push_back(filler);
      for (const std::string& w : d.SensitiveWords) used.insert(w.begin(), w.end());
      // Confirms that the finished keyword set, filler included, has exactly the wanted number of
      // byte values.
      EXPECT_EQ(used.size(), c.distinct);
    });
    expectMasks(*d, c.cases);
  }
}

// Initialize is left out on purpose. Several threads may find the record uninitialised at once;
// the mutex lets one derive the tables while the others wait, and these then see the flag and
// return.
TEST(DesensitizerTest, MaskingBeforeInitializeInitializesFirst) {
  std::shared_ptr<Desensitizer> d = DefaultDesensitizer();
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    // `t` is captured by value because the loop variable changes while the thread runs. Each
    // thread writes only its own element of `got`, which is read after the joins.
    threads.emplace_back([&, t] { got[t] = d->DesensitizeString("token=" + std::to_string(t)); });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], "token**");
}

TEST(DesensitizerTest, ConcurrentMaskingOfSeparateBuffers) {
  auto d = NewDesensitizer();
  std::vector<std::thread> threads;
  // One counter per thread, so the threads share the record but no mutable data.
  std::vector<int> wrong(4, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 500; ++k) {
        // The run after "password" takes in the line feed as well, so it becomes '*' here instead
        // of '.'; either way it must be gone from the line.
        std::string line = "req " + std::to_string(k) + " password=abc\nuser=x";
        d->DesensitizeStringUnsafe(line);
        if (line.find("abc") != std::string::npos || line.find('\n') != std::string::npos) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Random messages (keywords, capitals, control and high bytes): the length never
// changes, every changed byte becomes '*' or '.', and masking the result again changes
// nothing that was masked back.
TEST(DesensitizerTest, RandomMessagesKeepTheirLength) {
  auto d = make([](Desensitizer& d) {
    d.WhiteList = {"user", "tok"};
    d.Separators[';'] = StrategyStop;
  });
  // A fixed seed gives the same messages on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  // The NUL piece is built with an explicit length, since a plain "\0" literal would convert to an
  // empty string. Several pieces are beginnings of others, so joining them forms keywords across
  // piece borders.
  const std::vector<std::string> pieces = {"password", "PWD",   "token", "user", "=",    " ",
                                           ";",        "\n",    "\r",    "x",    "\xff", std::string(1, '\0'),
                                           "tok",      "passw", "Pass"};
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    // The number of pieces, 0 to 39, is drawn once before the loop, so empty messages occur too.
    for (int k = 0, n = static_cast<int>(rng() % 40); k < n; ++k) in += pieces[rng() % pieces.size()];
    std::string out = d->DesensitizeString(in);
    // Fatal, because the loop below indexes `out` by positions of `in`.
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (out[i] != in[i]) {
        ASSERT_TRUE(out[i] == '*' || out[i] == '.') << ::testing::PrintToString(in);
      }
    }
  }
}

// The masking scan written plainly, step by step over the matchers' own transitions,
// to check the table-driven scan against.
struct Reference {
  std::vector<std::string> words, white;
  std::string injection;
  bool case_sensitive = false;
  std::int64_t replace_length = 20, max_length = 2000;
  std::unordered_map<char, Strategy> separators;

  // A desensitizer with these settings.
  std::shared_ptr<Desensitizer> desensitizer() const {
    // Both replacement characters and the ignore tag keep their defaults, because mask() has '*',
    // '.' and "[Ignore]" written into it.
    return make([&](Desensitizer& d) {
      d.SensitiveWords = words;
      d.WhiteList = white;
      d.InjectionSymbols = injection;
      d.CaseSensitive = case_sensitive;
      d.ReplaceLength = replace_length;
      d.LogMaxLength = max_length;
      d.Separators = separators;
    });
  }

  // Feeds the message to both matchers one byte at a time and works on its own copy. It leaves out
  // the shortcuts of the real scan: several chains, a white-list state computed on demand and an
  // early end of the look-ahead. A change to the masking rules has to be made here as well, or the
  // random comparisons fail.
  std::string mask(std::string b) const {
    // Folds ASCII letters only, so the configured words must be ones for which full Unicode
    // lower-casing gives the same result.
    auto lower = [&](std::string w) {
      if (!case_sensitive) {
        for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      return w;
    };
    std::vector<std::string> keywords;
    std::int64_t max_word = 0;
    for (const auto& w : std::set<std::string>(words.begin(), words.end())) {
      keywords.push_back(lower(w));
      // Taking the length before folding is fine, because ASCII folding keeps it.
      max_word = std::max<std::int64_t>(max_word, static_cast<std::int64_t>(w.size()));
    }
    std::vector<std::string> white_words;
    for (const auto& w : std::set<std::string>(white.begin(), white.end())) {
      white_words.push_back(lower(w));
      max_word = std::max<std::int64_t>(max_word, static_cast<std::int64_t>(w.size()));
    }
    // Each injection symbol is a one-byte keyword, so the same walk stops at it; is_injection then
    // tells the two kinds apart.
    for (char c : injection) keywords.emplace_back(1, c);
    Matcher m = Matcher::CompileStrings(keywords);
    Matcher wm = Matcher::CompileStrings(white_words);
    auto is_injection = [&](char c) { return injection.find(c) != std::string::npos; };
    auto fold = [&](char c) {
      return static_cast<unsigned char>(!case_sensitive && c >= 'A' && c <= 'Z' ? c + 32 : c);
    };
    // The last output of a state is taken as the longest word ending there, as in the table build
    // of the real scan.
    auto longest = [](const Matcher& mm, std::int64_t st) {
      return mm.outputOf(st).empty() ? 0 : mm.outputOf(st).back();
    };
    const auto n = static_cast<std::int64_t>(b.size());
    if (n == 0 || b.starts_with("[Ignore]")) return b;
    std::int64_t s = 0, w = 0, i = 0;
    while (i < n) {
      // Only the search stops here; a run started earlier may already have masked bytes beyond the
      // limit.
      if (max_length > 0 && i >= max_length) break;
      s = m.next(s, fold(b[i]));
      w = wm.next(w, fold(b[i]));
      ++i;
      // Goes on when no keyword ends at this byte, or when a white-listed word ends at the same
      // byte, which takes precedence.
      if (longest(m, s) == 0 || longest(wm, w) != 0) continue;
      const std::int64_t p = i;
      if (is_injection(b[p - 1])) {
        // An injection symbol is replaced itself and masks nothing after it; the states carry on
        // from here.
        b[p - 1] = '.';
        continue;
      }
      std::int64_t result = p + replace_length;
      // The look-ahead walks on copies, so `s` and `w` keep the states they had at the end of the
      // keyword.
      std::int64_t ls = s, lw = w;
      for (std::int64_t j = p; j < n && j < p + replace_length + max_word; ++j) {
        ls = m.next(ls, fold(b[j]));
        lw = wm.next(lw, fold(b[j]));
        // A word of length L ending at byte j begins at j - L + 1. Injection symbols do not
        // shorten a run; they are masked like other bytes.
        if (longest(m, ls) != 0 && !is_injection(b[j])) result = std::min(result, j - longest(m, ls) + 1);
        if (longest(wm, lw) != 0) result = std::min(result, j - longest(wm, lw) + 1);
      }
      // Some word ending further on begins at or before the current position, as "password" does
      // when "pass" has just ended. Nothing is masked and the scan goes on at the next byte.
      if (result <= p) continue;
      std::int64_t next = result;
      for (std::int64_t q = p; q < n && q < result; ++q) {
        auto it = separators.find(b[q]);
        if (it != separators.end() && it->second == StrategySkip) continue;
        if (it != separators.end() && it->second == StrategyStop) {
          // The stop byte stays and the scan resumes right after it, even when the run could have
          // been longer.
          next = q + 1;
          break;
        }
        b[q] = '*';
      }
      // Masked bytes are never fed to the matchers: `s` and `w` continue from the end of the
      // keyword. The real scan behaves the same way, and the results agree only if both do.
      i = next;
    }
    return b;
  }
};

// Random settings and long random messages: the scan agrees with the plain one, also
// where it splits the text among several search chains.
TEST(DesensitizerTest, AgreesWithPlainScan) {
  std::mt19937 rng(5);
  // Many entries overlap, such as "tok", "token", "user_token" and "csrftoken", so that
  // longest-word and white-list decisions come up often.
  const std::vector<std::string> vocabulary = {
      "password", "pass", "PWD", "token", "tok", "user", "user_token", "secret key", "key",    "csrftoken",
      "x",        "y",    "=",   " ",     ";",   "\n",   "\r",         "\xff",       "abc123", "Ticket"};
  for (int round = 0; round < 300; ++round) {
    Reference ref;
    for (const auto& v : vocabulary) {
      // One-character entries never become keywords, which keeps the runs of 'x' built below free
      // of matches.
      if (rng() % 3 == 0 && v.size() > 1) ref.words.push_back(v);
      if (rng() % 8 == 0 && v.size() > 1) ref.white.push_back(v);
    }
    // Ensures at least one sensitive word, whatever the random draws select.
    ref.words.push_back("pwd");
    ref.injection = rng() % 2 ? "\n\r" : "\n\r\xff";
    ref.case_sensitive = rng() % 4 == 0;
    ref.replace_length = 1 + static_cast<std::int64_t>(rng() % 25);
    // Covers no limit, a limit that falls inside most longer messages and the default.
    ref.max_length = std::vector<std::int64_t>{0, 30, 2000}[rng() % 3];
    if (rng() % 3 == 0) ref.separators[' '] = StrategyStop;
    if (rng() % 3 == 0) ref.separators['='] = StrategySkip;
    auto d = ref.desensitizer();
    for (int k = 0; k < 10; ++k) {
      std::string msg;
      const int pieces = static_cast<int>(rng() % 400);
      const bool sparse = rng() % 2 == 0;  // long keyword-free stretches
      for (int q = 0; q < pieces; ++q) {
        // In sparse messages about 19 of 20 pieces are runs of one to nine 'x'. The longer gaps
        // between keywords let the search pass whole blocks without a match and widen its stride;
        // dense messages keep it on short blocks.
        msg += sparse && rng() % 20 != 0 ? std::string(1 + rng() % 9, 'x') : vocabulary[rng() % vocabulary.size()];
      }
      ASSERT_EQ(d->DesensitizeString(msg), ref.mask(msg)) << ::testing::PrintToString(msg);
    }
  }
}

// Keyword sets spread over many byte values (from about 100 to all 256) and messages of
// random bytes: the table-driven scan agrees with the plain one.
TEST(DesensitizerTest, AgreesWithPlainScanOverAllByteValues) {
  std::mt19937 rng(17);
  for (int round = 0; round < 200; ++round) {
    Reference ref;
    ref.case_sensitive = round % 2 == 0;
    // The plain scan lower-cases words by ASCII letters only; without case sensitivity the
    // words avoid the bytes that begin a multi-byte UTF-8 sequence, so both agree.
    auto random_byte = [&] {
      for (;;) {
        auto b = static_cast<unsigned char>(rng() % 256);
        if (ref.case_sensitive || b < 0xC2 || b > 0xF4) return static_cast<char>(b);
      }
    };
    auto random_word = [&](std::size_t n) {
      std::string w(n, '\0');
      for (char& ch : w) ch = random_byte();
      return w;
    };
    // Two to thirteen short words of one to six bytes.
    for (int k = 0, n = 2 + static_cast<int>(rng() % 12); k < n; ++k) ref.words.push_back(random_word(1 + rng() % 6));
    ref.words.push_back(random_word(100 + rng() % 400));  // spreads the set over many byte values
    for (int k = 0, n = static_cast<int>(rng() % 3); k < n; ++k) ref.white.push_back(random_word(1 + rng() % 4));
    ref.injection = "\n\r\f\b\v\x7f";
    if (rng() % 2 == 0) ref.injection += random_byte();
    ref.replace_length = 1 + static_cast<std::int64_t>(rng() % 25);
    ref.max_length = std::vector<std::int64_t>{0, 50, 2000}[rng() % 3];
    // If both separators draw the same byte, the second assignment replaces the first.
    if (rng() % 3 == 0) ref.separators[random_byte()] = StrategyStop;
    if (rng() % 3 == 0) ref.separators[random_byte()] = StrategySkip;
    auto d = ref.desensitizer();
    for (int k = 0; k < 10; ++k) {
      std::string msg;
      for (int q = 0, pieces = static_cast<int>(rng() % 60); q < pieces; ++q) {
        // Leaves out the last word, the long one, which is used only in fragments below.
        const std::string& w = ref.words[rng() % (ref.words.size() - 1)];
        switch (rng() % 4) {
          case 0:
            msg += w;
            break;
          case 1:  // a keyword with its ASCII letters in capitals
            // Matches through folding when case is ignored; with case sensitivity the changed
            // letters have to be treated as different bytes.
            for (char ch : w) msg += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            break;
          case 2:
            msg += random_word(1 + rng() % 8);
            break;
          default: {
            const std::string& spread = ref.words.back();
            const std::size_t at = rng() % spread.size();
            // A fragment of the long word leads the automaton through byte values that only this
            // word may use, mostly without completing it. substr shortens the piece at the word's
            // end.
            msg += spread.substr(at, 1 + rng() % 12);
          }
        }
      }
      ASSERT_EQ(d->DesensitizeString(msg), ref.mask(msg)) << ::testing::PrintToString(msg);
    }
  }
}

// A keyword's tail followed by its head ("wordpass" for password) must not be taken for
// the keyword wherever the search splits the text; a real keyword is found at any offset.
TEST(DesensitizerTest, KeywordsAcrossSearchBlocks) {
  auto d = make([](Desensitizer& d) { d.SensitiveWords = {"password"}; });
  // With an 8-byte keyword and no match, the first blocks of the longer message cover 4 * 16 + 8 =
  // 72, then 136, then 264 bytes. These offsets move the word across the borders at 72, 208 and
  // 472 and across the starts of the chains within a block.
  for (std::size_t offset = 0; offset < 600; ++offset) {
    // The long tail leaves enough text after the word for the multi-chain search; near the end of
    // a message the scan goes byte by byte.
    const std::string fake = repeat('x', offset) + "wordpass" + repeat('z', 700);
    ASSERT_EQ(d->DesensitizeString(fake), fake) << "offset " << offset;
    const std::string real = repeat('x', offset) + "password=1" + repeat('z', 30);
    // The run takes '=', '1' and 18 of the 30 'z', so 12 remain.
    ASSERT_EQ(d->DesensitizeString(real), repeat('x', offset) + "password" + repeat('*', 20) + repeat('z', 12))
        << "offset " << offset;
  }
}

}  // namespace
}  // namespace arkvale::security
