#include "pkg/util/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

#include "pkg/util/manifest.h"
#include "platform/fs/fd.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/signal/signal.h"

namespace arkvale::util {

namespace {

// Bytes moved per read while copying content.
constexpr std::size_t kCopyBuffer = std::size_t{64} << 10;
// The extended-timestamp extra field: a flag byte (bit 0: modification time present) and
// the modification time as seconds since the epoch, 32 bits, little endian.
constexpr zip_uint16_t kExtendedTimestamp = 0x5455;
// External-attribute host systems whose attributes hold MS-DOS bits, and those (besides
// Unix) whose high 16 bits hold a Unix mode.
constexpr zip_uint8_t kOpsysNtfs = 11;
constexpr zip_uint8_t kOpsysVfat = 14;
constexpr zip_uint8_t kOpsysMacOsX = 19;
constexpr zip_uint32_t kDosReadOnly = 0x01;
constexpr zip_uint32_t kDosDirectory = 0x10;

std::string SysError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, fs::ErrnoText(err));
}

// The last element of `path` ignoring trailing slashes: "a/b/" -> "b", "/" -> "/", "" -> ".".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// `a` + "/" + `b`, or `b` alone when `a` is empty.
std::string JoinName(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  return fmt::format("{}/{}", a, b);
}

// An entry name as written: cleaned, without leading "/".
std::string EntryName(std::string_view name) {
  std::string clean = fs::Clean(name);
  std::size_t start = clean.find_first_not_of('/');
  return start == std::string::npos ? std::string(".") : clean.substr(start);
}

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// An archive opened for reading; closed when the holder goes away. A failure to close is
// logged.
class ReadArchive {
 public:
  static Result<ReadArchive> Open(const std::string& path) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (archive == nullptr) return Status::Error(ZipErrorText(code));
    return ReadArchive(archive);
  }
  ReadArchive(ReadArchive&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}
  ReadArchive& operator=(ReadArchive&&) = delete;
  ReadArchive(const ReadArchive&) = delete;
  ReadArchive& operator=(const ReadArchive&) = delete;
  ~ReadArchive() {
    if (archive_ == nullptr) return;
    if (zip_close(archive_) != 0) {
      ARK_ERRORF("close zip failed:{}", zip_strerror(archive_));
      zip_discard(archive_);
    }
  }
  zip_t* get() const { return archive_; }

 private:
  explicit ReadArchive(zip_t* archive) : archive_(archive) {}
  zip_t* archive_;
};

// The index of the manifest entry, or -1.
zip_int64_t ManifestIndex(zip_t* archive) {
  return zip_name_locate(archive, std::string(kManifestName).c_str(), ZIP_FL_ENC_RAW);
}

// ---------------------------------------------------------------------------------------
// Writing.

// State shared by the callbacks of one Compress call.
struct CompressState {
  // The first failure to read a source file; set while the archive is being finished.
  Status sourceError;
  // The first failure to write, finish or rename the archive file.
  Status outputError;
};

// A regular file to be stored, read only when the archive is written. `path` is relative to
// `root` (an open directory), or empty when `root` is the file itself.
struct FileSource {
  CompressState* state;
  int root;
  std::string path;
  std::string display;  // the path for error texts
  fs::UniqueFd fd;
  off_t offset = 0;
  zip_error_t error;
};

