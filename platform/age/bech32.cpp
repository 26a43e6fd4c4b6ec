/*
 * Converts bytes to Bech32 text and back, regrouping them between 8 and 5 bits and guarding them
 * with a six-character checksum. Both directions feed the same lower-case prefix expansion to one
 * checksum function: Encode solves for the six values that make the result 1, Decode requires that
 * result. No maximum length is enforced.
 */
#include "platform/age/bech32.h"

#include <array>
#include <cctype>

namespace arkvale::age::bech32 {

namespace {

// A character's position is its 5-bit value: 'q' is 0, 'l' is 31. '1' is absent, which Decode's
// separator search relies on.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::uint32_t Polymod(const std::vector<std::uint8_t>& values) {
  constexpr std::array<std::uint32_t, 5> kGenerator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    std::uint32_t top = chk >> 25;
    // The state is 30 bits, six 5-bit symbols; the mask drops the top symbol, which the loop below
    // folds back in.
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if (((top >> i) & 1) != 0) chk ^= kGenerator[i];
    }
  }
  return chk;
}

// The human-readable part expanded for the checksum, followed by `data` (5-bit values).
std::vector<std::uint8_t> ChecksumInput(std::string_view hrp, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> values;
  values.reserve(hrp.size() * 2 + 1 + data.size() + 6);
  // High bits, a zero, then low five bits: "age" gives 3 3 3 0 1 7 5.
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c) >> 5);
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c) & 31);
  values.insert(values.end(), data.begin(), data.end());
  return values;
}

// The reason never quotes the input, which may be a secret key.
Status Invalid(std::string_view why) { return Status::Errorf("invalid Bech32 string: {}", why); }

}  // namespace

std::string Encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  bool upper = false;
  std::string lowerHrp;
  for (char c : hrp) {
    if (std::isupper(static_cast<unsigned char>(c)) != 0) upper = true;
    lowerHrp += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // 8-bit bytes to 5-bit groups, the last one padded with zero bits.
  std::vector<std::uint8_t> values;
  values.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t byte : data) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      values.push_back((acc >> bits) & 31);
    }
  }
  // 32 bytes are 256 bits: 51 groups and one bit left, shifted up by four to make the 52nd.
  if (bits > 0) values.push_back((acc << (5 - bits)) & 31);

  std::vector<std::uint8_t> input = ChecksumInput(lowerHrp, values);
  input.resize(input.size() + 6, 0);
  // Computed over six zero placeholders; the XOR makes the finished string check to 1.
  std::uint32_t mod = Polymod(input) ^ 1;
  std::string out = lowerHrp + "1";
  for (std::uint8_t v : values) out += kCharset[v];
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  if (upper) {
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

Result<Decoded> Decode(std::string_view text) {
  bool lower = false;
  bool upper = false;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126) return Invalid("character outside the printable range");
    if (std::islower(byte) != 0) lower = true;
    if (std::isupper(byte) != 0) upper = true;
  }
  if (lower && upper) return Invalid("mixed case");
  // The last '1' separates, so the prefix may itself contain one.
  std::size_t separator = text.rfind('1');
  if (separator == std::string_view::npos) return Invalid("no separator");
  if (separator == 0) return Invalid("empty human-readable part");
  if (text.size() - separator - 1 < 6) return Invalid("too short a checksum");

  Decoded out;
  for (char c : text.substr(0, separator)) out.hrp += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::uint8_t> values;
  values.reserve(text.size() - separator - 1);
  for (char c : text.substr(separator + 1)) {
    std::size_t v = kCharset.find(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (v == std::string_view::npos) return Invalid("character outside the data alphabet");
    values.push_back(static_cast<std::uint8_t>(v));
  }
  if (Polymod(ChecksumInput(out.hrp, values)) != 1) return Invalid("wrong checksum");
  values.resize(values.size() - 6);

  std::uint32_t acc = 0;
  int bits = 0;
  out.data.reserve(values.size() * 5 / 8);
  for (std::uint8_t v : values) {
    // At most 7 bits are pending before 5 more arrive, so 12 bits suffice.
    acc = ((acc << 5) | v) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 5) return Invalid("more than four padding bits");
  // Moves the leftover bits to the top of a byte; with none left the result is zero and passes.
  if (((acc << (8 - bits)) & 0xff) != 0) return Invalid("non-zero padding bits");
  return out;
}

}  // namespace arkvale::age::bech32
