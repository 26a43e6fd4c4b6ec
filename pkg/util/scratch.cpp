/*
 * Unpacks an archive into a private temporary directory, rewording failures for the user, and
 * escapes text for display; MakeScratchDir supplies the directory that ExtractInto fills.
 */
#include "pkg/util/scratch.h"

#include <optional>

namespace arkvale::util {

Result<std::unique_ptr<fs::PrivateDir>> MakeScratchDir(std::string_view prefix) {
  return fs::PrivateDir::Make("", prefix, "scratch directory");
}

Result<std::string> ExtractInto(const fs::PrivateDir& dir, const std::string& archive, const ArchiveLimits& limits,
                                const std::string& shownAs) {
  Result<std::string> top = DeCompress(archive, dir.path(), limits);
  if (top.ok()) return top;
  std::string error = dir.Relative(top.status().message());
  // Say which flag lets the archive through.
  if (std::optional<std::string> exceeded = ExceededLimit(archive, limits)) {
    error = fmt::format("{} ({})", error, *exceeded);
  }
  return Status::Errorf("cannot extract {}: {}", shownAs.empty() ? archive : shownAs, error);
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // The cast keeps bytes from 0x80 up out of the range below 0x20 where char is signed, so UTF-8
    // text passes unchanged; a newline becomes \x0a.
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace arkvale::util