zip_int64_t FileSourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<FileSource*>(userdata);
  auto fail = [src](std::string_view op, int zipCode) -> zip_int64_t {
    int err = errno;
    if (src->state->sourceError.ok()) src->state->sourceError = Status::Error(SysError(op, src->display, err));
    zip_error_set(&src->error, zipCode, err);
    return -1;
  };
  if ((cmd == ZIP_SOURCE_OPEN || cmd == ZIP_SOURCE_READ) && signals::IsInterrupted()) {
    if (src->state->sourceError.ok()) src->state->sourceError = signals::InterruptedError();
    zip_error_set(&src->error, ZIP_ER_CANCELLED, 0);
    return -1;
  }
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      int fd = src->path.empty() ? ::fcntl(src->root, F_DUPFD_CLOEXEC, 0)
                                 : ::openat(src->root, src->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) return fail("open", ZIP_ER_OPEN);
      src->fd.reset(fd);
      src->offset = 0;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      ssize_t n = 0;
      do {
        n = ::pread(src->fd.get(), data, len, src->offset);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail("read", ZIP_ER_READ);
      src->offset += n;
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      src->fd.reset(-1);
      return 0;
    case ZIP_SOURCE_STAT: {
      // Size and time are set on the entry itself; content is read to its end.
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &src->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&src->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&src->error);
      delete src;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The archive file being written: a temporary file beside the destination, renamed onto it
// when libzip commits the archive, removed otherwise. Writes are buffered: libzip writes
// each header field by field.
struct ArchiveOutput {
  static constexpr std::size_t kBufferSize = std::size_t{256} << 10;

  CompressState* state;
  std::string dest;
  std::string temp;
  fs::UniqueFd fd;
  bool committed = false;
  std::vector<char> buffer;  // written at `position`
  off_t position = 0;        // the descriptor's offset
  zip_error_t error;

  ~ArchiveOutput() {
    fd.reset(-1);
    if (!committed && !temp.empty()) ::unlink(temp.c_str());
    zip_error_fini(&error);
  }

  zip_int64_t Fail(std::string message, int zipCode, int err) {
    if (state->outputError.ok()) state->outputError = Status::Error(std::move(message));
    zip_error_set(&error, zipCode, err);
    return -1;
  }

  zip_int64_t WriteAll(const char* p, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
      ssize_t n = ::write(fd.get(), p + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SysError("write", temp, errno), ZIP_ER_WRITE, errno);
      done += static_cast<std::size_t>(n);
      position += n;
    }
    return 0;
  }

  zip_int64_t Flush() {
    if (buffer.empty()) return 0;
    zip_int64_t rc = WriteAll(buffer.data(), buffer.size());
    buffer.clear();
    return rc;
  }

  zip_int64_t Write(const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    if (buffer.size() + len > kBufferSize && Flush() < 0) return -1;
    if (len >= kBufferSize) return WriteAll(p, len) < 0 ? -1 : static_cast<zip_int64_t>(len);
    buffer.insert(buffer.end(), p, p + len);
    return static_cast<zip_int64_t>(len);
  }

  zip_int64_t Seek(off_t offset, int whence) {
    if (Flush() < 0) return -1;
    off_t pos = ::lseek(fd.get(), offset, whence);
    if (pos < 0) return Fail(SysError("seek", temp, errno), ZIP_ER_SEEK, errno);
    position = pos;
    return 0;
  }

  zip_int64_t Tell() const { return position + static_cast<off_t>(buffer.size()); }

  // Makes the written content durable and moves it onto `dest`.
  zip_int64_t Commit() {
    // An interrupted process keeps the earlier archive, however little is left to write.
    if (signals::IsInterrupted()) {
      if (state->outputError.ok()) state->outputError = signals::InterruptedError();
      zip_error_set(&error, ZIP_ER_CANCELLED, 0);
      return -1;
    }
    if (Flush() < 0) return -1;
    if (::fsync(fd.get()) != 0) return Fail(SysError("sync", temp, errno), ZIP_ER_WRITE, errno);
    if (::close(fd.release()) != 0) return Fail(SysError("close", temp, errno), ZIP_ER_CLOSE, errno);
    if (::rename(temp.c_str(), dest.c_str()) != 0) {
      int err = errno;
      return Fail(fmt::format("rename {} {}: {}", temp, dest, fs::ErrnoText(err)), ZIP_ER_RENAME, err);
    }
    committed = true;
    return 0;
  }
};

// The end-of-central-directory record of an archive without entries.
constexpr std::array<char, 22> kEmptyArchive = {'P', 'K', 5, 6};

