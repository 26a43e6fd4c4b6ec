// Archive files as the commands write and read them: the zip archive with its manifest
// (manifest.h), optionally encrypted in the age format (platform/age) to X25519 recipients
// or a passphrase; read back decrypted into a private directory and checked against the
// manifest before anything uses it.
//
// Plaintext of an encrypted archive only ever lies in PrivateDirs, which are removed when
// their owner goes away, on every return path and (platform/signal) when a second signal
// ends the process at once.
//
// Thread-safety: the functions keep no state; objects are owned by one thread.
#ifndef ARKVALE_PKG_UTIL_ARCHIVE_FILE_H_
#define ARKVALE_PKG_UTIL_ARCHIVE_FILE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/archive.h"
#include "pkg/util/manifest.h"
#include "pkg/util/remote_archive.h"
#include "platform/age/age.h"
#include "platform/fs/private_dir.h"
#include "platform/status/status.h"

namespace arkvale::util {

using fs::PrivateDir;

// The first line of the file at `path`, without its line end: a passphrase. Errors: the
// file cannot be read (at most 64 KiB), or the passphrase is empty.
Result<std::string> ReadPassphraseFile(const std::string& path);

// What a backup encrypts its archive to: `recipients` (age1...) and the lines of
// `recipientsFile` together, or the passphrase of `passphraseFile`; nullopt when none is
// given. Errors: a malformed recipient (named), an unreadable file, recipients and a
// passphrase together.
Result<std::optional<age::EncryptTo>> EncryptionFor(const std::vector<std::string>& recipients,
                                                    const std::string& recipientsFile,
                                                    const std::string& passphraseFile);

// Writes the archive of the dump directory `dumpDir` to `dest`: its files (Compress), then
// the manifest `run` with the files' sizes, digests and counts per kind filled in; without
// any file, an archive without manifest, as before. With `encryptTo`, the zip is written in
// a PrivateDir beside `dest` and encrypted into a temporary file (mode 0600) renamed onto
// `dest`; an earlier file at `dest` is untouched on failure. Errors: Compress's, and
// "encrypt the archive error: ..." .
Status WriteArchive(const std::string& dumpDir, const std::string& dest, Manifest run,
                    const std::optional<age::EncryptTo>& encryptTo);

// The files that open encrypted archives.
struct ArchiveKeys {
  std::string identityFile;    // age identities, one a line (age-keygen's output)
  std::string passphraseFile;  // the passphrase in its first line
};

// An archive ready to be read: the plain zip archive's path, the archive itself or its
// decrypted copy in a PrivateDir that lives as long as this object.
class OpenedArchive {
 public:
  OpenedArchive(std::string zipPath, std::unique_ptr<PrivateDir> dir)
      : zipPath_(std::move(zipPath)), dir_(std::move(dir)) {}
  const std::string& zipPath() const { return zipPath_; }
  bool encrypted() const { return dir_ != nullptr; }

 private:
  std::string zipPath_;
  std::unique_ptr<PrivateDir> dir_;
};

// Opens `archive`: an age file (told by its content, whatever its name) is decrypted with
// `keys` into a PrivateDir in $TMPDIR, every chunk authenticated; anything else is taken as
// a zip archive. Errors (nothing is left behind):
//   "ARCHIVE is encrypted: give --identity FILE or --passphrase-file FILE"
//   "cannot read the identity file FILE: ..." / "... passphrase file ..."
//   "cannot decrypt ARCHIVE: ..."   wrong key, truncated or altered file (platform/age)
Result<std::unique_ptr<OpenedArchive>> OpenArchive(const std::string& archive, const ArchiveKeys& keys);

// Checks an opened archive against its manifest under `limits` before a restore or an
// inspection uses it. OK when it matches; OK with one warning when it has no manifest
// ("the archive ARCHIVE has no manifest ...") or when `skip` is set; OK when the archive
// cannot be read at all (the extraction that follows reports that with its own error).
// Errors: "the archive ARCHIVE is damaged: changed: NAME (...); missing: NAME; added: NAME
// (at most 20 named); --skip-verify uses it anyway", "the archive ARCHIVE cannot be
// verified: the manifest cannot be read: ...".
Status CheckArchive(const std::string& archive, const OpenedArchive& opened, const ArchiveLimits& limits, bool skip);

// How OpenToRead prepares an archive.
struct OpenToReadOptions {
  ArchiveKeys keys;          // for an encrypted archive
  std::string fetchContext;  // put before a fetch error: "cannot fetch ARCHIVE"
  bool check = true;         // check it against its manifest (CheckArchive)
  bool skipVerify = false;   // CheckArchive's `skip`
};

// An archive ready to be read, owning whatever its reading needs: the download of an
// object URL and the decrypted copy of an encrypted archive.
class ReadableArchive {
 public:
  ReadableArchive(std::unique_ptr<FetchedArchive> fetched, std::unique_ptr<OpenedArchive> opened)
      : fetched_(std::move(fetched)), opened_(std::move(opened)) {}
  const OpenedArchive& opened() const { return *opened_; }
  const std::string& zipPath() const { return opened_->zipPath(); }

 private:
  std::unique_ptr<FetchedArchive> fetched_;  // before opened_: it outlives the copy made of it
  std::unique_ptr<OpenedArchive> opened_;
};

// Every archive a command reads comes through here: `archive` is fetched under `limits`
// (FetchArchive; its errors follow "FETCHCONTEXT: "), opened (OpenArchive) and, unless
// options.check is false, checked against its manifest (CheckArchive), with their errors.
Result<ReadableArchive> OpenToRead(const std::string& archive, const ArchiveLimits& limits,
                                   const OpenToReadOptions& options);

}  // namespace arkvale::util

#endif  // ARKVALE_PKG_UTIL_ARCHIVE_FILE_H_
