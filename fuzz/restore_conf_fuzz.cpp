// Reads the input as a restore configuration file with OpenAndDecode: a configuration or an
// "unmarshal config error: ..." error, never a crash. A configuration read back from its
// own JSON form is the same configuration.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_util.h"
#include "pkg/util/restore_conf.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  arkvale::fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = (arkvale::fuzz::ScratchDir() / "restore-conf.json").string();
  arkvale::fuzz::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  arkvale::Result<arkvale::util::RestoreConfig> config = arkvale::util::OpenAndDecode(path);
  if (!config.ok()) {
    FUZZ_CHECK(config.status().message().starts_with("unmarshal config error: "), "unexpected error: %s",
               config.status().message().c_str());
    return 0;
  }
  std::string text;
  try {
    text = nlohmann::json(*config).dump();
  } catch (const nlohmann::json::exception&) {
    return 0;  // texts that are not valid UTF-8 have no JSON form to compare
  }
  arkvale::fuzz::WriteFile(path, text);
  arkvale::Result<arkvale::util::RestoreConfig> again = arkvale::util::OpenAndDecode(path);
  FUZZ_CHECK(again.ok(), "own form refused: %s", again.status().message().c_str());
  FUZZ_CHECK(*again == *config, "own form read back differently: %s", text.c_str());
  return 0;
}
