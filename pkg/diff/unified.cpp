#include "pkg/diff/unified.h"

#include <algorithm>
#include <vector>

#include <fmt/core.h>

namespace arkvale::diff {

namespace {

// Lines of `text`, each with its line end when it has one.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

enum class Op : char { kKeep = ' ', kRemove = '-', kAdd = '+' };

// The shortest edit script from a[0..n) to b[0..m) (Myers' greedy algorithm with the
// frontier of every round kept for the walk back), or nullopt-like empty + false when it
// needs more than `limit` edits.
bool shortestEdit(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, int limit,
                  std::vector<Op>* script) {
  const int n = static_cast<int>(a.size());
  const int m = static_cast<int>(b.size());
  const int most = std::min(n + m, limit);
  // trace[d] holds the furthest x on each diagonal k (-d..d, at index k + d) after round d.
  std::vector<std::vector<int>> trace;
  std::vector<int> frontier(3, 0);  // round -1: diagonal 1 starts at x 0
  for (int d = 0; d <= most; ++d) {
    std::vector<int> next(2 * d + 3, 0);
    auto at = [](const std::vector<int>& v, int k, int round) { return v[k + round + 1]; };
    for (int k = -d; k <= d; k += 2) {
      int x;
      if (k == -d || (k != d && at(frontier, k - 1, d - 1) < at(frontier, k + 1, d - 1))) {
        x = at(frontier, k + 1, d - 1);  // down: an addition
      } else {
        x = at(frontier, k - 1, d - 1) + 1;  // right: a removal
      }
      int y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      next[k + d + 1] = x;
      if (x >= n && y >= m) {
        trace.push_back(std::move(next));
        // Walk back through the rounds.
        std::vector<Op> reversed;
        int cx = n, cy = m;
        for (int r = d; r > 0; --r) {
          const std::vector<int>& prev = trace[r - 1];
          const int ck = cx - cy;
          auto p = [&](int kk) { return prev[kk + (r - 1) + 1]; };
          const bool down = ck == -r || (ck != r && p(ck - 1) < p(ck + 1));
          const int pk = down ? ck + 1 : ck - 1;
          const int px = p(pk);
          const int py = px - pk;
          const int sx = down ? px : px + 1;  // where this round's snake starts
          while (cx > sx) reversed.push_back(Op::kKeep), --cx, --cy;
          reversed.push_back(down ? Op::kAdd : Op::kRemove);
          cx = px;
          cy = py;
        }
        while (cx > 0) reversed.push_back(Op::kKeep), --cx;
        script->assign(reversed.rbegin(), reversed.rend());
        return true;
      }
    }
    trace.push_back(next);
    frontier = std::move(next);
  }
  return false;
}

struct Hunk {
  size_t from = 0, to = 0;  // the script's ops [from, to)
};

std::string range(size_t start, size_t count) {
  // Lines are numbered from 1; an empty range names the line before it.
  if (count == 0) return fmt::format("{},0", start);
  if (count == 1) return fmt::format("{}", start + 1);
  return fmt::format("{},{}", start + 1, count);
}

}  // namespace

std::string UnifiedDiff(std::string_view before, std::string_view after, std::string_view labelBefore,
                        std::string_view labelAfter, int context) {
  if (before == after) return "";
  const std::vector<std::string_view> a = splitLines(before);
  const std::vector<std::string_view> b = splitLines(after);

  // A common beginning and end cost no search.
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  const std::vector<std::string_view> midA(a.begin() + static_cast<std::ptrdiff_t>(head),
                                           a.end() - static_cast<std::ptrdiff_t>(tail));
  const std::vector<std::string_view> midB(b.begin() + static_cast<std::ptrdiff_t>(head),
                                           b.end() - static_cast<std::ptrdiff_t>(tail));
  std::vector<Op> script(head, Op::kKeep);
  std::vector<Op> middle;
  if (!shortestEdit(midA, midB, kMaxEditDistance, &middle)) {
    middle.assign(midA.size(), Op::kRemove);
    middle.insert(middle.end(), midB.size(), Op::kAdd);
  }
  script.insert(script.end(), middle.begin(), middle.end());
  script.insert(script.end(), tail, Op::kKeep);

  // Group the changes into hunks.
  const size_t ctx = static_cast<size_t>(std::max(context, 0));
  std::vector<Hunk> hunks;
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] == Op::kKeep) continue;
    size_t end = i;
    while (end < script.size() && script[end] != Op::kKeep) ++end;
    const size_t from = i >= ctx ? i - ctx : 0;
    const size_t to = std::min(script.size(), end + ctx);
    if (!hunks.empty() && from <= hunks.back().to) {
      hunks.back().to = to;
    } else {
      hunks.push_back({from, to});
    }
    i = end - 1;
  }

  std::string out = fmt::format("--- {}\n+++ {}\n", labelBefore, labelAfter);
  size_t ai = 0, bi = 0, pos = 0;  // lines of a and b before script position pos
  auto advance = [&](size_t until) {
    for (; pos < until; ++pos) {
      if (script[pos] != Op::kAdd) ++ai;
      if (script[pos] != Op::kRemove) ++bi;
    }
  };
  for (const Hunk& h : hunks) {
    advance(h.from);
    size_t countA = 0, countB = 0;
    for (size_t i = h.from; i < h.to; ++i) {
      if (script[i] != Op::kAdd) ++countA;
      if (script[i] != Op::kRemove) ++countB;
    }
    out += fmt::format("@@ -{} +{} @@\n", range(ai, countA), range(bi, countB));
    for (size_t i = h.from; i < h.to; ++i) {
      const std::string_view line = script[i] == Op::kAdd ? b[bi] : a[ai];
      out += static_cast<char>(script[i]);
      out += line;
      if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
      if (script[i] != Op::kAdd) ++ai;
      if (script[i] != Op::kRemove) ++bi;
      ++pos;
    }
  }
  return out;
}

}  // namespace arkvale::diff
