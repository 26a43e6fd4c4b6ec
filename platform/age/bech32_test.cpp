/*
 * Checks Bech32 encoding and decoding against known strings, against each other on byte sequences
 * of several lengths, and against malformed input, where a fragment of the error text tells the
 * refusals apart.
 */
#include "platform/age/bech32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace arkvale::age::bech32 {
namespace {

TEST(Bech32Test, ValidStringsOfTheReferenceDecodeAndEncodeBack) {
  // Valid checksums listed with BIP 173 (those whose data is whole bytes round-trip).
  for (const std::string text : {"A12UEL5L", "a12uel5l", "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", "?1ezyfcl"}) {
    SCOPED_TRACE(text);
    Result<Decoded> d = Decode(text);
    ASSERT_TRUE(d.ok()) << d.status().message();
  }
  // The six characters after the separator are all checksum, which leaves the data empty.
  Result<Decoded> d = Decode("A12UEL5L");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->hrp, "a");
  EXPECT_TRUE(d->data.empty());
  EXPECT_EQ(Encode("A", d->data), "A12UEL5L");
  EXPECT_EQ(Encode("a", d->data), "a12uel5l");
}

TEST(Bech32Test, RoundTripsBytesWithoutALengthLimit) {
  std::vector<std::uint8_t> data(200);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 1);
  // One byte leaves 2 padding bits, 32 bytes leave 4, and 5 bytes fill eight characters exactly.
  // 200 bytes make 320 data characters, 330 in all with "age", the separator and the checksum.
  for (std::size_t n : {0, 1, 5, 32, 200}) {
    std::vector<std::uint8_t> part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    std::string text = Encode("age", part);
    EXPECT_GT(text.size(), n > 50 ? 90u : 0u);  // longer than BIP 173 allows, still accepted
    Result<Decoded> back = Decode(text);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(back->hrp, "age");
    EXPECT_EQ(back->data, part);
  }
}

TEST(Bech32Test, RefusesInvalidStrings) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string good = Encode("age", std::vector<std::uint8_t>(32, 7));
  std::string flipped = good;
  // Index 10 lies in the data, past "age1", and both replacements are in the alphabet, so the
  // checksum has to catch the change.
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
  std::string mixed = good;
  // Needs a letter at index 5, since toupper leaves a digit alone: bytes of 7 start 00000 11100,
  // and 28 encodes as 'u'.
  mixed[5] = static_cast<char>(std::toupper(mixed[5]));
  // The \x7f literal is split because the hex escape would otherwise take the 1 as a further
  // digit.
  for (const Case& c : std::vector<Case>{
           {flipped, "wrong checksum"},
           {mixed, "mixed case"},
           {"pzry9x0s0muk", "no separator"},
           {"1pzry9x0s0muk", "empty human-readable part"},
           {"a1qqqqq", "too short a checksum"},
           {"x1b4n0q5v", "outside the data alphabet"},
           {std::string("a\x7f") + "1qqqqqq", "printable range"},
           {"a 1qqqqqq", "printable range"},
       }) {
    SCOPED_TRACE(c.text);
    Result<Decoded> d = Decode(c.text);
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.status().message().find(c.error), std::string::npos) << d.status().message();
  }
}

}  // namespace
}  // namespace arkvale::age::bech32
