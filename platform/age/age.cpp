/*
 * Encrypts and decrypts streams in the age v1 format, for X25519 key pairs or a passphrase, with
 * OpenSSL doing the primitives. Encrypt draws a random file key, wraps it in one stanza per
 * recipient or a single one for the passphrase, and derives from it the header's MAC key and the
 * payload key. Decrypt goes the other way: it parses the header, unwraps the file key, checks the
 * MAC and only then opens the payload chunk by chunk. File, wrap, MAC and payload keys live in
 * Secret buffers. The functions share no mutable state.
 */
#include "platform/age/age.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "platform/age/bech32.h"

namespace arkvale::age {

namespace {

constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
// The two labels tie a wrap key to its stanza type: this one is HKDF's info, the scrypt one is put
// before the salt. Both directions must use the same text, so changing a label makes existing
// files unreadable.
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kIdentityHrp = "AGE-SECRET-KEY-";
constexpr std::size_t kTagSize = 16;
// Size of a full chunk as stored. The payload carries no length fields, so Decrypt finds the chunk
// borders from this size alone.
constexpr std::size_t kSealedChunk = kChunkSize + kTagSize;
constexpr std::size_t kFileKeySize = 16;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kBodyColumns = 64;
// Bound on the work factor's exponent, whatever limit the caller sets. With r = 8, 2^30 already
// takes 128 * 8 * 2^30 bytes, or 1 TiB.
constexpr int kMaxScryptLogNEver = 30;

// This helper and the next two attach the reason that IsAgeError compares, so a caller can tell a
// bad file, a missing key and altered data apart without reading the text.
Status Malformed(std::string text) {
  return Status::Error(ErrorKind::kInvalid, std::string(kReasonMalformed), std::move(text));
}
Status NoIdentity(std::string text) {
  return Status::Error(ErrorKind::kUnauthorized, std::string(kReasonNoIdentity), std::move(text));
}
Status Unauthentic(std::string text) {
  return Status::Error(ErrorKind::kCorrupt, std::string(kReasonAuthentication), std::move(text));
}
Status CryptoError(std::string_view what) { return Status::Errorf("{} failed in OpenSSL", what); }

// Bytes that are wiped when released.
class Secret {
 public:
  // Allocates the full size at once, zeroed. No method grows the buffer, since a reallocation
  // would leave an unwiped copy behind.
  explicit Secret(std::size_t n = 0) : bytes_(n) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept = default;
  // Wipes the old contents before taking over the other buffer, because the vector's own move
  // would release them as they are. The move passes the allocation on without copying bytes, so
  // the source has nothing left to wipe.
  Secret& operator=(Secret&& other) noexcept {
    Wipe();
    bytes_ = std::move(other.bytes_);
    return *this;
  }
  ~Secret() { Wipe(); }
  // Zeroes the contents but keeps the size, so the buffer can be used again, as Decrypt does after
  // each chunk. A plain memset just before release could be optimised away; OPENSSL_cleanse is
  // not.
  void Wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

const std::uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

Status Random(std::uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return CryptoError("the random generator");
  return Status();
}

// HKDF-SHA-256; an empty salt is HKDF's default (HashLen zero bytes).
Status Hkdf(const std::uint8_t* ikm, std::size_t ikmLen, std::string_view salt, std::string_view info,
            std::uint8_t* out, std::size_t outLen) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return CryptoError("HKDF");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return CryptoError("HKDF");
  // Five slots fit the longest list: digest, key, salt, info and the end marker. Without a salt
  // the end marker moves up one slot, hence the running index.
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm), ikmLen);
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out, outLen, params.data()) != 1) return CryptoError("HKDF");
  return Status();
}

Status HmacSha256(const std::uint8_t* key, std::size_t keyLen, std::string_view data, std::uint8_t* out) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  if (!mac) return CryptoError("HMAC");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  if (!ctx) return CryptoError("HMAC");
  std::array<OSSL_PARAM, 2> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  // The caller's buffer must hold 32 bytes, the length of a SHA-256 MAC; another length counts as
  // a failure.
  std::size_t outLen = 0;
  if (EVP_MAC_init(ctx.get(), key, keyLen, params.data()) != 1 ||
      EVP_MAC_update(ctx.get(), Bytes(data), data.size()) != 1 || EVP_MAC_final(ctx.get(), out, &outLen, 32) != 1 ||
      outLen != 32) {
    return CryptoError("HMAC");
  }
  return Status();
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
CipherCtx NewCipherCtx() { return CipherCtx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free); }

