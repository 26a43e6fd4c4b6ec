/*
 * Creates a uniquely named directory and ties its life to one object. Make picks the parent, has
 * mkdtemp create the directory and hands its absolute path to the constructor; the destructor
 * deletes the tree.
 */
#include "platform/fs/private_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/fs/fs.h"
#include "platform/log/log.h"

namespace arkvale::fs {

Result<std::unique_ptr<PrivateDir>> PrivateDir::Make(const std::string& parent, std::string_view prefix,
                                                     std::string_view label) {
  std::string where = parent;
  if (where.empty()) {
    std::error_code ec;
    where = std::filesystem::temp_directory_path(ec).string();
    if (ec) return Status::Errorf("no temporary directory: {}", ec.message());
  }
  std::string name = fmt::format("{}/{}XXXXXX", where, prefix);
  // mkdtemp overwrites the six X characters in name's own buffer, so name holds the real path
  // afterwards.
  if (::mkdtemp(name.data()) == nullptr) {
    const int err = errno;
    return Status::IoError(err, fmt::format("create a {} in {}: {}", label, where, ErrnoText(err)));
  }
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(name, ec).lexically_normal().string();
  // If the path cannot be made absolute, the name as created is used, so the directory still gets
  // an owner that deletes it.
  return std::unique_ptr<PrivateDir>(new PrivateDir(ec ? name : absolute, label));
}

PrivateDir::~PrivateDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) ARK_ERRORF("delete {} {} failed:{}", label_, path_, ec.message());
}

std::string PrivateDir::Relative(std::string text) const {
  const std::string prefix = path_ + "/";
  // The search resumes at the same offset, because erase moves the following text there.
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
    text.erase(at, prefix.size());
  }
  return text;
}

}  // namespace arkvale::fs
