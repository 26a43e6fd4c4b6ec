// The program's command tree: the root command "arkvale" and its commands version, backup,
// restore, inspect, verify, list and diff.
//
// Every command's error reaches the caller of Execute unprinted (the root and backup turn
// on the parser's silence switches), so the entry prints it exactly once. A failing backup
// logs "processing backup fail: <error>" and returns the error; so does a restore that cannot
// start ("processing restore fail: <error>"), while a restore that could not restore every
// object returns its partial failure unlogged (ExitStatus tells them apart).
//
// Beyond the commands' own flags the root has a persistent "-v, --v" flag (verbosity of
// the logging facility; 0, the default, leaves it unchanged) and the object storage flags
// "--s3-endpoint" and "--s3-path-style" (platform/objectstore's command-line overrides,
// for every archive given as s3://BUCKET/KEY).
//
// Thread-safety: build and execute the tree on one thread.
#ifndef ARKVALE_PKG_CMDS_CMDS_H_
#define ARKVALE_PKG_CMDS_CMDS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/backup/backup.h"
#include "pkg/backup/options.h"
#include "pkg/restore/options.h"
#include "pkg/restore/restore.h"
#include "pkg/selection/selection.h"
#include "platform/cli/command.h"
#include "platform/status/status.h"
#include "version/version.h"

namespace arkvale::cmds {

// What the commands call. The defaults are the real drivers and the build's version
// record; tests replace them.
using BackupDriver = std::function<Status(const backup::Options&)>;
using RestoreDriver = std::function<Status(const restore::Options&)>;
struct Drivers {
  BackupDriver backup = backup::ProcessBackup;
  RestoreDriver restore = restore::ProcessRestore;
  version::Record version = version::Get();
};

// The root command with version, backup, restore, inspect, verify, list and diff added in that order.
std::unique_ptr<cli::Command> NewRootCmd(const Drivers& drivers = Drivers());

// "version [--short] [--check constraint]": prints `record` (just its Version with
// --short, without a line end) and checks it against the constraint.
std::unique_ptr<cli::Command> NewCmdVersion(const version::Record& record = version::Get());

// "backup": its flags fill a backup::Options record created here; the run step checks it
// (validateBackupOptions) and calls `process`.
std::unique_ptr<cli::Command> NewCmdBackup(BackupDriver process = backup::ProcessBackup);

// "restore": its flags fill a restore::Options record created here; the run step calls
// `process` and returns its error, logging "processing restore fail: <error>" first unless
// the error is a partial failure (restore::IsPartialFailure).
std::unique_ptr<cli::Command> NewCmdRestore(RestoreDriver process = restore::ProcessRestore);

// "inspect ARCHIVE [-o json]": checks a dump archive without a cluster and prints its
// objects per namespace and kind (pkg/inspect). Its error is printed by the entry.
std::unique_ptr<cli::Command> NewCmdInspect();

// "verify ARCHIVE": checks an archive against its manifest without a cluster (pkg/util
// manifest.h), under the restore's extraction limits; decrypts an age-encrypted one first.
// Prints one line per changed, missing or added entry (or one line saying that all match)
// and returns util::ArchiveMismatch for an archive that does not match (status 2), any
// other error when it cannot be read or has no manifest (status 255).
std::unique_ptr<cli::Command> NewCmdVerify();

// Defines the flags that read an archive, shared by restore, inspect and verify: identity
// and passphrase-file (for age-encrypted archives) and, when `skip_verify` is not null,
// skip-verify.
void addArchiveReadFlags(cli::FlagSet& flags, std::string* identity, std::string* passphrase_file, bool* skip_verify);

// "list s3://BUCKET/PREFIX [-o json]": the archives in object storage under a prefix,
// newest first (list.cpp).
std::unique_ptr<cli::Command> NewCmdList();

// "diff ARCHIVE [OTHER]": compares a dump archive with the cluster, or with a second
// archive (pkg/diff). Returns diff::Differences() when they differ; its error is printed
// by the entry.
std::unique_ptr<cli::Command> NewCmdDiff();

// The process's exit status for the error that Execute returned: 0 for OK, 1 for a diff
// that found differences, 2 for a restore that could not restore every object, an
// inspected archive with unreadable object files or a verified archive that does not match
// its manifest, 255 for any other error.
int ExitStatus(const Status& status);

// The home directory: $HOME, or $USERPROFILE when HOME is unset or empty; empty when both
// are.
std::string homeDir();

// The default kubeconfig path: homeDir()/.kube/config, lexically cleaned; empty when
// there is no home directory.
std::string defaultConfig();

// Defines the flags that select the cluster, shared by backup and restore: kubeconfig
// (default: defaultConfig()), api-server and context.
void addConnectionFlags(cli::FlagSet& flags, std::string* kubeconfig, std::string* api_server, std::string* context);

// Defines the selection flags shared by backup, restore and diff, with one set of letters
// and help texts, filling `selection`: namespace (-n), exclude-namespaces (-e), exclude-kind
// (-x), include-kind (-i), exclude-object (-y) and include-object (-z), each a list.
void addSelectionFlags(cli::FlagSet& flags, selection::Selection* selection);

// Defines the archive extraction limit flags shared by restore and inspect: max-entries,
// max-entry-size and max-total-size, positive numbers whose defaults are those of
// util::ArchiveLimits.
void addArchiveLimitFlags(cli::FlagSet& flags, int64_t* max_entries, int64_t* max_entry_size, int64_t* max_total_size);

// Error "cannot use both namespace and exclude-namespaces flags at the same time" when
// both lists are non-empty.
Status validateBackupOptions(const backup::Options& options);

}  // namespace arkvale::cmds

#endif  // ARKVALE_PKG_CMDS_CMDS_H_