// ChaCha20-Poly1305: `in` sealed into `out` (in.size() + 16 bytes).
Status Seal(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* in,
            std::size_t inLen, std::uint8_t* out) {
  // ChaCha20 is a stream cipher, so the ciphertext is as long as the input and the tag goes right
  // behind it: 16 bytes in give 16 + 16 = 32 out. A key and nonce pair must not seal two different
  // messages; the callers see to that.
  int len = 0;
  int finalLen = 0;
  if (EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce) != 1 ||
      EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(inLen)) != 1 ||
      EVP_EncryptFinal_ex(ctx, out + len, &finalLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + inLen) != 1) {
    return CryptoError("ChaCha20-Poly1305");
  }
  return Status();
}

// Opens `in` (ciphertext and tag, at least 16 bytes) into `out` (in.size() - 16 bytes).
// False when the tag does not verify; `out` is wiped then.
bool Open(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* in,
          std::size_t inLen, std::uint8_t* out) {
  // The caller must ensure inLen >= 16, or this subtraction wraps around to a huge length.
  const std::size_t n = inLen - kTagSize;
  int len = 0;
  int finalLen = 0;
  // The update step writes plaintext before the tag has been checked; only the final step compares
  // the tag set just before it. Until that succeeds the output must not be used, which is why a
  // failure wipes it.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
            EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<std::uint8_t*>(in + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + len, &finalLen) == 1;
  if (!ok && n > 0) OPENSSL_cleanse(out, n);
  return ok;
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Status X25519Public(const std::uint8_t* secret, std::uint8_t* out) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, 32), EVP_PKEY_free);
  std::size_t len = 32;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out, &len) != 1 || len != 32) return CryptoError("X25519");
  return Status();
}

// X25519(secret, peer). False when OpenSSL refuses the peer's point (an all-zero result).
bool X25519Shared(const std::uint8_t* secret, const std::uint8_t* peer, std::uint8_t* out) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, 32), EVP_PKEY_free);
  Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32), EVP_PKEY_free);
  if (!own || !other) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(own.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::size_t len = 32;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out, &len) != 1 || len != 32) {
    return false;
  }
  // Accepts the result only if some byte is non-zero. A low-order peer point gives all zeros
  // whatever the secret is, so a key derived from it would be known to everyone.
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < 32; ++i) acc |= out[i];
  return acc != 0;
}

Status ScryptKey(std::string_view passphrase, std::string_view salt, int logN, std::uint8_t* out) {
  std::string fullSalt = std::string(kScryptLabel) + std::string(salt);
  // The shift needs a small, non-negative logN; both callers check 1 to 30 first.
  const std::uint64_t n = std::uint64_t{1} << logN;
  const std::uint64_t r = 8;
  // OpenSSL refuses to run above maxmem, and its default of 32 MiB is too low for usual factors.
  // At logN = 18 the table alone takes 128 * 8 * 2^18 bytes, or 256 MiB; the three extra blocks
  // cover the working buffers and the last term adds 1 MiB of slack.
  const std::uint64_t maxmem = 128 * r * (n + 3) + (std::uint64_t{1} << 20);
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), Bytes(fullSalt), fullSalt.size(), n, r, 1, maxmem, out,
                     32) != 1) {
    return CryptoError("scrypt");
  }
  return Status();
}

// ---------------------------------------------------------------------------------------
// Base64.

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for every other character, including '=' and line ends, so padded text is refused by
// DecodeBase64.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// ---------------------------------------------------------------------------------------
// Header.

// Whether `arg` is a valid stanza argument: one or more VCHAR (33..126).
bool IsArgument(std::string_view arg) {
  // Refusing the empty string also refuses doubled and trailing spaces in a stanza line, since the
  // split there yields an empty argument.
  return !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 33 && b <= 126;
  });
}

