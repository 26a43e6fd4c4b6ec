// Masks the input with the default desensitizer and with one whose settings (words,
// white list, injection symbols, lengths, separators, case sensitivity) the fuzzer chooses.
// A masked message keeps its length, changes bytes only into the replacement bytes, and is
// the same through every masking operation; a message that begins with the ignore tag is
// left alone.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "security/log/desensitizer.h"

namespace {

using arkvale::security::Desensitizer;

void CheckMask(const Desensitizer& d, const std::string& in) {
  const std::string out = d.DesensitizeString(in);
  FUZZ_CHECK(out.size() == in.size(), "length %zu became %zu", in.size(), out.size());
  const char star = d.SensitiveReplacement == 0 ? '*' : d.SensitiveReplacement;
  const char dot = d.InjectionReplacement == 0 ? '.' : d.InjectionReplacement;
  for (std::size_t i = 0; i < in.size(); ++i) {
    FUZZ_CHECK(out[i] == in[i] || out[i] == star || out[i] == dot, "byte %zu became %d", i, out[i]);
  }
  if (!d.IgnoreTag.empty() && in.starts_with(d.IgnoreTag)) FUZZ_CHECK(out == in, "ignored message changed");

  std::string inPlace = in;
  d.DesensitizeStringUnsafe(inPlace);
  FUZZ_CHECK(inPlace == out, "in-place masking differs");
  std::vector<char> buffer(in.begin(), in.end());
  const std::vector<char> copy = d.DesensitizeCopy(buffer);
  FUZZ_CHECK(std::string(buffer.begin(), buffer.end()) == in, "copy changed its argument");
  FUZZ_CHECK(std::string(copy.begin(), copy.end()) == out, "copy differs");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  arkvale::fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<Desensitizer> defaults = arkvale::security::NewDesensitizer();
  FuzzedDataProvider provider(data, size);

  std::unique_ptr<Desensitizer> d = arkvale::security::DefaultDesensitizer();
  d->CaseSensitive = provider.ConsumeBool();
  d->ReplaceLength = provider.ConsumeIntegralInRange<std::int64_t>(1, 40);
  d->LogMaxLength = provider.ConsumeIntegralInRange<std::int64_t>(-1, 300);
  if (provider.ConsumeBool()) d->SensitiveReplacement = provider.ConsumeIntegral<char>();
  if (provider.ConsumeBool()) d->InjectionReplacement = provider.ConsumeIntegral<char>();
  if (provider.ConsumeBool()) d->InjectionSymbols = provider.ConsumeRandomLengthString(8);
  // The default words make Initialize build large tables: keep them in one run of eight,
  // so that most runs go to the masking itself.
  if (provider.ConsumeIntegralInRange(0, 7) != 7) d->SensitiveWords.clear();
  for (int i = 0, n = provider.ConsumeIntegralInRange(0, 6); i < n; ++i) {
    d->SensitiveWords.push_back(provider.ConsumeRandomLengthString(12));
  }
  for (int i = 0, n = provider.ConsumeIntegralInRange(0, 3); i < n; ++i) {
    d->WhiteList.push_back(provider.ConsumeRandomLengthString(12));
  }
  for (int i = 0, n = provider.ConsumeIntegralInRange(0, 3); i < n; ++i) {
    const char c = provider.ConsumeIntegral<char>();
    d->Separators[c] = static_cast<arkvale::security::Strategy>(provider.ConsumeIntegralInRange(0, 2));
  }
  if (provider.ConsumeBool()) d->IgnoreTag = provider.ConsumeRandomLengthString(4);
  d->Initialize();
  const std::string message = provider.ConsumeRemainingBytesAsString();

  CheckMask(*defaults, message);
  CheckMask(*d, message);
  return 0;
}
