/*
 * Builds a multi-keyword byte matcher and scans buffers with it. compile sorts the keywords and
 * walks their trie breadth first: for a state with children, findBase picks the cells, occupyState
 * takes them off the free list, and fail links and outputs are then derived from shallower states.
 * The free list lives inside base and check themselves, so a cell's entries change meaning once it
 * is occupied. Scanning only reads the finished arrays, carrying one state from byte to byte.
 */
#include "security/log/matcher.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace arkvale::security {
namespace {

constexpr std::size_t kReservedCells = 2048;

std::string renderList(const std::vector<std::int64_t>& values) { return fmt::format("[{}]", fmt::join(values, " ")); }

}  // namespace

Matcher::Matcher() {
  base.reserve(kReservedCells);
  check.reserve(kReservedCells);
  fail.reserve(kReservedCells);
  output.reserve(kReservedCells);
  base.push_back(0);
  check.push_back(0);
  fail.push_back(0);
  output.emplace_back();
  rejections.push_back(0);
}

Matcher Matcher::CompileByteSlices(std::vector<std::string> keywords) {
  Matcher m;
  m.compile(keywords);
  return m;
}

// The by-value parameter receives a copy, so sorting and erasing leave the caller's list
// untouched.
Matcher Matcher::CompileStrings(const std::vector<std::string>& keywords) { return CompileByteSlices(keywords); }

std::int64_t Matcher::firstFreeState() const { return check[0] == 0 ? -1 : -check[0]; }

std::int64_t Matcher::lastFreeState() const {
  std::int64_t first = firstFreeState();
  return first == -1 ? -1 : -base[first];
}

// The end mark -1 cannot be confused with a link to cell 1: the list ascends and cell 0 is never
// on it, so cell 1 can only be its head.
std::int64_t Matcher::nextFreeState(std::int64_t f) const { return check[f] == -1 ? -1 : -check[f]; }

void Matcher::increaseSize(std::int64_t n) {
  for (std::int64_t k = 0; k < n; ++k) {
    auto i = static_cast<std::int64_t>(base.size());
    base.push_back(0);
    check.push_back(0);
    fail.push_back(0);
    output.emplace_back();
    rejections.push_back(0);
    if (searchFrom == -1) searchFrom = i;
    std::int64_t head = firstFreeState();
    if (head == -1) {
      check[0] = -i;
      base[i] = -i;
      check[i] = -1;
    } else {
      // The head stores the tail, so appending needs no walk; new cells have the highest index,
      // which keeps the list ascending.
      std::int64_t tail = -base[head];
      base[i] = -tail;
      check[i] = -1;
      base[head] = -i;
      check[tail] = -i;
    }
  }
}

void Matcher::occupyState(std::int64_t i, std::int64_t parent) {
  // Must come first, because the link to the next free cell is lost once check[i] holds the
  // parent.
  if (i == searchFrom) searchFrom = nextFreeState(i);
  std::int64_t head = firstFreeState();
  std::int64_t tail = lastFreeState();
  if (head == tail) {
    check[0] = 0;
  } else if (i == head) {
    // The new head inherits the tail link that the old head kept in base.
    check[0] = check[i];
    base[-check[i]] = base[i];
  } else if (i == tail) {
    base[head] = base[i];
    check[-base[i]] = -1;
  } else {
    check[-base[i]] = check[i];
    base[-check[i]] = base[i];
  }
  check[i] = parent;
  base[i] = kLeafBase;
}

std::int64_t Matcher::findBase(const std::vector<unsigned char>& bytes) {
  if (bytes.empty()) return kLeafBase;
  const std::int64_t a = bytes.front();
  const std::int64_t z = bytes.back();
  // One child fits into any free cell: the first one. Several children start the walk at
  // searchFrom, past the cells that have already turned such children away too often.
  std::int64_t d = bytes.size() == 1 ? firstFreeState() : searchFrom;
  for (; d != -1; d = nextFreeState(d)) {
    bool fits = true;
    // Starts at 1 because d, the cell for the first byte, comes from the free list.
    for (std::size_t k = 1; k < bytes.size(); ++k) {
      std::int64_t cell = d + bytes[k] - a;
      if (cell >= size()) break;  // this and every later child lands in new cells
      if (check[cell] >= 0) {
        fits = false;
        break;
      }
    }
    if (fits) {
      skipWornOutCells();
      // Grows just enough for the last child: with d = 5, a = 97, z = 99 and 6 cells, cell 7 is
      // needed, so 2 are added.
      if (d + (z - a) >= size()) increaseSize(d + (z - a) - size() + 1);
      // The result may be negative: d = 1 and a = 97 give -96, and adding 97 leads back to cell 1.
      return d - a;
    }
    ++rejections[d];
  }
  skipWornOutCells();
  std::int64_t old_size = size();
  increaseSize(z - a + 1);
  return old_size - a;
}

