/*
 * Checks the age module against the real `age` and `age-keygen` commands in both directions, and
 * against files and headers damaged or built by hand. The file-based tests share one path: content
 * goes into a temporary directory, a helper opens source and target and passes the descriptors to
 * Encrypt or Decrypt, and the test compares the returned status and the bytes left in the target.
 * The failure tests start from a freshly sealed file and compute byte offsets into it, so they
 * depend on the exact layout of the format. The interoperability tests need `age`, `age-keygen`,
 * `sh` and `script` to be installed.
 */
#include "platform/age/age.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/testing.h"

namespace arkvale::age {
namespace {

using testutil::RunProcess;
using testutil::TempDir;

// Content of `size` bytes that differs from chunk to chunk.
std::string Content(std::size_t size) {
  std::string out(size, '\0');
  // 131 * i alone repeats after 256 bytes, which would make the 64 KiB chunks identical and hide a
  // swapped or repeated chunk. Adding i / 65536 shifts the pattern per chunk: chunk 0 starts with
  // 0, chunk 1 with 1.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 65536) & 0xff);
  return out;
}

// Runs Encrypt or Decrypt from file `in` to file `out` inside `dir`.
template <typename Fn>
Status Transform(const TempDir& dir, const std::string& in, const std::string& out, Fn fn) {
  int src = ::open((dir.path() + "/" + in).c_str(), O_RDONLY | O_CLOEXEC);
  // O_TRUNC matters because tests reuse target names: a shorter or empty result must not keep the
  // tail of an earlier one.
  int dst = ::open((dir.path() + "/" + out).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and this
  // function returns a Status.
  EXPECT_GE(src, 0);
  EXPECT_GE(dst, 0);
  // The status is held until both descriptors are closed, as Encrypt and Decrypt leave them open.
  Status s = fn(src, dst);
  ::close(src);
  ::close(dst);
  return s;
}

Status EncryptFile(const TempDir& dir, const std::string& in, const std::string& out, const EncryptTo& to) {
  return Transform(dir, in, out, [&](int a, int b) { return Encrypt(a, b, to); });
}
Status DecryptFile(const TempDir& dir, const std::string& in, const std::string& out, const DecryptWith& with) {
  return Transform(dir, in, out, [&](int a, int b) { return Decrypt(a, b, with); });
}

// A key pair made by age-keygen: the identity file's path, and the recipient it printed.
struct KeygenKey {
  std::string file;
  std::string recipient;
};
KeygenKey Keygen(const TempDir& dir, const std::string& name) {
  std::string path = dir.path() + "/" + name;
  testutil::ProcessResult r = RunProcess({"age-keygen", "-o", path});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::string text = dir.Read(name);
  std::size_t at = text.find("# public key: ");
  EXPECT_NE(at, std::string::npos) << text;
  // 14 is the length of "# public key: "; the recipient runs from there to the end of that line.
  std::string recipient = text.substr(at + 14, text.find('\n', at) - at - 14);
  return {path, recipient};
}

// Runs a shell command that needs a terminal (age reads passphrases from /dev/tty), with
// `input` typed on it.
testutil::ProcessResult WithTerminal(const TempDir& dir, const std::string& input, const std::string& command) {
  // `script` runs the command on a pseudo-terminal and, with -e, passes on its exit status, which
  // as the last of the pipeline becomes the shell's. `input` is printf's format string, so a
  // backslash and n in it become a line end, while a percent sign would be taken as a directive.
  // Neither argument may contain a single quote. The working directory lets commands use bare file
  // names.
  return RunProcess({"sh", "-c", "printf '" + input + "' | script -q -e -c '" + command + "' /dev/null"},
                    {.cwd = dir.path()});
}

// Sizes around the chunk edges: empty, one byte, one short of a chunk, exactly one, one over, and
// three full chunks followed by a 77-byte tail.
const std::vector<std::size_t> kSizes = {0, 1, kChunkSize - 1, kChunkSize, kChunkSize + 1, 3 * kChunkSize + 77};

TEST(AgeKeyTest, IdentitiesOfAgeKeygenGiveTheRecipientItPrinted) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) {
    KeygenKey key = Keygen(dir, "key" + std::to_string(i));
    Result<std::vector<Identity>> ids = ParseIdentities(dir.Read("key" + std::to_string(i)));
    ASSERT_TRUE(ids.ok()) << ids.status().message();
    ASSERT_EQ(ids->size(), 1u);
    Result<Recipient> r = RecipientOf(ids->front());
    ASSERT_TRUE(r.ok());
    // The recipient is computed from the secret key alone, so equality with the printed text
    // checks both the curve arithmetic and the Bech32 encoding.
    EXPECT_EQ(FormatRecipient(*r), key.recipient);
    Result<Recipient> parsed = ParseRecipient(key.recipient);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->key, r->key);
    // And back to the text age-keygen wrote.
    EXPECT_NE(dir.Read("key" + std::to_string(i)).find(FormatIdentity(ids->front())), std::string::npos);
  }
}

