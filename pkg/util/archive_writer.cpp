#include "pkg/util/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <random>

#include "pkg/util/archive_zip.h"
#include "pkg/util/manifest.h"
#include "platform/fs/fd.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/signal/signal.h"

// Writing archives: Compress and the files it reads.

namespace arkvale::util {

namespace {

using internal::BaseName;
using internal::kExtendedTimestamp;
using internal::SysError;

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

// State shared by the callbacks of one Compress call; they run one at a time, on the thread
// that calls zip_close.
struct CompressState {
  // The first failure to read a source file; set while the archive is being finished.
  Status sourceError;
  // The first failure to write, finish or rename the archive file.
  Status outputError;
  // When a manifest is written: the run's record, and what the entries' reads found, in
  // the order they were read (an entry read again is listed again; the manifest keeps the
  // last reading).
  Manifest* manifest = nullptr;
  std::vector<ManifestFile> hashed;
  std::map<std::string, std::int64_t> kinds;
};

// What the entries of one source (a directory or a file given to Compress) share.
struct SourceRoot {
  std::string display;      // its path for error texts
  std::string entryPrefix;  // the entries' names start with it
};

// A regular file to be stored, read only when the archive is written. `path` is relative to
// `root` (an open directory), or empty when `root` is the file itself.
struct FileSource {
  CompressState* state;
  const SourceRoot* names;
  int root;
  std::string path;
  fs::UniqueFd fd;
  off_t offset = 0;
  zip_error_t error;
  std::optional<Sha256> sha;  // while a manifest is written: the digest of what was read

