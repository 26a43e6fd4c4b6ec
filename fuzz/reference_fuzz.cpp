// Parses the input as a container image reference. A parsed reference is made of the
// input's own parts (name, tag, digest put together give the input back, the name is the
// domain and the path); an error is one of Parse's messages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/reference/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  arkvale::Result<arkvale::reference::Reference> ref = arkvale::reference::Parse(text);
  if (!ref.ok()) {
    const std::string m = ref.status().message();
    FUZZ_CHECK(m == "repository name must have at least one component" || m == "repository name must be lowercase" ||
                   m == "repository name must not be more than 255 characters" || m == "unsupported digest algorithm" ||
                   m == "invalid checksum digest length" || m == "invalid checksum digest format" ||
                   m == "invalid reference format",
               "unexpected error: %s", m.c_str());
    return 0;
  }
  FUZZ_CHECK(!ref->name.empty() && ref->name.size() <= arkvale::reference::kNameTotalLengthMax, "name of %zu bytes",
             ref->name.size());
  FUZZ_CHECK(ref->name == (ref->domain.empty() ? ref->path : ref->domain + "/" + ref->path), "name %s",
             ref->name.c_str());
  std::string whole = ref->name;
  if (!ref->tag.empty()) whole += ":" + ref->tag;
  if (!ref->digest.empty()) whole += "@" + ref->digest;
  FUZZ_CHECK(whole == text, "parts give %s", whole.c_str());
  arkvale::Result<arkvale::reference::Reference> again = arkvale::reference::Parse(whole);
  FUZZ_CHECK(again.ok() && *again == *ref, "reparse differs");
  return 0;
}
