/*
 * Builds the restore command and turns a finished run's Status into a process exit code. Flag
 * parsing writes straight into one shared options object, through raw pointers that the flag
 * values hold; when the command runs, the driver passed in by the caller receives that object and
 * its Status goes back unchanged. The integer flags share one strict parser with a lower bound,
 * and the archive limits take their defaults from the archive code. Each default has to be in its
 * field before parsing starts, because a flag that is not given leaves the field alone.
 */
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/cmds/cmds.h"
#include "pkg/diff/diff.h"
#include "pkg/inspect/inspect.h"
#include "pkg/util/archive.h"
#include "pkg/util/manifest.h"
#include "platform/log/log.h"

namespace arkvale::cmds {

namespace {

// Adjacent literals are joined with nothing between them, so each piece carries its own trailing
// space or newline.
constexpr char kRestoreHelp[] =
    "ProcessRestore from backup\n"
    "\n"
    "Exit status: 0 when every object was restored or already existed; 2 when the archive was read but some objects "
    "could not be restored (each is logged, and the summary line counts them); 255 when the restore could not start "
    "(bad selection flags or namespace mapping, cluster connection, archive extraction, loading the objects or the "
    "restore configuration failed, or the archive does not match its manifest; the error is printed on standard "
    "output and names the damaged entries).\n"
    "\n"
    "--dry-run sends every create as the server's dry run: the server validates, defaults and admits each object "
    "but stores nothing, and nothing is written to the cluster. Objects whose Namespace or kind definition would be "
    "created by the same restore cannot be checked by the server: they count as would-be-created and are logged as "
    "\"not validated by the server\". The run ends with \"Dry run of restore(T) finished: ...\"; the status is 0 "
    "when no object would fail, 2 when some would (each is logged with the server's reason as \"Dry run: would fail "
    "to create resource(...): REASON\" and standard output says how many), 255 as above.\n"
    "\n"
    "Into a cluster whose controllers run: the children of built-in controllers (pods of ReplicaSets, StatefulSets, "
    "DaemonSets and Jobs, a Deployment's ReplicaSets, a CronJob's Jobs, controller revisions, the endpoint-slice "
    "controller's slices) are left to their controllers, and Nodes, Events, CSINodes, VolumeAttachments and the "
    "Leases of kube-node-lease are never restored; each skip is logged once per kind, and --include-kind naming the "
    "kind restores it anyway. Owner references are re-linked to the owners' uids in the target cluster (owners are "
    "created first; a reference to an owner that is neither in the archive nor in the cluster is removed). A Job "
    "that had finished is created suspended. Admission webhooks and policies and API services are created last. "
    "After the last create, every created object whose owner does not exist with the uid named, and after --settle "
    "seconds every created object that was deleted or replaced, is logged and counted as failed (status 2).";

// A 64-bit count or size of at least `min` ("int" in the help).
class PositiveInt64Value : public cli::Value {
 public:
  // Stores only the pointer and does not touch the target, so the caller sets the default first
  // and keeps the target alive as long as the flag.
  explicit PositiveInt64Value(int64_t* p, int64_t min = 1) : p_(p), min_(min) {}
  Status Set(std::string_view text) override {
    int64_t v = 0;
    // from_chars skips no whitespace and takes no leading plus sign, and it stops at the first
    // character that does not fit: "10k" yields 10 with `end` at the "k", which the check of `end`
    // below rejects. Empty text fails through `ec`.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Tested before the general error check, which would otherwise call a number such as
    // 9223372036854775808, one above the int64 maximum, a syntax error.
    if (ec == std::errc::result_out_of_range) return Status::Error("value out of range");
    if (ec != std::errc() || end != text.data() + text.size()) return Status::Error("invalid syntax");
    // The wording covers minimums 1 and 0 only; another minimum needs its own message. The target
    // is written after this last check, so a refused value leaves the earlier one in place.
    if (v < min_) return Status::Error(min_ == 1 ? "must be a positive number" : "must not be negative");
    *p_ = v;
    return Status();
  }
  // Reads the target live: the default before parsing, the parsed value afterwards.
  std::string String() const override { return std::to_string(*p_); }
  std::string_view Type() const override { return "int"; }

