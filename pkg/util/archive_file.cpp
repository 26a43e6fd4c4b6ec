/*
 * Wraps the zip packing with optional encryption, and the reading of archives with fetching,
 * decryption and a manifest check. On the write side, the key options become an optional setting
 * that decides whether the zip goes straight to its destination or is first built in a private
 * directory and encrypted from there. On the read side, the steps run in a fixed order, fetch,
 * open, then check, because each works on what the one before it produced. Errors come back as
 * statuses with context put in front, and scratch files belong to local objects, so an early
 * return cleans them up.
 */
#include "pkg/util/archive_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/fs/fd.h"
#include "platform/fs/fs.h"
#include "platform/fs/read.h"
#include "platform/log/log.h"
#include "platform/signal/signal.h"

namespace arkvale::util {

namespace {

// 1 << 20 is 1,048,576 bytes; identity files and recipients files share this bound.
constexpr std::size_t kMaxKeyFile = std::size_t{1} << 20;
constexpr std::size_t kMaxPassphraseFile = std::size_t{64} << 10;
// Keeps the error text short when a large archive has many findings.
constexpr std::size_t kMostNamed = 20;

// The text is overwritten before the parse result is tested, so that step runs for a malformed
// file too.
Result<std::vector<age::Identity>> ReadIdentities(const std::string& path) {
  Result<std::string> text = fs::ReadFileBounded(path, kMaxKeyFile, "identity file");
  if (!text.ok()) return text.status().Wrapf("cannot read the identity file: {}");
  Result<std::vector<age::Identity>> ids = age::ParseIdentities(*text);
  std::fill(text->begin(), text->end(), '\0');
  if (!ids.ok()) return Status::Errorf("cannot read the identity file {}: {}", path, ids.status().message());
  return ids;
}

// Encrypts the file `zip` into `dest` through a temporary file beside it.
Status EncryptInto(const std::string& zip, const std::string& dest, const age::EncryptTo& to) {
  fs::UniqueFd in(::open(zip.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Status::Errorf("open {}: {}", zip, fs::ErrnoText(errno));
  // mkostemp needs the six X at the end and replaces them in place, so temp holds the real file
  // name from then on. Staying in dest's directory keeps the later rename within one file system.
  std::string temp = dest + ".tmp-XXXXXX";
  fs::UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (out.get() < 0) return Status::Errorf("create {}: {}", temp, fs::ErrnoText(errno));
  // Declared only after the file exists, so a failed creation unlinks nothing. It refers to temp,
  // which must keep its value until this guard is destroyed.
  struct Unlink {
    const std::string& path;
    bool keep = false;
    ~Unlink() {
      if (!keep) ::unlink(path.c_str());
    }
  } unlink{temp};
  ARK_RETURN_IF_ERROR(age::Encrypt(in.get(), out.get(), to));
  // Syncing before the rename keeps a crash from leaving dest pointing at content that never
  // reached the disk.
  if (::fsync(out.get()) != 0) return Status::Errorf("sync {}: {}", temp, fs::ErrnoText(errno));
  ARK_RETURN_IF_ERROR(out.Close());
  // The last point at which stopping leaves dest as it was; the rename below replaces it in one
  // step.
  if (signals::IsInterrupted()) return signals::InterruptedError();
  if (::rename(temp.c_str(), dest.c_str()) != 0) {
    return Status::Errorf("rename {} {}: {}", temp, dest, fs::ErrnoText(errno));
  }
  // The temporary name no longer exists here, and unlinking it could hit a file that another
  // process has since created under it.
  unlink.keep = true;
  return Status();
}

}  // namespace

Result<std::string> ReadPassphraseFile(const std::string& path) {
  Result<std::string> text = fs::ReadFileBounded(path, kMaxPassphraseFile, "passphrase file");
  if (!text.ok()) return text.status().Wrapf("cannot read the passphrase file: {}");
  // substr copies the line, so it has to come before the overwrite. Without a newline, find
  // returns npos and the whole text is taken. For "secret\r\nnote", find gives 7, the copy is
  // "secret\r", and dropping the one trailing carriage return leaves "secret"; spaces are kept.
  std::string passphrase = text->substr(0, text->find('\n'));
  std::fill(text->begin(), text->end(), '\0');
  if (passphrase.ends_with('\r')) passphrase.pop_back();
  if (passphrase.empty()) return Status::Errorf("the passphrase file {} holds no passphrase in its first line", path);
  return passphrase;
}

Result<std::optional<age::EncryptTo>> EncryptionFor(const std::vector<std::string>& recipients,
                                                    const std::string& recipientsFile,
                                                    const std::string& passphraseFile) {
  age::EncryptTo to;
  for (const std::string& text : recipients) {
    Result<age::Recipient> r = age::ParseRecipient(text);
    if (!r.ok()) return r.status();
    to.recipients.push_back(*r);
  }
  if (!recipientsFile.empty()) {
    Result<std::string> text = fs::ReadFileBounded(recipientsFile, kMaxKeyFile, "recipients file");
    if (!text.ok()) return text.status().Wrapf("cannot read the recipients file: {}");
    Result<std::vector<age::Recipient>> rs = age::ParseRecipients(*text);
    if (!rs.ok())
      return Status::Errorf("cannot read the recipients file {}: {}", recipientsFile, rs.status().message());
    to.recipients.insert(to.recipients.end(), rs->begin(), rs->end());
  }
  if (!passphraseFile.empty()) {
    // Tested after both recipient sources are merged, so a passphrase conflicts with either of
    // them, and before the passphrase file is read.
    if (!to.recipients.empty()) return Status::Error("a passphrase cannot be combined with recipients");
    Result<std::string> passphrase = ReadPassphraseFile(passphraseFile);
    if (!passphrase.ok()) return passphrase.status();
    to.passphrase = std::move(*passphrase);
  }
  if (to.recipients.empty() && !to.passphrase) return std::optional<age::EncryptTo>();
  return std::optional<age::EncryptTo>(std::move(to));
}

// The manifest is taken by value because Compress fills it in through a pointer; the caller's
// object is not the one being changed.
Status WriteArchive(const std::string& dumpDir, const std::string& dest, Manifest run,
                    const std::optional<age::EncryptTo>& encryptTo) {
  // Beside the destination: the same file system, and the place the user chose for it.
  Result<std::unique_ptr<PrivateDir>> scratch = PrivateDir::Make(fs::Dir(dest), ".arkvale-");
  // The scratch directory is made before the choice between plain and encrypted, so failing to
  // create it stops both, with the prefix Compress uses for its own temporary file.
  if (!scratch.ok()) return scratch.status().Wrapf("create zip error: {}");

  Result<OpenFile> dir = OpenFile::Open(dumpDir);
  if (!dir.ok()) return dir.status().Wrapf("compress file or dir error: {}");
  // The manifest's sums are taken from the bytes stored, as they are read into the archive.
  if (!encryptTo) return Compress({&*dir}, dest, &run);

  // The plaintext zip lasts until scratch is destroyed on return, which is after EncryptInto has
  // finished reading it.
  const std::string zip = (*scratch)->path() + "/archive.zip";
  ARK_RETURN_IF_ERROR(Compress({&*dir}, zip, &run));
  if (Status s = EncryptInto(zip, dest, *encryptTo); !s.ok()) return s.Wrapf("encrypt the archive error: {}");
  return Status();
}

Result<std::unique_ptr<OpenedArchive>> OpenArchive(const std::string& archive, const ArchiveKeys& keys) {
  fs::UniqueFd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  std::array<char, 64> prefix{};
  // pread leaves the file offset at 0, so Decrypt can later read the same descriptor from the
  // start. A failed open is folded into -1 and handled like a failed read.
  ssize_t n = in.get() < 0 ? -1 : ::pread(in.get(), prefix.data(), prefix.size(), 0);
  // The n <= 0 test must come first: -1 cast to size_t would be an enormous length. A 10-byte file
  // yields a view of just those 10 bytes, not the zero padding.
  if (n <= 0 || !age::LooksLikeAge(std::string_view(prefix.data(), static_cast<std::size_t>(n)))) {
    // Not ours to judge: the extraction reports what is wrong with it.
    return std::make_unique<OpenedArchive>(archive, nullptr);
  }
  if (keys.identityFile.empty() && keys.passphraseFile.empty()) {
    return Status::Errorf("{} is encrypted: give --identity FILE or --passphrase-file FILE", archive);
  }
  // An identity file and a passphrase file may both be given; unlike in EncryptionFor, the
  // combination is not refused. Both are read before the private directory is made, so an
  // unreadable key file creates nothing.
  age::DecryptWith with;
  if (!keys.identityFile.empty()) {
    Result<std::vector<age::Identity>> ids = ReadIdentities(keys.identityFile);
    if (!ids.ok()) return ids.status();
    with.identities = std::move(*ids);
  }
  if (!keys.passphraseFile.empty()) {
    Result<std::string> passphrase = ReadPassphraseFile(keys.passphraseFile);
    if (!passphrase.ok()) return passphrase.status();
    with.passphrase = std::move(*passphrase);
  }
  Result<std::unique_ptr<PrivateDir>> dir = PrivateDir::Make("", "arkvale-decrypt-");
  if (!dir.ok()) return Status::Errorf("cannot decrypt {}: {}", archive, dir.status().message());
  const std::string zip = (*dir)->path() + "/archive.zip";
  // O_EXCL makes the open fail if the name already exists, even as a symbolic link, so the
  // plaintext goes only into a newly created file.
  fs::UniqueFd out(::open(zip.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return Status::Errorf("cannot decrypt {}: create {}: {}", archive, zip, fs::ErrnoText(errno));
  if (Status s = age::Decrypt(in.get(), out.get(), with); !s.ok()) {
    return Status::Errorf("cannot decrypt {}: {}", archive, s.message());  // the directory goes with it
  }
  if (Status s = out.Close(); !s.ok()) return Status::Errorf("cannot decrypt {}: {}", archive, s.message());
  if (signals::IsInterrupted()) return signals::InterruptedError();
  // Ownership of the directory moves into the result; if it stayed here, returning would delete
  // the copy that zip names.
  return std::make_unique<OpenedArchive>(zip, std::move(*dir));
}

Status CheckArchive(const std::string& archive, const OpenedArchive& opened, const ArchiveLimits& limits, bool skip) {
  if (skip) {
    ARK_WARNINGF("the archive {} is not checked against its manifest (--skip-verify)", archive);
    return Status();
  }
  Result<Verification> v = VerifyArchive(opened.zipPath(), limits);
  if (!v.ok()) {
    // An interruption is passed on unchanged and tested first, so that it is neither reported as a
    // bad manifest nor swallowed by the OK return below.
    if (signals::IsInterruptedError(v.status())) return v.status();
    if (IsManifestUnreadable(v.status())) {
      return Status::Errorf("the archive {} cannot be verified: {}; --skip-verify uses it anyway", archive,
                            v.status().message());
    }
    return Status();  // the extraction reports it
  }
  if (!v->hasManifest) {
    ARK_WARNINGF("the archive {} has no manifest (an older arkvale wrote it): its content cannot be verified", archive);
    return Status();
  }
  if (v->whole()) return Status();
  std::string named;
  // The separator is added only once something has been named, so findings a, b and c become "a;
  // b; c".
  for (const std::string& line : DescribeFindings(*v, kMostNamed)) named += (named.empty() ? "" : "; ") + line;
  return Status::Errorf("the archive {} is damaged: {}; --skip-verify uses it anyway", archive, named);
}

Result<ReadableArchive> OpenToRead(const std::string& archive, const ArchiveLimits& limits,
                                   const OpenToReadOptions& options) {
  Result<std::unique_ptr<FetchedArchive>> fetched = FetchArchive(archive, limits);
  if (!fetched.ok()) return fetched.status().Wrap(options.fetchContext);
  ARK_ASSIGN_OR_RETURN(std::unique_ptr<OpenedArchive> opened, OpenArchive((*fetched)->path(), options.keys));
  // The check reads the opened zip but gets the caller's own archive name for its messages, not
  // the fetched path.
  if (options.check) ARK_RETURN_IF_ERROR(CheckArchive(archive, *opened, limits, options.skipVerify));
  // For an unencrypted archive zipPath is the fetched path itself, so the fetched object must live
  // on in the result along with the opened one.
  return ReadableArchive(std::move(*fetched), std::move(opened));
}

}  // namespace arkvale::util
