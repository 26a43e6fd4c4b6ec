// Desensitizer: masks the values that follow credential-like keywords in log messages.
//
// In one left-to-right pass over a message it finds sensitive keywords (unless
// CaseSensitive, the words are lower-cased with full Unicode case mapping and the
// message's ASCII letters are folded to lower case) and replaces the bytes that follow each one
// with SensitiveReplacement, at most ReplaceLength of them; the masked run ends early
// where another keyword or a white-listed word begins, and at separator bytes whose
// Strategy is StrategyStop. Injection symbols (line breaks and other control bytes) become
// InjectionReplacement. A message beginning with IgnoreTag is left alone, and keywords are
// searched only in the first LogMaxLength bytes. The keyword itself stays readable and a
// message never changes its length.
//
// Life cycle: DefaultDesensitizer() gives a record with the default settings; change
// settings, then call Initialize() once, which derives the word sets and the two keyword
// matchers. InjectionSymbols, SensitiveWords, CaseSensitive and WhiteList are read by
// Initialize only; the other settings are read on every masking call. A masking call made
// before Initialize initialises the record first, so no message escapes unmasked.
//
// Thread-safety: Initialize is serialised by an internal mutex. After it, the masking
// operations, Contains and the find operations only read, so any number of threads may
// call them at once on different buffers; settings must not be changed concurrently.
#ifndef ARKVALE_SECURITY_LOG_DESENSITIZER_H_
#define ARKVALE_SECURITY_LOG_DESENSITIZER_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/collection/set.h"
#include "platform/status/status.h"
#include "security/log/matcher.h"

namespace arkvale::security {

// What a separator byte does inside a masked run. Values other than these two mask the
// byte like any other.
enum Strategy : std::int64_t {
  StrategySkip = 0,  // the byte stays, masking goes on after it
  StrategyStop = 1,  // the byte stays, the masked run ends, the scan resumes after it
};

// Environment variable with extra sensitive words, comma-separated, that
// DefaultDesensitizer appends to the default list (for deployment-specific credential
// field names). Entries are taken as they stand; empty entries are skipped, and an entry
// longer than kMaxSensitiveWordLength bytes is skipped with a warning on the log that
// names the variable and the entry's position and length (never the entry itself).
inline constexpr const char* kSensitiveWordsEnv = "ARKVALE_LOG_SENSITIVE_WORDS";
// Longest entry of kSensitiveWordsEnv that is taken, in bytes. Every masking call looks
// ahead by the longest word's length, so one huge word would slow every log line.
inline constexpr std::size_t kMaxSensitiveWordLength = 256;

class Desensitizer {
 public:
  Desensitizer(const Desensitizer&) = delete;
  Desensitizer& operator=(const Desensitizer&) = delete;

  // Settings.
  std::int64_t LogMaxLength = 0;  // keywords are searched in this many leading bytes; <= 0: all
  std::string InjectionSymbols;   // bytes replaced wherever they appear
  char InjectionReplacement = 0;  // what an injection symbol becomes; 0 means '.'
  std::vector<std::string> SensitiveWords;
  bool CaseSensitive = false;      // false: words lower-cased (full Unicode), ASCII letters of the text folded
  char SensitiveReplacement = 0;   // what a masked byte becomes; 0 means '*'
  std::int64_t ReplaceLength = 0;  // bytes masked after a keyword at most; must be >= 1
  std::unordered_map<char, Strategy> Separators;
  std::string IgnoreTag;               // a message starting with it is not changed; empty: no test
  std::vector<std::string> WhiteList;  // words never masked; they also end a masked run

  // Derives the word sets and matchers from the settings; later calls do nothing. With a
  // ReplaceLength below 1 it writes "initialize desensitizer failed, error: invalid replace
  // length" through the console driver (core/log) and throws corelog::PanicError; likewise
  // with "too many keyword states" for word lists whose masking tables would not fit
  // 32-bit entries (far beyond what the environment variable can hold).
  void Initialize();

  // Masks `buffer` in place.
  void Desensitize(std::span<char> buffer) const;
  // Masks a copy of `buffer`.
  std::vector<char> DesensitizeCopy(std::span<const char> buffer) const;
  // Masks a copy of `text`.
  std::string DesensitizeString(std::string_view text) const;
  // Masks `text`'s own storage in place; allocates nothing.
  void DesensitizeStringUnsafe(std::string& text) const;

  // Whether `word` (lower-cased unless CaseSensitive) is exactly one of the sensitive
  // words. Lower-casing, here and of the words themselves, applies the full,
  // language-independent mappings of the Unicode character database to UTF-8 text,
  // including those that expand (U+0130 becomes "i" followed by U+0307) or depend on
  // context (a final capital sigma becomes U+03C2); ill-formed UTF-8 bytes are kept.
  bool Contains(std::string_view word) const;