zip_int64_t OutputCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* out = static_cast<ArchiveOutput*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_STAT: {
      // An archive is made from nothing: the existing content is empty.
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &out->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = 0;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_FREE:
    case ZIP_SOURCE_READ:  // nothing to read: the existing content is empty
    case ZIP_SOURCE_TELL:
      return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t pos = zip_source_seek_compute_offset(0, 0, data, len, &out->error);
      return pos < 0 ? -1 : 0;
    }
    case ZIP_SOURCE_WRITE:
      return out->Write(data, len);
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &out->error);
      if (args == nullptr) return -1;
      return out->Seek(args->offset, args->whence);
    }
    case ZIP_SOURCE_TELL_WRITE:
      return out->Tell();
    case ZIP_SOURCE_COMMIT_WRITE:
      return out->Commit();
    case ZIP_SOURCE_REMOVE:
      // libzip asks to remove an archive that ends up without entries; it is written as an
      // empty archive instead.
      if (out->Write(kEmptyArchive.data(), kEmptyArchive.size()) < 0) return -1;
      return out->Commit();
    case ZIP_SOURCE_ACCEPT_EMPTY:
      return 1;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&out->error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
    default:
      zip_error_set(&out->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Creates the temporary file for `dest` exclusively, readable and writable by the owner only
// (the archive holds Secrets).
Status CreateTemp(ArchiveOutput& out) {
  std::string dir = fs::Dir(out.dest);
  std::string base = BaseName(out.dest);
  std::random_device random;
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix;
    for (int i = 0; i < 8; ++i) suffix.push_back(kLetters[random() % kLetters.size()]);
    std::string temp = fmt::format("{}/.{}.temp-{}", dir, base, suffix);
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out.fd.reset(fd);
      out.temp = std::move(temp);
      return Status();
    }
    err = errno;
    if (err != EEXIST) return Status::Error(SysError("open", temp, err));
  }
  return Status::Errorf("create a temporary file beside {}: {}", out.dest, fs::ErrnoText(err));
}

// Adds the regular file described by `info` to `archive` as entry `name`.
Status AddFile(zip_t* archive, CompressState& state, int root, const std::string& path, const std::string& display,
               const struct stat& info, const std::string& name) {
  auto* src = new FileSource{&state, root, path, display, fs::UniqueFd(), 0, {}};
  zip_error_init(&src->error);
  zip_source_t* source = zip_source_function(archive, FileSourceCallback, src);
  if (source == nullptr) {
    zip_error_fini(&src->error);
    delete src;
    return Status::Error(zip_strerror(archive));
  }
  zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(source);
    return Status::Errorf("add {}: {}", name, zip_strerror(archive));
  }
  auto i = static_cast<zip_uint64_t>(index);
  auto mode = static_cast<zip_uint32_t>(S_IFREG | (info.st_mode & 07777));
  bool ok = zip_set_file_compression(archive, i, ZIP_CM_STORE, 0) == 0 &&
            zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, mode << 16) == 0 &&
            zip_file_set_mtime(archive, i, info.st_mtime, 0) == 0;
  if (ok && info.st_mtime >= INT32_MIN && info.st_mtime <= INT32_MAX) {
    auto t = static_cast<std::uint32_t>(static_cast<std::int32_t>(info.st_mtime));
    std::array<zip_uint8_t, 5> field = {1, static_cast<zip_uint8_t>(t), static_cast<zip_uint8_t>(t >> 8),
                                        static_cast<zip_uint8_t>(t >> 16), static_cast<zip_uint8_t>(t >> 24)};
    ok = zip_file_extra_field_set(archive, i, kExtendedTimestamp, ZIP_EXTRA_FIELD_NEW, field.data(), field.size(),
                                  ZIP_FL_LOCAL | ZIP_FL_CENTRAL) == 0;
  }
  if (!ok) return Status::Errorf("add {}: {}", name, zip_strerror(archive));
  return Status();
}

// The names in the directory open as `fd`, in listing order, without "." and "..".
Result<std::vector<std::string>> ListNames(int fd, const std::string& display) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Status::Error(SysError("readdir", display, errno));
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup);
    return Status::Error(SysError("readdir", display, err));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  int err = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (err != 0) return Status::Error(SysError("readdir", display, err));
  return names;
}

