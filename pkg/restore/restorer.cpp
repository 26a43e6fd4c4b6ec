#include "pkg/restore/restorer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/signal/signal.h"

namespace arkvale::restore {

namespace {

std::string kindKey(const kube::Object& object) { return textAt(object, "apiVersion") + " " + textAt(object, "kind"); }

// Whether no other object's create can depend on this one's existence. Cluster-scoped
// objects (namespaces, definitions of kinds, priority and runtime classes, admission
// webhooks) can, and so can the namespaced objects that admission consults when it admits
// others: service accounts (for Pods), limit ranges and resource quotas.
bool independent(const kube::Object& object) {
  if (metadataText(object, "namespace").empty()) return false;
  std::string kind = textAt(object, "kind");
  return kind != "ServiceAccount" && kind != "LimitRange" && kind != "ResourceQuota";
}

// Cluster-scoped objects whose create depends on no other object, though later objects may
// depend on them: Namespaces, CustomResourceDefinitions and ClusterRoles. They are created
// in parallel with each other, and every later object of another lane waits until they are
// done.
bool independentAmongThemselves(const kube::Object& object) {
  if (!metadataText(object, "namespace").empty()) return false;
  kube::GroupVersionKind gvk = objectGroupVersionKind(object);
  return (gvk.group.empty() && gvk.kind == "Namespace") ||
         (gvk.group == "apiextensions.k8s.io" && gvk.kind == "CustomResourceDefinition") ||
         (gvk.group == "rbac.authorization.k8s.io" && gvk.kind == "ClusterRole");
}

void logFinalFailure(const kube::Object& object, const CreateResult& result) {
  logCreateFailure(object, result);
  ARK_ERRORF("create resource obj {} error: {}", metadataText(object, "name"), result.error.message());
}

}  // namespace

Restorer::Restorer(CreateFn create, Settings settings) : create_(std::move(create)), settings_(std::move(settings)) {
  if (settings_.parallelism > 1) {
    workers_.reserve(static_cast<size_t>(settings_.parallelism));
    for (int i = 0; i < settings_.parallelism; ++i) workers_.emplace_back([this] { workerLoop(); });
  }
}

Restorer::~Restorer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void Restorer::Add(kube::Object object) {
  Item item;
  {
    std::lock_guard<std::mutex> lock(mu_);
    item.index = next_index_++;
    ++total_;
  }
  item.object = std::move(object);
  dispatch(std::move(item));
}

void Restorer::AddFailed() {
  std::lock_guard<std::mutex> lock(mu_);
  ++next_index_;
  ++total_;
  ++failed_;
  showProgress();
}

void Restorer::AddFailed(const kube::Object& object, const Status& error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (settings_.dry_run) dry_run_.AddFinding(next_index_, object, error.message(), true);
  ++next_index_;
  ++total_;
  ++failed_;
  showProgress();
}

void Restorer::finalFailure(const Item& item) {
  if (settings_.on_failed) settings_.on_failed(item.object, item.last.error);
  if (!settings_.dry_run) {
    logFinalFailure(item.object, item.last);
    return;
  }
  dry_run_.AddFinding(item.index, item.object, item.last.error.message(), true);
}

Restorer::Lane Restorer::laneOf(const kube::Object& object) const {
  if (workers_.empty() || (settings_.alone && settings_.alone(object))) return Lane::kAlone;
  if (independent(object)) return Lane::kNamespaced;
  if (independentAmongThemselves(object)) return Lane::kClusterScoped;
  return Lane::kAlone;
}

void Restorer::dispatch(Item item) {
  const Lane lane = laneOf(item.object);
  if (lane == Lane::kAlone) {
    drain();
    process(item);
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  // Objects of one lane never run beside those of another: a namespaced object may need a
  // Namespace or a definition of the cluster-scoped lane.
  if (lane != queue_lane_) {
    changed_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
    queue_lane_ = lane;
  }
  changed_.wait(lock, [&] { return queue_.size() < workers_.size(); });
  queue_.push_back(std::move(item));
  changed_.notify_all();
}

void Restorer::drain() {
  if (workers_.empty()) return;
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
}

void Restorer::workerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    changed_.notify_all();
    lock.unlock();
    process(item);
    lock.lock();
    --busy_;
    changed_.notify_all();
  }
}

