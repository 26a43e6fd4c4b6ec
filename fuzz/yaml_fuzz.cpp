// Reads the input as YAML with ToJson. A result must come back unchanged through Marshal
// and ToJson (for texts that are valid UTF-8 and finite numbers, the values Marshal's
// promise covers); an error must be a "yaml: " error, never a crash or an exception.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_util.h"
#include "platform/yaml/yaml.h"

namespace {

using nlohmann::json;

// Whether Marshal's round-trip promise covers `value`: valid UTF-8 texts and keys (a
// strict dump throws otherwise), finite floats. ToJson bounds the nesting, so the
// recursion here is bounded too.
bool FiniteFloats(const json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const json& item : value) {
      if (!FiniteFloats(item)) return false;
    }
  }
  return true;
}

bool Covered(const json& value) {
  try {
    (void)value.dump();
  } catch (const json::exception&) {
    return false;
  }
  return FiniteFloats(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  arkvale::Result<json> value = arkvale::yaml::ToJson(text);
  if (!value.ok()) {
    FUZZ_CHECK(value.status().message().starts_with("yaml: "), "error without prefix: %s",
               value.status().message().c_str());
    return 0;
  }
  if (!Covered(*value)) return 0;
  const std::string again = arkvale::yaml::Marshal(*value);
  arkvale::Result<json> back = arkvale::yaml::ToJson(again);
  FUZZ_CHECK(back.ok(), "Marshal's output does not read back: %s\n%s", back.status().message().c_str(), again.c_str());
  FUZZ_CHECK(*back == *value, "round trip changed the value:\n%s", again.c_str());
  return 0;
}
