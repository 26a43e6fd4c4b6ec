#include "pkg/util/archive.h"

namespace arkvale::util {
// Placeholder until the implementation lands; every operation fails.
Result<OpenFile> OpenFile::Open(const std::string& path) { return Status::Errorf("open {}: not implemented", path); }
OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) { other.fd_ = -1; }
OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(name_, other.name_);
  return *this;
}
OpenFile::~OpenFile() = default;
Status OpenFile::Close() { return Status(); }
Status Compress(const std::vector<const OpenFile*>&, const std::string&) { return Status::Error("not implemented"); }
std::optional<std::string> ExceededLimit(const std::string&, const ArchiveLimits&) { return std::nullopt; }
Result<std::string> DeCompress(const std::string&, const std::string&, const ArchiveLimits&) {
  return Status::Error("not implemented");
}
bool isPathTraversal(std::string_view) { return true; }
}  // namespace arkvale::util
