// Checking a dump archive without a cluster: it is extracted under the restore's limits
// into a private scratch directory, every object file is read and decoded as the restore's
// loader does, and the objects are counted per namespace and kind.
//
// Thread-safety: the functions keep no state; different calls may run concurrently.
#ifndef ARKVALE_PKG_INSPECT_INSPECT_H_
#define ARKVALE_PKG_INSPECT_INSPECT_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/util/archive.h"
#include "platform/status/status.h"

namespace arkvale::inspect {

// The objects of one kind in one namespace.
struct KindCount {
  // metadata.namespace of the objects; when an object has none, the namespace directory
  // its file lies in. Empty for cluster-scoped objects (files in the dump's top directory).
  std::string Namespace;
  // The objects' "kind", as written in their files ("ConfigMap").
  std::string Kind;
  int64_t Objects = 0;
  // Bytes of their object files together.
  int64_t Size = 0;
};

// A file that a restore would not load as an object.
struct Problem {
  // The file's name inside the archive ("arkvale-dump-20261216120000/shop/cm-a.yaml").
  std::string File;
  std::string Error;
};

// What Inspect found.
struct Report {
  std::string Archive;  // the archive's path as given
  // Sorted by namespace, then kind (byte order); cluster-scoped rows (empty namespace) first.
  std::vector<KindCount> Kinds;
  int64_t Objects = 0;  // sum over Kinds
  int64_t Size = 0;     // sum over Kinds
  // Object files that cannot be read or decoded (and directories that cannot be listed),
  // sorted by name. A restore stops at the first file that does not decode, so an archive
  // with problems cannot be restored as it is.
  std::vector<Problem> Problems;
  // Entries a restore passes over, sorted by name: files whose name does not end in
  // ".yaml", and top-level entries other than the dump directory (the restore reads only
  // the directory of the archive's first entry).
  std::vector<std::string> Ignored;
};

// Extracts `archive` under `limits` into a new directory of its own (mode 0700) in the
// system's temporary directory ($TMPDIR, else /tmp), reads every file below the dump
// directory (the top directory of the archive's first entry), and removes the scratch
// directory with everything in it before returning, whatever the outcome.
//
// Unreadable and undecodable object files are Problems of the report, not errors. Errors
// (the inspection stops; the text names the archive):
//   "cannot inspect ARCHIVE: ..."   the scratch directory cannot be made, or the dump
//       directory cannot be listed, or is a file
//   "cannot fetch ARCHIVE: ..."     an object URL (s3://BUCKET/KEY) cannot be downloaded
//       (util::FetchArchive)
//   "cannot extract ARCHIVE: ..."   DeCompress fails (its text; for an exceeded limit,
//       also which flag raises it)
//   "cannot inspect ARCHIVE: interrupted by SIGINT" (or SIGTERM, or "cannot extract ...")
//       the process was interrupted (platform/signal)
// `shownAs` names the archive in the report and in errors instead of `archive` (the
// decrypted copy of an encrypted archive is read under the original's name).
Result<Report> Inspect(const std::string& archive, const util::ArchiveLimits& limits = {},
                       const std::string& shownAs = "");

// Writes the report as a table:
//   NAMESPACE   KIND        OBJECTS   SIZE
//   <cluster>   Namespace   2         150
//   shop        ConfigMap   1         98
// Columns are left-aligned, three blanks apart; cluster-scoped rows show "<cluster>"; SIZE
// is in bytes. Then a blank line and "N objects, B bytes" (without any object: no table,
// just "0 objects, 0 bytes: no object file in the archive"), then one line per problem
// ("unreadable: FILE: ERROR") and per ignored entry ("ignored: NAME"). Control characters
// in names and errors are shown as \xNN.
void PrintTable(std::ostream& out, const Report& report);

// The report as a JSON document whose keys are fixed:
//   {"archive": "...",
//    "kinds": [{"namespace": "", "kind": "Namespace", "objects": 2, "size": 150}, ...],
//    "total": {"objects": 3, "size": 248},
//    "problems": [{"file": "...", "error": "..."}],
//    "ignored": ["..."]}
// Lists in the report's order; "namespace" is "" for cluster-scoped objects; sizes in bytes.
nlohmann::json ToJson(const Report& report);

// The error of an inspection whose archive holds unreadable object files: "N of M object
// files could not be read" (M: the object files looked at), or without a text when
// `withText` is false (for output that must stay one JSON document).
Status UnreadableObjects(const Report& report, bool withText = true);
bool IsUnreadableObjects(const Status& status);

// The options of one inspect command.
struct Options {
  std::string Archive;  // the positional argument
  std::string Output;   // -o, --output: "" for the table, "json"
  // Extraction limits (--max-entries, --max-entry-size, --max-total-size).
  int64_t MaxEntries = static_cast<int64_t>(util::ArchiveLimits{}.maxEntries);
  int64_t MaxEntrySize = static_cast<int64_t>(util::ArchiveLimits{}.maxEntrySize);
  int64_t MaxTotalSize = static_cast<int64_t>(util::ArchiveLimits{}.maxTotalSize);
  // Keys of an age-encrypted archive, and whether to skip the check against its manifest.
  std::string Identity;        // --identity
  std::string PassphraseFile;  // --passphrase-file
  bool SkipVerify = false;     // --skip-verify
};

// Inspects options.Archive (decrypted and checked against its manifest first, see
// pkg/util/archive_file.h: a damaged archive is refused, nothing is counted) and writes the
// table or the JSON document to `out`. Returns OK,
// UnreadableObjects (the report is written first; without a text for JSON), or the
// inspection's error (nothing written). Error "unknown output format \"X\" (allowed: json)"
// before anything is read.
Status ProcessInspect(const Options& options, std::ostream& out);

}  // namespace arkvale::inspect

#endif  // ARKVALE_PKG_INSPECT_INSPECT_H_