TEST(AgeKeyTest, KeyFilesSkipCommentsAndBlankLinesAndNameBadLines) {
  Result<Identity> id = GenerateIdentity();
  ASSERT_TRUE(id.ok());
  std::string secret = FormatIdentity(*id);
  std::string recipient = FormatRecipient(*RecipientOf(*id));
  // Mixes "\r\n" and "\n" endings on comment, blank and key lines. The repeated key is expected
  // twice: duplicates are kept.
  Result<std::vector<Identity>> ids = ParseIdentities("# created\r\n\n" + secret + "\r\n\n" + secret + "\n");
  ASSERT_TRUE(ids.ok()) << ids.status().message();
  EXPECT_EQ(ids->size(), 2u);
  // The last key has no line end and must still be read.
  Result<std::vector<Recipient>> rs = ParseRecipients("# team\n" + recipient + "\n\n" + recipient);
  ASSERT_TRUE(rs.ok()) << rs.status().message();
  EXPECT_EQ(rs->size(), 2u);

  Result<std::vector<Identity>> bad = ParseIdentities("# x\n" + secret + "\n" + secret.substr(0, 40) + "\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("line 3"), std::string::npos) << bad.status().message();
  EXPECT_EQ(bad.status().message().find(secret.substr(0, 40)), std::string::npos) << "the key must not be shown";
  // Comments and blank lines alone hold no key, which is an error rather than an empty list.
  EXPECT_FALSE(ParseIdentities("# nothing\n\n").ok());
  EXPECT_FALSE(ParseRecipients("").ok());
  // A recipient is not an identity, an identity not a recipient, ssh keys are not ours.
  EXPECT_FALSE(ParseIdentity(recipient).ok());
  EXPECT_FALSE(ParseRecipient(secret).ok());
  EXPECT_FALSE(ParseRecipient("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHsKLqeplhpW+uObz5dvMgjz1OxfM/XXUB+VHtZ6isGN").ok());
}

TEST(AgeInteropTest, FilesTheAgeCommandEncryptsDecryptHere) {
  TempDir dir;
  KeygenKey key = Keygen(dir, "key.txt");
  Result<std::vector<Identity>> ids = ParseIdentities(dir.Read("key.txt"));
  ASSERT_TRUE(ids.ok());
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    std::string plain = Content(size);
    dir.Write("plain", plain);
    testutil::ProcessResult r =
        RunProcess({"age", "-r", key.recipient, "-o", dir.path() + "/sealed", dir.path() + "/plain"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The passphrase stays unset, so only the identities can open the file.
    ASSERT_TRUE(DecryptFile(dir, "sealed", "opened", {.identities = *ids}).ok());
    EXPECT_EQ(dir.Read("opened"), plain);
  }
}

TEST(AgeInteropTest, FilesEncryptedHereDecryptWithTheAgeCommand) {
  TempDir dir;
  KeygenKey first = Keygen(dir, "first.txt");
  KeygenKey second = Keygen(dir, "second.txt");
  // Two recipients give the file two stanzas, and the loop below opens it with each key on its
  // own.
  EncryptTo to{.recipients = {*ParseRecipient(first.recipient), *ParseRecipient(second.recipient)}};
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    std::string plain = Content(size);
    dir.Write("plain", plain);
    ASSERT_TRUE(EncryptFile(dir, "plain", "sealed", to).ok());
    for (const KeygenKey* key : {&first, &second}) {
      testutil::ProcessResult r =
          RunProcess({"age", "-d", "-i", key->file, "-o", dir.path() + "/opened", dir.path() + "/sealed"});
      ASSERT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(dir.Read("opened"), plain);
    }
  }
}

TEST(AgeInteropTest, PassphraseFilesGoBothWays) {
  TempDir dir;
  std::string plain = Content(kChunkSize + 5);
  dir.Write("plain", plain);
  // `age -p` asks for the passphrase and then for its confirmation, hence the two typed lines;
  // decrypting further down asks once.
  testutil::ProcessResult r = WithTerminal(dir, "correct horse\\ncorrect horse\\n", "age -p -o sealed plain");
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  ASSERT_TRUE(DecryptFile(dir, "sealed", "opened", {.passphrase = "correct horse"}).ok());
  EXPECT_EQ(dir.Read("opened"), plain);
  // A wrong passphrase counts as a key that does not fit, not as a damaged file.
  Status wrong = DecryptFile(dir, "sealed", "opened", {.passphrase = "battery staple"});
  EXPECT_TRUE(IsAgeError(wrong, kReasonNoIdentity)) << wrong.message();
  // age's work factor (18) is above a reader's lower limit.
  Status limited = DecryptFile(dir, "sealed", "opened", {.passphrase = "correct horse", .maxScryptLogN = 16});
  EXPECT_TRUE(IsAgeError(limited, kReasonNoIdentity)) << limited.message();

  // Work factor 12 means 2^12 rounds instead of the default 2^18, 64 times less work for both
  // sides. The `age` command must take the factor from the stanza.
  ASSERT_TRUE(EncryptFile(dir, "plain", "ours", {.passphrase = "tr0ub4dor", .scryptLogN = 12}).ok());
  r = WithTerminal(dir, "tr0ub4dor\\n", "age -d -o opened2 ours");
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(dir.Read("opened2"), plain);
}

// A file encrypted here with a fresh identity, for the failure cases.
struct Sealed {
  Identity identity;
  std::string bytes;
  std::string plain;
};
// Seals for a single X25519 recipient, so the header has one stanza and the offsets computed by
// callers hold. Leaves "plain" and "sealed" behind in `dir`.
Sealed SealContent(const TempDir& dir, std::size_t size) {
  Sealed s;
  s.identity = *GenerateIdentity();
  s.plain = Content(size);
  dir.Write("plain", s.plain);
  EXPECT_TRUE(EncryptFile(dir, "plain", "sealed", {.recipients = {*RecipientOf(s.identity)}}).ok());
  s.bytes = dir.Read("sealed");
  return s;
}

TEST(AgeDecryptTest, DamagedFilesAndWrongKeysFailWithTheirReason) {
  TempDir dir;
  Sealed s = SealContent(dir, 2 * kChunkSize + 100);
  // The match is at the line end before the MAC line: 1 for it, 3 dashes, a space, 43 base64
  // characters and the final line end make 49. Base64 bodies cannot contain "-", so the first
  // match is the MAC line.
  const std::size_t headerEnd = s.bytes.find("\n---") + 49;  // after the MAC line
  const std::size_t payload = headerEnd + 16;                // after the nonce
  struct Case {
    std::string name;
    std::string bytes;
    std::string_view reason;
    std::string error;
  };
  // Returns a copy with one byte changed. In the header the result must still parse, so that the
  // failure comes from the cryptography and not from the form.
  auto flip = [&](std::size_t at) {
    std::string b = s.bytes;
    if (at < headerEnd) {
      // 'A' is 0 and 'Q' is 16, both with four zero low bits, so either may stand last in a group
      // without leaving stray bits. A byte that is already 'A' becomes 'Q', so the text does
      // change.
      b[at] = b[at] == 'A' ? 'Q' : 'A';  // another base64 character, canonical still
    } else {
      b[at] = static_cast<char>(b[at] ^ 0x01);
    }
    return b;
  };
  // A sealed chunk is 65536 bytes plus a 16-byte tag. This is where chunk 1 starts, and also where
  // chunk 0 ends.
  const std::size_t secondChunk = payload + kChunkSize + 16;
  // The plaintext makes chunks 0 and 1 full and chunk 2 100 bytes long. A changed stanza body
  // fails to unwrap the file key, so it reports no matching identity before the MAC is looked at.
  // Cut at a chunk boundary, chunk 0 becomes the last one though it was not sealed as last, so its
  // own tag fails. Appended bytes are read as part of chunk 2 and break its tag.
  const std::vector<Case> cases = {
      {"flipped stanza body", flip(s.bytes.find('\n', 30) + 3), kReasonNoIdentity, "no identity matched"},
      {"flipped MAC", flip(headerEnd - 5), kReasonAuthentication, "MAC does not match"},
      {"flipped nonce", flip(headerEnd + 3), kReasonAuthentication, "chunk 0 failed"},
      {"flipped first chunk", flip(payload + 10), kReasonAuthentication, "chunk 0 failed"},
      {"flipped second chunk's tag", flip(secondChunk - 1 + kChunkSize + 16), kReasonAuthentication, "chunk 1 failed"},
      {"flipped last chunk", flip(s.bytes.size() - 1), kReasonAuthentication, "chunk 2 failed"},
      {"cut inside the header", s.bytes.substr(0, 40), kReasonMalformed, "truncated header"},
      {"cut after the header", s.bytes.substr(0, headerEnd), kReasonAuthentication, "truncated"},
      {"cut inside the nonce", s.bytes.substr(0, headerEnd + 5), kReasonAuthentication, "truncated"},
      {"cut after the nonce", s.bytes.substr(0, payload), kReasonAuthentication, "before its first chunk"},
      {"cut at a chunk boundary", s.bytes.substr(0, secondChunk), kReasonAuthentication, "chunk 0 failed"},
      {"cut by a byte", s.bytes.substr(0, s.bytes.size() - 1), kReasonAuthentication, "chunk 2 failed"},
      {"data appended", s.bytes + "x", kReasonAuthentication, "chunk 2 failed"},
      {"a chunk appended", s.bytes + s.bytes.substr(payload, kChunkSize + 16), kReasonAuthentication, "failed"},
      {"not age at all", "PK\x03\x04 a zip archive", kReasonMalformed, "not an age file"},
      {"empty file", "", kReasonMalformed, "not an age file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("damaged", c.bytes);
    // The identity is the right one, so only the damage can explain a failure.
    Status st = DecryptFile(dir, "damaged", "opened", {.identities = {s.identity}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.reason(), c.reason) << st.message();
    EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
  }
  // From here the file is intact and only the key is wrong.
  dir.Write("damaged", s.bytes);
  Status wrongKey = DecryptFile(dir, "damaged", "opened", {.identities = {*GenerateIdentity()}});
  EXPECT_TRUE(IsAgeError(wrongKey, kReasonNoIdentity)) << wrongKey.message();
  // Opening the target truncated it, so an empty file shows that Decrypt wrote nothing.
  EXPECT_EQ(dir.Read("opened"), "") << "nothing is written before the key is found";
  Status passphrase = DecryptFile(dir, "damaged", "opened", {.passphrase = "x"});
  EXPECT_TRUE(IsAgeError(passphrase, kReasonNoIdentity)) << passphrase.message();
}

TEST(AgeDecryptTest, OnlyAuthenticatedChunksAreWritten) {
  TempDir dir;
  Sealed s = SealContent(dir, 3 * kChunkSize);
  const std::size_t payload = s.bytes.find("\n---") + 49 + 16;
  std::string damaged = s.bytes;
  // Skips two sealed chunks of 65536 + 16 bytes and changes the eighth byte of the third.
  damaged[payload + 2 * (kChunkSize + 16) + 7] ^= 0x40;  // the third chunk
  dir.Write("damaged", damaged);
  ASSERT_FALSE(DecryptFile(dir, "damaged", "opened", {.identities = {s.identity}}).ok());
  // Exactly the two verified chunks, 131072 bytes, reach the target although the call failed;
  // nothing of the third does.
  EXPECT_EQ(dir.Read("opened"), s.plain.substr(0, 2 * kChunkSize));
}

TEST(AgeHeaderTest, ParsesStanzasAndRefusesMalformedHeaders) {
  const std::string mac = std::string(43, 'A');
  // 43 characters carry 258 bits: 32 bytes and two spare bits. 'E' is 4, whose two low bits are
  // zero, so the body is canonical. A run of 'B' (1) would leave a stray bit, yet it passes as the
  // argument, because ParseHeader keeps arguments as text.
  const std::string stanza = "-> X25519 " + std::string(43, 'B') + "\n" + std::string(43, 'E') + "\n";
  // The second stanza has an empty body, which still needs its empty line as the closing short
  // line. The text after the MAC line must be ignored.
  Result<Header> h = ParseHeader("age-encryption.org/v1\n" + stanza + "-> other a b\n\n--- " + mac + "\npayload");
  ASSERT_TRUE(h.ok()) << h.status().message();
  ASSERT_EQ(h->stanzas.size(), 2u);
  EXPECT_EQ(h->stanzas[0].type, "X25519");
  EXPECT_EQ(h->stanzas[0].body.size(), 32u);
  EXPECT_EQ(h->stanzas[1].args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h->stanzas[1].body, "");
  const std::size_t macedLength = std::string("age-encryption.org/v1\n" + stanza + "-> other a b\n\n---").size();
  EXPECT_EQ(h->macedLength, macedLength);
  // 45 is the rest of the MAC line: a space, 43 characters and the line end.
  EXPECT_EQ(h->length, macedLength + 45);

  // Each header is the concatenation of its parts.
  struct Case {
    std::vector<std::string> parts;
    std::string error;
  };
  const std::string intro = "age-encryption.org/v1\n";
  const std::string end = fmt::format("--- {}\n", mac);
  const std::string share(43, 'B');
  // A 64-column body line must be followed by a shorter one, so in the case with 64 'C's the MAC
  // line is taken as body text and refused as base64. "AB" leaves four spare bits that are not
  // zero. A doubled or trailing space makes an empty argument. A beginning of the intro line
  // counts as truncated, other text as not an age file.
  for (const Case& c : std::vector<Case>{
           {{"age-encryption.org/v2\n", stanza, end}, "unknown age format version"},
           {{"-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n"}, "ASCII-armoured"},
           {{intro, end}, "no recipient stanza"},
           {{intro, "-> X25519 ", share, "\n", std::string(64, 'C'), "\n", end}, "not canonical"},
           {{intro, "-> X25519 a\n", std::string(65, 'C'), "\n\n", end}, "longer than 64 columns"},
           {{intro, "-> X25519 a\nAAA=\n", end}, "not canonical base64"},
           {{intro, "-> X25519 a\nAB\n", end}, "not canonical base64"},
           {{intro, "->  X25519 a\n\n", end}, "malformed stanza line"},
           {{intro, "-> X25519 a \n\n", end}, "malformed stanza line"},
           {{intro, "->\n\n", end}, "malformed header line"},
           {{intro, "-> X25519 \xc3\xa9\n\n", end}, "malformed stanza line"},
           {{intro, stanza, "---\n"}, "malformed MAC line"},
           {{intro, stanza, "--- ", mac, "A\n"}, "malformed MAC line"},
           {{intro, stanza, "x\n", end}, "malformed header line"},
           {{intro, stanza}, "truncated"},
           {{intro.substr(0, 10)}, "truncated"},
           {{"hello world\n"}, "not an age file"},
       }) {
    std::string header;
    for (const std::string& part : c.parts) header += part;
    SCOPED_TRACE(header);
    Result<Header> bad = ParseHeader(header);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.status().reason(), kReasonMalformed);
    EXPECT_NE(bad.status().message().find(c.error), std::string::npos) << bad.status().message();
  }
}

TEST(AgeHeaderTest, StanzasOfTheWrongFormAreRefusedOnDecrypt) {
  TempDir dir;
  Sealed s = SealContent(dir, 10);
  const std::string intro = "age-encryption.org/v1\n";
  const std::string body = std::string(43, 'E') + "\n";
  // The MAC is a dummy, which is enough: checking it needs a file key, and these stanzas are
  // refused before one is found.
  const std::string end = fmt::format("--- {}\n{}", std::string(43, 'A'), std::string(40, 'x'));
  // 22 characters decode to the 16 bytes of a scrypt salt.
  const std::string salt(22, 'A');
  const std::string share(43, 'E');
  struct Case {
    std::vector<std::string> parts;
    std::string error;
  };
  // "010" is refused for its leading zero and 99 for its size. A share of 42 characters is too
  // short for 32 bytes, and a body of 40 characters decodes to 30 bytes, not 32.
  for (const Case& c : std::vector<Case>{
           {{intro, "-> scrypt ", salt, " 10\n", body, "-> X25519 ", share, "\n", body, end}, "only stanza"},
           {{intro, "-> scrypt ", salt, " 010\n", body, end}, "bad work factor"},
           {{intro, "-> scrypt ", salt, " 99\n", body, end}, "bad work factor"},
           {{intro, "-> scrypt ", std::string(21, 'A'), " 10\n", body, end}, "salt"},
           {{intro, "-> X25519 ", std::string(42, 'B'), "\n", body, end}, "share"},
           {{intro, "-> X25519 ", share, " x\n", body, end}, "malformed X25519 stanza"},
           {{intro, "-> X25519 ", share, "\n", std::string(40, 'C'), "\n", end}, "body length"},
           // The all-zero point makes a zero shared secret.
           {{intro, "-> X25519 ", std::string(43, 'A'), "\n", body, end}, "low-order"},
       }) {
    std::string header;
    for (const std::string& part : c.parts) header += part;
    SCOPED_TRACE(header);
    dir.Write("bad", header);
    // With no passphrase given, the scrypt stanzas must still be checked for their form.
    Status st = DecryptFile(dir, "bad", "opened", {.identities = {s.identity}, .passphrase = std::nullopt});
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
  }
  // Unknown stanza types are passed over.
  dir.Write("bad", fmt::format("{}-> future-type x\n\n{}", intro, end));
  EXPECT_TRUE(IsAgeError(DecryptFile(dir, "bad", "opened", {.identities = {s.identity}}), kReasonNoIdentity));
}

TEST(AgeBase64Test, OnlyTheCanonicalUnpaddedFormDecodes) {
  // Lengths 0 to 3 cover each remainder modulo 3, and so texts of 0, 2, 3 and 4 characters. The
  // last value needs its explicit length because it contains a zero byte.
  for (const std::string& bytes :
       {std::string(""), std::string("f"), std::string("fo"), std::string("foo"), std::string("\xff\x00\x10", 3)}) {
    std::string text = EncodeBase64(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(DecodeBase64(text), bytes);
  }
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  EXPECT_FALSE(DecodeBase64("Zg==").has_value());
  // 'h' is 33, binary 100001; its low four bits lie beyond the single byte and must be zero, as in
  // "Zg".
  EXPECT_FALSE(DecodeBase64("Zh").has_value());  // stray bits
  EXPECT_FALSE(DecodeBase64("Z").has_value());
  EXPECT_FALSE(DecodeBase64("Zm9v\n").has_value());
  // '-' belongs to the URL-safe alphabet, not the standard one.
  EXPECT_FALSE(DecodeBase64("Zm-v").has_value());
}

TEST(AgeEncryptTest, RefusesNothingOrBothToEncryptTo) {
  TempDir dir;
  dir.Write("plain", "x");
  EXPECT_FALSE(EncryptFile(dir, "plain", "sealed", {}).ok());
  // A passphrase stanza must be a file's only one, so it cannot be combined with recipients.
  EXPECT_FALSE(
      EncryptFile(dir, "plain", "sealed", {.recipients = {*RecipientOf(*GenerateIdentity())}, .passphrase = "p"}).ok());
  EXPECT_TRUE(LooksLikeAge("age-encryption.org/v1\n-> X25519"));
  EXPECT_FALSE(LooksLikeAge("PK\x03\x04"));
}

}  // namespace
}  // namespace arkvale::age
