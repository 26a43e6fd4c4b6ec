// Helpers for this module's tests.
#ifndef ARKVALE_PLATFORM_KUBE_TESTING_H_
#define ARKVALE_PLATFORM_KUBE_TESTING_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs/read.h"
#include "platform/status/status.h"

namespace arkvale::kube::testing {

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "arkvale-kube-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `content` to path()/relative (creating directories) and returns the full path.
  std::string Write(const std::string& relative, const std::string& content, int mode = 0644) const {
    std::filesystem::path full = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
    ::chmod(full.c_str(), static_cast<mode_t>(mode));
    return full.string();
  }

 private:
  std::string path_;
};

// Reads a file a test wrote or a test cluster's file.
inline Result<std::string> ReadFile(const std::string& path) {
  return fs::ReadFileBounded(path, 64 << 20, "test file");
}

}  // namespace arkvale::kube::testing

#endif  // ARKVALE_PLATFORM_KUBE_TESTING_H_