// Adds what `fd` holds under `prefix`: a directory's regular files below it, or the file
// itself. `path` is the location of `fd` below the source root `root` (empty for the root),
// `display` its path for error texts, `base` its base name.
Status CompressInto(zip_t* archive, CompressState& state, int root, int fd, const std::string& path,
                    const std::string& display, const std::string& base, const std::string& prefix) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return Status::Error(SysError("stat", display, errno));
  if (!S_ISDIR(info.st_mode)) {
    if (!S_ISREG(info.st_mode)) return Status();  // only regular files have content to keep
    return AddFile(archive, state, root, path, display, info, EntryName(JoinName(prefix, base)));
  }
  std::string inner = JoinName(prefix, base);
  Result<std::vector<std::string>> names = ListNames(fd, display);
  if (!names.ok()) return names.status();
  for (const std::string& name : *names) {
    std::string childPath = JoinName(path, name);
    std::string childDisplay = fmt::format("{}/{}", display, name);
    struct stat child;
    if (::fstatat(fd, name.c_str(), &child, 0) != 0) return Status::Error(SysError("stat", childDisplay, errno));
    if (S_ISREG(child.st_mode)) {
      ARK_RETURN_IF_ERROR(
          AddFile(archive, state, root, childPath, childDisplay, child, EntryName(JoinName(inner, name))));
    } else if (S_ISDIR(child.st_mode)) {
      fs::UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (sub.get() < 0) return Status::Error(SysError("open", childDisplay, errno));
      ARK_RETURN_IF_ERROR(CompressInto(archive, state, root, sub.get(), childPath, childDisplay, name, inner));
    }
  }
  return Status();
}

// ---------------------------------------------------------------------------------------
// Reading.

// What an entry's external attributes say: whether it is a directory, and its permission
// bits (without set-user-ID, set-group-ID and sticky bits).
struct EntryKind {
  bool dir = false;
  mode_t perm = 0644;
};

EntryKind KindOf(zip_t* archive, zip_uint64_t index, std::string_view name) {
  EntryKind kind;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0) {
    if ((opsys == ZIP_OPSYS_UNIX || opsys == kOpsysMacOsX) && (attributes >> 16) != 0) {
      auto mode = static_cast<mode_t>(attributes >> 16);
      kind.dir = S_ISDIR(mode);
      kind.perm = mode & 0777;
    } else if (opsys == ZIP_OPSYS_DOS || opsys == kOpsysNtfs || opsys == kOpsysVfat) {
      kind.dir = (attributes & kDosDirectory) != 0;
      kind.perm = (attributes & kDosReadOnly) != 0 ? 0444 : 0666;
    }
  }
  if (!name.empty() && name.back() == '/') kind.dir = true;
  return kind;
}

// The entry's modification time: the extended-timestamp field when present, else the
// MS-DOS time of its header; nullopt when neither is known.
std::optional<std::time_t> MtimeOf(zip_t* archive, zip_uint64_t index, const zip_stat_t& st) {
  zip_uint16_t size = 0;
  const zip_uint8_t* field =
      zip_file_extra_field_get_by_id(archive, index, kExtendedTimestamp, 0, &size, ZIP_FL_CENTRAL);
  if (field != nullptr && size >= 5 && (field[0] & 1) != 0) {
    std::uint32_t t = field[1] | (field[2] << 8) | (field[3] << 16) | (static_cast<std::uint32_t>(field[4]) << 24);
    return static_cast<std::time_t>(static_cast<std::int32_t>(t));
  }
  if ((st.valid & ZIP_STAT_MTIME) != 0) return st.mtime;
  return std::nullopt;
}

// Directories created by extraction below one open directory. A path element that exists
// must be a real directory: a symbolic link or anything else there fails the extraction.
class DirMaker {
 public:
  explicit DirMaker(int root, std::string rootPath) : root_(root), rootPath_(std::move(rootPath)) {}

  // Creates the directory `rel` (cleaned, relative) and its parents with mode 0750 and
  // returns a descriptor of it, owned by this DirMaker until the next call.
  Result<int> Make(const std::string& rel) {
    if (rel == ".") return root_;
    if (rel == last_ && lastFd_.get() >= 0) return lastFd_.get();
    fs::UniqueFd current;
    int at = root_;
    std::string done = rootPath_;
    std::size_t start = 0;
    while (start <= rel.size()) {
      std::size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      std::string element = rel.substr(start, end - start);
      start = end + 1;
      done = fmt::format("{}/{}", done, element);
      if (::mkdirat(at, element.c_str(), 0750) != 0 && errno != EEXIST) {
        return Status::Error(SysError("mkdir", done, errno));
      }
      int fd = ::openat(at, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        return Status::Error(SysError("mkdir", done, err == ELOOP ? ENOTDIR : err));
      }
      current.reset(fd);
      at = fd;
    }
    last_ = rel;
    lastFd_ = std::move(current);
    return lastFd_.get();
  }

 private:
  int root_;
  std::string rootPath_;
  std::string last_;
  fs::UniqueFd lastFd_;
};

