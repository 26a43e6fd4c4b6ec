/*
 * Two passes over the recorded objects find those the cluster has dropped or will drop. Add stores
 * what each create returned; Verify first compares the owner uids named in those records with the
 * cluster's answers, then waits and compares the recorded uids with fresh listings. An object
 * counted in the first pass is skipped in the second, so one call counts it at most once. The
 * cluster is reached only through the three functions of Cluster, which ClusterForVerify fills in
 * for a real one.
 */
#include "pkg/restore/verify.h"

#include <utility>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/signal/signal.h"

namespace arkvale::restore {

namespace {

std::string describe(const std::string& kind, const std::string& ns, const std::string& name) {
  return fmt::format("resource(kind={}, {}/{})", kind, ns, name);
}

// The type is tested before the value is read, so a missing field or a string "true" gives false.
bool isController(const kube::Object& ref) {
  auto controller = ref.find("controller");
  return controller != ref.end() && controller->is_boolean() && controller->get<bool>();
}

}  // namespace

void Verifier::Add(const kube::Object& object, const CreateResult& result) {
  // A record with an empty uid would match no live object, and Verify would report it as replaced.
  if (result.outcome != CreateOutcome::kCreated || result.uid.empty()) return;
  Created c{result.resource, textAt(object, "kind"),  metadataText(object, "namespace"), metadataText(object, "name"),
            result.uid,      ownerReferences(object), textAt(object, "apiVersion")};
  std::lock_guard<std::mutex> lock(mu_);
  created_.push_back(std::move(c));
}

// Gives the reason for the first broken reference. A failed lookup does not end the loop, since a
// later reference may still be provably broken; "" therefore also covers owners that could not be
// checked.
std::string Verifier::brokenOwner(const Cluster& cluster, const Created& c,
                                  std::map<std::string, Result<std::string>>* cache) {
  for (const kube::Object& ref : c.owner_refs) {
    const std::string owner = fmt::format("{} {}", textAt(ref, "kind"), textAt(ref, "name"));
    // The key holds the dependent's namespace because the lookup receives it too. The named uid is
    // left out: references to Widget w under uid-w and src-w share one answer and are each
    // compared with it.
    const std::string key =
        fmt::format("{}|{}|{}|{}", textAt(ref, "apiVersion"), textAt(ref, "kind"), c.ns, textAt(ref, "name"));
    auto it = cache->find(key);
    // Failed answers are kept as well, so an unreachable owner is asked for once per pass, while
    // the warning appears for each object naming it.
    if (it == cache->end()) it = cache->emplace(key, cluster.owner_uid(ref, c.ns)).first;
    const Result<std::string>& uid = it->second;
    const std::string named = textAt(ref, "uid");
    if (!uid.ok()) {
      // Not known to be broken: said, not counted.
      ARK_WARNINGF("Could not check the owner {} of restored {}: {}", owner, describe(c.kind, c.ns, c.name),
                   uid.status().message());
      continue;
    }
    if (uid->empty()) return fmt::format("its owner {} (uid {}) does not exist", owner, named);
    if (*uid != named) return fmt::format("its owner {} has uid {}, not the uid {} it names", owner, *uid, named);
  }
  return "";
}

int Verifier::Verify(const Cluster& cluster, std::chrono::milliseconds settle,
                     const std::function<void(const Lost&)>& on_lost) {
  std::lock_guard<std::mutex> lock(mu_);
  int lost = 0;
  // Runs `on_lost` while mu_ is held, so the callback must not call Add or Verify on this
  // Verifier: the mutex is not recursive.
  auto count = [&](const Created& c, std::string why) {
    ++lost;
    if (on_lost) on_lost({c.api_version, c.kind, c.ns, c.name, std::move(why)});
  };
  // 1. Owners, at once.
  {
    std::map<std::string, Result<std::string>> cache;
    for (Created& c : created_) {
      if (c.owner_refs.empty()) continue;
      std::string why = brokenOwner(cluster, c, &cache);
      if (why.empty()) continue;
      ARK_ERRORF("Restored {} will be deleted by the garbage collector: {}", describe(c.kind, c.ns, c.name), why);
      c.lost = true;
      count(c, "it will be deleted by the garbage collector: " + why);
    }
  }
  if (settle.count() <= 0 || created_.empty()) return lost;

  // 2. After the settle time, one list per resource.
  ARK_INFOF("Waiting {:.3g}s for the restored objects to settle, then checking that they still exist",
            std::chrono::duration<double>(settle).count());
  // An interrupted wait still returns what the owner pass counted.
  if (!cluster.sleep(settle)) return lost;
  // A second cache, because an owner that existed in the first pass may have gone during the wait.
  std::map<std::string, Result<std::string>> owners;
  std::map<std::pair<std::string, std::string>, Result<std::map<std::string, std::string>>> lists;
  for (Created& c : created_) {
    if (c.lost) continue;
    // Group and version are part of the key, so equal resource names in two API groups get
    // separate lists. ConfigMaps give {"/v1", "configmaps"}.
    auto key = std::make_pair(c.resource.group + "/" + c.resource.version, c.resource.resource);
    auto it = lists.find(key);
    if (it == lists.end()) it = lists.emplace(key, cluster.list(c.resource)).first;
    const std::string who = describe(c.kind, c.ns, c.name);
    if (!it->second.ok()) {
      // Not known to be lost: said, not counted.
      ARK_WARNINGF("Could not check that restored {} still exists: {}", who, it->second.status().message());
      continue;
    }
    auto found = it->second->find(c.ns + "/" + c.name);
    // The name alone is not enough: an object recreated under the same name has a new uid.
    if (found != it->second->end() && found->second == c.uid) continue;
    std::string why = brokenOwner(cluster, c, &owners);
    if (!why.empty()) {
      why += ", and the garbage collector deletes what it owns";
    } else {
      const kube::Object* controller = nullptr;
      for (const kube::Object& ref : c.owner_refs) {
        if (isController(ref)) controller = &ref;
      }
      why = controller != nullptr ? fmt::format("its controller {} {} removed it", textAt(*controller, "kind"),
                                                textAt(*controller, "name"))
                                  : "something in the cluster (a controller, an admission webhook or a user) removed "
                                    "it; the restore cannot see what";
    }
    if (found == it->second->end()) {
      ARK_ERRORF("Restored {} was deleted after it was created: {}", who, why);
      count(c, "it was deleted after it was created: " + why);
    } else {
      ARK_ERRORF("Restored {} was replaced after it was created: it has uid {}, not {}; {}", who, found->second, c.uid,
                 why);
      count(c,
            fmt::format("it was replaced after it was created: it has uid {}, not {}; {}", found->second, c.uid, why));
    }
  }
  return lost;
}

// The list function keeps a reference to `client`, which must outlive the returned Cluster.
Verifier::Cluster ClusterForVerify(kube::DynamicClient& client, kube::RESTMapper& mapper) {
  Verifier::Cluster cluster;
  OwnerLinker::LookupFn lookup = ClusterOwnerLookup(client, mapper);
  cluster.owner_uid = lookup;
  cluster.list = [&client](const kube::GroupVersionResource& gvr) -> Result<std::map<std::string, std::string>> {
    kube::ListOptions options;
    options.limit = 500;
    options.omit_metadata_fields = {"managedFields"};
    Result<kube::ObjectList> list = client.Resource(gvr).Namespace("")->List(options);
    if (!list.ok()) return list.status();
    std::map<std::string, std::string> out;
    while (!list->items.empty()) {
      const kube::PackedObject& item = list->items.front();
      Result<kube::Object> object = item.Unpack();
      // One unreadable item fails the whole list; leaving it out would make a live object look
      // deleted.
      if (!object.ok()) return object.status();
      out[item.name_space + "/" + item.name] = metadataText(*object, "uid");
      // `item` refers into the list, so it is dropped only after its last use. This frees packed
      // items while the map grows.
      list->items.pop_front();
    }
    return out;
  };
  // WaitFor is true on interruption, the reverse of what `sleep` promises, hence the negation.
  cluster.sleep = [](std::chrono::milliseconds d) { return !signals::Interrupted().WaitFor(d); };
  return cluster;
}

}  // namespace arkvale::restore
