#include "pkg/util/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "pkg/util/archive_zip.h"
#include "pkg/util/manifest.h"
#include "platform/fs/fd.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/signal/signal.h"

// Reading archives: DeCompress, ExceededLimit and the checks on entry names.

namespace arkvale::util {

namespace {

using internal::BaseName;
using internal::kExtendedTimestamp;
using internal::SysError;

// Bytes moved per read while copying content.
constexpr std::size_t kCopyBuffer = std::size_t{64} << 10;
// External-attribute host systems whose attributes hold MS-DOS bits, and those (besides
// Unix) whose high 16 bits hold a Unix mode.
constexpr zip_uint8_t kOpsysNtfs = 11;
constexpr zip_uint8_t kOpsysVfat = 14;
constexpr zip_uint8_t kOpsysMacOsX = 19;
constexpr zip_uint32_t kDosReadOnly = 0x01;
constexpr zip_uint32_t kDosDirectory = 0x10;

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
