// The age file format, version 1 (age-encryption.org/v1): X25519 and passphrase (scrypt)
// recipients, the text header with its MAC, and the payload sealed in 64 KiB chunks
// (ChaCha20-Poly1305 STREAM). Files written here are read by the standard `age` command
// and files it writes (binary form, not ASCII armour) are read here.
//
// Every primitive comes from OpenSSL 3 (X25519, HKDF-SHA-256, ChaCha20-Poly1305,
// HMAC-SHA-256, scrypt, the random generator); this module is only the format around them.
//
// Decrypt writes a chunk of plaintext only after that chunk's tag verified, and fails at the
// end when the stream was cut short or has anything after its last chunk; the caller must
// treat what was written as unusable unless Decrypt returns OK. Secret material held here
// (file keys, identities, passphrases, plaintext buffers) is wiped when it is released.
//
// Thread-safety: no shared state; values are plain and may be passed between threads.
#ifndef ARKVALE_PLATFORM_AGE_AGE_H_
#define ARKVALE_PLATFORM_AGE_AGE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"

namespace arkvale::age {

// The first line of every age file, without its line end.
inline constexpr std::string_view kIntro = "age-encryption.org/v1";
// Plaintext bytes per payload chunk.
inline constexpr std::size_t kChunkSize = std::size_t{64} << 10;
// The work factor (log2 N) Encrypt uses for a passphrase, as the age command does.
inline constexpr int kDefaultScryptLogN = 18;
// The largest work factor Decrypt accepts unless told otherwise: 2^20 takes 1 GiB.
inline constexpr int kDefaultMaxScryptLogN = 20;

// The reasons errors of this module carry (Status::reason), so that callers can tell a
// key that does not fit from a damaged file without reading texts.
inline constexpr std::string_view kReasonNoIdentity = "AgeNoMatchingIdentity";  // no stanza opened by our keys
inline constexpr std::string_view kReasonMalformed = "AgeMalformed";            // not an age file, bad header
inline constexpr std::string_view kReasonAuthentication = "AgeAuthentication";  // MAC, tag, truncation
bool IsAgeError(const Status& status, std::string_view reason);

// An X25519 recipient: the public key of an identity, "age1..." in Bech32.
struct Recipient {
  std::array<std::uint8_t, 32> key{};
};
// An X25519 identity: the secret key, "AGE-SECRET-KEY-1..." in Bech32. Wiped on
// destruction.
struct Identity {
  std::array<std::uint8_t, 32> secret{};
  Identity() = default;
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity();
};

// "age1..." (lower case). Error: "invalid recipient \"TEXT\": ..." for anything else,
// including other recipient types (ssh keys, plugins).
Result<Recipient> ParseRecipient(std::string_view text);
std::string FormatRecipient(const Recipient& recipient);
// "AGE-SECRET-KEY-1..." (upper case). The error never shows the text.
Result<Identity> ParseIdentity(std::string_view text);
std::string FormatIdentity(const Identity& identity);
// A new random identity; its recipient.
Result<Identity> GenerateIdentity();
Result<Recipient> RecipientOf(const Identity& identity);

// The lines of a recipients file or an identity file (age-keygen's output): blank lines and
// lines starting with "#" are skipped, every other line (trimmed of a trailing "\r") is one
// key. Errors name the line number; identity errors never show the line. A file without
// any key is an error.
Result<std::vector<Recipient>> ParseRecipients(std::string_view text);
Result<std::vector<Identity>> ParseIdentities(std::string_view text);

// One recipient stanza: "-> TYPE ARG..." and its body.
struct Stanza {
  std::string type;
  std::vector<std::string> args;
  std::string body;  // decoded bytes
};

// A parsed header.
struct Header {
  std::vector<Stanza> stanzas;
  std::array<std::uint8_t, 32> mac{};
  // Bytes from the start of the file up to and including "---": what the MAC covers.
  std::size_t macedLength = 0;
  // Bytes of the whole header, the final line end included: the payload starts here.
  std::size_t length = 0;
};

// Upper bound on the size of a header ParseHeader reads, and on its stanzas.
inline constexpr std::size_t kMaxHeaderSize = std::size_t{1} << 20;
inline constexpr std::size_t kMaxStanzas = 1024;

// Parses the header at the start of `data` (further bytes, the payload, are left alone).
// Checks the form only, not the MAC (that needs the file key). Errors (reason
// kReasonMalformed): not an age file, the ASCII-armoured form, an unknown version, a
// malformed stanza line or argument, a body line longer than 64 columns or a body not ended
// by a shorter line, non-canonical base64 (padding, stray bits), a MAC line other than
// "--- " and 43 base64 characters, no stanza, more than kMaxStanzas stanzas or
// kMaxHeaderSize bytes, and data that ends inside the header ("truncated header").
Result<Header> ParseHeader(std::string_view data);

// Standard base64 without padding, as the header writes it; the decoder accepts only the
// canonical form (no "=", zero bits after the last byte, no length of 1 modulo 4).
std::string EncodeBase64(std::string_view bytes);
std::optional<std::string> DecodeBase64(std::string_view text);

// Whom a file is encrypted to: X25519 recipients, or a passphrase alone (the scrypt stanza
// must be a file's only stanza).
struct EncryptTo {
  std::vector<Recipient> recipients;
  std::optional<std::string> passphrase;
  int scryptLogN = kDefaultScryptLogN;
};
// What can open a file: identities and/or a passphrase.
struct DecryptWith {
  std::vector<Identity> identities;
  std::optional<std::string> passphrase;
  int maxScryptLogN = kDefaultMaxScryptLogN;
};

// Reads `in` to its end and writes the age file to `out` (file descriptors, used as
// streams; neither is closed). Error: no recipient or passphrase, both, and the system's
// error of a failing read or write.
Status Encrypt(int in, int out, const EncryptTo& to);

// Reads the age file from `in` and writes its plaintext to `out` chunk by chunk, each after
// its tag verified. Errors:
//   kReasonMalformed       ParseHeader's errors; a scrypt stanza beside others; an X25519
//                          or scrypt stanza of the wrong form
//   kReasonNoIdentity      "no identity matched any of the file's recipients" (or "the
//                          passphrase does not open this file", also for a passphrase file
//                          opened with identities); a work factor above maxScryptLogN
//   kReasonAuthentication  "the header's MAC does not match: the file was altered",
//                          "chunk N failed authentication: the file was altered or
//                          truncated" (also for data after the last chunk), "the file
//                          ends before its last chunk (truncated)"
// and the system's error of a failing read or write.
Status Decrypt(int in, int out, const DecryptWith& with);

// True when `prefix` (the first bytes of a file) starts an age file, binary or armoured.
bool LooksLikeAge(std::string_view prefix);

}  // namespace arkvale::age

#endif  // ARKVALE_PLATFORM_AGE_AGE_H_