namespace {

std::string namespaceReason(const std::string& ns) {
  return fmt::format("its namespace \"{}\" would be created by this restore", ns);
}

}  // namespace

void Restorer::addUnvalidated(const Item& item, std::string why) {
  if (settings_.on_unvalidated) settings_.on_unvalidated(item.object, why);
  dry_run_.AddFinding(item.index, item.object, std::move(why), false);
  ++created_;
  ++unvalidated_;
  showProgress();
}

void Restorer::process(Item& item) {
  const std::string ns = metadataText(item.object, "namespace");
  const std::string kind_key = kindKey(item.object);
  bool namespace_would_be_created = false;
  {
    // Known to fail in this pass: held back without a request, with the error the
    // server gave for the same namespace or kind.
    std::lock_guard<std::mutex> lock(mu_);
    if (settings_.dry_run) {
      if (std::string why = dry_run_.UnvalidatedReason(item.object); !why.empty()) {
        addUnvalidated(item, std::move(why));
        return;
      }
      namespace_would_be_created = settings_.check_kind && !ns.empty() && dry_run_.WouldCreateNamespace(ns);
    }
    auto missing = missing_namespaces_.find(ns);
    auto unserved = unserved_kinds_.find(kind_key);
    if (!ns.empty() && missing != missing_namespaces_.end()) {
      item.last = missing->second;
    } else if (unserved != unserved_kinds_.end()) {
      item.last = unserved->second;
    } else {
      item.last.outcome = CreateOutcome::kCreated;  // not decided: ask the server
    }
    if (MayResolveLater(item.last.outcome)) {
      held_back_.push_back(std::move(item));
      showProgress();
      return;
    }
  }

  // In a namespace that a dry run would create, the server could tell no more than
  // whether the kind is served: that is checked here, without a request.
  CreateResult result = namespace_would_be_created ? settings_.check_kind(item.object) : create_(item.object);
  if (namespace_would_be_created && result.outcome == CreateOutcome::kCreated) {
    std::lock_guard<std::mutex> lock(mu_);
    addUnvalidated(item, namespaceReason(ns));
    return;
  }
  if (result.outcome == CreateOutcome::kKindNotServed) result = awaitKind(item, kind_key, std::move(result));
  if (result.outcome == CreateOutcome::kFailed && !settings_.dry_run) {
    logFinalFailure(item.object, result);
    if (settings_.on_failed) settings_.on_failed(item.object, result.error);
  }

  std::lock_guard<std::mutex> lock(mu_);
  switch (result.outcome) {
    case CreateOutcome::kCreated:
    case CreateOutcome::kExisted:
      ++created_;
      if (result.outcome == CreateOutcome::kExisted) ++existed_;
      if (textAt(item.object, "kind") == "Namespace" && objectGroupVersionKind(item.object).group.empty()) {
        missing_namespaces_.erase(metadataText(item.object, "name"));
      }
      if (settings_.dry_run && result.outcome == CreateOutcome::kCreated) dry_run_.RecordCreated(item.object);
      if (DefinesKinds(item.object)) {
        unserved_kinds_.clear();
        // A dry run's definition is never served: nothing to wait for.
        if (result.outcome == CreateOutcome::kCreated && !settings_.dry_run) {
          definition_created_ = std::chrono::steady_clock::now();
          definition_seen_ = true;
          if (textAt(item.object, "kind") == "CustomResourceDefinition") {
            for (std::string& key : DefinedKinds(item.object)) {
              defined_here_.emplace(std::move(key), metadataText(item.object, "name"));
            }
          }
        }
      }
      break;
    case CreateOutcome::kNamespaceMissing:
      if (settings_.dry_run && dry_run_.WouldCreateNamespace(ns)) {
        // Its kind is served (the create got past the mapping), but the server refuses
        // to look further in a namespace that does not exist.
        addUnvalidated(item, namespaceReason(ns));
        return;
      }
      missing_namespaces_.emplace(ns, result);
      item.last = std::move(result);
      held_back_.push_back(std::move(item));
      break;
    case CreateOutcome::kKindNotServed:
      unserved_kinds_.emplace(kind_key, result);
      item.last = std::move(result);
      held_back_.push_back(std::move(item));
      break;
    case CreateOutcome::kOwnerPending:
      item.last = std::move(result);
      held_back_.push_back(std::move(item));
      break;
    case CreateOutcome::kFailed:
      ++failed_;
      if (settings_.dry_run) {
        item.last = std::move(result);
        finalFailure(item);
      }
      break;
  }
  showProgress();
}

