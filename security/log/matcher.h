// Matcher: an Aho-Corasick automaton over bytes whose trie is a double-array trie.
//
// Four parallel arrays indexed by state number (cell) hold the whole automaton. State 0
// is the root. In an occupied cell s:
//   base[s]   the offset of s's children (child for byte c is cell base[s] + c), or
//             kLeafBase when s has no children;
//   check[s]  the parent state (0 or more); cell 0 holds minus the first free cell, or 0
//             when no cell is free;
//   fail[s]   the state of the longest proper suffix of s's string that is a trie prefix;
//   output[s] the lengths of all keywords that are suffixes of s's string, shortest first
//             (a keyword given twice is listed twice).
// Free cells form one list in ascending cell order: check[f] is minus the next free cell
// (-1 in the last), base[f] minus the previous one (the first free cell holds minus the
// last). Matching is byte-exact over all 256 byte values.
//
// A matcher is built once by CompileByteSlices / CompileStrings and is immutable after;
// any number of threads may scan it at once.
#ifndef ARKVALE_SECURITY_LOG_MATCHER_H_
#define ARKVALE_SECURITY_LOG_MATCHER_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace arkvale::security {

// One occurrence of a keyword.
struct Match {
  std::string_view Word;  // view of the scanned buffer, Index through Index + length - 1
  std::int64_t Index;     // offset of the match's first byte
};

class Matcher {
 public:
  // base of a state without children: base + c stays negative for every byte c.
  static constexpr std::int64_t kLeafBase = -1867;

  // Builds a matcher for `keywords` (sorted in place). Empty keywords are skipped.
  static Matcher CompileByteSlices(std::vector<std::string> keywords);
  // Same, from a list the caller keeps.
  static Matcher CompileStrings(const std::vector<std::string>& keywords);

  // Every occurrence in `buffer`, by ascending end position, and for one end position
  // from the shortest keyword to the longest. Word views point into `buffer`.
  std::vector<Match> FindAllByteSlice(std::span<const char> buffer) const;
  // Same for a text; Word views point into `text`.
  std::vector<Match> FindAllString(std::string_view text) const;

  // Debug dump: "\nBase:   [..]\nCheck:  [..]\nFail:   [..]\nOutput: [[..] ..]\n".
  std::string String() const;

  // The edge test: whether state s has a child for byte c.
  bool hasEdge(std::int64_t s, unsigned char c) const {
    std::int64_t t = base[s] + c;
    return t > 0 && t < static_cast<std::int64_t>(check.size()) && check[t] == s;
  }
  // One scan step: follows fail links from s until an edge for c exists (or the root is
  // reached) and takes it.
  std::int64_t next(std::int64_t s, unsigned char c) const {
    while (s != 0 && !hasEdge(s, c)) s = fail[s];
    return hasEdge(s, c) ? base[s] + c : 0;
  }

  // Number of cells.
  std::int64_t size() const { return static_cast<std::int64_t>(base.size()); }
  // Keyword lengths that end at state s (see the file comment).
  const std::vector<std::int64_t>& outputOf(std::int64_t s) const { return output[s]; }

  // Raw arrays, for callers that drive the automaton themselves.
  const std::int64_t* baseData() const { return base.data(); }
  const std::int64_t* checkData() const { return check.data(); }
  const std::int64_t* failData() const { return fail.data(); }

 private:
  // One entry of the breadth-first build queue: a state, the length of its string and the
  // range [start, end) of sorted keywords that continue below it.
  struct trienode {
    std::int64_t state, depth, start, end;
  };

  Matcher();
  void compile(std::vector<std::string>& keywords);
  std::int64_t findBase(const std::vector<unsigned char>& bytes);
  void occupyState(std::int64_t i, std::int64_t parent);
  void increaseSize(std::int64_t n);
  std::int64_t firstFreeState() const;
  std::int64_t lastFreeState() const;
  std::int64_t nextFreeState(std::int64_t f) const;
  void setFailState(std::int64_t d, std::int64_t s, std::int64_t depth, unsigned char c);
  void unionFailOutput(std::int64_t d);

  void skipWornOutCells();

  std::vector<std::int64_t> base;
  std::vector<std::int64_t> check;
  std::vector<std::int64_t> fail;
  std::vector<std::vector<std::int64_t>> output;

  // Build-only state that keeps the base search linear. Children are placed first fit
  // over the free list, except that a state with several children is not offered a free
  // cell that has already turned down kMaxRejections such states: the walk for them
  // starts at searchFrom, the first free cell below that count (-1: none; the next cell
  // appended). Without this, free cells that fit no wide set of children pile up at the
  // front of the list and every later search walks all of them. A state with one child
  // still takes the first free cell, so the arrays stay dense.
  static constexpr std::uint32_t kMaxRejections = 64;
  std::vector<std::uint32_t> rejections;  // per cell: times it turned a candidate down
  std::int64_t searchFrom = -1;
};

}  // namespace arkvale::security

#endif  // ARKVALE_SECURITY_LOG_MATCHER_H_
