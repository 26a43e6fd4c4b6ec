/*
 * Implements the command that compares an archive with the manifest inside it, and the flag helper
 * for reading archives. A run turns the parsed limits into one set, opens the archive under them,
 * verifies the resulting zip under the same set, prints the findings and returns a status that
 * tells a mismatch from an archive that could not be checked.
 */
#include <memory>
#include <string>
#include <vector>

#include "pkg/cmds/cmds.h"
#include "pkg/util/archive_file.h"
#include "pkg/util/manifest.h"
#include "pkg/util/remote_archive.h"

namespace arkvale::cmds {

namespace {

constexpr char kVerifyHelp[] =
    "Check a backup archive against its manifest without a cluster\n"
    "\n"
    "Every entry of the archive is read under the restore's extraction limits and compared with the manifest the "
    "backup wrote into it (size and SHA-256 of every object file). An archive encrypted with age is decrypted first "
    "with --identity or --passphrase-file, into a private directory that is removed again.\n"
    "\n"
    "Exit status: 0 when every entry matches; 2 when entries are missing, added or changed (each is named on "
    "standard output); 255 when the archive cannot be read (missing, not a zip archive, over a limit, a wrong key, "
    "an altered or truncated encrypted file) or has no manifest (written by an older arkvale).";

}  // namespace

// The flags write through these pointers, so the targets must outlive parsing. A null skip_verify
// leaves that flag out, which suits a command whose whole purpose is the check.
void addArchiveReadFlags(cli::FlagSet& f, std::string* identity, std::string* passphrase_file, bool* skip_verify) {
  f.StringVarP(identity, "identity", 0, "",
               "Age identity file (age-keygen's output) that decrypts an encrypted archive (NAME.zip.age)");
  f.StringVarP(passphrase_file, "passphrase-file", 0, "",
               "File whose first line is the passphrase of an archive encrypted with a passphrase");
  if (skip_verify != nullptr) {
    f.BoolVarP(skip_verify, "skip-verify", 0, false,
               "Use the archive without checking it against its manifest (a damaged archive is otherwise refused)");
  }
}

std::unique_ptr<cli::Command> NewCmdVerify() {
  auto cmd =
      std::make_unique<cli::Command>("verify ARCHIVE", "Check a backup archive against its manifest", kVerifyHelp);
  struct Options {
    std::string identity, passphraseFile;
    int64_t maxEntries = 0, maxEntrySize = 0, maxTotalSize = 0;
  };
  // The run closure shares ownership of the options, so the raw pointers given to the flags stay
  // valid after this function returns.
  auto o = std::make_shared<Options>();
  cli::FlagSet& f = cmd->Flags();
  addArchiveLimitFlags(f, &o->maxEntries, &o->maxEntrySize, &o->maxTotalSize);
  addArchiveReadFlags(f, &o->identity, &o->passphraseFile, nullptr);

  cmd->run = [o](cli::Command& self, const std::vector<std::string>& args) -> Status {
    if (args.size() != 1) return Status::Errorf("accepts 1 arg(s), received {}", args.size());
    const std::string& archive = args[0];
    const util::ArchiveLimits limits = util::ArchiveLimits::FromFlags(o->maxEntries, o->maxEntrySize, o->maxTotalSize);
    // The check at opening is turned off because the comparison is made below, where the
    // differences can be printed line by line. The opened result must stay in scope until
    // verification ends, since zipPath comes from it.
    Result<util::ReadableArchive> opened = util::OpenToRead(
        archive, limits,
        {.keys = {o->identity, o->passphraseFile}, .fetchContext = "cannot fetch " + archive, .check = false});
    if (!opened.ok()) return opened.status();
    Result<util::Verification> v = util::VerifyArchive(opened->zipPath(), limits);
    if (!v.ok()) return Status::Errorf("cannot verify {}: {}", archive, v.status().message());
    // Tested before whole(): without a manifest there is nothing to compare with, so the result is
    // an error and not a mismatch.
    if (!v->hasManifest) {
      return Status::Errorf("cannot verify {}: it has no manifest (an older arkvale wrote it)", archive);
    }
    std::ostream& out = self.Out();
    for (const std::string& line : util::DescribeFindings(*v)) out << line << '\n';
    // Flushed before returning, so the findings are out before a caller can report the mismatch.
    out.flush();
    // A mismatch gets its own status and not a plain Errorf, as the help promises exit status 2
    // for it and 255 for an unreadable archive.
    if (!v->whole()) return util::ArchiveMismatch(archive, *v);
    out << archive << ": all " << v->checked << " files match the manifest\n";
    out.flush();
    return Status();
  };
  return cmd;
}

}  // namespace arkvale::cmds