CreateResult Restorer::awaitKind(const Item& item, const std::string& kind_key, CreateResult result) {
  if (settings_.dry_run || !settings_.await_established) return result;
  std::string name;
  {
    std::unique_lock<std::mutex> lock(mu_);
    auto defined = defined_here_.find(kind_key);
    if (defined == defined_here_.end()) return result;
    name = defined->second;
    if (awaited_.contains(name)) return result;
    if (awaiting_.contains(name)) {
      changed_.wait(lock, [&] { return !awaiting_.contains(name); });
      name.clear();  // awaited by another thread
    } else {
      awaiting_.insert(name);
    }
  }
  if (!name.empty()) {
    Status established = settings_.await_established(name);
    if (!established.ok()) ARK_WARNINGF("{}", established.message());
    std::lock_guard<std::mutex> lock(mu_);
    awaiting_.erase(name);
    awaited_.insert(name);
    changed_.notify_all();
  }
  return create_(item.object);
}

void Restorer::Flush() { retryHeldBack(/*final=*/false); }

Restorer::Counts Restorer::Finish() {
  retryHeldBack(/*final=*/true);
  if (settings_.progress != nullptr) settings_.progress->Clear();
  std::lock_guard<std::mutex> lock(mu_);
  dry_run_.LogFindings();
  return {total_, failed_, existed_, unvalidated_};
}

void Restorer::retryHeldBack(bool final) {
  drain();
  // An interrupted process does not retry what was held back.
  while (!signals::IsInterrupted()) {
    std::vector<Item> pass;
    int created_before = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      pass.swap(held_back_);
      missing_namespaces_.clear();
      unserved_kinds_.clear();
      created_before = created_;
    }
    if (pass.empty()) break;
    std::sort(pass.begin(), pass.end(), [](const Item& a, const Item& b) { return a.index < b.index; });
    for (Item& item : pass) dispatch(std::move(item));
    drain();

    std::unique_lock<std::mutex> lock(mu_);
    if (held_back_.empty() || created_ > created_before) continue;
    // Nothing was created in this pass. A kind may still come: servers begin to serve a
    // new definition's kind shortly after storing it.
    bool waits_for_kind = std::any_of(held_back_.begin(), held_back_.end(), [](const Item& item) {
      return item.last.outcome == CreateOutcome::kKindNotServed;
    });
    if (waits_for_kind && definition_seen_ &&
        std::chrono::steady_clock::now() - definition_created_ < settings_.kind_grace) {
      lock.unlock();
      std::this_thread::sleep_for(settings_.retry_interval);
      continue;
    }
    if (!final) break;  // kept for the objects to come
    std::sort(held_back_.begin(), held_back_.end(), [](const Item& a, const Item& b) { return a.index < b.index; });
    std::vector<Item> still = std::move(held_back_);
    held_back_.clear();
    // Objects waiting for an owner get one more pass once the others have failed: their
    // owners may be among them, and an owner that failed no longer holds them back.
    auto waiting = std::stable_partition(
        still.begin(), still.end(), [](const Item& item) { return item.last.outcome != CreateOutcome::kOwnerPending; });
    const bool retry_waiting = waiting != still.begin() && waiting != still.end();
    if (retry_waiting) {
      std::move(waiting, still.end(), std::back_inserter(held_back_));
      still.erase(waiting, still.end());
    }
    failed_ += static_cast<int>(still.size());
    // A dry run's findings are kept under the lock; a real run's lines need none.
    if (!settings_.dry_run) lock.unlock();
    for (const Item& item : still) finalFailure(item);
    if (!retry_waiting) break;
  }
}

void Restorer::showProgress() {
  if (settings_.progress == nullptr || !settings_.progress->enabled()) return;
  size_t expected = std::max(settings_.expected, static_cast<size_t>(total_));
  settings_.progress->Show(fmt::format("{}: {}/{} objects done, {} failed, {} waiting",
                                       settings_.dry_run ? "dry run" : "restoring", created_ + failed_, expected,
                                       failed_, held_back_.size()));
}

}  // namespace arkvale::restore
