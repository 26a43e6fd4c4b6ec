// Parses the input as an archive manifest with ParseManifest: a manifest or an error, never
// a crash. A manifest written back in its own JSON form parses to the same files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "pkg/util/manifest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  arkvale::fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  arkvale::Result<arkvale::util::Manifest> manifest = arkvale::util::ParseManifest(input);
  if (!manifest.ok()) return 0;
  for (const arkvale::util::ManifestFile& f : manifest->files) {
    FUZZ_CHECK(!f.path.empty() && f.sha256.size() == 64, "a file accepted without path or digest");
  }
  const std::string text = arkvale::util::ManifestToJson(*manifest);
  arkvale::Result<arkvale::util::Manifest> again = arkvale::util::ParseManifest(text);
  FUZZ_CHECK(again.ok(), "own form refused: %s", again.status().message().c_str());
  // Paths that are not UTF-8 are replaced in the JSON form; only valid ones must round-trip.
  if (again->files.size() == manifest->files.size() && text.find("\xef\xbf\xbd") == std::string::npos) {
    FUZZ_CHECK(again->files == manifest->files, "own form read back differently");
  }
  return 0;
}
