// Extracts the input as a zip archive into a fresh directory and checks that extraction
// never creates anything outside it, creates only directories and regular files inside it,
// and ends with one of DeCompress's own messages. Also checks isPathTraversal against a
// resolution of the input as one entry name.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "pkg/util/archive.h"
#include "pkg/util/archive_testing.h"

namespace {

namespace stdfs = std::filesystem;
using arkvale::fuzz::ScratchDir;

// Whether `name`, taken relative to a directory and resolved element by element, leaves it.
bool LeavesDirectory(std::string_view name) {
  if (!name.empty() && name.front() == '/') return true;
  std::vector<std::string_view> stack;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view element = name.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (stack.empty()) return true;
      stack.pop_back();
    } else {
      stack.push_back(element);
    }
  }
  return false;
}

// Everything below `dir`, checked to be a directory or a regular file (never a link).
void CheckTree(const stdfs::path& dir) {
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    struct stat st;
    FUZZ_CHECK(::lstat(entry.path().c_str(), &st) == 0, "%s", entry.path().c_str());
    FUZZ_CHECK(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode), "%s has mode %o", entry.path().c_str(), st.st_mode);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  arkvale::fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size <= 512) {
    FUZZ_CHECK(arkvale::util::isPathTraversal(input) == LeavesDirectory(input), "isPathTraversal of %zu bytes", size);
  }

  // scratch/work/{in.zip, out/, sibling/keep}: only out/ may change.
  const stdfs::path work = ScratchDir() / "work";
  std::error_code ec;
  stdfs::remove_all(work, ec);
  stdfs::create_directories(work / "out");
  stdfs::create_directories(work / "sibling");
  arkvale::fuzz::WriteFile(work / "sibling" / "keep", "keep");
  arkvale::fuzz::WriteFile(work / "in.zip", input);

  // Small limits keep a run fast; the checks are the same at any size.
  arkvale::util::ArchiveLimits limits;
  limits.maxEntries = 64;
  limits.maxEntrySize = 1 << 20;
  limits.maxTotalSize = 4 << 20;
  const std::string out = (work / "out").string();
  arkvale::Result<std::string> top = arkvale::util::DeCompress((work / "in.zip").string(), out, limits);
  if (top.ok()) {
    FUZZ_CHECK(top->starts_with(out), "top directory %s outside %s", top->c_str(), out.c_str());
  } else {
    FUZZ_CHECK(arkvale::util::IsDeCompressError(top.status().message()), "unexpected error: %s",
               top.status().message().c_str());
  }

  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(work)) names.push_back(entry.path().filename().string());
  FUZZ_CHECK(names.size() == 3, "%zu names beside the extraction directory", names.size());
  std::vector<std::string> sibling;
  for (const auto& entry : stdfs::directory_iterator(work / "sibling")) sibling.push_back(entry.path().string());
  FUZZ_CHECK(sibling.size() == 1, "something was written beside the extraction directory");
  CheckTree(work / "out");
  // Nothing may land in the scratch directory above either.
  std::size_t scratch = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(ScratchDir())) ++scratch;
  FUZZ_CHECK(scratch == 1, "something was written above the extraction directory");
  return 0;
}
