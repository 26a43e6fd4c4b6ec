// Parses the input as the start of an age file with ParseHeader: a header or a malformed
// error, never a crash; a parsed header lies within the input and its MAC'd part ends in
// "---". Decrypting the input with a fixed identity and passphrase fails with one of the
// format's reasons, or succeeds only with authenticated content (it cannot, without the key).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/age/age.h"

namespace {

namespace age = arkvale::age;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  arkvale::fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  arkvale::Result<age::Header> header = age::ParseHeader(input);
  if (!header.ok()) {
    FUZZ_CHECK(age::IsAgeError(header.status(), age::kReasonMalformed), "unexpected error: %s",
               header.status().message().c_str());
  } else {
    FUZZ_CHECK(header->length <= size && header->macedLength + 45 == header->length, "header bounds %zu %zu of %zu",
               header->macedLength, header->length, size);
    FUZZ_CHECK(input.substr(header->macedLength - 3, 3) == "---", "MAC'd part does not end in ---");
    FUZZ_CHECK(!header->stanzas.empty(), "a header without stanzas");
  }

  // Small work factors only: the fuzzer must not spend seconds in scrypt.
  static const age::Identity identity = *age::GenerateIdentity();
  const std::string in = (arkvale::fuzz::ScratchDir() / "in.age").string();
  const std::string out = (arkvale::fuzz::ScratchDir() / "out").string();
  arkvale::fuzz::WriteFile(in, input);
  int src = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  int dst = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(src >= 0 && dst >= 0, "cannot open scratch files");
  arkvale::Status s = age::Decrypt(src, dst, {.identities = {identity}, .passphrase = "fuzz", .maxScryptLogN = 4});
  ::close(src);
  ::close(dst);
  FUZZ_CHECK(!s.ok(), "an input decrypted without its key");
  FUZZ_CHECK(age::IsAgeError(s, age::kReasonMalformed) || age::IsAgeError(s, age::kReasonNoIdentity) ||
                 age::IsAgeError(s, age::kReasonAuthentication),
             "unexpected error: %s", s.message().c_str());
  return 0;
}
