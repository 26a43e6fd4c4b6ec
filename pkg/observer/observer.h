// The observer: discovers the resource types a server offers, selects those that can be
// listed and watched and that the kind filters admit, and runs one watch controller per
// selected type and namespace (with namespaces selected, also one per Namespace object of
// them that exists and may be read). Each type's controllers are named by nameFileKinds. Before the first controller
// starts, a label selector is sent to the server once: one it cannot parse fails the refresh with its message. It
// repeats this every 60 seconds while it runs, so types that appear later get controllers too. Stop returns once every
// controller has handed over its initial listing and ended: stopping the observer is how a backup waits for the
// complete dump.
//
// Threads: the caller's (Start, Stop, Err, Reports), the refresh loop, and per controller
// a starting thread plus the controller's own. `mu` guards the controller table: refresh
// holds it exclusively, Stop and Reports shared.
#ifndef ARKVALE_PKG_OBSERVER_OBSERVER_H_
#define ARKVALE_PKG_OBSERVER_OBSERVER_H_

#include <array>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pkg/controller/controller.h"
#include "pkg/event/event.h"
#include "pkg/selection/selection.h"
#include "platform/kube/discovery.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/rest_config.h"
#include "platform/status/status.h"
#include "platform/sync/channel.h"
#include "platform/sync/select.h"

namespace arkvale::observer {

// One selected resource type.
struct SelectedType {
  std::string groupVersion;  // "apps/v1", "v1"
  kube::APIResource apiResource;
};

// Selection key ("apps:deployment", ":configmap" for the core group) -> type.
using SelectedTypes = std::map<std::string, SelectedType>;

// Types that servers offer twice: the kept group's type wins over the dropped group's.
struct DuplicateResource {
  const char* kind;
  const char* kept;     // selection key of the type kept
  const char* dropped;  // selection key of the type dropped
};
// The core Event and events.k8s.io's Event are the same objects, and their controllers
// would write the same files: the core one is kept.
inline constexpr std::array<DuplicateResource, 7> duplicateResources = {{
    {"Deployment", "apps:deployment", "extensions:deployment"},
    {"DaemonSet", "apps:daemonset", "extensions:daemonset"},
    {"ReplicaSet", "apps:replicaset", "extensions:replicaset"},
    {"PodSecurityPolicy", "policy:podsecuritypolicy", "extensions:podsecuritypolicy"},
    {"NetworkPolicy", "networking.k8s.io:networkpolicy", "extensions:networkpolicy"},
    {"Ingress", "networking.k8s.io:ingress", "extensions:ingress"},
    {"Event", ":event", "events.k8s.io:event"},
}};

// Types whose objects are the API server's own records of what it allocated (the cluster IP
// of each Service). Created in another cluster they would hold addresses that no Service
// uses there, so they are left out unless --include-kind names them.
inline constexpr std::array<const char*, 1> serverAllocatedResources = {"networking.k8s.io:ipaddress"};

// A type is selected only when it offers all of these.
inline constexpr std::array<const char*, 3> requiredVerbs = {"list", "get", "watch"};

// Selection key -> the first part of the file names of the type's objects, the name of its
// controllers.
using FileKinds = std::map<std::string, std::string>;

// Names each type of `selected` that `named` does not name yet, in the order of `lists`
// with the core group first: the lowercased kind, or, when a type named before has that
// name, the lowercased kind, "." and the lowercased group ("probe.hazard.example.com").
// So two kinds of different groups never share a file, and every type of a cluster whose
// kinds all differ keeps its plain name. Names once given never change.
void nameFileKinds(const std::vector<kube::APIResourceList>& lists, const SelectedTypes& selected, FileKinds& named);

// The selection key of a type: lowercased group + ":" + lowercased kind.
std::string selectionKey(const std::string& group, const std::string& kind);
// The selected types of the discovered lists. With namespaces, the cluster-scoped types are
// left out but for the core Namespace type: the Namespace objects of those namespaces are
// recorded.
SelectedTypes expandAndFilterAPIResources(const std::vector<kube::APIResourceList>& lists,
                                          const selection::Selection& selection);
// True when every required verb is among `verbs`.
bool isSubList(const std::vector<std::string>& required, const std::vector<std::string>& verbs);

// What one controller captured, for the run's closing checks.
struct ControllerReport {
  std::string type;     // "deployments.apps", "configmaps"; with " in NS" for a namespace
  Status syncError;     // why its initial listing was not captured; OK when it was
  int64_t lostObjects;  // objects it gave up on, or whose retry was pending at Stop
  bool settled;         // initial listing processed or given up
};

class Observer {
 public:
  // Builds the discovery and dynamic clients from `config`. Nothing runs yet.
  static Result<std::shared_ptr<Observer>> New(const kube::RestConfig& config,
                                               std::shared_ptr<event::Notifier> notifier,
                                               std::shared_ptr<controller::ControllerFactory> factory,
                                               selection::Selection selection, std::string labelSelector);
  Observer(std::shared_ptr<kube::DiscoveryClient> discovery, std::shared_ptr<kube::DynamicClient> cpool,
           std::shared_ptr<event::Notifier> notifier, std::shared_ptr<controller::ControllerFactory> factory,
           selection::Selection selection, std::string labelSelector);
  // Stops what still runs.
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Starts the refresh loop (a refresh at once, then every 60 seconds). Returns this.
  Observer* Start();
  // Stops the loop (after a refresh under way) and every controller, each once its
  // initial listing has been handed over; returns when all have ended.
  void Stop();
  // The error of the failed refresh, or OK once the loop has ended without one. Called
  // after Stop; earlier it waits until a refresh fails or the loop ends.
  Status Err();

  // One entry per controller, by controller key.
  std::vector<ControllerReport> Reports() const;

 private:
  using Token = std::monostate;
  struct entry {
    std::shared_ptr<controller::Interface> ctrl;
    std::string type;
  };

  void loop();
  Status refresh();
  // Has the server parse labelSelector before the first controller starts.
  Status checkLabelSelector(const SelectedTypes& selected, const std::vector<std::string>& namespaces);
  // False, logged, when the Namespace object `ns` does not exist or the account may not read it.
  static bool namespaceObjectReadable(kube::ListerWatcher& namespaces, const std::string& ns);

  mutable std::shared_mutex mu;
  sync::Channel<Token> stopCh{0};
  sync::Signal doneCh;
  sync::Channel<Status> errCh{1};
  const std::shared_ptr<event::Notifier> notifier;
  const std::shared_ptr<kube::DiscoveryClient> discovery;
  const std::shared_ptr<kube::DynamicClient> cpool;
  std::map<std::string, entry> ctrls;  // guarded by mu; controller key -> controller
  std::set<std::string> skipped;       // guarded by mu; controller keys of Namespace objects not recorded
  FileKinds fileKind;                  // guarded by mu; names given to the selected types
  std::vector<std::thread> starters;   // guarded by mu; each runs one controller's Start
  bool selectorChecked = false;        // guarded by mu
  const std::shared_ptr<controller::ControllerFactory> factory;
  // The namespaces, kind filters and object selectors that choose the types and
  // controllers; the controllers' factory applies the rest.
  const selection::Selection selectionFlags;
  // --selector: the label selector the controllers pass to every list and watch (the
  // controller factory holds it); the observer only has the server check it once.
  const std::string labelSelector;

  std::thread thread;    // the refresh loop
  bool stopped = false;  // used by the caller's thread only
};

}  // namespace arkvale::observer

#endif  // ARKVALE_PKG_OBSERVER_OBSERVER_H_
