/*
 * Checks UnifiedDiff against literal output and against a small patch program of its own. The
 * Layout table fixes the exact text for hand-made inputs. The other two tests pass the diff to
 * apply, which rebuilds the second text from the first and counts the changed lines. For short
 * random texts that count must equal the one shortest finds by a separate method; for long texts
 * with no common line it must equal a full replacement.
 */
#include "pkg/diff/unified.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace arkvale::diff {
namespace {

TEST(UnifiedDiffTest, Layout) {
  struct Case {
    const char* name;
    std::string before, after;
    int context;
    std::string want;
  };
  // The two cases with context 1 lie on either side of the merge rule. In the four-line case the
  // first hunk covers script positions [0, 3) and the second starts at 3, so they join. In the
  // nine-line case the second starts at 8 and stays apart.
  const Case cases[] = {
      {"equal texts give nothing", "a\nb\n", "a\nb\n", 3, ""},
      {"one line changed amid others", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nfive\n6\n7\n8\n9\n", 3,
       "--- A\n+++ B\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
      {"changes far apart make two hunks", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "one\n2\n3\n4\n5\n6\n7\n8\nnine\n", 1,
       "--- A\n+++ B\n@@ -1,2 +1,2 @@\n-1\n+one\n 2\n@@ -8,2 +8,2 @@\n 8\n-9\n+nine\n"},
      {"changes close together share one hunk", "1\n2\n3\n4\n", "one\n2\n3\nfour\n", 1,
       "--- A\n+++ B\n@@ -1,4 +1,4 @@\n-1\n+one\n 2\n 3\n-4\n+four\n"},
      {"lines added to an empty text", "", "x\ny\n", 3, "--- A\n+++ B\n@@ -0,0 +1,2 @@\n+x\n+y\n"},
      {"a single line on each side", "x\n", "y\n", 3, "--- A\n+++ B\n@@ -1 +1 @@\n-x\n+y\n"},
      {"a last line without line end", "a\nb", "a\nb\n", 3,
       "--- A\n+++ B\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      {"a removal keeps its neighbours", "a\nb\nc\n", "a\nc\n", 3, "--- A\n+++ B\n@@ -1,3 +1,2 @@\n a\n-b\n c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnifiedDiff(c.before, c.after, "A", "B", c.context), c.want);
  }
}

// The text must end in a line end: otherwise find gives npos, end + 1 wraps to 0 and the loop
// starts over.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Applies a unified diff (whole-line texts, every line ending in a line end) to `before`;
// counts the changed lines into *edits.
std::string apply(const std::string& before, const std::string& diff, int* edits) {
  const std::vector<std::string> a = lines(before);
  std::vector<std::string> out;
  size_t next = 0;  // the first line of a not yet taken
  for (const std::string& line : lines(diff)) {
    if (line.starts_with("---") || line.starts_with("+++")) continue;
    if (line.starts_with("@@")) {
      size_t start = std::stoul(line.substr(4));
      size_t from = start == 0 ? 0 : start - 1;
      if (line.find(",0 +") != std::string::npos) from = start;  // an empty side names the line before
      while (next < from) out.push_back(a[next++]);
      continue;
    }
    // Kept and removed lines are compared with the first text, so a misplaced hunk fails here.
    if (line[0] == ' ') {
      EXPECT_EQ(a[next], line.substr(1));
      out.push_back(a[next++]);
    } else if (line[0] == '-') {
      EXPECT_EQ(a[next], line.substr(1));
      ++next, ++*edits;
    } else if (line[0] == '+') {
      out.push_back(line.substr(1));
      ++*edits;
    }
  }
  while (next < a.size()) out.push_back(a[next++]);
  std::string text;
  for (const std::string& l : out) text += l + "\n";
  return text;
}

// Lines removed and added by a shortest edit: |a| + |b| - 2 LCS(a, b).
int shortest(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      lcs[i][j] = a[i - 1] == b[j - 1] ? lcs[i - 1][j - 1] + 1 : std::max(lcs[i - 1][j], lcs[i][j - 1]);
    }
  }
  // Lines a, b, c against a, c share two: 3 + 2 - 2 * 2 = 1 edit.
  return static_cast<int>(a.size() + b.size()) - 2 * lcs[a.size()][b.size()];
}

TEST(UnifiedDiffTest, RandomTextsTurnIntoEachOtherByAShortestEdit) {
  // The fixed seed repeats the same texts on each run; four letters make lines recur, so many
  // alignments compete.
  std::mt19937 random(7);
  auto text = [&](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += std::string(1, static_cast<char>('a' + random() % 4)) + "\n";
    return t;
  };
  for (int round = 0; round < 500; ++round) {
    const std::string before = text(static_cast<int>(random() % 12));
    const std::string after = text(static_cast<int>(random() % 12));
    std::string trace = before;
    trace += "=>\n";
    trace += after;
    SCOPED_TRACE(trace);
    const std::string diff = UnifiedDiff(before, after, "A", "B", static_cast<int>(random() % 3));
    int edits = 0;
    EXPECT_EQ(apply(before, diff, &edits), after) << diff;
    EXPECT_EQ(edits, shortest(lines(before), lines(after))) << diff;
  }
}

TEST(UnifiedDiffTest, ABoundedSearchStillTurnsOneTextIntoTheOther) {
  std::string before, after;
  // Turning 6000 lines into 6000 others takes 12000 edits, far over the limit of 2000, so this
  // reaches the fallback.
  for (int i = 0; i < 3 * kMaxEditDistance; ++i) {
    before += "old " + std::to_string(i) + "\n";
    after += "new " + std::to_string(i) + "\n";
  }
  int edits = 0;
  EXPECT_EQ(apply(before, UnifiedDiff(before, after, "A", "B"), &edits), after);
  EXPECT_EQ(edits, 6 * kMaxEditDistance);
}

}  // namespace
}  // namespace arkvale::diff
