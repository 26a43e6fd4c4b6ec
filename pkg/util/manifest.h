// The archive's manifest: a list of every object file of a dump archive with its size and
// SHA-256, and a record of the backup run that wrote it, so that an archive can be checked
// against what was written without a cluster.
//
// The manifest is the archive's entry kManifestName, at the top level beside the dump
// directory and after all of its files. The loader of a restore reads only the dump
// directory (the first entry's top directory), so a restore that knows nothing of
// manifests never takes it for an object; DeCompress does not extract it.
//
// Thread-safety: the functions keep no state; different calls may run concurrently.
#ifndef ARKVALE_PKG_UTIL_MANIFEST_H_
#define ARKVALE_PKG_UTIL_MANIFEST_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "pkg/util/archive.h"
#include "platform/status/status.h"

namespace arkvale::util {

// The manifest's entry name in the archive.
inline constexpr std::string_view kManifestName = "arkvale-manifest.json";
// The manifest format this build writes and reads.
inline constexpr int kManifestFormat = 1;

// One file of the archive.
struct ManifestFile {
  std::string path;    // the entry name, as stored ("arkvale-dump-20260101120000/shop/configmap-a.yaml")
  std::uint64_t size;  // bytes
  std::string sha256;  // lower-case hex, 64 digits
  bool operator==(const ManifestFile&) const = default;
};

struct Manifest {
  int format = kManifestFormat;
  std::string arkvaleVersion;  // the version of the arkvale that wrote the archive
  std::string created;         // UTC, "2026-01-02T03:04:05Z"
  std::string serverVersion;   // the source API server's gitVersion; empty when unknown
  // The backup's selection flags by long name ("namespace": [...], "selector": "...").
  nlohmann::json selection = nlohmann::json::object();
  std::map<std::string, std::int64_t> kinds;  // object files per kind (controller name, "deployment")
  std::vector<ManifestFile> files;            // sorted by path
};

// The manifest as JSON text (keys: format, arkvale, created, server, selection, kinds,
// files[{path, size, sha256}]).
std::string ManifestToJson(const Manifest& manifest);

// ManifestToJson's text, piece by piece: a manifest of many files is never held as one text
// or one document. Thread-compatible; `manifest` outlives the writer and is not changed
// while it is used.
class ManifestText {
 public:
  explicit ManifestText(const Manifest& manifest);
  // Appends the next piece (the part before the files, one file, or the rest) to *out;
  // false, appending nothing, once the whole text has been given.
  bool Next(std::string* out);

 private:
  const Manifest& manifest_;
  std::string head_;      // up to the files' array, with its opening bracket
  std::string tail_;      // from the files' closing bracket on
  std::size_t next_ = 0;  // the next file; files().size() + 1 once the tail is given
  bool started_ = false;
};

// Parses a manifest. Errors name what is wrong: not JSON, a format other than
// kManifestFormat ("written by a newer arkvale"), a missing or mistyped key, a file
// without a path, size or a 64-digit lower-case hex sha256, a path listed twice.
Result<Manifest> ParseManifest(std::string_view text);

// The kind part of an object file's name: what comes before the first "-" of a name ending
// in ".yaml" ("configmap-a.yaml" -> "configmap"); empty for other names. The manifest counts
// object files per kind by it.
std::string KindOfFileName(std::string_view name);

// SHA-256 over data given piece by piece. Thread-compatible.
class Sha256 {
 public:
  Sha256();
  void Update(const void* data, std::size_t n);
  // The digest in lower-case hex; call once.
  Result<std::string> Hex();

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
  bool ok_ = false;
};

// What VerifyArchive found.
struct Verification {
  bool hasManifest = false;
  std::size_t checked = 0;           // entries compared with the manifest
  std::vector<std::string> missing;  // listed, not in the archive
  std::vector<std::string> added;    // in the archive (also a second entry of one name), not listed
  std::vector<std::pair<std::string, std::string>> changed;  // entry, why (size, digest, unreadable)
  bool whole() const { return missing.empty() && added.empty() && changed.empty(); }
};

// Checks the zip archive at `zipPath` against its manifest, under `limits` as DeCompress
// applies them (the manifest itself is not counted; it may take 64 KiB + 1 KiB per allowed
// entry). Every entry's content is read and hashed; an entry whose content cannot be read
// (a failed CRC, a cut archive) is changed. Without a manifest, hasManifest is false and
// nothing is compared. Errors: "open the zip file error: ...", the limit errors of
// DeCompress (with the flag that raises them), "the manifest cannot be read: ..."
// (IsManifestUnreadable).
Result<Verification> VerifyArchive(const std::string& zipPath, const ArchiveLimits& limits = {});
bool IsManifestUnreadable(const Status& status);

// One line per finding ("changed: NAME (why)", "missing: NAME", "added: NAME"), at most
// `most` of them, then "... and N more".
std::vector<std::string> DescribeFindings(const Verification& v, std::size_t most = SIZE_MAX);

// The error of `verify` for an archive that does not match its manifest:
// "ARCHIVE does not match its manifest: C changed, M missing, A added"; IsArchiveMismatch
// is true for it.
Status ArchiveMismatch(const std::string& archive, const Verification& v);
bool IsArchiveMismatch(const Status& status);

}  // namespace arkvale::util

#endif  // ARKVALE_PKG_UTIL_MANIFEST_H_
