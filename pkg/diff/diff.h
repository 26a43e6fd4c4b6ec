// Comparing an archive with the cluster it may be restored into, or with a second archive.
//
// Both sides are stripped as the backup strips an object (normalize.h) and compared object
// by object, each object identified by API group, kind, namespace and name; the version
// counts as content. Output per differing object: "changed" with a unified diff of the
// YAML of both sides (the archive's as the lines removed, the other side's as the lines
// added), "only in archive", or "only in cluster" ("only in other" against a second
// archive); then one count line. Values of Secrets are shown only as digests
// (normalize.h).
//
// What is compared: the objects of the archive that the selection flags choose (the
// restore's flags and meaning, naming the archive's namespaces), their namespaces mapped by
// --namespace-mapping; on the other side the objects of the same types whose namespace,
// mapped back, the selection chooses as well. A cluster is asked for the types the archive
// holds only; a second archive's own types are compared too.
//
// Server defaults: the archive holds each object as the server stored it, so its defaults
// are in the archive and a plain comparison is exact for an archive of the same cluster.
// Where it cannot tell - the cluster's object has fields the archived one lacks and nothing
// else differs, as for an archive written by hand or by an older server - the server is
// asked for a dry-run update of the archived object (nothing is stored): if what it would
// store equals what it holds, the fields were its defaults and the object is unchanged. A
// dry run needs the right to update; without it the plain comparison stands, and the
// comparison itself needs no more than the right to list.
//
// Thread-safety: one comparison per call; the functions keep no state.
#ifndef ARKVALE_PKG_DIFF_DIFF_H_
#define ARKVALE_PKG_DIFF_DIFF_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/diff/normalize.h"
#include "pkg/diff/sides.h"
#include "pkg/restore/options.h"
#include "pkg/util/archive.h"
#include "pkg/util/archive_file.h"
#include "platform/status/status.h"

namespace arkvale::diff {

// The options of one diff command.
struct Options {
  std::string Archive;    // the first positional argument
  std::string Other;      // the second, "" to compare with the cluster
  std::string ApiServer;  // --api-server
  std::string Context;    // --context
  std::string KubeConf;   // --kubeconfig
  std::string Output;     // -o, --output: "" for text, "json"

  // Extraction limits of each archive (--max-entries, --max-entry-size, --max-total-size).
  int64_t MaxEntries = static_cast<int64_t>(util::ArchiveLimits{}.maxEntries);
  int64_t MaxEntrySize = static_cast<int64_t>(util::ArchiveLimits{}.maxEntrySize);
  int64_t MaxTotalSize = static_cast<int64_t>(util::ArchiveLimits{}.maxTotalSize);

  // Keys of encrypted archives (--identity, --passphrase-file), and --skip-verify: use an
  // archive that does not match its manifest.
  util::ArchiveKeys Keys;
  bool SkipVerify = false;

  // The selection flags and --namespace-mapping, as the restore's (pkg/restore/select.h);
  // its other fields are not read.
  restore::Options Selection;
};

enum class State { kChanged, kOnlyInArchive, kOnlyInOther };

// One object that differs.
struct Difference {
  std::string apiVersion;  // the archive's, for an object only in the other side that side's
  std::string kind;
  std::string ns;  // "" for cluster-scoped objects
  std::string name;
  State state = State::kChanged;
  std::string diff;                             // kChanged: the unified diff, Secret values masked
  std::vector<SecretValueChange> secretValues;  // kChanged Secrets: the values that differ
};

struct Report {
  std::string archive;    // the archive's path as given
  std::string other;      // "cluster", or "other" for a second archive
  std::string otherPath;  // the second archive's path; "" for a cluster
  // Sorted by group, kind, namespace and name.
  std::vector<Difference> differences;
  int64_t compared = 0;  // objects looked at on either side (each identity once)
  int64_t changed = 0;
  int64_t onlyInArchive = 0;
  int64_t onlyInOther = 0;
};

// Compares `archive` (normalized objects) with `other`. Errors are the other side's (the
// comparison cannot be made); an object that cannot be unpacked or normalized is an error
// too ("cannot compare KIND NS/NAME: ...").
Result<Report> Compare(const Snapshot& archive, OtherSide& other, const SecretMasker& masker);

// "Kind.group namespace/name", without ".group" for the core group and without
// "namespace/" for cluster-scoped objects: "Deployment.apps shop/web", "ConfigMap shop/cfg".
std::string DisplayName(const Difference& difference);

// Writes the report as text: per difference "changed: NAME" followed by its unified diff
// (labels "archive NAME" and "cluster NAME"), "only in archive: NAME" or "only in
// cluster: NAME"; then the count line
//   "N differences (C changed, A only in archive, L only in cluster) among O objects"
// ("1 difference", "1 object"). Control characters in names are shown as \xNN.
void PrintText(std::ostream& out, const Report& report);

// The report as one JSON document with fixed keys:
//   {"archive": "a.zip", "other": "cluster" | "b.zip",
//    "differences": [{"state": "changed" | "onlyInArchive" | "onlyInOther",
//                     "apiVersion": "v1", "kind": "ConfigMap", "namespace": "shop",
//                     "name": "cfg", "diff": "--- ...",           (changed only)
//                     "secretValues": [{"field": "data", "key": "password",
//                                       "archive": "1a2b3c4d5e6f", "other": null}]}],
//    "total": {"compared": 12, "differences": 3, "changed": 1, "onlyInArchive": 1,
//              "onlyInOther": 1}}
nlohmann::json ToJson(const Report& report);

// The error that tells the caller the sides differ (the exit status 1); its text is empty,
// since the report says it all.
Status Differences();
bool IsDifferences(const Status& status);

// Runs one comparison and writes its report to `out`. Returns OK when the sides are alike,
// Differences() when they differ (the report written first), or the error that kept the
// comparison from being made (nothing written):
//   "unknown output format "X" (allowed: json)", the selection flags' and the mapping's
//   errors (before anything is read); "failed to create a client: ..." (no connection, or
//   the server's types cannot be read); OpenArchive's errors; ClusterSide's list errors.
Status ProcessDiff(const Options& options, std::ostream& out);

}  // namespace arkvale::diff

#endif  // ARKVALE_PKG_DIFF_DIFF_H_