// An entry's content opened for reading; closed when the holder goes away. A failure to
// close is logged.
class EntryReader {
 public:
  explicit EntryReader(zip_file_t* file) : file_(file) {}
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;
  ~EntryReader() {
    int code = zip_fclose(file_);
    if (code != 0) ARK_ERRORF("close readCloser error:{}", ZipErrorText(code));
  }
  zip_file_t* get() const { return file_; }

 private:
  zip_file_t* file_;
};

// A file being extracted; closed when the holder goes away. A failure to close is logged.
class TargetFile {
 public:
  TargetFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;
  ~TargetFile() {
    if (::close(fd_) != 0) ARK_ERRORF("close the file {} error:{}", path_, fs::ErrnoText(errno));
  }
  int get() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

// Copies the entry's content into `fd`: exactly `declared` bytes, neither fewer nor more.
Status CopyContent(zip_file_t* entry, int fd, std::uint64_t declared, std::uint64_t& written) {
  std::vector<char> buffer(kCopyBuffer);
  while (true) {
    if (signals::IsInterrupted()) return signals::InterruptedError();
    zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return Status::Error(zip_file_strerror(entry));
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > declared - written) {
      return Status::Errorf("content is longer than the declared {} bytes", declared);
    }
    zip_int64_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Status::Errorf("write: {}", fs::ErrnoText(errno));
      done += w;
    }
    written += static_cast<std::uint64_t>(n);
  }
  if (written < declared) return Status::Errorf("unexpected EOF after {} of {} bytes", written, declared);
  return Status();
}

}  // namespace

// ---------------------------------------------------------------------------------------

Result<OpenFile> OpenFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Status::Error(SysError("open", path, errno));
  return OpenFile(fd, path);
}

OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status OpenFile::Close() {
  if (fd_ < 0) return Status();
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Status::Error(SysError("close", name_, errno));
  return Status();
}

Status Compress(const std::vector<const OpenFile*>& files, const std::string& dest) {
  CompressState state;
  ArchiveOutput out{&state, dest, "", fs::UniqueFd(), false, {}, 0, {}};
  zip_error_init(&out.error);
  if (Status created = CreateTemp(out); !created.ok()) return created.Wrapf("create zip error: {}");

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* output = zip_source_function_create(OutputCallback, &out, &error);
  zip_t* archive = output == nullptr ? nullptr : zip_open_from_source(output, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    if (output != nullptr) zip_source_free(output);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Status::Errorf("create zip error: {}", text);
  }
  zip_error_fini(&error);

  for (const OpenFile* file : files) {
    Status added = CompressInto(archive, state, file->fd(), file->fd(), "", file->name(), BaseName(file->name()), "");
    if (!added.ok()) {
      zip_discard(archive);
      return added.Wrapf("compress file or dir error: {}");
    }
  }
  if (zip_close(archive) != 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    if (!state.sourceError.ok()) return state.sourceError.Wrapf("compress file or dir error: {}");
    if (!state.outputError.ok()) return state.outputError;
    return Status::Error(text);
  }
  return Status();
}

