#include "security/log/matcher.h"

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace arkvale::security {
namespace {

using Found = std::vector<std::pair<std::string, std::int64_t>>;

Found found(const std::vector<Match>& matches) {
  Found out;
  for (const Match& m : matches) out.emplace_back(std::string(m.Word), m.Index);
  return out;
}

struct Arrays {
  std::vector<std::int64_t> base, check, fail;
  std::vector<std::vector<std::int64_t>> output;
  bool operator==(const Arrays&) const = default;
};

Arrays arrays(const Matcher& m) {
  Arrays a;
  a.base.assign(m.baseData(), m.baseData() + m.size());
  a.check.assign(m.checkData(), m.checkData() + m.size());
  a.fail.assign(m.failData(), m.failData() + m.size());
  for (std::int64_t s = 0; s < m.size(); ++s) a.output.push_back(m.outputOf(s));
  return a;
}

void PrintTo(const Arrays& a, std::ostream* os) {
  auto list = [os](const std::vector<std::int64_t>& v) {
    *os << "[";
    for (std::size_t i = 0; i < v.size(); ++i) *os << (i ? " " : "") << v[i];
    *os << "]";
  };
  *os << "\nbase ";
  list(a.base);
  *os << "\ncheck ";
  list(a.check);
  *os << "\nfail ";
  list(a.fail);
  *os << "\noutput";
  for (const auto& o : a.output) {
    *os << " ";
    list(o);
  }
}

TEST(MatcherTest, StringDumpsTheFourArrays) {
  struct Case {
    std::vector<std::string> keywords;
    std::string want;
  };
  const Case cases[] = {
      {{}, "\nBase:   [-1867]\nCheck:  [0]\nFail:   [0]\nOutput: [[]]\n"},
      {{"", ""}, "\nBase:   [-1867]\nCheck:  [0]\nFail:   [0]\nOutput: [[]]\n"},  // empty keywords skipped
      {{"ab", "b"},
       "\nBase:   [-96 -95 -1867 -1867]\nCheck:  [0 0 0 1]\nFail:   [0 0 0 2]\nOutput: [[] [] [1] [1 2]]\n"},
      {{"b", "ab", ""},  // order and empty keywords do not matter
       "\nBase:   [-96 -95 -1867 -1867]\nCheck:  [0 0 0 1]\nFail:   [0 0 0 2]\nOutput: [[] [] [1] [1 2]]\n"},
      {{"ab", "ab"},  // a keyword given twice is listed twice
       "\nBase:   [-96 -96 -1867]\nCheck:  [0 0 1]\nFail:   [0 0 0]\nOutput: [[] [] [2 2]]\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Matcher::CompileStrings(c.keywords).String(), c.want) << ::testing::PrintToString(c.keywords);
  }
}

// Keywords a and z leave cells 2..25 free between the root's two children; the free list
// runs through them in ascending order. Adding ab puts its state into the first free cell.
TEST(MatcherTest, FreeCellsFormAnAscendingListAndAreReusedFirstFit) {
  Arrays want;
  want.base = {-96, -1867};
  want.check = {-2, 0};
  for (std::int64_t i = 2; i <= 25; ++i) {
    want.base.push_back(i == 2 ? -25 : -(i - 1));
    want.check.push_back(i == 25 ? -1 : -(i + 1));
  }
  want.base.push_back(-1867);
  want.check.push_back(0);
  want.fail.assign(27, 0);
  want.output.assign(27, {});
  want.output[1] = {1};
  want.output[26] = {1};
  EXPECT_EQ(arrays(Matcher::CompileStrings({"z", "a"})), want);

  // ab: state 1 gets base 2 - 'b'; cell 2 leaves the list, whose head becomes 3.
  want.base[1] = 2 - 'b';
  want.base[2] = -1867;
  want.check[2] = 1;
  want.check[0] = -3;
  want.base[3] = -25;
  want.output[2] = {2};
  EXPECT_EQ(arrays(Matcher::CompileStrings({"a", "z", "ab"})), want);
}

TEST(MatcherTest, FindAllReportsEveryOccurrenceInOrder) {
  struct Case {
    std::vector<std::string> keywords;
    std::string text;
    Found want;
  };
  const Case cases[] = {
      {{"ab", "b"}, "xabab", {{"b", 2}, {"ab", 1}, {"b", 4}, {"ab", 3}}},
      {{"he", "she", "his", "hers"}, "ushers", {{"he", 2}, {"she", 1}, {"hers", 2}}},
      {{"ab", "ab"}, "xab ab", {{"ab", 1}, {"ab", 1}, {"ab", 4}, {"ab", 4}}},
      {{"ab"}, "AB aB Ab", {}},  // byte-exact, no case folding
      {{std::string("\0\x80", 2), "\xff\xfe"},
       std::string("\x80\0\x80\xff\xff\xfe", 6),
       {{std::string("\0\x80", 2), 1}, {"\xff\xfe", 4}}},
      {{}, "anything", {}},
      {{"a"}, "", {}},
      {{"aa", "a"}, "aaa", {{"a", 0}, {"a", 1}, {"aa", 0}, {"a", 2}, {"aa", 1}}},
  };
  for (const Case& c : cases) {
    Matcher m = Matcher::CompileStrings(c.keywords);
    EXPECT_EQ(found(m.FindAllString(c.text)), c.want) << ::testing::PrintToString(c.keywords) << " in " << c.text;
    EXPECT_EQ(found(m.FindAllByteSlice(std::span<const char>(c.text.data(), c.text.size()))), c.want);
  }
}

TEST(MatcherTest, WordsAreViewsOfTheScannedBuffer) {
  Matcher m = Matcher::CompileStrings({"key"});
  const std::string text = "a key and a key";
  for (const Match& match : m.FindAllString(text)) EXPECT_EQ(match.Word.data(), text.data() + match.Index);
  std::vector<char> buffer(text.begin(), text.end());
  auto matches = m.FindAllByteSlice(buffer);
  ASSERT_EQ(matches.size(), 2u);
  for (const Match& match : matches) EXPECT_EQ(match.Word.data(), buffer.data() + match.Index);
}

// All occurrences found by brute force, ordered as the matcher reports them.
Found naive(const std::vector<std::string>& keywords, const std::string& text) {
  std::vector<std::string> sorted = keywords;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  Found out;
  for (std::size_t end = 1; end <= text.size(); ++end) {
    for (const std::string& k : sorted) {
      if (k.size() <= end && text.compare(end - k.size(), k.size(), k) == 0) {
        out.emplace_back(k, static_cast<std::int64_t>(end - k.size()));
      }
    }
  }
  return out;
}

// The free list ascends, each free cell's base points back to its predecessor (the
// head's to the tail), and occupied cells hold a leaf marker or a plausible base.
void expectDoubleArrayInvariants(const Matcher& m) {
  Arrays a = arrays(m);
  std::int64_t n = m.size();
  std::vector<std::int64_t> list;
  for (std::int64_t f = -a.check[0]; a.check[0] != 0; f = -a.check[f]) {
    ASSERT_TRUE(list.empty() || f > list.back()) << "free list not ascending";
    list.push_back(f);
    if (a.check[f] == -1) break;
  }
  std::vector<bool> in_list(n, false);
  for (std::size_t k = 0; k < list.size(); ++k) {
    in_list[list[k]] = true;
    EXPECT_EQ(-a.base[list[k]], k == 0 ? list.back() : list[k - 1]);
  }
  for (std::int64_t s = 1; s < n; ++s) {
    EXPECT_EQ(in_list[s], a.check[s] < 0) << "cell " << s;
    if (!in_list[s]) {
      EXPECT_TRUE(a.base[s] == Matcher::kLeafBase || a.base[s] >= -254) << "cell " << s;
    }
  }
}

// Random keyword sets over a small alphabet (many shared prefixes and suffixes): the
// matcher agrees with brute force, and its arrays keep the double-array invariants.
TEST(MatcherTest, AgreesWithBruteForceOnRandomKeywords) {
  std::mt19937 rng(7);
  const std::string alphabet = std::string("abc\0\xff", 5);
  auto word = [&](std::size_t max_len) {
    std::string w(1 + rng() % max_len, 'a');
    for (char& ch : w) ch = alphabet[rng() % alphabet.size()];
    return w;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> keywords;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 12); k < n; ++k) keywords.push_back(word(5));
    std::string text = word(60);
    Matcher m = Matcher::CompileStrings(keywords);
    ASSERT_EQ(found(m.FindAllString(text)), naive(keywords, text)) << ::testing::PrintToString(keywords);

    expectDoubleArrayInvariants(m);
  }
}

// Thousands of states whose children are spread over the byte range, among states with
// close children: many free cells turn wide child sets down, and the search for those
// moves past them. The matcher stays correct and dense.
TEST(MatcherTest, ManyWideChildSets) {
  std::vector<std::string> keywords;
  std::set<std::string> prefixes = {""};
  for (int k = 0; k < 3000; ++k) {
    const std::string p = {static_cast<char>('a' + k % 26), static_cast<char>('a' + k / 26 % 26),
                           static_cast<char>('a' + k / 676 % 26)};
    const std::string wide(1, static_cast<char>(3 + k % 250));
    for (const std::string& tail : {std::string("\x01"), std::string("\x02"), wide + "xyz"}) {
      keywords.push_back(p + tail);
      for (std::size_t len = 1; len <= keywords.back().size(); ++len) prefixes.insert(keywords.back().substr(0, len));
    }
  }
  Matcher m = Matcher::CompileStrings(keywords);
  expectDoubleArrayInvariants(m);
  EXPECT_LT(m.size(), static_cast<std::int64_t>(prefixes.size() + prefixes.size() / 10));
  std::string text;
  std::mt19937 rng(3);
  for (int k = 0; k < 40; ++k) text += keywords[rng() % keywords.size()] + "-";
  EXPECT_EQ(found(m.FindAllString(text)), naive(keywords, text));
}

}  // namespace
}  // namespace arkvale::security
