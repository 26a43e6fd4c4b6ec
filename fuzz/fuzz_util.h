// Helpers shared by the libFuzzer targets in this directory.
//
// A target runs one input at a time on one thread; nothing here is thread-safe.
#ifndef ARKVALE_FUZZ_FUZZ_UTIL_H_
#define ARKVALE_FUZZ_FUZZ_UTIL_H_

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace arkvale::fuzz {

// Ends the run with a report when a property does not hold; libFuzzer keeps the input.
#define FUZZ_CHECK(cond, ...)                                                       \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                            \
      std::fputc('\n', stderr);                                                     \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// A directory of this process's own below the temporary directory, created on first use
// and removed when the process exits normally.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path* dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "arkvale-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    auto* path = new std::filesystem::path(pattern);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return path;
  }();
  return *dir;
}

inline void WriteFile(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

// Log lines are dropped: the targets look at results, and lines would only slow them down.
inline void SilenceLog() {
  log::SetLineSinkForTesting([](std::string_view) {});
}

}  // namespace arkvale::fuzz

#endif  // ARKVALE_FUZZ_FUZZ_UTIL_H_