std::optional<std::string> ExceededLimit(const std::string& archivePath, const ArchiveLimits& limits) {
  Result<ReadArchive> archive = ReadArchive::Open(archivePath);
  if (!archive.ok()) return std::nullopt;
  zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  std::uint64_t largest = 0;
  std::uint64_t total = 0;
  std::uint64_t beforeLast = 0;  // the most ever extracted when an entry starts
  const zip_int64_t manifest = ManifestIndex(archive->get());
  for (zip_int64_t i = 0; i < count; ++i) {
    if (i == manifest) continue;
    zip_stat_t st;
    if (zip_stat_index(archive->get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) return std::nullopt;
    std::uint64_t size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    beforeLast = total;
    total += size;
    largest = std::max(largest, size);
  }
  std::vector<std::string> exceeded;
  if (manifest >= 0) --count;
  if (count > 0 && static_cast<std::uint64_t>(count) > limits.maxEntries) {
    exceeded.push_back(fmt::format("it holds {} entries, more than {}; restore it with --max-entries={}", count,
                                   limits.maxEntries, count));
  }
  if (largest > limits.maxEntrySize) {
    exceeded.push_back(fmt::format("its largest file has {} bytes, more than {}; restore it with --max-entry-size={}",
                                   largest, limits.maxEntrySize, largest));
  }
  if (beforeLast > limits.maxTotalSize) {
    exceeded.push_back(fmt::format("its files hold {} bytes, more than {}; restore it with --max-total-size={}", total,
                                   limits.maxTotalSize, total));
  }
  if (exceeded.empty()) return std::nullopt;
  std::string text = exceeded.front();
  for (std::size_t i = 1; i < exceeded.size(); ++i) text += "; " + exceeded[i];
  return text;
}

Result<std::string> DeCompress(const std::string& archivePath, const std::string& destDir,
                               const ArchiveLimits& limits) {
  Result<ReadArchive> opened = ReadArchive::Open(archivePath);
  if (!opened.ok()) return opened.status().Wrapf("open the zip file error: {}");
  zip_t* archive = opened->get();

  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return Status::Errorf("open the zip file error: {}", zip_strerror(archive));
  // The manifest is neither extracted nor counted (manifest.h).
  const zip_int64_t manifest = ManifestIndex(archive);
  const zip_int64_t counted = count - (manifest >= 0 ? 1 : 0);
  if (static_cast<std::uint64_t>(counted) > limits.maxEntries) return Status::Error("too many files will be unzip");
  if (counted == 0) return Status::Error("the zipFile can not be empty");

  const char* first = zip_get_name(archive, 0, ZIP_FL_ENC_RAW);
  if (first == nullptr) return Status::Errorf("open file {} in zip error:{}", 0, zip_strerror(archive));
  std::string_view firstName = first;
  std::string top(firstName.substr(0, firstName.find('/')));

  fs::UniqueFd root(::open(destDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return Status::Errorf("make dir err:{}", SysError("open", destDir, errno));
  DirMaker dirs(root.get(), destDir);

  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    if (signals::IsInterrupted()) return signals::InterruptedError();
    if (i == manifest) continue;
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      return Status::Errorf("open file {} in zip error:{}", i, zip_strerror(archive));
    }
    const std::string name = st.name;
    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    if (declared > limits.maxEntrySize || total > limits.maxTotalSize) {
      return Status::Error("the file or dir being uncompressed is too large");
    }
    if (isPathTraversal(name)) return Status::Errorf("Cross-directory file({}) are not allowed ", name);

    const std::string target = fs::Clean(name);
    const EntryKind kind = KindOf(archive, index, name);
    if (kind.dir) {
      Result<int> made = dirs.Make(target);
      if (!made.ok()) return made.status().Wrapf("make dir err:{}");
      continue;
    }
    Result<int> parent = dirs.Make(fs::Dir(target));
    if (!parent.ok()) return parent.status().Wrapf("make dir err:{}");
    const std::string targetPath = fmt::format("{}/{}", destDir, target);
    // Never through a link, never into a FIFO or device: only a regular file is written.
    int fd = ::openat(*parent, BaseName(target).c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kind.perm);
    if (fd < 0) return Status::Errorf("create target file {} error:{}", targetPath, fs::ErrnoText(errno));
    TargetFile file(fd, targetPath);
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      return Status::Errorf("create target file {} error:{}", targetPath, "not a regular file");
    }

    zip_file_t* content = zip_fopen_index(archive, index, 0);
    if (content == nullptr) return Status::Errorf("open file {} in zip error:{}", name, zip_strerror(archive));
    EntryReader reader(content);
    std::uint64_t written = 0;
    Status copied = CopyContent(content, fd, declared, written);
    total += written;
    if (signals::IsInterruptedError(copied)) return copied;
    if (!copied.ok()) return Status::Errorf("copy {} file content error:{}", name, copied.message());

    if (std::optional<std::time_t> mtime = MtimeOf(archive, index, st)) {
      std::array<timespec, 2> times = {timespec{0, UTIME_OMIT}, timespec{*mtime, 0}};
      ::futimens(fd, times.data());  // the time is a courtesy; content and mode are what count
    }
  }
  return fs::Clean(fmt::format("{}/{}", destDir, top));
}

bool isPathTraversal(std::string_view name) {
  std::string clean = fs::Clean(name);
  if (!clean.empty() && clean.front() == '/') return true;
  std::size_t start = 0;
  while (start <= clean.size()) {
    std::size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    if (std::string_view(clean).substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace arkvale::util
