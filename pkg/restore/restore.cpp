#include "pkg/restore/restore.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "pkg/client/client.h"
#include "pkg/report/report.h"
#include "pkg/restore/create.h"
#include "pkg/restore/namespaces.h"
#include "pkg/restore/override.h"
#include "pkg/restore/owners.h"
#include "pkg/restore/plan.h"
#include "pkg/restore/restorer.h"
#include "pkg/restore/select.h"
#include "pkg/restore/verify.h"
#include "pkg/util/archive.h"
#include "pkg/util/archive_file.h"
#include "pkg/util/loader.h"
#include "pkg/util/remote_archive.h"
#include "pkg/util/restore_conf.h"
#include "platform/cli/parallelism.h"
#include "platform/fs/private_dir.h"
#include "platform/log/log.h"
#include "platform/signal/signal.h"

namespace arkvale::restore {

namespace {

constexpr char kPartialFailureReason[] = "ObjectsNotRestored";

// How many creates may be in flight at once. A create spends nearly all of its time
// waiting for the server, so a thread per processor would leave the server idle: up to
// kCreatesPerProcessor per processor of the parallelism limit, at most kMaxCreatesInFlight
// (far below the server's own limit of concurrent writes). A limit of one keeps the
// creates one at a time.
int createsInFlight() {
  constexpr int kCreatesPerProcessor = 16;
  constexpr int kMaxCreatesInFlight = 32;
  const int limit = cli::ParallelismLimit();
  return limit <= 1 ? 1 : std::min(kMaxCreatesInFlight, limit * kCreatesPerProcessor);
}

// What the report says of an object after a create (or its dry run) ended with `result`.
// An outcome that may still resolve leaves the object not attempted, with the error, which
// stays the reason if the object fails in the end.
void noteCreate(report::Report& report, const kube::Object& object, const CreateResult& result, bool dryRun) {
  switch (result.outcome) {
    case CreateOutcome::kCreated:
      report.Set(object, dryRun ? report::Outcome::kWouldCreate : report::Outcome::kCreated);
      break;
    case CreateOutcome::kExisted:
      report.Set(object, report::Outcome::kExisted);
      break;
    case CreateOutcome::kFailed:
      report.Set(object, dryRun ? report::Outcome::kWouldFail : report::Outcome::kFailed, result.error.message());
      break;
    default:
      report.Set(object, report::Outcome::kNotAttempted, result.error.message());
      break;
  }
}

// How many owner references of `linked` name another uid than `original`'s, and how many
// of `original`'s it lacks.
void noteOwners(report::Report& report, const kube::Object& original, const kube::Object& linked) {
  const std::vector<kube::Object> before = ownerReferences(original), after = ownerReferences(linked);
  if (before.empty()) return;
  std::set<std::string> uids;
  for (const kube::Object& ref : before) uids.insert(textAt(ref, "uid"));
  int rewritten = 0;
  for (const kube::Object& ref : after) rewritten += uids.contains(textAt(ref, "uid")) ? 0 : 1;
  const int removed = static_cast<int>(before.size() - after.size());
  if (rewritten > 0 || removed > 0) report.SetOwners(linked, rewritten, removed);
}

// Leaves in `objects` those that `failed` names; logs how many.
void keepOnly(std::vector<kube::Object>& objects, const std::set<report::Identity>& failed, const std::string& from) {
  std::erase_if(objects, [&](const kube::Object& o) { return !failed.contains(report::IdentityOf(o)); });
  ARK_INFOF("Restoring only the objects that the report {} counts as failed: {} of its {} are in the selection", from,
            objects.size(), failed.size());
}

Status processRestore(const Options& options, report::Report* report);

}  // namespace

Status PartialFailure(int failed, int total) {
  return Status::Error(ErrorKind::kIncomplete, kPartialFailureReason,
                       fmt::format("{} of {} objects could not be restored", failed, total));
}

Status DryRunFailure(int failed, int total) {
  return Status::Error(
      ErrorKind::kIncomplete, kPartialFailureReason,
      fmt::format("{} of {} objects would fail to restore (dry run, nothing was written)", failed, total));
}

bool IsPartialFailure(const Status& status) {
  return status.Is(ErrorKind::kIncomplete) && status.reason() == kPartialFailureReason;
}

Status ProcessRestore(const Options& options) {
  if (options.Report.empty()) return processRestore(options, nullptr);
  report::Report report("restore", options.LocalDir, options.DryRun);
  Status s = processRestore(options, &report);
  if (Status written = report.Write(options.Report, s); !written.ok()) {
    ARK_ERRORF("{}", written.message());
    if (s.ok()) return written;
  }
  return s;
}

namespace {

Status processRestore(const Options& options, report::Report* report) {
  ARK_INFOF("Start processing restore");
  ARK_RETURN_IF_ERROR(CheckSelection(options));
  std::set<report::Identity> onlyFailed;
  if (!options.OnlyFailed.empty()) {
    Result<std::set<report::Identity>> read = report::ReadFailed(options.OnlyFailed);
    if (!read.ok()) return read.status().Wrapf("--only-failed: {}");
    onlyFailed = std::move(*read);
  }
  auto client = client::RestClient::New(options.ApiServer, options.Context, options.KubeConf);
  if (!client.ok()) return client.status().Wrapf("failed to create a client: {}");
  // Building the connection sends nothing; discovering the server's resources now tells an
  // unreachable or refusing server apart from objects that fail, and fills the mapper's
  // cache for the objects.
  if (auto probe = (*client).GetRestMapper()->Mapping({"", "v1", "Namespace"}); !probe.ok()) {
    return probe.status().Wrapf("failed to create a client: {}");
  }

  const util::ArchiveLimits limits =
      util::ArchiveLimits::FromFlags(options.MaxEntries, options.MaxEntrySize, options.MaxTotalSize);
  // Fetched (from object storage), decrypted (when encrypted) and checked against its
  // manifest before anything is created.
  Result<util::ReadableArchive> archive = util::OpenToRead(options.LocalDir, limits,
                                                           {.keys = {options.Identity, options.PassphraseFile},
                                                            .fetchContext = "depress zip failed",
                                                            .skipVerify = options.SkipVerify});
  if (!archive.ok()) return archive.status();
  const std::string& zipPath = archive->zipPath();

  // A directory of the run's own in the working directory, into which the archive is
  // extracted; removed with everything in it when the run ends, whatever way it ends.
  auto dir = fs::PrivateDir::Make(".", "arkvale-restore-", "temp dir");
  if (!dir.ok()) {
    return Status::Errorf("depress zip failed: create a directory to extract into: {}",
                          std::strerror(dir.status().errno_value()));
  }
  Result<std::string> top = util::DeCompress(zipPath, (*dir)->path(), limits);
  if (!top.ok()) {
    Status error = top.status();
    // Say which flag lets the archive through.
    if (std::optional<std::string> exceeded = util::ExceededLimit(zipPath, limits)) {
      error = Status::Errorf("{} ({})", error.message(), *exceeded);
    }
    // Named by its path: a missing or mistyped archive is the usual cause.
    return error.Wrap(options.LocalDir).Wrapf("depress zip failed: {}");
  }

  if (signals::IsInterrupted()) return signals::InterruptedError();
  // The extraction directory is gone when the error is read: files are named as the archive names them.
  if (Status s = util::OpenAndDecodeYamlRelative(*top); !s.ok()) {
    return s.Wrapf("decode backup resource file error: {}");
  }
  ARK_RETURN_IF_ERROR(SelectAndMapFor(options, client->GetRestConfig(), util::loadedObjects()));
  if (!options.OnlyFailed.empty()) keepOnly(util::loadedObjects(), onlyFailed, options.OnlyFailed);

  util::RestoreConfig config;
  if (!options.RestoreConf.empty()) {
    Result<util::RestoreConfig> read = util::OpenAndDecode(options.RestoreConf);
    if (!read.ok()) return read.status().Wrapf("decode restore-conf file error: {}");
    config = std::move(*read);
  }

  std::vector<kube::Object>& objects = util::loadedObjects();
  // A bare Namespace first for each namespace that neither the archive nor the cluster has.
  addMissingNamespaces(*client->GetDynamicClientSet(), objects, options.DryRun);
  // Skips and order (plan.h); with --include-kind every object left is of a kind named.
  if (report != nullptr && options.IncludeKind.empty()) {
    for (const kube::Object& object : objects) {
      if (std::string why = skipReason(object); !why.empty()) report->Set(object, report::Outcome::kSkipped, why);
    }
  }
  const Plan plan = PlanRestore(objects, {.keep_all_kinds = !options.IncludeKind.empty()});
  if (report != nullptr) {
    for (const kube::Object& object : objects) report->Set(object, report::Outcome::kNotAttempted);
  }
  const size_t n = objects.size();
  ProgressLine progress(STDERR_FILENO);
  Restorer::Counts counts;
  kube::DynamicClient& dynamic = *client->GetDynamicClientSet();
  kube::RESTMapper& mapper = *client->GetRestMapper();
  Verifier verifier;
  {
    OwnerLinker linker(ClusterOwnerLookup(dynamic, mapper), options.DryRun);
    for (const kube::Object& object : objects) linker.Expect(object);
    // Each attempt links a copy: an object held back is linked again when it is retried.
    auto create = [&](const kube::Object& object, const Restorer::CreateFn& attempt) -> CreateResult {
      kube::Object linked = object;
      OwnerLinker::Linked link = linker.Link(linked);
      if (link.pending) return {CreateOutcome::kOwnerPending, link.error};
      if (!link.error.ok()) return {CreateOutcome::kFailed, link.error};
      CreateResult result = attempt(linked);
      linker.Record(linked, result);
      verifier.Add(linked, result);
      if (report != nullptr) {
        // Only what was (or would be) created carries the changed references.
        if (result.outcome == CreateOutcome::kCreated) noteOwners(*report, object, linked);
        noteCreate(*report, linked, result, options.DryRun);
      }
      return result;
    };
    Restorer::CreateFn create_one = [&](const kube::Object& object) {
      return tryCreateResourceObj(dynamic, mapper, object, {.dry_run = options.DryRun});
    };
    Restorer::CreateFn check_kind = [&](const kube::Object& object) { return checkKindServed(mapper, object); };
    Restorer restorer(
        [&](const kube::Object& object) { return create(object, create_one); },
        {.parallelism = createsInFlight(),
         .expected = n,
         .progress = &progress,
         .dry_run = options.DryRun,
         .check_kind = [&](const kube::Object& object) { return create(object, check_kind); },
         .alone = [&](const kube::Object& object) { return plan.alone.contains(refOf(object)); },
         .await_established =
             [&](const std::string& name) { return awaitEstablished(dynamic, name, Restorer::Settings{}.kind_grace); },
         .on_failed =
             [&](const kube::Object& object, const Status& error) {
               linker.Failed(object);
               if (report != nullptr) noteCreate(*report, object, {CreateOutcome::kFailed, error}, options.DryRun);
             },
         .on_unvalidated =
             [&](const kube::Object& object, const std::string& why) {
               if (report != nullptr) report->Set(object, report::Outcome::kWouldCreate, why);
             }});
    for (size_t i = 0; i < n && !signals::IsInterrupted(); ++i) {
      // Everything else is settled before the objects that come last (plan.h, O1): also
      // what waited for its kind or namespace.
      if (i == n - plan.deferred.size()) restorer.Flush();
      Result<kube::Object> object = applyOverride(objects[i], config);
      if (!object.ok()) {
        ARK_ERRORF("override resource obj {} error: {}", metadataText(objects[i], "name"), object.status().message());
        linker.Failed(objects[i]);
        restorer.AddFailed(objects[i], object.status());
        if (report != nullptr)
          noteCreate(*report, objects[i], {CreateOutcome::kFailed, object.status()}, options.DryRun);
        continue;
      }
      if (std::string note = adaptToTarget(*object); !note.empty()) ARK_INFOF("{}", note);
      restorer.Add(std::move(*object));
    }
    counts = restorer.Finish();
  }
  // What was created stays; the extraction directory goes with the return.
  if (signals::IsInterrupted()) return signals::InterruptedError();
  const std::string skipped = plan.skipped_count > 0 ? fmt::format(", {} skipped", plan.skipped_count) : "";
  if (options.DryRun) {
    ARK_INFOF(
        "Dry run of restore({}) finished: {} would be created ({} of them not validated by the server), {} already "
        "exist, {} would fail{}; nothing was written to the cluster",
        counts.total, counts.total - counts.failed - counts.existed, counts.unvalidated, counts.existed, counts.failed,
        skipped);
    if (counts.failed > 0) return DryRunFailure(counts.failed, counts.total);
    return Status();
  }
  // Objects the cluster deletes, or will, were not restored.
  counts.failed += verifier.Verify(ClusterForVerify(dynamic, mapper), std::chrono::seconds(options.Settle),
                                   [&](const Verifier::Lost& lost) {
                                     if (report == nullptr) return;
                                     report->Set(report::Identity{lost.api_version, lost.kind, lost.ns, lost.name},
                                                 report::Outcome::kDeleted, lost.why);
                                   });
  if (signals::IsInterrupted()) return signals::InterruptedError();
  ARK_INFOF("Restore({}) finished, {} resources restore tasks failed, {} resources restore tasks success{}",
            counts.total, counts.failed, counts.total - counts.failed, skipped);
  if (counts.failed > 0) return PartialFailure(counts.failed, counts.total);
  return Status();
}

}  // namespace

}  // namespace arkvale::restore
