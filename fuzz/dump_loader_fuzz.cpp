// Loads the input as an object file of a dump directory with OpenAndDecodeYaml: it loads
// one object or fails with "unmarshal yaml file PATH error: ...", never crashes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "pkg/util/loader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  arkvale::fuzz::SilenceLog();
  // Made once per process; each run then overwrites the same file in it, so this target puts only
  // one file there to load.
  std::filesystem::create_directories(arkvale::fuzz::ScratchDir() / "dump");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path dir = arkvale::fuzz::ScratchDir() / "dump";
  const std::string file = (dir / "configmap-x.yaml").string();
  arkvale::fuzz::WriteFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
  auto& objects = arkvale::util::loadedObjects();
  // The list is shared and outlives a run, so it is emptied first; otherwise the counts below
  // would include objects of an earlier input.
  objects.clear();
  arkvale::Status status = arkvale::util::OpenAndDecodeYaml(dir.string());
  if (status.ok()) {
    FUZZ_CHECK(objects.size() == 1, "%zu objects loaded from one file", objects.size());
    // The size check above makes objects[0] valid, and the operands run left to right: kind is
    // read as text only once it is known to be a string.
    FUZZ_CHECK(
        objects[0].is_object() && objects[0]["kind"].is_string() && !objects[0]["kind"].get<std::string>().empty(),
        "loaded an object without a kind");
  } else {
    const std::string prefix = "unmarshal yaml file " + file + " error: ";
    FUZZ_CHECK(status.message().starts_with(prefix), "unexpected error: %s", status.message().c_str());
    FUZZ_CHECK(objects.empty(), "a failed file left an object");
  }
  objects.clear();
  return 0;
}