  // The sensitive-word matcher's operations (byte-exact, no case folding).
  std::vector<Match> FindAllByteSlice(std::span<const char> buffer) const;
  std::vector<Match> FindAllString(std::string_view text) const;
  std::string String() const;

 private:
  friend std::unique_ptr<Desensitizer> DefaultDesensitizer();
  Desensitizer() = default;

  // One matcher's transitions laid out for the masking loop: the result of Matcher::next
  // for every state and every byte, precomputed. Bytes that behave alike share a column.
  // A state's row is its number shifted left by `shift`; an entry of `delta` is the next
  // state's row, plus 1 when a keyword ends in that state. Each column is stored twice
  // (at an even index and the odd one after it), so a row with that flag set indexes the
  // same entries and the loop never has to clear it. Size: states x 2^shift x 4 bytes,
  // about 0.7 MB for the default words. With all 256 byte values as labels there are 257
  // columns, so a column index needs more than 8 bits.
  struct automaton {
    std::array<std::uint16_t, 256> column{};  // raw byte (after case folding) -> even index
    int shift = 1;
    std::vector<std::uint32_t> delta;
    std::vector<std::int64_t> longest;  // per state: length of the longest keyword ending there, or 0
    std::vector<std::int64_t> depth;    // per state: length of its string
    // Fills the tables from `m`, in time linear in the number of states times columns.
    // Fails when a row index would not fit in 32 bits.
    Status build(const Matcher& m, const std::array<unsigned char, 256>& fold);
    std::uint32_t step(std::uint32_t row, char byte) const {
      return delta[row + column[static_cast<unsigned char>(byte)]];
    }
    static bool ends(std::uint32_t row) { return (row & 1) != 0; }
    // Length of the longest keyword that ends in the state of `row`.
    std::int64_t longestAt(std::uint32_t row) const { return longest[row >> shift]; }
    std::int64_t depthAt(std::uint32_t row) const { return depth[row >> shift]; }
    // Feeds bytes i, i+1, ... below `limit` to the automaton, starting in `row`, and stops
    // after the first byte at which a keyword ends; returns that byte's position (or
    // `limit`) and leaves the state after it in `row`. `depth` is at least the length of
    // the longest keyword.
    std::int64_t nextEnd(const char* buffer, std::int64_t i, std::int64_t limit, std::uint32_t& row,
                         std::int64_t depth) const;
    // The state after feeding bytes [from, to] to the automaton, starting in `row`.
    std::uint32_t feed(const char* buffer, std::int64_t from, std::int64_t to, std::uint32_t row) const;
  };

  Status validate();
  void ensureInitialized() const;
  void findAllAndReplace(char* buffer, std::int64_t n) const;
  template <bool kWhite>
  void scan(char* buffer, std::int64_t n) const;
  template <bool kWhite>
  std::int64_t replace(char* buffer, std::int64_t n, std::int64_t p, std::uint32_t s, std::uint32_t w) const;

  std::mutex mutex;  // serialises Initialize; guards every field below until `initialized`
  std::atomic<bool> initialized{false};
  // Derived by Initialize, read-only afterwards.
  std::unique_ptr<collection::Set<unsigned char>> injectionSymbolsSet;
  std::unique_ptr<collection::Set<std::string>> sensitiveWordsSet;
  std::int64_t maxWordLength = 0;
  bool lowerWords = true;               // !CaseSensitive as Initialize saw it
  std::optional<Matcher> matcher;       // sensitive words plus one keyword per injection symbol
  std::optional<Matcher> whiteMatcher;  // white-listed words
  automaton sensitive, white;
  std::array<bool, 256> isInjectionSymbol{};  // membership in injectionSymbolsSet
};

// A record with the default settings (not initialised): LogMaxLength 2000, the six
// injection symbols LF CR FF BS VT DEL replaced by '.', the default sensitive words plus
// those of ARKVALE_LOG_SENSITIVE_WORDS, case-insensitive, '*' for 20 bytes, no separators,
// IgnoreTag "[Ignore]", empty white list.
std::unique_ptr<Desensitizer> DefaultDesensitizer();
// DefaultDesensitizer, then Initialize.
std::shared_ptr<Desensitizer> NewDesensitizer();

// The built-in sensitive words as one comma-separated text. Exposed for tests.
std::string_view DefaultSensitiveWords();

}  // namespace arkvale::security

#endif  // ARKVALE_SECURITY_LOG_DESENSITIZER_H_
