/*
 * Implements file access on POSIX calls, with lexical path helpers and a tree walk beside it. OS
 * hands out one stateless object, and the files it creates own their descriptors. System call
 * failures go through ErrnoError, which keeps the errno value for callers to test. Clean underlies
 * Dir and Abs, and MkdirAll relies on Dir to find parents. Walk needs nothing but the FileSystem
 * interface, so it also runs on other implementations.
 */
#include "platform/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "platform/fs/fd.h"

namespace arkvale::fs {
namespace {

// Owns fd_, where -1 means closed; a Write or Close after that is an error instead of a call on a
// number that may by now belong to another file.
class osFile final : public File {
 public:
  osFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~osFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Name() const override { return name_; }
  Status Write(std::string_view data) override {
    if (fd_ < 0) return Status::Errorf("write {}: file already closed", name_);
    // One write may take only part of the data: of 10 bytes it may take 4, and the next round
    // sends the other 6. An error can therefore leave the first part in the file.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(errno, fmt::format("write {}", name_));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status();
  }
  Status Close() override {
    if (fd_ < 0) return Status::Errorf("close {}: file already closed", name_);
    int fd = fd_;
    // Cleared before the call so that the destructor doesn't close the number again when close
    // fails.
    fd_ = -1;
    if (::close(fd) != 0) return ErrnoError(errno, fmt::format("close {}", name_));
    return Status();
  }

 private:
  const std::string name_;
  int fd_;
};

// Removes the directory `name` (relative to the directory `parent`, or absolute) with all
// below it: each entry by one unlinkat, without a status call where the listing tells a
// directory from the rest. Links are removed, never followed.
Status removeTree(int parent, const std::string& name, const std::string& display) {
  // O_NOFOLLOW makes a link in this place fail to open, so the target's contents are not listed or
  // removed.
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Status();
    return ErrnoError(errno, fmt::format("unlinkat {}", display));
  }
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return ErrnoError(errno, fmt::format("unlinkat {}", display));
  fd.release();  // the listing owns it now
  std::unique_ptr<DIR, int (*)(DIR*)> listing(dir, &::closedir);
  const int dfd = ::dirfd(dir);
  for (;;) {
    // readdir returns null both at the end and on an error, and the calls made for the previous
    // entry may have left errno set.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return ErrnoError(errno, fmt::format("unlinkat {}", display));
      break;
    }
    const std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    const std::string child(entry);
    // An unknown type is tried as a file as well; if it is a directory, EISDIR or EPERM comes back
    // and the function descends. For a known directory unlinkat is not called, so EISDIR stands in
    // for errno.
    if (e->d_type != DT_DIR && ::unlinkat(dfd, child.c_str(), 0) == 0) continue;
    const int err = e->d_type == DT_DIR ? EISDIR : errno;
    if (err == ENOENT) continue;
    if (err != EISDIR && err != EPERM) return ErrnoError(err, fmt::format("unlinkat {}/{}", display, child));
    std::string shown = display;
    shown.append("/").append(child);
    ARK_RETURN_IF_ERROR(removeTree(dfd, child, shown));
  }
  listing.reset();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return ErrnoError(errno, fmt::format("unlinkat {}", display));
  }
  return Status();
}

