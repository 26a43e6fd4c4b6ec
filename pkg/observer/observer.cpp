/*
 * Keeps one controller running for each selected resource type, or for each type and namespace
 * when namespaces are chosen. Start launches a thread that refreshes at once and then
 * periodically: it asks the server for its types, filters them by the selection, fixes a file name
 * per kind and starts controllers for what is new. The controller maps are shared with Stop and
 * Reports and guarded by mu. A failed refresh ends the refreshing and is handed out through Err,
 * while controllers already started run on until Stop.
 */
#include "pkg/observer/observer.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/log/log.h"
#include "platform/text/text.h"

namespace arkvale::observer {
namespace {

// The longest wait, apart from the time a refresh takes, until a type newly added to the server
// gets its controller.
constexpr std::chrono::seconds kRefreshPeriod{60};

// "deployments.apps", "configmaps".
std::string typeName(const kube::APIResource& r, const std::string& group) {
  return group.empty() ? r.name : r.name + "." + group;
}

bool isNamespaceType(const std::string& group, const kube::APIResource& r) {
  // The group is checked as well, because another API group may serve a resource that is also
  // called namespaces.
  return group.empty() && r.name == "namespaces";
}

// Lists and watches the one object named `name` of `source`.
class namedObject final : public kube::ListerWatcher {
 public:
  namedObject(std::shared_ptr<kube::ListerWatcher> source, const std::string& name)
      : source_(std::move(source)), fieldSelector_("metadata.name=" + name) {}
  // List and Watch go through the same narrowing; otherwise a watch would deliver objects that the
  // list never showed.
  Result<kube::ObjectList> List(const kube::ListOptions& options) override { return source_->List(named(options)); }
  Result<std::unique_ptr<kube::WatchStream>> Watch(const kube::ListOptions& options) override {
    return source_->Watch(named(options));
  }