 private:
  int64_t* p_;
  int64_t min_;
};

// Writes the default through `p` before the flag exists, and keeps the minimum of 1, so 0 is
// refused.
void positiveInt64Flag(cli::FlagSet& f, int64_t* p, std::string name, int64_t value, std::string usage) {
  *p = value;
  f.VarP(std::make_unique<PositiveInt64Value>(p), std::move(name), 0, std::move(usage));
}

}  // namespace

// The order runs from success through recognised outcomes to the fallback: a restore that reports
// 2 of 7 objects as failed gives 2, while an error that none of the predicates knows gives 255. A
// new kind of partial result has to be added here or it will look like a run that could not start.
int ExitStatus(const Status& status) {
  if (status.ok()) return 0;
  if (diff::IsDifferences(status)) return 1;
  return restore::IsPartialFailure(status) || inspect::IsUnreadableObjects(status) || util::IsArchiveMismatch(status)
             ? 2
             : 255;
}

void addArchiveLimitFlags(cli::FlagSet& f, int64_t* max_entries, int64_t* max_entry_size, int64_t* max_total_size) {
  // Needed only during this call, since each default is copied into the caller's field.
  const util::ArchiveLimits defaults;
  positiveInt64Flag(f, max_entries, "max-entries", static_cast<int64_t>(defaults.maxEntries),
                    "Most entries the archive may hold");
  positiveInt64Flag(f, max_entry_size, "max-entry-size", static_cast<int64_t>(defaults.maxEntrySize),
                    "Largest uncompressed size of one archive entry, in bytes");
  positiveInt64Flag(f, max_total_size, "max-total-size", static_cast<int64_t>(defaults.maxTotalSize),
                    "Largest uncompressed size of all archive entries together, in bytes");
}

std::unique_ptr<cli::Command> NewCmdRestore(RestoreDriver process) {
  auto cmd = std::make_unique<cli::Command>("restore", "ProcessRestore from backup", kRestoreHelp);
  // Shared because the flags keep raw pointers into it after this function returns. The copy
  // captured by `run` below then keeps it alive, so replacing `run` would leave those pointers
  // dangling.
  auto o = std::make_shared<restore::Options>();
  cli::FlagSet& f = cmd->PersistentFlags();
  addConnectionFlags(f, &o->KubeConf, &o->ApiServer, &o->Context);
  f.StringVarP(&o->RestoreConf, "restore-conf", 'f', "", "restore conf file");
  f.StringVarP(&o->LocalDir, "local-dir", 'd', "./arkvale-dump.zip", "Where to restore");
  f.BoolVarP(&o->DryRun, "dry-run", 0, false,
             "Only ask the server to check each create (server-side dry run); write nothing");
  // Set by hand because the value class writes no default, and positiveInt64Flag would refuse the
  // 0 that is meaningful here.
  o->Settle = 5;
  f.VarP(std::make_unique<PositiveInt64Value>(&o->Settle, 0), "settle", 0,
         "Seconds to wait after the last create before checking that every created object still exists; 0 skips "
         "the wait and that check");
  addArchiveLimitFlags(f, &o->MaxEntries, &o->MaxEntrySize, &o->MaxTotalSize);
  addArchiveReadFlags(f, &o->Identity, &o->PassphraseFile, &o->SkipVerify);
  addSelectionFlags(f, o.get());
  f.StringVarP(&o->Report, "report", 0, "",
               "Write what happened to each object (created, already existed, skipped, failed with the server's "
               "reason, deleted by the cluster after creation; with --dry-run what would happen) to this file as JSON, "
               "mode 0600, also when the restore fails");
  f.StringVarP(&o->OnlyFailed, "only-failed", 0, "",
               "Restore only the objects that this report of an earlier restore (--report) counts as failed, matched "
               "by apiVersion, kind, namespace (as mapped) and name; the selection flags narrow further");
  f.StringSliceVarP(&o->NamespaceMapping, "namespace-mapping", 0, {},
                    "Create the objects of namespace OLD in namespace NEW instead, the Namespace itself and the "
                    "ServiceAccount subjects of role bindings included. The form is 'OLD=NEW'; repeat it or separate "
                    "pairs by commas. The other selection flags name the archive's namespaces. Eg. 'shop=shop-copy'");

  // A restore that cannot start is logged and returned (status 255); one that could not
  // restore every object returns its partial failure (status 2) after the summary line.
  cmd->run = [o, process = std::move(process)](cli::Command&, const std::vector<std::string>&) -> Status {
    // The options are read here, at run time, so the driver sees the parsed values and not the
    // defaults present when the command was built.
    Status s = process(*o);
    if (!s.ok() && !restore::IsPartialFailure(s)) ARK_ERRORF("processing restore fail: {}", s.message());
    return s;
  };
  return cmd;
}

}  // namespace arkvale::cmds