class osFileSystem final : public FileSystem {
 public:
  Status MkdirAll(const std::string& path, mode_t perm) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Status();
      return Status::Errorf("mkdir {}: not a directory", path);
    }
    // For x/y/ Dir gives x/y, since it only drops the slash; the recursion makes that, and the
    // mkdir below then gets EEXIST and accepts the directory.
    std::string parent = Dir(path);
    if (parent != path && parent != "." && parent != "/") {
      ARK_RETURN_IF_ERROR(MkdirAll(parent, perm));
    }
    if (::mkdir(path.c_str(), perm) != 0) {
      int err = errno;
      // Someone else made it meanwhile.
      if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status();
      return ErrnoError(err, fmt::format("mkdir {}", path));
    }
    return Status();
  }

  Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, mode_t perm) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, perm);
    if (fd < 0) return ErrnoError(errno, fmt::format("open {}", path));
    return std::unique_ptr<File>(std::make_unique<osFile>(path, fd));
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError(errno, fmt::format("rename {} {}", from, to));
    return Status();
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return Status();
    int err = errno;
    if (err == EISDIR || err == EPERM) {
      if (::rmdir(path.c_str()) == 0) return Status();
      // ENOTDIR means the path is no directory, so the error from unlink is the one to report;
      // otherwise the one from rmdir is, such as directory not empty.
      if (errno != ENOTDIR) err = errno;
    }
    return ErrnoError(err, fmt::format("remove {}", path));
  }

  Status RemoveAll(const std::string& path) override {
    if (::unlinkat(AT_FDCWD, path.c_str(), 0) == 0 || errno == ENOENT) return Status();
    if (errno != EISDIR && errno != EPERM) return ErrnoError(errno, fmt::format("unlinkat {}", path));
    return removeTree(AT_FDCWD, path, path);
  }

  Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return ErrnoError(errno, fmt::format("lstat {}", path));
    return FileInfo{S_ISDIR(st.st_mode), static_cast<mode_t>(st.st_mode & 07777), static_cast<int64_t>(st.st_size)};
  }

  Result<std::vector<std::string>> ReadDirNames(const std::string& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return ErrnoError(errno, fmt::format("open {}", path));
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved before closedir, which may change errno.
    int err = errno;
    ::closedir(dir);
    if (err != 0) return ErrnoError(err, fmt::format("readdirent {}", path));
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<std::string> Getwd() override {
    std::string buf(PATH_MAX, '\0');
    if (::getcwd(buf.data(), buf.size()) == nullptr) return ErrnoError(errno, "getwd");
    buf.resize(std::strlen(buf.c_str()));
    return buf;
  }
};

}  // namespace

FileSystem& OS() {
  static osFileSystem* fs = new osFileSystem();  // never destroyed: used until exit
  return *fs;
}

Status ErrnoError(int err, std::string_view what) {
  return Status::IoError(err, fmt::format("{}: {}", what, ErrnoText(err)));
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Works on the text alone and never looks at the disk, so link/.. loses link even when it leads
// elsewhere. Elements are kept on a stack that .. pops: a/b/../c becomes a/c.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With nothing to pop, a relative path keeps the .. (a/../.. gives ..), while a rooted one
      // drops it, as the parent of / is / itself.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut so that /b yields / and not an empty text, which Clean would turn
  // into a dot.
  return Clean(path.substr(0, slash + 1));
}

Result<std::string> Abs(FileSystem& fs, const std::string& path) {
  if (!path.empty() && path.front() == '/') return Clean(path);
  Result<std::string> wd = fs.Getwd();
  if (!wd.ok()) return wd.status();
  return Clean(*wd + "/" + path);
}

namespace {
// visit runs before the names are read, so entries it adds to the directory are walked too. With a
// status from Lstat, a link to a directory is visited but not entered.
Status walk(FileSystem& fs, const std::string& path, const Result<FileInfo>& info, const WalkFunc& visit) {
  ARK_RETURN_IF_ERROR(visit(path, info));
  if (!info.ok() || !info->is_dir) return Status();
  Result<std::vector<std::string>> names = fs.ReadDirNames(path);
  if (!names.ok()) return Status();
  for (const std::string& name : *names) {
    std::string child = path;
    // Avoids a double slash when the walk starts at the root directory.
    if (path != "/") child.push_back('/');
    child.append(name);
    ARK_RETURN_IF_ERROR(walk(fs, child, fs.Lstat(child), visit));
  }
  return Status();
}
}  // namespace

Status Walk(FileSystem& fs, const std::string& root, const WalkFunc& visit) {
  return walk(fs, root, fs.Lstat(root), visit);
}

}  // namespace arkvale::fs
