// The per-object report of a backup or a restore (`--report FILE`): what happened to each
// object, with its exact identity. Unlike a log line, the report is data: object names are
// written as they are, and only the reasons (server errors and the like, which may quote a
// credential) pass through the log's message filter.
//
// The file is one JSON object, written with mode 0600 (through a temporary file in the same
// directory and a rename, so that a reader never sees half a report):
//
//   {
//     "kind": "ArkvaleReport",
//     "formatVersion": 1,
//     "command": "backup" | "restore",
//     "dryRun": false,
//     "arkvaleVersion": "v1.2.0",          // the build's version; "" when it has none
//     "time": "2026-12-18T01:40:00Z",      // when the report was written, UTC
//     "archive": "./arkvale-dump.zip",     // the archive written or read (a backup into
//                                          // object storage names the local file it uploads)
//     "succeeded": false,                  // whether the run ended without an error
//     "error": "2 of 9 objects could not be restored",  // only when it did not
//     "counts": {"failed": 2, "created": 7, ...},       // objects per result
//     "objects": [
//       {"apiVersion": "v1", "kind": "Service", "namespace": "shop", "name": "emailservice",
//        "result": "failed", "reason": "...",
//        "ownerReferences": {"rewritten": 1, "removed": 0}},  // only when the restore changed them
//       ...
//     ]
//   }
//
// "namespace" is "" for a cluster-scoped object; "reason" is there for the results that
// have one. The results (Outcome), and when each is given:
//   backedUp      backup: the object is in the archive
//   captured      backup: the object was captured but the archive was not written
//   created       restore: created
//   existed       restore: an object of that name was there already and was left as it was
//   skipped       restore: left out by the restore's plan (reason: why)
//   failed        restore: could not be created (reason: the server's, or the restore's own)
//   deleted       restore: created, then deleted or replaced by the cluster, or bound to be
//                 deleted by its garbage collector (reason: what the restore could see)
//   wouldCreate   dry run: the server accepted the create (with a reason when the server
//                 could not validate it: its namespace or kind would be created first)
//   wouldFail     dry run: the server refused the create (reason: its answer)
//   notAttempted  restore: the run ended (an interruption, an error) before the object's turn
// Objects follow the order in which the run first met them. Fields are only ever added to
// this format; one whose meaning changes gets a new formatVersion.
//
// Thread-safety: a Report's members may be called from several threads at once (`mu_`
// guards its records).
#ifndef ARKVALE_PKG_REPORT_REPORT_H_
#define ARKVALE_PKG_REPORT_REPORT_H_

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/kube/object.h"
#include "platform/status/status.h"

namespace arkvale::report {

enum class Outcome {
  kBackedUp,
  kCaptured,
  kCreated,
  kExisted,
  kSkipped,
  kFailed,
  kDeleted,
  kWouldCreate,
  kWouldFail,
  kNotAttempted,
};

// The name of an outcome in the file ("backedUp", ...).
std::string_view OutcomeName(Outcome outcome);

// Which object a record is about.
struct Identity {
  std::string apiVersion, kind, ns, name;
  bool operator==(const Identity&) const = default;
  bool operator<(const Identity& o) const {
    return std::tie(apiVersion, kind, ns, name) < std::tie(o.apiVersion, o.kind, o.ns, o.name);
  }
};
// The identity of an object: its apiVersion, kind, metadata.namespace and metadata.name
// ("" for each one it lacks).
Identity IdentityOf(const kube::Object& object);

// The identity of the object in `yaml`, a block-style YAML text as a backup writes it, read
// without a YAML parser: the top-level apiVersion and kind lines, and the name and
// namespace lines right below metadata. Only plain values of the characters a Kubernetes
// name may hold ([A-Za-z0-9._:@+-], '/' for apiVersion) are taken; nullopt when any is not
// such a value or is missing (the caller then parses the text). The namespace may be
// missing (cluster-scoped).
std::optional<Identity> IdentityFromYaml(std::string_view yaml);

struct Record {
  Identity id;
  Outcome outcome = Outcome::kNotAttempted;
  std::string reason;  // already filtered; "" when there is none
  // How many owner references a restore re-linked to another uid, and removed.
  int ownersRewritten = 0;
  int ownersRemoved = 0;
};

class Report {
 public:
  // The report of one run of `command` ("backup" or "restore") on `archive`.
  Report(std::string command, std::string archive, bool dryRun);
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // Sets the outcome of `id` (adding its record when it has none), with `reason` passed
  // through the log's message filter. A later call for the same object replaces the outcome.
  void Set(const Identity& id, Outcome outcome, std::string_view reason = {});
  void Set(const kube::Object& object, Outcome outcome, std::string_view reason = {}) {
    Set(IdentityOf(object), outcome, reason);
  }
  // Sets the outcome of `id` as Set does, keeping the reason it has.
  void SetOutcome(const Identity& id, Outcome outcome);
  // Records how many owner references of `object` were rewritten and removed.
  void SetOwners(const kube::Object& object, int rewritten, int removed);

  // A copy of the records, in the order the objects were first met.
  std::vector<Record> Records() const;

  // The report's JSON text, for a run that ended with `status`, written at `now` (UTC,
  // ISO 8601).
  std::string Json(const Status& status, const std::string& now) const;
  // Writes the report to `path` (mode 0600), for a run that ended with `status`.
  Status Write(const std::string& path, const Status& status) const;

 private:
  Record& recordOf(const Identity& id);  // with mu_ held

  const std::string command_, archive_;
  const bool dry_run_;
  mutable std::mutex mu_;
  std::vector<Record> records_;       // guarded by mu_
  std::map<Identity, size_t> index_;  // guarded by mu_; identity -> position in records_
};

// The objects that the restore report at `path` counts as failed (failed, deleted,
// wouldFail). Errors: the file cannot be read, "FILE is not an arkvale report: ..." (not
// JSON, another kind of file, a format version this build does not know, a record without
// its identity), "FILE is the report of a backup, not of a restore".
Result<std::set<Identity>> ReadFailed(const std::string& path);

}  // namespace arkvale::report

#endif  // ARKVALE_PKG_REPORT_REPORT_H_
