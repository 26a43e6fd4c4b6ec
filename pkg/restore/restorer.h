// Restorer: creates a restore's objects in their order, holds back those that wait for an
// object of the same restore, and retries them.
//
//   Restorer r(create, {.parallelism = 4});
//   for (kube::Object& o : objects) r.Add(std::move(o));   // or r.AddFailed() for a skipped one
//   Restorer::Counts counts = r.Finish();
//
// Order. Objects are created in the order they are added. An object whose create fails
// only because its namespace does not exist yet or its kind is not served yet, or that
// waits for an owner of the same restore (kOwnerPending), is held back, unlogged. Finish then tries the held-back
// objects again, in the order they were added, pass after pass while a pass creates something (or, while objects wait
// for a kind, until `kind_grace` has passed since a definition of kinds was last created, as a server serves a new kind
// a moment after its definition is stored). Only objects that still fail are logged ("create resource obj NAME error:
// ERROR") and counted as failed. Within a pass, once an object found its namespace missing (or its kind unserved), the
// later objects of that namespace (kind) are held back without a request until the
// Namespace (a definition) is created. When a pass creates nothing, the objects still held
// back fail, except those waiting for an owner: they get one more pass after the others
// failed, since an owner that failed no longer holds them back (see owners.h).
//
// Dry run. With `dry_run`, `create` is expected to ask for the server's dry run, whose
// success stores nothing; such an object counts as would-be-created. A Namespace or a
// definition of kinds that would be created does not come into being, so the objects
// that need it cannot be checked by the server: once the Namespace (definition) had its
// dry run they are counted as would-be-created but not validated. An object of a kind
// that would be defined is not sent at all; for one in a namespace that would be created
// only its kind is checked (Settings::check_kind; without it, it is sent), so that a kind
// the cluster does not serve fails, and it counts as not validated otherwise. An unserved kind is
// not waited for. Failures and unvalidated objects are not logged as
// they happen: Finish logs them, in the order they were added, as
//   W "Dry run: would create resource(kind=K, NS/NAME), not validated by the server: WHY"
//   E "Dry run: would fail to create resource(kind=K, NS/NAME): ERROR"
//
// Concurrency. With parallelism > 1, consecutive objects that no other object can depend
// on (namespaced objects other than ServiceAccounts, LimitRanges and ResourceQuotas) are
// created by up to `parallelism` worker threads at once, and so are consecutive
// cluster-scoped objects that depend on nothing (Namespaces, CustomResourceDefinitions,
// ClusterRoles), though only once the objects before them are done, and the objects after
// them wait for them; every other object waits until the objects before it are done and
// is created alone. Log lines come in the order the creates finish.
//
// Thread-safety: Add, AddFailed and Finish are called from one thread. `create` is called
// from the worker threads and that thread, up to `parallelism` calls at once.
#ifndef ARKVALE_PKG_RESTORE_RESTORER_H_
#define ARKVALE_PKG_RESTORE_RESTORER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/restore/create.h"
#include "pkg/restore/dry_run.h"
#include "platform/kube/object.h"
#include "platform/log/progress_line.h"
#include "platform/status/status.h"

namespace arkvale::restore {

using log::ProgressLine;

class Restorer {
 public:
  using CreateFn = std::function<CreateResult(const kube::Object&)>;

  struct Settings {
    int parallelism = 1;
    std::chrono::milliseconds kind_grace{10000};
    std::chrono::milliseconds retry_interval{500};
    size_t expected = 0;               // objects to come, for the progress line
    ProgressLine* progress = nullptr;  // not owned; may be null
    bool dry_run = false;
    // Dry run only, optional: checks without a request that the cluster serves the kind of
    // an object (kCreated when it does, or the outcome and error of the mapping). An
    // object in a namespace that the dry run would create is checked with it instead of
    // being sent: the server would only answer, after a wait of its own, that the
    // namespace is missing. Without it such objects are sent.
    CreateFn check_kind;
    // Optional: objects that later objects may depend on besides those the restorer knows
    // (owners: their dependents name their uid). Such an object is created alone, after
    // the objects before it are done.
    std::function<bool(const kube::Object&)> alone;
    // Optional, not for a dry run: waits until the CustomResourceDefinition of this name
    // (created by this restore) is established, at most `kind_grace`. An object whose
    // create finds its kind not served, a kind that such a definition defines, is created
    // again once it returns (the first time for each definition; afterwards the object is
    // held back and retried as any other).
    std::function<Status(const std::string& name)> await_established;
    // Optional: told of every object added with Add that is counted as failed, when it is,
    // with the error it failed with.
    std::function<void(const kube::Object&, const Status&)> on_failed;
    // Dry run only, optional: told of every object counted as would-be-created but not
    // validated by the server, with the reason (called with the restorer's lock held).
    std::function<void(const kube::Object&, const std::string&)> on_unvalidated;
  };

