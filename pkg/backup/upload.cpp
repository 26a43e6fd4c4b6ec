/*
 * Runs a backup directly for a local path, or through a temporary directory when the target is an
 * object URL. In the second case the bucket is probed first, the backup writes its archive into
 * the directory, and the archive is then uploaded. The directory's owner deletes it on every
 * return unless Keep was called, so each path that must preserve the archive calls Keep before
 * returning.
 */
#include "pkg/backup/upload.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/objectstore/client.h"
#include "platform/signal/signal.h"

namespace arkvale::backup {
namespace {

// The private directory of one upload; removed on destruction unless kept.
class UploadDir {
 public:
  static Result<std::unique_ptr<UploadDir>> Make() {
    std::string name = "arkvale-upload-XXXXXX";
    // mkdtemp replaces the X characters in place, so afterwards the string holds the real path,
    // relative to the working directory.
    if (::mkdtemp(name.data()) == nullptr) {
      return Status::Errorf("create a directory for the archive to upload: {}", std::strerror(errno));
    }
    return std::unique_ptr<UploadDir>(new UploadDir(std::move(name)));
  }
  ~UploadDir() {
    if (keep_) return;
    // The error_code form reports a failed removal without throwing, which matters in a
    // destructor; the failure is only logged.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) ARK_ERRORF("delete upload dir {} failed:{}", path_, ec.message());
  }
  UploadDir(const UploadDir&) = delete;
  UploadDir& operator=(const UploadDir&) = delete;

  const std::string& path() const { return path_; }
  void Keep() { keep_ = true; }

  // The archive the backup wrote: the regular file in the directory whose name begins with
  // `base` + ".zip"; empty when there is none.
  std::string Archive(const std::string& base) const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
      std::string name = entry.path().filename().string();
      // The prefix match covers both plain and encrypted output: base "prod" finds "prod.zip" as
      // well as "prod.zip.age".
      if (entry.is_regular_file(ec) && name.starts_with(base + ".zip")) return name;
    }
    return "";
  }

 private:
  explicit UploadDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
  bool keep_ = false;
};

}  // namespace

Status WithObjectStore(const Options& options, const std::function<Status(const Options&)>& process) {
  if (!objectstore::IsObjectURL(options.LocalDir)) return process(options);
  ARK_ASSIGN_OR_RETURN(objectstore::ObjectURL url, objectstore::ParseObjectName(options.LocalDir));
  ARK_ASSIGN_OR_RETURN(objectstore::Settings settings, objectstore::ResolveSettings());
  objectstore::Client::Options clientOptions;
  clientOptions.cancelled = [] { return signals::IsInterrupted() ? signals::InterruptedError() : Status(); };
  ARK_ASSIGN_OR_RETURN(std::unique_ptr<objectstore::Client> client,
                       objectstore::Client::New(std::move(settings), std::move(clientOptions)));
  if (Status s = client->Probe(url.bucket); !s.ok()) {
    return s.WithMessage(fmt::format("cannot reach the bucket {}: {}", url.bucket, s.message()));
  }

  ARK_ASSIGN_OR_RETURN(std::unique_ptr<UploadDir> dir, UploadDir::Make());
  // For key "daily/prod" this gives "prod". Without a slash, rfind returns npos, and adding 1
  // wraps to 0, so the whole key is used.
  const std::string base = url.key.substr(url.key.rfind('/') + 1);
  Options local = options;
  local.LocalDir = dir->path() + "/" + base;
  Status s = process(local);
  const std::string name = dir->Archive(base);
  const std::string archive = dir->path() + "/" + name;
  // Tested before the status, so that a failed run with no archive does not keep an empty
  // directory; the status of the backup is passed on as it is.
  if (name.empty()) return s;  // nothing was written; the directory goes
  if (!s.ok()) {
    dir->Keep();
    ARK_ERRORF("the archive is kept at {}; it was not uploaded", archive);
    return s.WithMessage(fmt::format("{}; the archive is kept at {}, not uploaded", s.message(), archive));
  }
  // Only the suffix is taken from the local file: key "daily/prod" and name "prod.zip.age" give
  // "daily/prod.zip.age".
  const objectstore::ObjectURL dest{url.bucket, url.key + name.substr(base.size())};
  ARK_INFOF("Uploading {} to {}", archive, dest.String());
  Result<std::string> sha256 = client->Upload(dest, archive);
  if (!sha256.ok()) {
    dir->Keep();
    ARK_ERRORF("the archive is kept at {}; it was not uploaded", archive);
    return sha256.status().WithMessage(
        fmt::format("failed to upload the archive: {}; the archive is kept at {}", sha256.status().message(), archive));
  }
  ARK_INFOF("Uploaded the archive (SHA-256 {}) to {}", *sha256, dest.String());
  return Status();
}

}  // namespace arkvale::backup