// Rejections never decrease along the free list from searchFrom (each walk adds one to a
// stretch that begins there), so the cells that reached the limit form a prefix.
void Matcher::skipWornOutCells() {
  while (searchFrom != -1 && rejections[searchFrom] >= kMaxRejections) searchFrom = nextFreeState(searchFrom);
}

void Matcher::setFailState(std::int64_t d, std::int64_t s, std::int64_t depth, unsigned char c) {
  // The root's children keep fail 0. Searching from the root would find the edge just made and
  // link d to itself, so next would loop forever.
  if (depth == 0) return;
  // fail[s] is shallower than s, so the breadth-first order has already placed its children.
  for (std::int64_t f = fail[s];; f = fail[f]) {
    if (hasEdge(f, c)) {
      fail[d] = base[f] + c;
      return;
    }
    if (f == 0) return;
  }
}

// This assignment replaces the whole list, so it must follow setFailState and precede adding d's
// own length.
void Matcher::unionFailOutput(std::int64_t d) { output[d] = output[fail[d]]; }

void Matcher::compile(std::vector<std::string>& keywords) {
  std::erase_if(keywords, [](const std::string& k) { return k.empty(); });
  // std::string orders by unsigned bytes, a proper prefix before its extensions.
  std::sort(keywords.begin(), keywords.end());

  std::vector<trienode> queue;
  queue.reserve(kReservedCells);
  queue.push_back({0, 0, 0, static_cast<std::int64_t>(keywords.size())});
  std::vector<unsigned char> bytes;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    // Copied, since push_back below may reallocate the queue.
    const trienode node = queue[head];
    const std::int64_t s = node.state;
    const auto depth = static_cast<std::size_t>(node.depth);
    if (node.start >= node.end) {
      base[s] = kLeafBase;
      continue;
    }
    bytes.clear();
    for (std::int64_t k = node.start; k < node.end; ++k) {
      auto c = static_cast<unsigned char>(keywords[k][depth]);
      if (bytes.empty() || c != bytes.back()) bytes.push_back(c);
    }
    const std::int64_t b = findBase(bytes);
    base[s] = b;
    std::int64_t j = node.start;
    for (unsigned char c : bytes) {
      const std::int64_t d = b + c;
      occupyState(d, s);
      setFailState(d, s, node.depth, c);
      unionFailOutput(d);
      std::int64_t m = j;
      for (;;) {
        // Keywords ending at d sort first in their group, so advancing j drops them from the child
        // range. For a, ab, b at the root, byte a records length 1 and queues [1, 2), leaving only
        // ab.
        if (keywords[m].size() <= depth + 1) {
          output[d].push_back(static_cast<std::int64_t>(keywords[m].size()));
          ++j;
        }
        if (m + 1 < node.end && static_cast<unsigned char>(keywords[m + 1][depth]) == c) {
          ++m;
        } else {
          break;
        }
      }
      queue.push_back({d, node.depth + 1, j, m + 1});
      j = m + 1;
    }
  }
  rejections = {};  // only needed while building
}

std::vector<Match> Matcher::FindAllByteSlice(std::span<const char> buffer) const {
  std::vector<Match> matches;
  std::int64_t s = 0;
  const auto n = static_cast<std::int64_t>(buffer.size());
  for (std::int64_t i = 0; i < n; ++i) {
    s = next(s, static_cast<unsigned char>(buffer[i]));
    for (std::int64_t len : output[s]) {
      // A keyword of length 2 ending at offset 5 starts at 4.
      std::int64_t index = i - len + 1;
      matches.push_back({std::string_view(buffer.data() + index, static_cast<std::size_t>(len)), index});
    }
  }
  return matches;
}

std::vector<Match> Matcher::FindAllString(std::string_view text) const {
  return FindAllByteSlice(std::span<const char>(text.data(), text.size()));
}

std::string Matcher::String() const {
  std::vector<std::string> outputs;
  outputs.reserve(output.size());
  for (const auto& o : output) outputs.push_back(renderList(o));
  return fmt::format("\nBase:   {}\nCheck:  {}\nFail:   {}\nOutput: [{}]\n", renderList(base), renderList(check),
                     renderList(fail), fmt::join(outputs, " "));
}

}  // namespace arkvale::security