// Parses the header; `truncated` is set when `data` ends inside it.
Result<Header> ParseHeaderImpl(std::string_view data, bool* truncated) {
  *truncated = false;
  if (data.starts_with(kArmorBegin)) {
    return Malformed("the file is ASCII-armoured; decrypt it with `age -d` or convert it with `age -d | age -r`");
  }
  std::size_t pos = 0;
  // The next line without its "\n"; nullopt when the data ends first.
  auto nextLine = [&]() -> std::optional<std::string_view> {
    // Leaves `pos` alone when no line end is found. The comparison also limits where a line may
    // end, so a huge input without a valid header is not parsed on and on.
    std::size_t end = data.find('\n', pos);
    if (end > kMaxHeaderSize) return std::nullopt;  // npos too: no line end in the data
    std::string_view line = data.substr(pos, end - pos);
    pos = end + 1;
    return line;
  };
  // Marks the header as truncated only while the data is below the size limit. Decrypt reads more
  // input on that mark, so the limit also bounds how much it buffers.
  auto ended = [&](std::string_view what) -> Status {
    if (data.size() >= kMaxHeaderSize)
      return Malformed(fmt::format("the header is longer than {} bytes", kMaxHeaderSize));
    *truncated = true;
    return Malformed(fmt::format("truncated header (it ends inside {})", what));
  };

  std::optional<std::string_view> intro = nextLine();
  if (!intro) {
    // Compares only as many bytes as are there: a short input that matches the start of the intro
    // may still become an age file, while one starting with "PK" is refused at once. Empty data
    // matches and counts as truncated.
    if (!std::string_view(kIntro).starts_with(data.substr(0, std::min(data.size(), kIntro.size())))) {
      return Malformed("not an age file");
    }
    return ended("the first line");
  }
  if (*intro != kIntro) {
    if (intro->starts_with("age-encryption.org/")) return Malformed("unknown age format version");
    return Malformed("not an age file");
  }

  Header header;
  while (true) {
    const std::size_t lineStart = pos;
    std::optional<std::string_view> line = nextLine();
    if (!line) return ended(header.stanzas.empty() ? "the first stanza" : "a stanza");
    if (line->starts_with("---")) {
      // The length is fixed: three dashes, a space and 43 characters of unpadded base64 for 32
      // bytes.
      if (line->size() != 47 || (*line)[3] != ' ') return Malformed("malformed MAC line");
      std::optional<std::string> mac = DecodeBase64(line->substr(4));
      if (!mac || mac->size() != 32) return Malformed("malformed MAC line");
      if (header.stanzas.empty()) return Malformed("the header has no recipient stanza");
      std::memcpy(header.mac.data(), mac->data(), 32);
      // The MAC covers everything up to and including the three dashes, but not the space or the
      // MAC itself. Encrypt computes it at the same point. `pos` already stands behind the line
      // end, on the first payload byte.
      header.macedLength = lineStart + 3;
      header.length = pos;
      return header;
    }
    if (!line->starts_with("-> ")) return Malformed("malformed header line");
    if (header.stanzas.size() == kMaxStanzas) return Malformed(fmt::format("more than {} stanzas", kMaxStanzas));
    Stanza stanza;
    std::string_view rest = line->substr(3);
    bool first = true;
    // Splits at single spaces; the first word is the type and the others are arguments. "X25519
    // abc" has its space at 6, giving type "X25519", then "abc" as the last word because no space
    // follows. A type without arguments passes here and is judged in UnwrapHeader.
    while (true) {
      std::size_t space = rest.find(' ');
      std::string_view arg = rest.substr(0, space);
      if (!IsArgument(arg)) return Malformed("malformed stanza line");
      if (first) {
        stanza.type = std::string(arg);
        first = false;
      } else {
        stanza.args.emplace_back(arg);
      }
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    std::string body;
    // The body ends with the first line shorter than 64 columns, which may be empty. A 32-byte
    // body is one line of 43 characters; a 48-byte body fills a line of 64 and so needs an empty
    // line after it.
    while (true) {
      std::optional<std::string_view> bodyLine = nextLine();
      if (!bodyLine) return ended("a stanza body");
      if (bodyLine->size() > kBodyColumns) return Malformed("a stanza body line is longer than 64 columns");
      body += *bodyLine;
      if (bodyLine->size() < kBodyColumns) break;
    }
    std::optional<std::string> decoded = DecodeBase64(body);
    if (!decoded) return Malformed("a stanza body is not canonical base64");
    stanza.body = std::move(*decoded);
    header.stanzas.push_back(std::move(stanza));
  }
}

std::string FormatStanza(const Stanza& stanza) {
  std::string out = "-> " + stanza.type;
  for (const std::string& arg : stanza.args) out += " " + arg;
  out += "\n";
  std::string body = EncodeBase64(stanza.body);
  std::size_t at = 0;
  // Uses >= so that a body filling its last line exactly leaves an empty rest, and the line
  // written below is the short one that the parser needs to see the end.
  while (body.size() - at >= kBodyColumns) {
    out += body.substr(at, kBodyColumns) + "\n";
    at += kBodyColumns;
  }
  out += body.substr(at) + "\n";
  return out;
}

// The key the header's MAC and the payload are keyed from.
struct FileKey {
  Secret key{kFileKeySize};
};

Status HeaderMac(const FileKey& fileKey, std::string_view maced, std::uint8_t* out) {
  // The MAC key is derived under its own label, so it differs from the payload key although both
  // come from the file key. Since the file key is needed here, a header can only be checked after
  // a stanza has been unwrapped.
  Secret macKey(32);
  ARK_RETURN_IF_ERROR(Hkdf(fileKey.key.data(), kFileKeySize, "", "header", macKey.data(), 32));
  return HmacSha256(macKey.data(), 32, maced, out);
}

// Wraps the file key under a wrap key, as every stanza body does.
Result<std::string> WrapFileKey(const Secret& wrapKey, const FileKey& fileKey) {
  // The fixed nonce relies on each wrap key sealing one message only. The stanza functions ensure
  // this with a fresh ephemeral key or a fresh salt each time.
  std::array<std::uint8_t, 12> zero{};
  std::string body(kFileKeySize + kTagSize, '\0');
  CipherCtx ctx = NewCipherCtx();
  if (!ctx) return CryptoError("ChaCha20-Poly1305");
  ARK_RETURN_IF_ERROR(Seal(ctx.get(), wrapKey.data(), zero.data(), fileKey.key.data(), kFileKeySize,
                           reinterpret_cast<std::uint8_t*>(body.data())));
  return body;
}

// Unwraps a stanza body; false when the wrap key does not open it.
bool UnwrapFileKey(const Secret& wrapKey, const std::string& body, FileKey& out) {
  // The body must be exactly 32 bytes, as UnwrapHeader checks, because the opened part goes into
  // the 16-byte file key. A failed attempt leaves that key zeroed, and the next attempt can reuse
  // it.
  std::array<std::uint8_t, 12> zero{};
  CipherCtx ctx = NewCipherCtx();
  return ctx && Open(ctx.get(), wrapKey.data(), zero.data(), Bytes(body), body.size(), out.key.data());
}

Status X25519WrapKey(const std::uint8_t* shared, std::string_view share, const Recipient& recipient, Secret& out) {
  // The salt is the ephemeral share followed by the recipient's public key, 64 bytes in this
  // order. Both sides must build it alike, so the reader has to know its own public key as well as
  // its secret.
  std::string salt = std::string(share) + std::string(reinterpret_cast<const char*>(recipient.key.data()), 32);
  return Hkdf(shared, 32, salt, kX25519Label, out.data(), 32);
}

Result<Stanza> X25519Stanza(const Recipient& recipient, const FileKey& fileKey) {
  // A new key pair for each stanza: the public half travels as the stanza's argument, and the
  // secret half is wiped on return. The recipient gets the same shared secret from that share and
  // its own secret.
  Secret ephemeral(32);
  ARK_RETURN_IF_ERROR(Random(ephemeral.data(), 32));
  std::string share(32, '\0');
  ARK_RETURN_IF_ERROR(X25519Public(ephemeral.data(), reinterpret_cast<std::uint8_t*>(share.data())));
  Secret shared(32);
  if (!X25519Shared(ephemeral.data(), recipient.key.data(), shared.data())) {
    return Status::Error("invalid X25519 recipient: a low-order point");
  }
  Secret wrapKey(32);
  ARK_RETURN_IF_ERROR(X25519WrapKey(shared.data(), share, recipient, wrapKey));
  Result<std::string> body = WrapFileKey(wrapKey, fileKey);
  if (!body.ok()) return body.status();
  return Stanza{"X25519", {EncodeBase64(share)}, std::move(*body)};
}

Result<Stanza> ScryptStanza(std::string_view passphrase, int logN, const FileKey& fileKey) {
  if (logN < 1 || logN > kMaxScryptLogNEver) return Status::Errorf("scrypt work factor {} out of range", logN);
  std::string salt(16, '\0');
  ARK_RETURN_IF_ERROR(Random(reinterpret_cast<std::uint8_t*>(salt.data()), salt.size()));
  Secret wrapKey(32);
  ARK_RETURN_IF_ERROR(ScryptKey(passphrase, salt, logN, wrapKey.data()));
  Result<std::string> body = WrapFileKey(wrapKey, fileKey);
  if (!body.ok()) return body.status();
  return Stanza{"scrypt", {EncodeBase64(salt), std::to_string(logN)}, std::move(*body)};
}

// Finds the file key in the header's stanzas with `with`. OK with the key, or why not.
Status UnwrapHeader(const Header& header, const DecryptWith& with, FileKey& fileKey) {
  bool scrypt = false;
  // A scrypt stanza anywhere in the header rules out other stanzas, so this is settled before
  // anything is unwrapped. Encrypt keeps the same rule by refusing a passphrase together with
  // recipients.
  for (const Stanza& s : header.stanzas) scrypt = scrypt || s.type == "scrypt";
  if (scrypt && header.stanzas.size() != 1) return Malformed("a scrypt stanza must be the header's only stanza");
  if (scrypt) {
    const Stanza& s = header.stanzas.front();
    if (s.args.size() != 2) return Malformed("malformed scrypt stanza");
    std::optional<std::string> salt = DecodeBase64(s.args[0]);
    if (!salt || salt->size() != 16) return Malformed("malformed scrypt stanza: the salt is not 16 bytes");
    const std::string& factor = s.args[1];
    int logN = 0;
    // Takes one spelling per number: "18" passes, while "018", "+18" and "18x" are refused, and a
    // value too large for int sets `ec`. The factor is not empty, since the parser refuses empty
    // arguments, so front() is valid.
    auto [end, ec] = std::from_chars(factor.data(), factor.data() + factor.size(), logN);
    if (ec != std::errc() || end != factor.data() + factor.size() || factor.front() == '0' || logN < 1 ||
        logN > kMaxScryptLogNEver) {
      return Malformed("malformed scrypt stanza: bad work factor");
    }
    if (s.body.size() != kFileKeySize + kTagSize) return Malformed("malformed scrypt stanza: bad body length");
    if (!with.passphrase) return NoIdentity("the file is encrypted with a passphrase, and no passphrase was given");
    // Checked before the key is derived, because the factor comes from the file and sets the cost:
    // 2^22 would take 4 GiB of memory.
    if (logN > with.maxScryptLogN) {
      return NoIdentity(
          fmt::format("the passphrase's work factor 2^{} exceeds the allowed 2^{}", logN, with.maxScryptLogN));
    }
    Secret wrapKey(32);
    ARK_RETURN_IF_ERROR(ScryptKey(*with.passphrase, *salt, logN, wrapKey.data()));
    // A wrong passphrase and an altered stanza body look the same here, as both only make the tag
    // fail.
    if (!UnwrapFileKey(wrapKey, s.body, fileKey)) return NoIdentity("the passphrase does not open this file");
    return Status();
  }

  // Each public key is computed once, not again for every stanza. The pointers refer to
  // `with.identities`, which outlives this list.
  std::vector<std::pair<const Identity*, Recipient>> ours;
  for (const Identity& identity : with.identities) {
    Result<Recipient> recipient = RecipientOf(identity);
    if (!recipient.ok()) return recipient.status();
    ours.emplace_back(&identity, *recipient);
  }
  for (const Stanza& s : header.stanzas) {
    if (s.type != "X25519") continue;
    if (s.args.size() != 1) return Malformed("malformed X25519 stanza");
    std::optional<std::string> share = DecodeBase64(s.args[0]);
    if (!share || share->size() != 32) return Malformed("malformed X25519 stanza: the share is not 32 bytes");
    if (s.body.size() != kFileKeySize + kTagSize) return Malformed("malformed X25519 stanza: bad body length");
    // A stanza does not name its recipient, so every identity is tried on it until a tag verifies;
    // three stanzas and two identities mean up to six attempts. A failed tag just moves on, but a
    // malformed X25519 stanza ends the search even if a later one would open.
    for (const auto& [identity, recipient] : ours) {
      Secret shared(32);
      if (!X25519Shared(identity->secret.data(), Bytes(*share), shared.data())) {
        return Malformed("malformed X25519 stanza: a low-order share");
      }
      Secret wrapKey(32);
      ARK_RETURN_IF_ERROR(X25519WrapKey(shared.data(), *share, recipient, wrapKey));
      if (UnwrapFileKey(wrapKey, s.body, fileKey)) return Status();
    }
  }
  // Reached when nothing matched; having a passphrase but no identity gets a message of its own,
  // as the wrong kind of key was given.
  if (with.identities.empty() && with.passphrase) {
    return NoIdentity("the file is encrypted to X25519 recipients, and only a passphrase was given");
  }
  return NoIdentity("no identity matched any of the file's recipients");
}

// ---------------------------------------------------------------------------------------
// Streams.

// Reads up to `n` bytes, fewer only at the end of the input.
Result<std::size_t> ReadFull(int fd, std::uint8_t* out, std::size_t n) {
  // A single read may return less than asked, for example from a pipe, so it repeats until the
  // buffer is full. Encrypt and Decrypt rely on a short count meaning the end of the input.
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, out + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Status::Errorf("read: {}", std::strerror(errno));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Status WriteAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  // Continues after partial writes and interruptions. On an error, part of the data may already be
  // written.
  while (done < n) {
    ssize_t put = ::write(fd, p + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return Status::Errorf("write: {}", std::strerror(errno));
    done += static_cast<std::size_t>(put);
  }
  return Status();
}

// The 12-byte nonce of chunk `counter`.
std::array<std::uint8_t, 12> ChunkNonce(std::uint64_t counter, bool last) {
  std::array<std::uint8_t, 12> nonce{};
  // Puts the counter big-endian into bytes 3 to 10 and leaves bytes 0 to 2 zero. Counter 258
  // (0x0102) gives byte 10 = 2 and byte 9 = 1. Numbering the chunks makes a moved, repeated or
  // dropped one fail its tag.
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  // The flag is part of the nonce, so a chunk sealed as an inner one does not open as the last,
  // nor the other way round.
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// The random nonce from the file is HKDF's salt, so the payload key depends on it as well as on
// the file key.
Status PayloadKey(const FileKey& fileKey, std::string_view nonce, Secret& out) {
  return Hkdf(fileKey.key.data(), kFileKeySize, nonce, "payload", out.data(), 32);
}

}  // namespace

// ---------------------------------------------------------------------------------------

Identity::~Identity() { OPENSSL_cleanse(secret.data(), secret.size()); }

bool IsAgeError(const Status& status, std::string_view reason) { return !status.ok() && status.reason() == reason; }

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  // Rounds 4/3 of the size up, the exact length without padding: 32 bytes give (128 + 2) / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v =
        (std::uint32_t{Bytes(bytes)[i]} << 16) | (std::uint32_t{Bytes(bytes)[i + 1]} << 8) | Bytes(bytes)[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // One leftover byte takes two characters and two leftover bytes take three, with the unused low
  // bits zero and no '=' added. The byte 0xff becomes 63 and 48, so "/w".
  if (bytes.size() - i == 1) {
    std::uint32_t v = std::uint32_t{Bytes(bytes)[i]} << 16;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = (std::uint32_t{Bytes(bytes)[i]} << 16) | (std::uint32_t{Bytes(bytes)[i + 1]} << 8);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // A single character beyond a group of four carries 6 bits, too few for a byte, so no input
  // encodes to such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    // Collects 6 bits per character and emits a byte once 8 are there. At most 6 bits are left
    // over between characters, so the mask drops only bits already emitted.
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // "/w" decodes to 0xff with four zero bits left, but "/x" leaves 0001 and is refused. Each byte
  // string thus has one accepted spelling. Empty text gives an empty string.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // stray bits: not canonical
  return out;
}

Result<Recipient> ParseRecipient(std::string_view text) {
  Result<bech32::Decoded> decoded = bech32::Decode(text);
  if (!decoded.ok()) return Status::Errorf("invalid recipient \"{}\": {}", text, decoded.status().message());
  if (decoded->hrp != kRecipientHrp) {
    return Status::Errorf("invalid recipient \"{}\": not an X25519 recipient (age1...)", text);
  }
  if (decoded->data.size() != 32) return Status::Errorf("invalid recipient \"{}\": not 32 bytes", text);
  Recipient out;
  std::copy(decoded->data.begin(), decoded->data.end(), out.key.begin());
  return out;
}

std::string FormatRecipient(const Recipient& recipient) { return bech32::Encode(kRecipientHrp, recipient.key); }

Result<Identity> ParseIdentity(std::string_view text) {
  Result<bech32::Decoded> decoded = bech32::Decode(text);
  if (!decoded.ok()) {
    // The error text only says what is wrong, never the key.
    return Status::Errorf("invalid identity: {}", decoded.status().message());
  }
  // Succeeds only if the decoder hands the prefix back in lower case; kIdentityHrp, in upper case,
  // is for writing. The verdict is stored rather than returned at once, so that the decoded bytes
  // are wiped below on both paths.
  bool ok = decoded->hrp == "age-secret-key-" && decoded->data.size() == 32;
  Identity out;
  if (ok) std::copy(decoded->data.begin(), decoded->data.end(), out.secret.begin());
  OPENSSL_cleanse(decoded->data.data(), decoded->data.size());
  if (!ok) return Status::Error("invalid identity: not an X25519 identity (AGE-SECRET-KEY-1...)");
  return out;
}

std::string FormatIdentity(const Identity& identity) { return bech32::Encode(kIdentityHrp, identity.secret); }

Result<Identity> GenerateIdentity() {
  Identity out;
  // Any 32 random bytes will do as a secret, because X25519 itself fixes the bits it needs when it
  // uses them.
  ARK_RETURN_IF_ERROR(Random(out.secret.data(), out.secret.size()));
  return out;
}

Result<Recipient> RecipientOf(const Identity& identity) {
  Recipient out;
  ARK_RETURN_IF_ERROR(X25519Public(identity.secret.data(), out.key.data()));
  return out;
}

namespace {

// Calls `each(line, number)` for every key line of a recipients or identity file.
template <typename Fn>
Status ForEachKeyLine(std::string_view text, Fn each) {
  // Counts blank lines and comments too, so the number in an error matches the line in the file.
  int number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line end takes the rest of the text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Spaces are not trimmed: an indented '#' or a line of blanks reaches `each` and is parsed as
    // a key.
    if (line.empty() || line.front() == '#') continue;
    ARK_RETURN_IF_ERROR(each(line, number));
  }
  return Status();
}

}  // namespace

Result<std::vector<Recipient>> ParseRecipients(std::string_view text) {
  std::vector<Recipient> out;
  // The first bad line fails the whole file, so no key is skipped silently. Repeated keys are kept
  // as they come.
  ARK_RETURN_IF_ERROR(ForEachKeyLine(text, [&](std::string_view line, int number) -> Status {
    Result<Recipient> r = ParseRecipient(line);
    if (!r.ok()) return Status::Errorf("line {}: {}", number, r.status().message());
    out.push_back(*r);
    return Status();
  }));
  if (out.empty()) return Status::Error("no recipient in the file");
  return out;
}

Result<std::vector<Identity>> ParseIdentities(std::string_view text) {
  std::vector<Identity> out;
  ARK_RETURN_IF_ERROR(ForEachKeyLine(text, [&](std::string_view line, int number) -> Status {
    Result<Identity> id = ParseIdentity(line);
    if (!id.ok()) return Status::Errorf("line {}: {}", number, id.status().message());
    out.push_back(*id);
    return Status();
  }));
  // A file with nothing but comments is an error here, not an empty list.
  if (out.empty()) return Status::Error("no identity in the file");
  return out;
}

Result<Header> ParseHeader(std::string_view data) {
  bool truncated = false;
  return ParseHeaderImpl(data, &truncated);
}

bool LooksLikeAge(std::string_view prefix) {
  // With the line end included, a later version such as one with more digits does not match, and
  // neither does a prefix too short to hold the whole line. Armoured files count as age too,
  // although Decrypt refuses them with a hint.
  std::string intro = std::string(kIntro) + "\n";
  return prefix.starts_with(intro) || prefix.starts_with(kArmorBegin);
}

Status Encrypt(int in, int out, const EncryptTo& to) {
  if (to.recipients.empty() && !to.passphrase) return Status::Error("no recipient and no passphrase to encrypt to");
  if (!to.recipients.empty() && to.passphrase) {
    return Status::Error("a passphrase cannot be combined with recipients");
  }
  // One file key serves the whole file: each stanza wraps the same key, so any one recipient can
  // open the payload.
  FileKey fileKey;
  ARK_RETURN_IF_ERROR(Random(fileKey.key.data(), kFileKeySize));

  std::string header = std::string(kIntro) + "\n";
  if (to.passphrase) {
    Result<Stanza> s = ScryptStanza(*to.passphrase, to.scryptLogN, fileKey);
    if (!s.ok()) return s.status();
    header += FormatStanza(*s);
  }
  for (const Recipient& recipient : to.recipients) {
    Result<Stanza> s = X25519Stanza(recipient, fileKey);
    if (!s.ok()) return s.status();
    header += FormatStanza(*s);
  }
  // The MAC is taken here, over the text up to the dashes, before the space and the encoded MAC
  // are appended.
  header += "---";
  std::array<std::uint8_t, 32> mac{};
  ARK_RETURN_IF_ERROR(HeaderMac(fileKey, header, mac.data()));
  header += " " + EncodeBase64(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())) + "\n";

  std::string nonce(kNonceSize, '\0');
  ARK_RETURN_IF_ERROR(Random(reinterpret_cast<std::uint8_t*>(nonce.data()), nonce.size()));
  // The nonce follows the header's last line as raw bytes and is not covered by the MAC. Altering
  // it changes the payload key, so the first chunk fails to open.
  header += nonce;
  ARK_RETURN_IF_ERROR(WriteAll(out, header.data(), header.size()));

  Secret key(32);
  ARK_RETURN_IF_ERROR(PayloadKey(fileKey, nonce, key));
  CipherCtx ctx = NewCipherCtx();
  if (!ctx) return CryptoError("ChaCha20-Poly1305");
  Secret current(kChunkSize);
  Secret next(kChunkSize);
  std::vector<std::uint8_t> sealed(kSealedChunk);
  Result<std::size_t> have = ReadFull(in, current.data(), kChunkSize);
  if (!have.ok()) return have.status();
  for (std::uint64_t counter = 0;; ++counter) {
    // Reads one chunk ahead, as the nonce must say whether the current chunk is the last. Input of
    // exactly two chunks is sealed as 0 and 1 with 1 the last, and no empty chunk follows. Empty
    // input still gives one chunk, just a tag. A short chunk already means the end, so nothing
    // more is read.
    Result<std::size_t> more =
        *have < kChunkSize ? Result<std::size_t>(std::size_t{0}) : ReadFull(in, next.data(), kChunkSize);
    if (!more.ok()) return more.status();
    const bool last = *more == 0;
    std::array<std::uint8_t, 12> chunkNonce = ChunkNonce(counter, last);
    ARK_RETURN_IF_ERROR(Seal(ctx.get(), key.data(), chunkNonce.data(), current.data(), *have, sealed.data()));
    ARK_RETURN_IF_ERROR(WriteAll(out, sealed.data(), *have + kTagSize));
    if (last) return Status();
    std::swap(current, next);
    have = more;
  }
}

Status Decrypt(int in, int out, const DecryptWith& with) {
  // The header: read until it parses, its end is not yet in sight, or the input ends.
  std::string buffer;
  Header header;
  while (true) {
    const std::size_t before = buffer.size();
    // Grows by a fixed step and then shrinks to what arrived. The header is parsed again from the
    // start each time, as the parser keeps no state.
    buffer.resize(before + 16384);
    Result<std::size_t> got = ReadFull(in, reinterpret_cast<std::uint8_t*>(buffer.data() + before), 16384);
    if (!got.ok()) return got.status();
    buffer.resize(before + *got);
    bool truncated = false;
    Result<Header> parsed = ParseHeaderImpl(buffer, &truncated);
    if (parsed.ok()) {
      header = std::move(*parsed);
      break;
    }
    if (buffer.empty()) return Malformed("the file is empty: not an age file");
    // Reads on only if the header was cut short and this round still brought data; otherwise the
    // parser's error stands.
    if (!truncated || *got == 0) return parsed.status();
  }
  FileKey fileKey;
  ARK_RETURN_IF_ERROR(UnwrapHeader(header, with, fileKey));
  std::array<std::uint8_t, 32> mac{};
  ARK_RETURN_IF_ERROR(HeaderMac(fileKey, std::string_view(buffer).substr(0, header.macedLength), mac.data()));
  // Runs before any payload is opened, so an altered header yields no output. CRYPTO_memcmp takes
  // the same time wherever the bytes differ.
  if (CRYPTO_memcmp(mac.data(), header.mac.data(), mac.size()) != 0) {
    return Unauthentic("the header's MAC does not match: the file was altered");
  }

  // The payload: `pending` holds sealed bytes not yet opened, at most one chunk and a byte.
  std::vector<std::uint8_t> pending(buffer.begin() + static_cast<std::ptrdiff_t>(header.length), buffer.end());
  pending.reserve(kSealedChunk + 1);
  // Tops `pending` up to `want` bytes. Reaching the end of the input is no error here: the callers
  // look at the resulting size.
  auto fill = [&](std::size_t want) -> Status {
    if (pending.size() >= want) return Status();
    const std::size_t before = pending.size();
    pending.resize(want);
    Result<std::size_t> got = ReadFull(in, pending.data() + before, want - before);
    if (!got.ok()) return got.status();
    pending.resize(before + *got);
    return Status();
  };
  ARK_RETURN_IF_ERROR(fill(kNonceSize));
  if (pending.size() < kNonceSize) return Unauthentic("the file ends before its payload (truncated)");
  std::string nonce(pending.begin(), pending.begin() + kNonceSize);
  pending.erase(pending.begin(), pending.begin() + kNonceSize);
  Secret key(32);
  ARK_RETURN_IF_ERROR(PayloadKey(fileKey, nonce, key));
  CipherCtx ctx = NewCipherCtx();
  if (!ctx) return CryptoError("ChaCha20-Poly1305");
  Secret plain(kChunkSize);
  for (std::uint64_t counter = 0;; ++counter) {
    // Asks for one byte more than a full chunk, since only that byte shows that another chunk
    // follows. With exactly kSealedChunk bytes left, this one is the last.
    ARK_RETURN_IF_ERROR(fill(kSealedChunk + 1));
    const bool last = pending.size() <= kSealedChunk;
    const std::size_t n = last ? pending.size() : kSealedChunk;
    // Open needs at least a tag. This catches a file cut within a tag; one cut exactly at a chunk
    // border fails in Open instead, because its final chunk was not sealed as the last.
    if (n < kTagSize) {
      return Unauthentic(counter == 0 ? "the file ends before its first chunk (truncated)"
                                      : "the file ends before its last chunk (truncated)");
    }
    // An empty last chunk is valid only as the sole chunk of an empty file; Encrypt puts the flag
    // on the final data chunk otherwise.
    if (last && n == kTagSize && counter > 0) {
      return Unauthentic("the last chunk is empty: the file was altered");
    }
    std::array<std::uint8_t, 12> chunkNonce = ChunkNonce(counter, last);
    if (!Open(ctx.get(), key.data(), chunkNonce.data(), pending.data(), n, plain.data())) {
      return Unauthentic(fmt::format("chunk {} failed authentication: the file was altered or truncated", counter));
    }
    // Each chunk is written only after its tag verified, but earlier chunks are already out when a
    // later one fails. The output is complete only if Decrypt returns OK. The write's status is
    // held back so that the plaintext is wiped first.
    Status written = WriteAll(out, plain.data(), n - kTagSize);
    plain.Wipe();
    ARK_RETURN_IF_ERROR(written);
    if (last) return Status();
    // Keeps the byte read ahead, which begins the next chunk.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

}  // namespace arkvale::age