  // One object per archived file: the path for error texts and the entry's name are made
  // when needed rather than held.
  std::string display() const { return path.empty() ? names->display : names->display + "/" + path; }
  std::string entry() const { return EntryName(JoinName(names->entryPrefix, path)); }
};

// The commands that every readable source of ours answers alike (`Source` has a zip_error_t
// `error` and is owned by its zip source): size and time are set on the entry itself, and
// content is read to its end.
template <typename Source>
zip_int64_t OtherSourceCommand(Source* src, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  switch (cmd) {
    case ZIP_SOURCE_STAT: {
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

zip_int64_t FileSourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<FileSource*>(userdata);
  auto fail = [src](std::string_view op, int zipCode) -> zip_int64_t {
    int err = errno;
    if (src->state->sourceError.ok()) src->state->sourceError = Status::Error(SysError(op, src->display(), err));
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
      if (src->state->manifest != nullptr) src->sha.emplace();
      return 0;
    }
    case ZIP_SOURCE_READ: {
      ssize_t n = 0;
      do {
        n = ::pread(src->fd.get(), data, len, src->offset);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail("read", ZIP_ER_READ);
      src->offset += n;
      if (src->sha) {
        if (n > 0) {
          src->sha->Update(data, static_cast<std::size_t>(n));
        } else {
          Result<std::string> digest = src->sha->Hex();
          src->sha.reset();
          if (!digest.ok()) {
            if (src->state->sourceError.ok()) src->state->sourceError = digest.status();
            zip_error_set(&src->error, ZIP_ER_INTERNAL, 0);
            return -1;
          }
          src->state->hashed.push_back(
              ManifestFile{src->entry(), static_cast<std::uint64_t>(src->offset), std::move(*digest)});
        }
      }
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      src->fd.reset(-1);
      return 0;
    default:
      return OtherSourceCommand(src, data, len, cmd);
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

// The manifest, made when libzip comes to its entry (after every file's entry has been read)
// and written out piece by piece.
struct ManifestSource {
  CompressState* state;
  std::optional<ManifestText> text;
  std::string pending;  // written text not yet read
  std::size_t offset = 0;
  zip_error_t error;
};

zip_int64_t ManifestSourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<ManifestSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      Manifest& run = *src->state->manifest;
      std::vector<ManifestFile>& hashed = src->state->hashed;
      // By path; of an entry read more than once, its last reading.
      std::stable_sort(hashed.begin(), hashed.end(),
                       [](const ManifestFile& a, const ManifestFile& b) { return a.path < b.path; });
      run.files.clear();
      for (std::size_t i = 0; i < hashed.size(); ++i) {
        if (i + 1 < hashed.size() && hashed[i + 1].path == hashed[i].path) continue;
        run.files.push_back(std::move(hashed[i]));
      }
      hashed = std::vector<ManifestFile>();
      run.kinds = src->state->kinds;
      src->text.emplace(run);
      src->pending.clear();
      src->offset = 0;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      while (src->offset == src->pending.size()) {
        src->pending.clear();
        src->offset = 0;
        if (!src->text->Next(&src->pending)) return 0;
      }
      const std::size_t n = std::min<std::size_t>(len, src->pending.size() - src->offset);
      std::memcpy(data, src->pending.data() + src->offset, n);
      src->offset += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      src->text.reset();
      return 0;
    default:
      return OtherSourceCommand(src, data, len, cmd);
  }
}

// Sets the stored entry `i`'s mode and modification time.
bool SetEntryAttributes(zip_t* archive, zip_uint64_t i, mode_t permissions, std::time_t mtime) {
  auto mode = static_cast<zip_uint32_t>(S_IFREG | (permissions & 07777));
  bool ok = zip_set_file_compression(archive, i, ZIP_CM_STORE, 0) == 0 &&
            zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, mode << 16) == 0 &&
            zip_file_set_mtime(archive, i, mtime, 0) == 0;
  if (ok && mtime >= INT32_MIN && mtime <= INT32_MAX) {
    auto t = static_cast<std::uint32_t>(static_cast<std::int32_t>(mtime));
    std::array<zip_uint8_t, 5> field = {1, static_cast<zip_uint8_t>(t), static_cast<zip_uint8_t>(t >> 8),
                                        static_cast<zip_uint8_t>(t >> 16), static_cast<zip_uint8_t>(t >> 24)};
    ok = zip_file_extra_field_set(archive, i, kExtendedTimestamp, ZIP_EXTRA_FIELD_NEW, field.data(), field.size(),
                                  ZIP_FL_LOCAL | ZIP_FL_CENTRAL) == 0;
  }
  return ok;
}

// Adds entry `name`, read through `callback` from `src` (owned by the archive from here on,
// also on failure), stored with `permissions` and `mtime`. Returns its index.
template <typename Source>
Result<zip_uint64_t> AddEntry(zip_t* archive, zip_source_callback callback, Source* src, const std::string& name,
                              mode_t permissions, std::time_t mtime) {
  zip_error_init(&src->error);
  zip_source_t* source = zip_source_function(archive, callback, src);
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
  if (!SetEntryAttributes(archive, static_cast<zip_uint64_t>(index), permissions, mtime)) {
    return Status::Errorf("add {}: {}", name, zip_strerror(archive));
  }
  return static_cast<zip_uint64_t>(index);
}

// Adds the manifest's entry, read only when libzip writes it.
Status AddManifest(zip_t* archive, CompressState& state) {
  Result<zip_uint64_t> added =
      AddEntry(archive, ManifestSourceCallback, new ManifestSource{&state, std::nullopt, "", 0, {}},
               std::string(kManifestName), 0600, std::time(nullptr));
  return added.status();
}

// Adds the regular file described by `info` to `archive` as entry `name`.
Status AddFile(zip_t* archive, CompressState& state, const SourceRoot* names, int root, const std::string& path,
               const struct stat& info, const std::string& name) {
  Result<zip_uint64_t> added = AddEntry(archive, FileSourceCallback,
                                        new FileSource{&state, names, root, path, fs::UniqueFd(), 0, {}, std::nullopt},
                                        name, info.st_mode, info.st_mtime);
  if (!added.ok()) return added.status();
  if (state.manifest != nullptr) {
    const std::string_view base = std::string_view(name).substr(name.rfind('/') + 1);
    if (std::string kind = KindOfFileName(base); !kind.empty()) ++state.kinds[kind];
  }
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
// `display` its path for error texts, `base` its base name; `shared` what the root's
// entries share.
Status CompressInto(zip_t* archive, CompressState& state, const SourceRoot* shared, int root, int fd,
                    const std::string& path, const std::string& display, const std::string& base,
                    const std::string& prefix) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return Status::Error(SysError("stat", display, errno));
  if (!S_ISDIR(info.st_mode)) {
    if (!S_ISREG(info.st_mode)) return Status();  // only regular files have content to keep
    return AddFile(archive, state, shared, root, path, info, EntryName(JoinName(prefix, base)));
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
      ARK_RETURN_IF_ERROR(AddFile(archive, state, shared, root, childPath, child, EntryName(JoinName(inner, name))));
    } else if (S_ISDIR(child.st_mode)) {
      fs::UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (sub.get() < 0) return Status::Error(SysError("open", childDisplay, errno));
      ARK_RETURN_IF_ERROR(CompressInto(archive, state, shared, root, sub.get(), childPath, childDisplay, name, inner));
    }
  }
  return Status();
}

}  // namespace

Result<OpenFile> OpenFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Status::Error(SysError("open", path, errno));
  return OpenFile(fd, path);
}

Status OpenFile::Close() {
  if (!fd_.valid()) return Status();
  if (::close(fd_.release()) != 0) return Status::Error(SysError("close", name_, errno));
  return Status();
}

Status Compress(const std::vector<const OpenFile*>& files, const std::string& dest, Manifest* manifest) {
  CompressState state;
  state.manifest = manifest;
  std::deque<SourceRoot> roots;  // read by the sources' callbacks until the archive is closed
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
    const SourceRoot* shared = &roots.emplace_back(SourceRoot{file->name(), BaseName(file->name())});
    Status added =
        CompressInto(archive, state, shared, file->fd(), file->fd(), "", file->name(), BaseName(file->name()), "");
    if (!added.ok()) {
      zip_discard(archive);
      return added.Wrapf("compress file or dir error: {}");
    }
  }
  if (manifest != nullptr && zip_get_num_entries(archive, 0) > 0) {
    if (Status added = AddManifest(archive, state); !added.ok()) {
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

}  // namespace arkvale::util
