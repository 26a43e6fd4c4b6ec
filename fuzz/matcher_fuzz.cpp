// Builds a keyword matcher from fuzzer-chosen keywords and scans a fuzzer-chosen text: the
// matches are exactly those of a naive search, in the matcher's order (by end position,
// then shortest keyword first; a keyword given twice matches twice).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "security/log/matcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<std::string> keywords;
  for (int i = 0, n = provider.ConsumeIntegralInRange(0, 24); i < n; ++i) {
    keywords.push_back(provider.ConsumeRandomLengthString(16));
  }
  const std::string text = provider.ConsumeRemainingBytesAsString();
  const arkvale::security::Matcher m = arkvale::security::Matcher::CompileStrings(keywords);
  const std::vector<arkvale::security::Match> got = m.FindAllString(text);

  // (end, length, index) of every occurrence of every non-empty keyword.
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> want;
  for (const std::string& k : keywords) {
    if (k.empty()) continue;
    for (std::size_t at = text.find(k); at != std::string::npos; at = text.find(k, at + 1)) {
      want.emplace_back(at + k.size(), k.size(), at);
    }
  }
  std::sort(want.begin(), want.end());
  FUZZ_CHECK(got.size() == want.size(), "%zu matches, a naive search finds %zu", got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto [end, length, index] = want[i];
    FUZZ_CHECK(got[i].Index == static_cast<std::int64_t>(index) && got[i].Word.size() == length,
               "match %zu is (%lld, %zu), want (%zu, %zu)", i, static_cast<long long>(got[i].Index), got[i].Word.size(),
               index, length);
    FUZZ_CHECK(got[i].Word == text.substr(index, length), "match %zu has other bytes", i);
  }
  // The same scan over the caller's buffer points into that buffer.
  const std::vector<arkvale::security::Match> views = m.FindAllByteSlice(text);
  FUZZ_CHECK(views.size() == got.size(), "FindAllByteSlice finds %zu", views.size());
  for (const auto& v : views) {
    FUZZ_CHECK(v.Word.data() == text.data() + v.Index, "a view does not point into the buffer");
  }
  return 0;
}
