/*
 * Turns an archive name into a file on disk that the caller can open. A local path is wrapped
 * untouched, while an object URL is downloaded into a fresh temporary directory. The returned
 * handle owns that directory and deletes it on destruction, so the handle must outlive every use
 * of the file. The extraction limits also bound the download, through a size computed from them
 * beforehand.
 */
#include "pkg/util/remote_archive.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/log/log.h"
#include "platform/objectstore/client.h"
#include "platform/signal/signal.h"

namespace arkvale::util {
namespace {

// Zip headers of one entry (local header, central directory record, data descriptor, extra
// fields) with a name of up to 4 KiB.
constexpr uint64_t kHeaderAllowance = 8192;
// The central directory's end records and slack.
constexpr uint64_t kFixedAllowance = 1 << 20;

}  // namespace

FetchedArchive::~FetchedArchive() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  if (ec) ARK_ERRORF("delete download dir {} failed:{}", dir_, ec.message());
}

// For example, 256 MiB of content gains 1 MiB for encryption, 1000 entries add 8192000 bytes of
// headers, and the fixed part adds 1 MiB.
uint64_t MaxArchiveBytes(const ArchiveLimits& limits) {
  const uint64_t content = limits.maxTotalSize + limits.maxEntrySize;
  // An encryption layer adds a few bytes per 64 KiB chunk; 1/256 covers it.
  return content + content / 256 + static_cast<uint64_t>(limits.maxEntries) * kHeaderAllowance + kFixedAllowance;
}

Result<std::unique_ptr<FetchedArchive>> FetchArchive(const std::string& path, const ArchiveLimits& limits) {
  if (!objectstore::IsObjectURL(path)) return std::unique_ptr<FetchedArchive>(new FetchedArchive(path, ""));
  ARK_ASSIGN_OR_RETURN(objectstore::ObjectURL url, objectstore::ParseObjectName(path));
  ARK_ASSIGN_OR_RETURN(objectstore::Settings settings, objectstore::ResolveSettings());
  objectstore::Client::Options options;
  options.cancelled = [] { return signals::IsInterrupted() ? signals::InterruptedError() : Status(); };
  ARK_ASSIGN_OR_RETURN(std::unique_ptr<objectstore::Client> client,
                       objectstore::Client::New(std::move(settings), std::move(options)));

  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return Status::Errorf("no temporary directory: {}", ec.message());
  std::string dir = (tmp / "arkvale-download-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so dir must be writable and holds the real
  // name afterwards.
  if (::mkdtemp(dir.data()) == nullptr) {
    return Status::Errorf("create a directory in {} to download into: {}", tmp.string(), std::strerror(errno));
  }
  // Owns the directory from here on.
  std::string name = url.key.substr(url.key.rfind('/') + 1);
  // These two names would refer to the directory itself or its parent, not to a file inside it.
  if (name == "." || name == "..") name = "archive";
  auto fetched = std::unique_ptr<FetchedArchive>(new FetchedArchive(dir + "/" + name, dir));

  const uint64_t limit = MaxArchiveBytes(limits);
  ARK_VINFOF(4, "downloading {} into {}", url.String(), dir);
  // On failure, returning destroys fetched, which removes the directory with whatever was already
  // written.
  if (Status s = client->Download(url, fetched->path(), limit); !s.ok()) {
    if (s.Is(ErrorKind::kTooLarge)) {
      return Status::Errorf("{}; raise --max-total-size", s.message());
    }
    return s;
  }
  return fetched;
}

}  // namespace arkvale::util
