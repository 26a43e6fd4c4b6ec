/*
 * Pins down how flag text is read, stored and shown, calling ReadCsvRecord and FlagUsages directly
 * and the typed values through a FlagSet. A value test binds a local variable, fetches the flag
 * with Lookup, passes text to SetFlag and then checks the variable, so parsing and storage are
 * covered together. Status messages are compared whole, so a change in wording, quoting or
 * position fails here.
 */
#include "platform/cli/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace arkvale::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Empty text gives no items, while a pair of quotes gives one empty item; a comma at either end
// also adds an empty item. Spaces are kept. Line ends before or after the record are dropped, but
// one inside quotes stays part of its item.
TEST(ReadCsvRecordTest, ReadsOneRecord) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a,\"b,c\"", {"a", "b,c"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"\"\"", {""}},
      {"a,", {"a", ""}},
      {",a", {"", "a"}},
      {" a , b", {" a ", " b"}},
      {"a\n", {"a"}},
      {"a\r\n", {"a"}},
      {"\n\na,b", {"a", "b"}},
      {"\"a\nb\",c", {"a\nb", "c"}},
      {"kube.*,temp", {"kube.*", "temp"}},
  };
  for (const auto& c : cases) {
    auto items = ReadCsvRecord(c.text);
    ASSERT_TRUE(items.ok()) << c.text << ": " << items.status().message();
    EXPECT_THAT(*items, ElementsAreArray(c.items)) << c.text;
  }
}

// Lines and columns count from 1. In a"b the column is that of the quote itself, in "a"b it is
// that of the b after the closing quote, and for the unclosed "ab it is 4, one past the three
// characters.
TEST(ReadCsvRecordTest, RejectsMalformedQuotesAndSecondRecord) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\"b", "parse error on line 1, column 2: bare \" in non-quoted-field"},
      {"\"ab", "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"\"a\"b", "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"x,\"a\nb\"c", "parse error on line 2, column 3: extraneous or missing \" in quoted-field"},
      {"a\nb", "parse error on line 2, column 1: a list value holds one record only"},
  };
  for (const auto& [text, error] : cases) {
    auto items = ReadCsvRecord(text);
    ASSERT_FALSE(items.ok()) << text;
    EXPECT_EQ(items.status().message(), error) << text;
  }
}

TEST(FlagValueTest, BoolAcceptsGoSpellings) {
  FlagSet set;
  bool b = false;
  set.BoolVarP(&b, "wait", 'w', false, "");
  Flag& f = *set.Lookup("wait");
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Start from the opposite value, so that a Set that stores nothing is caught.
    b = false;
    ASSERT_TRUE(SetFlag(f, t).ok()) << t;
    EXPECT_TRUE(b) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    b = true;
    ASSERT_TRUE(SetFlag(f, t).ok()) << t;
    EXPECT_FALSE(b) << t;
  }
  for (const char* t : {"", "yes", "tRUE", "2", " true"}) {
    Status s = SetFlag(f, t);
    ASSERT_FALSE(s.ok()) << t;
    EXPECT_EQ(s.message(), fmt::format("invalid argument \"{0}\" for \"-w, --wait\" flag: strconv.ParseBool: parsing "
                                       "\"{0}\": invalid syntax",
                                       t));
  }
}

TEST(FlagValueTest, IntParsesDecimal) {
  FlagSet set;
  int n = 7;
  set.IntVarP(&n, "level", 0, 7, "");
  Flag& f = *set.Lookup("level");
  // The last entry is the largest 32-bit int; one more, 2147483648, must fail as out of range
  // rather than wrap or count as bad syntax.
  const std::pair<const char*, int> good[] = {{"0", 0}, {"4", 4}, {"+12", 12}, {"-3", -3}, {"2147483647", 2147483647}};
  for (const auto& [text, value] : good) {
    ASSERT_TRUE(SetFlag(f, text).ok()) << text;
    EXPECT_EQ(n, value);
  }
  const std::pair<const char*, const char*> bad[] = {
      {"", "invalid syntax"},
      {"x", "invalid syntax"},
      {"4x", "invalid syntax"},
      {"+-3", "invalid syntax"},
      {"1.5", "invalid syntax"},
      {"2147483648", "value out of range"},
      {"-9999999999", "value out of range"},
  };
  for (const auto& [text, reason] : bad) {
    Status s = SetFlag(f, text);
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.message(), fmt::format("invalid argument \"{0}\" for \"--level\" flag: strconv.ParseInt: parsing "
                                       "\"{0}\": {1}",
                                       text, reason));
  }
}

