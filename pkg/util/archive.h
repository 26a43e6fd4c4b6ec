// The dump archive: packing dump directories into a zip archive and unpacking one under
// limits.
//
// Archive layout: a standard zip file whose entries are all stored (no compression), one
// entry per regular file found under each source and none for directories. An entry's name
// is the base name of its source, "/", and the file's path below the source, lexically
// cleaned; it records the file's size, modification time (also as an extended-timestamp
// extra field, exact to the second) and Unix permission bits.
//
// Every function here runs on the calling thread, starts no threads and keeps no state
// between calls; different calls may run concurrently on different paths.
#ifndef ARKVALE_PKG_UTIL_ARCHIVE_H_
#define ARKVALE_PKG_UTIL_ARCHIVE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/fd.h"
#include "platform/status/status.h"

namespace arkvale::util {

// Bounds on what DeCompress extracts. The defaults are the restore's defaults; the restore
// flags --max-entries, --max-entry-size and --max-total-size raise them.
struct ArchiveLimits {
  // Most entries one archive may hold; more are refused before anything is extracted.
  std::size_t maxEntries = 1024;
  // Largest uncompressed size, in bytes, of one entry.
  std::uint64_t maxEntrySize = 6553600;
  // Largest number of bytes already extracted when the next entry starts.
  std::uint64_t maxTotalSize = 104857600;

  // The limits the flags --max-entries, --max-entry-size and --max-total-size set (each
  // positive).
  static ArchiveLimits FromFlags(std::int64_t maxEntries, std::int64_t maxEntrySize, std::int64_t maxTotalSize) {
    return {static_cast<std::size_t>(maxEntries), static_cast<std::uint64_t>(maxEntrySize),
            static_cast<std::uint64_t>(maxTotalSize)};
  }
};

// An open file or directory together with the path it was opened by. Owns the descriptor;
// movable, not copyable. Not safe for concurrent use.
class OpenFile {
 public:
  // Opens `path` for reading (a directory or a file; symbolic links are followed).
  // The error carries the system's text: "open PATH: No such file or directory".
  static Result<OpenFile> Open(const std::string& path);

  OpenFile(OpenFile&& other) noexcept = default;
  OpenFile& operator=(OpenFile&& other) noexcept = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  // Closes the descriptor if Close was not called; a failure to close is ignored.
  ~OpenFile() = default;

  // Closes the descriptor and reports a failure. Calling it again returns OK.
  Status Close();

  int fd() const { return fd_.get(); }
  // The path given to Open, unchanged.
  const std::string& name() const { return name_; }

 private:
  OpenFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  fs::UniqueFd fd_;
  std::string name_;
};

// Packs `files` (open directories or files, in order) into the zip archive `dest`.
// A directory contributes one entry per regular file below it, named by the directory's
// base name and the path inside it, in directory-listing order (depth first, unsorted);
// a file contributes one entry named by its base name. Symbolic links below a directory
// are followed. Every entry is stored, not compressed.
//
// The archive is written to a new temporary file beside `dest` (created exclusively, mode
// 0600: it holds the cluster's Secrets) and renamed onto `dest` only when complete, so the
// archive at `dest` is never readable by others, also when it replaces a file of a wider mode.
// On failure the temporary file is removed and an earlier file at `dest` is untouched.
// Once the process is interrupted (platform/signal), the archive is abandoned like that too:
// "compress file or dir error: interrupted by SIGINT", or the bare "interrupted by SIGINT"
// when only the rename was left.
//
// With `manifest`, each entry's size and SHA-256 are taken from the very bytes stored, as
// they are read, and the manifest (pkg/util/manifest.h), its files and kinds filled in from
// them, is stored after them as the entry kManifestName (mode 0600), unless no entry was
// stored. Its files are sorted by path.
//
// Errors: "create zip error: ..." when the temporary file cannot be created;
// "compress file or dir error: ..." when a source cannot be read, listed, opened or copied,
// or an entry cannot be added; the bare error when the archive cannot be finished, written
// or renamed into place.
struct Manifest;
Status Compress(const std::vector<const OpenFile*>& files, const std::string& dest, Manifest* manifest = nullptr);

// Reports which of `limits` DeCompress would refuse the archive at `archivePath` for, each
// with the restore flag that raises it and a value that suffices, for example
// "it holds 1500 entries, more than 1024; restore it with --max-entries=1500". Several
// exceeded limits are joined with "; "; the manifest is not counted. nullopt when the archive is within the limits (an
// archive without entries is within them) or cannot be read.
std::optional<std::string> ExceededLimit(const std::string& archivePath, const ArchiveLimits& limits = {});

// Extracts the zip archive `archivePath` into `destDir` and returns the path of the
// archive's top directory inside it: `destDir` + "/" + the first entry's name up to its
// first "/" (the whole name when it has none).
//
// `destDir` must be an existing directory that the caller created for this extraction
// alone (empty, not shared); extraction creates nothing outside it. Entry names are
// cleaned lexically and taken relative to `destDir`; directories are created with mode
// 0750; every file is created as a regular file (also for an entry recorded as a symbolic
// link) with the entry's permission bits only (never set-user-ID, set-group-ID or sticky),
// as masked by the file-creation mask. A symbolic link or other non-directory standing at a
// path where extraction needs a directory, and a symbolic link standing at a file's path,
// make the extraction fail; none is ever followed. Content is streamed; no entry is held
// in memory whole.
//
// The archive's manifest (manifest.h) is neither counted as an entry nor extracted.
//
// Entries are checked one by one in archive order; on failure the entries extracted before
// stay in `destDir` (the caller removes `destDir`). Errors:
//   "open the zip file error: ..."                      not a readable zip archive
//   "too many files will be unzip"                       more than limits.maxEntries entries
//   "the zipFile can not be empty"                       no entries
//   "the file or dir being uncompressed is too large"    an entry declares more than
//       limits.maxEntrySize bytes, or more than limits.maxTotalSize bytes were extracted
//       before it
//   "Cross-directory file(NAME) are not allowed "        isPathTraversal(NAME)
//   "make dir err:..."                                   a directory cannot be created
//   "create target file PATH error:..."                  a file cannot be created
//   "open file NAME in zip error:..."                    an entry cannot be opened
//   "copy NAME file content error:..."                   reading or writing fails, or the
//       content is shorter or longer than the entry declares, or fails its checksum
//   "interrupted by SIGINT" (or SIGTERM)                  the process was interrupted
//       (platform/signal); checked before each entry and each block of content
Result<std::string> DeCompress(const std::string& archivePath, const std::string& destDir,
                               const ArchiveLimits& limits = {});

// True when the entry name `name`, cleaned lexically with "/" as the separator, is
// absolute or has a ".." element, so that it would land outside the extraction directory.
// A backslash is an ordinary character.
bool isPathTraversal(std::string_view name);

}  // namespace arkvale::util

#endif  // ARKVALE_PKG_UTIL_ARCHIVE_H_
