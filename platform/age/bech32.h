// Bech32 (BIP 173 checksum and character set) as the age format uses it: no limit on the
// length of a string, and a human-readable part of any case.
//
// A string is either all lower case or all upper case; the checksum is computed over the
// lower-case form, and Decode returns the human-readable part in lower case.
//
// Thread-safe: no state.
#ifndef ARKVALE_PLATFORM_AGE_BECH32_H_
#define ARKVALE_PLATFORM_AGE_BECH32_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"

namespace arkvale::age::bech32 {

// `data` (8-bit bytes) under the human-readable part `hrp`, with the checksum. The result
// is upper case when `hrp` holds an upper-case letter, lower case otherwise. `hrp` must be
// 1 or more printable ASCII characters (33..126) of one case.
std::string Encode(std::string_view hrp, std::span<const std::uint8_t> data);

struct Decoded {
  std::string hrp;                 // lower case
  std::vector<std::uint8_t> data;  // the 8-bit bytes
};

// Parses a Bech32 string. Errors (texts start with "invalid Bech32 string: "): mixed case,
// characters outside 33..126, no "1" separator, an empty human-readable part, fewer than
// six checksum characters, a character outside the data alphabet, a wrong checksum, and
// padding bits that are not zero or more than four of them.
Result<Decoded> Decode(std::string_view text);

}  // namespace arkvale::age::bech32

#endif  // ARKVALE_PLATFORM_AGE_BECH32_H_