  // total = failed + existed + created (the created ones including the unvalidated).
  struct Counts {
    int total = 0;
    int failed = 0;
    int existed = 0;      // already in the cluster
    int unvalidated = 0;  // dry run: would be created, but the server could not check them
  };

  Restorer(CreateFn create, Settings settings);
  ~Restorer();
  Restorer(const Restorer&) = delete;
  Restorer& operator=(const Restorer&) = delete;

  // Creates `object` now or in the background.
  void Add(kube::Object object);
  // Counts an object that failed before it could be created (logged by the caller); with
  // the object and the error, a dry run reports it among the failures.
  void AddFailed();
  void AddFailed(const kube::Object& object, const Status& error);
  // Waits for the objects in flight and retries the held-back ones as Finish does, pass
  // after pass while a pass creates something (or a kind may still come), but fails none:
  // what is still held back is tried again by the next Flush or Finish. Called before
  // objects that must come after every earlier one is settled (an admission webhook that
  // would refuse them).
  void Flush();
  // Waits for the objects in flight, retries the held-back ones and returns the counts.
  // Called once.
  Counts Finish();

 private:
  struct Item {
    size_t index = 0;  // position in the order of Add
    kube::Object object;
    CreateResult last;  // why it was held back
  };

  // Which objects may be created at the same time: those of one lane, consecutive in the
  // order of Add; an object of kAlone waits until everything before it is done.
  enum class Lane { kAlone, kNamespaced, kClusterScoped };
  Lane laneOf(const kube::Object& object) const;
  void dispatch(Item item);
  void process(Item& item);
  void finalFailure(const Item& item);  // requires mu_ when dry_run
  // Counts `item` as would-be-created but not validated by the server, for `why`.
  void addUnvalidated(const Item& item, std::string why);  // requires mu_
  // An object whose kind was not served: when a definition this restore created defines
  // the kind, waits until that is established (once for each definition; other threads
  // wait for the one that waits) and creates the object again.
  CreateResult awaitKind(const Item& item, const std::string& kind_key, CreateResult result);
  void drain();
  void workerLoop();
  // The retry passes of Flush (final false) and Finish (final true: what still waits fails).
  void retryHeldBack(bool final);
  void showProgress();  // requires mu_

  const CreateFn create_;
  const Settings settings_;

  std::mutex mu_;
  std::condition_variable changed_;
  size_t next_index_ = 0;        // guarded by mu_
  int total_ = 0;                // guarded by mu_
  int failed_ = 0;               // guarded by mu_
  int created_ = 0;              // guarded by mu_; created or existing (or unvalidated)
  int existed_ = 0;              // guarded by mu_
  int unvalidated_ = 0;          // guarded by mu_
  std::vector<Item> held_back_;  // guarded by mu_
  // Namespaces and kinds ("apiVersion kind") found missing in this pass, with the answer.
  std::map<std::string, CreateResult> missing_namespaces_;  // guarded by mu_
  std::map<std::string, CreateResult> unserved_kinds_;      // guarded by mu_
  DryRunRecord dry_run_;                                    // guarded by mu_; used by a dry run only
  // The kinds ("group/version kind") of the CustomResourceDefinitions this restore created,
  // with the definition's name; the definitions awaited (or being awaited).
  std::map<std::string, std::string> defined_here_;           // guarded by mu_
  std::set<std::string> awaited_, awaiting_;                  // guarded by mu_
  bool definition_seen_ = false;                              // guarded by mu_
  std::chrono::steady_clock::time_point definition_created_;  // guarded by mu_
  std::deque<Item> queue_;                                    // guarded by mu_
  Lane queue_lane_ = Lane::kNamespaced;                       // guarded by mu_; the lane of queue_ and busy_
  int busy_ = 0;                                              // guarded by mu_; items taken by workers, not done
  bool stopping_ = false;                                     // guarded by mu_
  std::vector<std::thread> workers_;                          // started by the constructor, joined by the destructor
};

}  // namespace arkvale::restore

#endif  // ARKVALE_PKG_RESTORE_RESTORER_H_
