#include "pkg/util/scratch.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/log/log.h"

namespace arkvale::util {

Result<std::unique_ptr<ScratchDir>> ScratchDir::Make(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return Status::Errorf("no temporary directory: {}", ec.message());
  std::string name = (tmp / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) {
    return Status::Errorf("create a scratch directory in {}: {}", tmp.string(), std::strerror(errno));
  }
  return std::unique_ptr<ScratchDir>(new ScratchDir(std::move(name)));
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) ARK_ERRORF("delete scratch dir {} failed:{}", path_, ec.message());
}

std::string ScratchDir::Relative(std::string text) const {
  const std::string prefix = path_ + "/";
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
    text.erase(at, prefix.size());
  }
  return text;
}

Result<std::string> ExtractInto(const ScratchDir& dir, const std::string& archive, const ArchiveLimits& limits,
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
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace arkvale::util