TEST(FlagValueTest, ListFirstOccurrenceReplacesDefaultLaterOnesAppend) {
  FlagSet set;
  std::vector<std::string> v;
  set.StringSliceVarP(&v, "namespace", 'n', {"default"}, "");
  Flag& f = *set.Lookup("namespace");
  EXPECT_EQ(f.default_value, "[default]");
  EXPECT_FALSE(f.changed);
  ASSERT_TRUE(SetFlag(f, "a,b").ok());
  EXPECT_TRUE(f.changed);
  EXPECT_THAT(v, ElementsAre("a", "b"));
  ASSERT_TRUE(SetFlag(f, "c").ok());
  // An empty text is an empty record, so it appends nothing, not an empty item.
  ASSERT_TRUE(SetFlag(f, "").ok());
  ASSERT_TRUE(SetFlag(f, "\"d,e\"").ok());
  EXPECT_THAT(v, ElementsAre("a", "b", "c", "d,e"));
  // The item holding a comma is quoted again, so it can't be taken for two.
  EXPECT_EQ(f.value->String(), "[a,b,c,\"d,e\"]");
  // A record that fails to parse must leave the earlier items in place; the message shows the
  // quote in the text escaped.
  Status bad = SetFlag(f, "x\"y");
  EXPECT_EQ(bad.message(),
            "invalid argument \"x\\\"y\" for \"-n, --namespace\" flag: parse error on line 1, column 2: bare \" in "
            "non-quoted-field");
  EXPECT_THAT(v, ElementsAre("a", "b", "c", "d,e"));
}

// The widest entry, --local-dir string, sets the column where usage texts start, three spaces
// after it; a flag without shorthand is indented to line up. Defaults of empty, false, 0 or an
// empty list are left out, and only the string default is quoted.
TEST(FlagUsagesTest, SortedAlignedWithNonZeroDefaults) {
  FlagSet set;
  std::string s1, s2;
  bool b1 = false, b2 = false;
  int n = 0;
  std::vector<std::string> l1, l2;
  set.StringVarP(&s1, "local-dir", 'd', "./dump", "Where to dump");
  set.StringVarP(&s2, "context", 'q', "", "Context");
  set.BoolVarP(&b1, "short", 0, false, "Short");
  set.BoolVarP(&b2, "on", 'o', true, "On");
  set.IntVarP(&n, "v", 'v', 0, "Verbosity");
  set.StringSliceVarP(&l1, "include", 'i', {}, "Include");
  set.StringSliceVarP(&l2, "exclude", 'x', {"a", "b c"}, "Exclude");
  std::vector<const Flag*> flags;
  for (const auto& f : set.flags()) flags.push_back(f.get());
  EXPECT_EQ(FlagUsages(flags),
            "  -q, --context string     Context\n"
            "  -x, --exclude strings    Exclude (default [a,b c])\n"
            "  -i, --include strings    Include\n"
            "  -d, --local-dir string   Where to dump (default \"./dump\")\n"
            "  -o, --on                 On (default true)\n"
            "      --short              Short\n"
            "  -v, --v int              Verbosity\n");
}

TEST(FlagSetTest, RedefinitionAborts) {
  FlagSet set;
  std::string a, b;
  set.StringVarP(&a, "name", 'n', "", "");
  EXPECT_DEATH(set.StringVarP(&b, "name", 0, "", ""), "flag redefined: name");
  // Only the shorthand clashes here, yet the message gives the long name. The death check runs its
  // statement in a child process, so the set still holds just the first flag.
  EXPECT_DEATH(set.StringVarP(&b, "other", 'n', "", ""), "flag redefined: other");
}

}  // namespace
}  // namespace arkvale::cli