 private:
  kube::ListOptions named(kube::ListOptions options) const {
    // Replaces a field selector set by the caller instead of joining it. The other options, such
    // as the label selector, pass through unchanged.
    options.field_selector = fieldSelector_;
    return options;
  }
  const std::shared_ptr<kube::ListerWatcher> source_;
  const std::string fieldSelector_;
};

}  // namespace

// Gives "apps:deployment" for a Deployment and ":configmap" for a core type. The version is not
// part of the key, so a type keeps its key when the server prefers another version.
std::string selectionKey(const std::string& group, const std::string& kind) {
  return text::ToLower(group + ":" + kind);
}

bool isSubList(const std::vector<std::string>& required, const std::vector<std::string>& verbs) {
  // An empty list of required verbs is met by any resource. The comparison is exact, case
  // included.
  return std::all_of(required.begin(), required.end(),
                     [&](const std::string& v) { return std::find(verbs.begin(), verbs.end(), v) != verbs.end(); });
}

SelectedTypes expandAndFilterAPIResources(const std::vector<kube::APIResourceList>& lists,
                                          const selection::Selection& selection) {
  const std::vector<std::string> required(requiredVerbs.begin(), requiredVerbs.end());
  SelectedTypes out;
  // The visitor below never fails.
  static_cast<void>(kube::ForEachResource(
      lists, [&](const kube::APIResourceList& list, const std::string& group, const kube::APIResource& r) {
        // Returning an OK status skips just this resource; the visit goes on with the next.
        if (!selection.ChoosesType(r)) return Status();
        // With namespaces, of the cluster-scoped types only the Namespace objects of those namespaces are recorded.
        if (!selection.Namespaces.empty() && !r.namespaced && !isNamespaceType(group, r)) return Status();
        if (!isSubList(required, r.verbs)) return Status();
        std::string key = selectionKey(group, r.kind);
        // Kinds on this list are left out by default, but a selection that names kinds to include
        // decides for itself.
        if (selection.IncludeKind.empty() && std::find(serverAllocatedResources.begin(), serverAllocatedResources.end(),
                                                       key) != serverAllocatedResources.end()) {
          return Status();
        }
        // A later entry with the same group and kind replaces the earlier one.
        out[key] = SelectedType{list.group_version, r};
        return Status();
      }));
  // Done after the visit because the kept type may be listed after the dropped one. If the kept
  // type was not selected, the other stays, so the objects are still recorded once.
  for (const DuplicateResource& d : duplicateResources) {
    if (out.count(d.kept) > 0) out.erase(d.dropped);
  }
  return out;
}

void nameFileKinds(const std::vector<kube::APIResourceList>& lists, const SelectedTypes& selected, FileKinds& named) {
  // The names given by earlier refreshes count as taken and are not changed, so files of a kind
  // keep one name for the whole run.
  std::set<std::string> taken;
  for (const auto& [key, name] : named) taken.insert(name);
  // The core group goes first and gets the plain names. With a Service in both the core group and
  // example.io, the files are named "service" and "service.example.io".
  for (const bool core : {true, false}) {
    // The visitor below never fails.
    static_cast<void>(kube::ForEachResource(
        lists, [&](const kube::APIResourceList&, const std::string& group, const kube::APIResource& r) {
          const std::string key = selectionKey(group, r.kind);
          if (group.empty() != core || selected.count(key) == 0 || named.count(key) > 0) return Status();
          std::string name = text::ToLower(r.kind);
          // The suffix "core" is for a core type that turns up in a later refresh, after another
          // group has taken the plain name.
          if (taken.count(name) > 0) name += "." + (group.empty() ? std::string("core") : text::ToLower(group));
          taken.insert(name);
          named[key] = std::move(name);
          return Status();
        }));
  }
}

Result<std::shared_ptr<Observer>> Observer::New(const kube::RestConfig& config,
                                                std::shared_ptr<event::Notifier> notifier,
                                                std::shared_ptr<controller::ControllerFactory> factory,
                                                selection::Selection selection, std::string labelSelector) {
  Result<std::shared_ptr<kube::DiscoveryClient>> discovery = kube::DiscoveryClient::New(config);
  if (!discovery.ok()) return discovery.status();
  Result<std::shared_ptr<kube::DynamicClient>> cpool = kube::DynamicClient::New(config);
  if (!cpool.ok()) return cpool.status();
  // Both clients exist by now, so a failure above leaves no half-built Observer. Nothing runs
  // before Start.
  return std::make_shared<Observer>(std::move(*discovery), std::move(*cpool), std::move(notifier), std::move(factory),
                                    std::move(selection), std::move(labelSelector));
}

Observer::Observer(std::shared_ptr<kube::DiscoveryClient> discovery, std::shared_ptr<kube::DynamicClient> cpool,
                   std::shared_ptr<event::Notifier> notifier, std::shared_ptr<controller::ControllerFactory> factory,
                   selection::Selection selection, std::string labelSelector)
    : notifier(std::move(notifier)),
      discovery(std::move(discovery)),
      cpool(std::move(cpool)),
      factory(std::move(factory)),
      selectionFlags(std::move(selection)),
      labelSelector(std::move(labelSelector)) {}

Observer::~Observer() {
  // Destroying a std::thread that is still joinable ends the program, so a started Observer is
  // stopped here unless Stop was already called.
  if (thread.joinable() && !stopped) Stop();
}

Observer* Observer::Start() {
  ARK_VINFOF(4, "Starting all kubernetes controllers");
  // The thread uses this object through its pointer, so the Observer must stay in place until Stop
  // has joined it.
  thread = std::thread([this] { loop(); });
  return this;
}

void Observer::loop() {
  sync::Ticker ticker(sync::RealClock(), kRefreshPeriod);
  std::optional<Token> stop;
  for (;;) {
    Status err = refresh();
    if (!err.ok()) {
      ARK_ERRORF("Refresh failed: {}", err.message());
      errCh.Send(err);
      // After a failure the thread does no more refreshes but still waits for the token that Stop
      // sends.
      stopCh.Receive();
      break;
    }
    // Index 0 is the stop channel; a tick gives index 1 and leads to the next refresh.
    if (sync::Select({sync::SelectCase(stopCh, &stop), sync::SelectCase(ticker)}) == 0) break;
  }
  // Closing without an error is what lets Err return OK. Closing doneCh then releases Stop.
  errCh.Close();
  doneCh.Close();
}

Status Observer::refresh() {
  // Held for the whole refresh, requests to the server included, so Stop and Reports wait until it
  // is over.
  std::unique_lock<std::shared_mutex> lock(mu);
  Result<std::vector<kube::APIResourceList>> lists = discovery->ServerGroupsAndResources();
  if (!lists.ok()) {
    ARK_ERRORF("failed to collect some server resources: {}", lists.status().message());
    return lists.status();
  }
  if (Status s = selection::CheckSelectorNamespaces(selectionFlags.IncludeObj, *lists); !s.ok()) {
    ARK_ERRORF("valid includeObj failed: {}", s.message());
    return s;
  }
  if (Status s = selection::CheckSelectorNamespaces(selectionFlags.ExcludeObj, *lists); !s.ok()) {
    ARK_ERRORF("valid excludeObj failed: {}", s.message());
    return s;
  }
  // The empty string stands for all namespaces, so the loops below run once per type when none
  // were chosen. The list is therefore never empty.
  const std::vector<std::string> namespaces =
      selectionFlags.Namespaces.empty() ? std::vector<std::string>{""} : selectionFlags.Namespaces;
  const SelectedTypes selected = expandAndFilterAPIResources(*lists, selectionFlags);
  if (Status s = checkLabelSelector(selected, namespaces); !s.ok()) return s;
  // Has to run before the controllers are created: the at() below throws for a selected type
  // without a name.
  nameFileKinds(*lists, selected, fileKind);
  for (const auto& [key, type] : selected) {
    // The selection holds parsable group versions only.
    const auto [group, version] = *kube::ParseGroupVersion(type.groupVersion);
    const kube::APIResource& r = type.apiResource;
    const kube::NamespaceableResource resource = cpool->Resource(kube::GroupVersionResource{group, version, r.name});
    for (const std::string& ns : namespaces) {
      // A separator keeps the keys of one type in different namespaces apart.
      std::string ctrlKey = key;
      if (!ns.empty()) ctrlKey.append("/").append(ns);
      // Controllers from earlier refreshes are left alone, which makes a repeated refresh add just
      // what is new.
      if (ctrls.count(ctrlKey) > 0 || skipped.count(ctrlKey) > 0) continue;
      std::shared_ptr<kube::ListerWatcher> source = resource.Namespace(ns);
      std::string name = typeName(r, group);
      // With namespaces chosen, the filter let a single cluster-scoped type through, so this is
      // the Namespace type.
      if (!r.namespaced && !ns.empty()) {
        // The namespace's own Namespace object, so that a restore of these namespaces finds them.
        source = resource.Namespace("");
        if (!namespaceObjectReadable(*source, ns)) {
          // Remembered for later refreshes, so the namespace is not asked for again and the
          // warning is not repeated.
          skipped.insert(ctrlKey);
          continue;
        }
        source = std::make_shared<namedObject>(std::move(source), ns);
        name += "/" + ns;
      } else if (!ns.empty()) {
        name += " in " + ns;
      }
      std::shared_ptr<controller::Interface> ctrl = factory->NewController(source, notifier, fileKind.at(key));
      ctrls[ctrlKey] = entry{ctrl, std::move(name)};
      // Start runs on its own thread, so one controller does not hold up the refresh or the
      // others. The copied pointer keeps the controller alive for it.
      starters.emplace_back([ctrl] { ctrl->Start(); });
    }
  }
  return Status();
}

bool Observer::namespaceObjectReadable(kube::ListerWatcher& namespaces, const std::string& ns) {
  // Resource version "0" accepts an answer from the server's cache, which makes this probe cheap.
  Result<kube::ObjectList> list =
      namespaces.List(kube::ListOptions{.field_selector = "metadata.name=" + ns, .resource_version = "0", .limit = 1});
  if (list.ok() && list->items.empty()) {
    ARK_VINFOF(4, "the namespace {} does not exist", ns);
    return false;
  }
  // An account confined to its namespaces may not read their Namespace objects: the backup of
  // what it may read goes on, and a restore creates the namespace bare.
  if (!list.ok() && list.status().IsForbidden()) {
    ARK_WARNINGF("the Namespace object of {} is not recorded: {}", ns, list.status().message());
    return false;
  }
  return true;  // other failures are the controller's to retry and report
}

Status Observer::checkLabelSelector(const SelectedTypes& selected, const std::vector<std::string>& namespaces) {
  if (labelSelector.empty() || selectorChecked) return Status();
  // Set before the probe, so the check is made once even if it ends without a verdict.
  selectorChecked = true;
  // A list that matches no object (no object has an empty name), answered from the server's
  // cache: the server parses the label selector before it looks at anything else. The
  // types are in key order, so the core group's come first.
  const kube::ListOptions probe{
      .label_selector = labelSelector, .field_selector = "metadata.name=", .resource_version = "0", .limit = 1};
  for (const auto& [key, type] : selected) {
    if (!type.apiResource.namespaced && !namespaces.front().empty()) continue;  // one Namespace object
    for (const std::string& ns : namespaces) {
      const auto [group, version] = *kube::ParseGroupVersion(type.groupVersion);
      Result<kube::ObjectList> list =
          cpool->Resource(kube::GroupVersionResource{group, version, type.apiResource.name}).Namespace(ns)->List(probe);
      // One accepted list settles it, since the selector's syntax does not depend on the type.
      if (list.ok()) {
        ARK_VINFOF(4, "the label selector {} is accepted", log::Quote(labelSelector));
        return Status();
      }
      const Status& s = list.status();
      // This error ends the refresh, and with it the loop, before a controller is started with the
      // bad selector.
      if (s.Is(ErrorKind::kInvalid)) {
        return Status::Errorf("invalid label selector {}: {}", log::Quote(labelSelector), s.message());
      }
      ARK_VINFOF(4, "could not check the label selector on {}: {}", typeName(type.apiResource, group), s.message());
      // A type the account may not list tells nothing about the selector: the next one may.
      // Without an answer from the server, the controllers' own lists will tell.
      if (s.code() == 0) return Status();
    }
  }
  return Status();
}

void Observer::Stop() {
  ARK_VINFOF(4, "Stopping all kubernetes controllers");
  stopped = true;
  stopCh.Send(Token{});
  {
    std::shared_lock<std::shared_mutex> lock(mu);
    // The controllers are told to stop before the joins, as a starter thread ends only when its
    // controller's Start returns.
    for (auto& [key, e] : ctrls) e.ctrl->Stop();
    for (std::thread& t : starters) {
      if (t.joinable()) t.join();
    }
  }
  doneCh.Wait();
  if (thread.joinable()) thread.join();
}

// Waits until the loop either sends an error or closes the channel; the closed channel yields no
// value and so an OK status.
Status Observer::Err() {
  std::optional<Status> err = errCh.Receive();
  return err.has_value() ? *err : Status();
}

std::vector<ControllerReport> Observer::Reports() const {
  // A shared lock is enough for reading the map. Namespaces that were skipped have no controller
  // and so no report.
  std::shared_lock<std::shared_mutex> lock(mu);
  std::vector<ControllerReport> out;
  for (const auto& [key, e] : ctrls) {
    out.push_back(ControllerReport{e.type, e.ctrl->SyncError(), e.ctrl->LostObjects(), e.ctrl->Settled()});
  }
  return out;
}

}  // namespace arkvale::observer
