// File-system access behind one interface, so that code which writes trees of files can
// be run against a file system that fails on demand. The operating system's file system
// (OS()) is the only production implementation.
//
// Errors read like "open /d/x: file exists": the operation, the path(s) and the system's
// reason in lower case.
//
// Thread-safety: OS() is safe to use from any number of threads; a File is used by one
// thread at a time.
#ifndef ARKVALE_PLATFORM_FS_FS_H_
#define ARKVALE_PLATFORM_FS_FS_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"

namespace arkvale::fs {

// What Lstat tells about a path (links are not followed).
struct FileInfo {
  bool is_dir = false;
  mode_t mode = 0;  // permission bits
  int64_t size = 0;
};

// An open file, closed on destruction when Close was not called.
class File {
 public:
  virtual ~File() = default;
  virtual const std::string& Name() const = 0;
  // Writes all of `data`.
  virtual Status Write(std::string_view data) = 0;
  // Closes the file; a second call is an error.
  virtual Status Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates `path` and any missing parents with `perm` (masked by the umask); an existing
  // directory is accepted.
  virtual Status MkdirAll(const std::string& path, mode_t perm) = 0;
  // Creates a new file for reading and writing; fails when `path` exists.
  virtual Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, mode_t perm) = 0;
  // Renames, replacing a file at `to`.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Removes a file or an empty directory.
  virtual Status Remove(const std::string& path) = 0;
  // Removes `path` with everything below it; a missing path is not an error.
  virtual Status RemoveAll(const std::string& path) = 0;
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  // The names in a directory, sorted, without "." and "..".
  virtual Result<std::vector<std::string>> ReadDirNames(const std::string& path) = 0;
  // The process's working directory.
  virtual Result<std::string> Getwd() = 0;
};

// The operating system's file system.
FileSystem& OS();

// Lexical path cleaning: repeated separators, "." elements and "dir/.." pairs removed, no
// trailing separator; "" becomes ".".
std::string Clean(std::string_view path);
// All but the last element of `path`, cleaned ("a/b" -> "a", "b" -> ".", "/b" -> "/").
std::string Dir(std::string_view path);
// `path` made absolute against the working directory of `fs`, cleaned.
Result<std::string> Abs(FileSystem& fs, const std::string& path);

// Walks the tree under `root` depth first, the entries of each directory in name order,
// calling `visit` for root and every entry with its path and status (links are not
// followed). A status that cannot be read is passed as its error; a directory whose names
// cannot be read is not descended into. An error returned by `visit` stops the walk and is
// returned.
using WalkFunc = std::function<Status(const std::string& path, const Result<FileInfo>& info)>;
Status Walk(FileSystem& fs, const std::string& root, const WalkFunc& visit);

// The system's text for an errno value, lower case: "no such file or directory".
std::string ErrnoText(int err);
// The I/O error (kind kIo, errno `err`) of the operation `what`: "open /d/x: file exists".
Status ErrnoError(int err, std::string_view what);

}  // namespace arkvale::fs

#endif  // ARKVALE_PLATFORM_FS_FS_H_
