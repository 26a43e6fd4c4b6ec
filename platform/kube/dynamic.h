// DynamicClient: list, watch, create and update objects of any resource as unstructured objects.
//
//   auto client = DynamicClient::New(config);
//   std::unique_ptr<ResourceClient> cms = (*client)->Resource({"", "v1", "configmaps"}).Namespace("shop");
//   Result<ObjectList> list = cms->List({});
//
// An empty namespace addresses the resource across all namespaces (list, watch) or its
// cluster-level collection (create). API errors keep the server's HTTP code, reason and
// message (Status::code, Status::reason, Status::message).
//
// Thread-safe: clients and resource handles may be used from any number of threads.
#ifndef ARKVALE_PLATFORM_KUBE_DYNAMIC_H_
#define ARKVALE_PLATFORM_KUBE_DYNAMIC_H_

#include <deque>
#include <memory>
#include <string>

#include "platform/kube/listwatch.h"
#include "platform/kube/object.h"
#include "platform/kube/rest_config.h"
#include "platform/kube/transport.h"
#include "platform/status/status.h"

namespace arkvale::kube {

// Options of a create or an update.
struct CreateOptions {
  // Server-side dry run (dryRun=All): the server validates, defaults and admits the object
  // and answers as it would for a stored one, but stores nothing.
  bool dry_run = false;
};

// One resource in one namespace (or in all). A ListerWatcher for list-watch caches.
class ResourceClient : public ListerWatcher {
 public:
  ResourceClient(std::shared_ptr<Transport> transport, GroupVersionResource gvr, std::string ns);

  // A list answer that delivers no byte for this long fails (and the cache lists again),
  // rather than holding its cache, and the backup, for ever.
  static constexpr long kListStallSeconds = 120;

  // Lists every object, following continue tokens when the server pages (options.limit);
  // each item gets the list's apiVersion and kind. Each answer is read as it arrives and
  // each item packed as soon as it is complete (DecodeList): neither a whole answer nor a
  // document tree of it is ever held.
  Result<ObjectList> List(const ListOptions& options) override;
  // The same, each item handed to `sink` as soon as it is complete.
  Result<std::string> ListEach(const ListOptions& options, const ItemSink& sink) override;
  // Opens a watch; its events are decoded as their bytes arrive.
  Result<std::unique_ptr<WatchStream>> Watch(const ListOptions& options) override;
  // Creates `object` as it is (POST, never repeated) and returns the object the server
  // stored, or with options.dry_run the object it would have stored.
  Result<Object> Create(const Object& object, const CreateOptions& options = {});
  // Replaces the object named by `object`'s metadata.name with `object` (PUT, never
  // repeated) and returns the object the server stored, or with options.dry_run the object
  // it would have stored: `object` validated, defaulted and admitted as an update.
  Result<Object> Update(const Object& object, const CreateOptions& options = {});

  const GroupVersionResource& resource() const { return gvr_; }
  const std::string& namespace_name() const { return ns_; }

 private:
  std::string collectionPath() const;
  // Every page of the listing into *items, or each item to *sink; the resource version.
  Result<std::string> listPages(const ListOptions& options, std::deque<PackedObject>* items, const ItemSink* sink);
  // Sends `request` with `object` as its JSON body; the answer must be a JSON object.
  Result<Object> send(HttpRequest request, const Object& object);

  const std::shared_ptr<Transport> transport_;
  const GroupVersionResource gvr_;
  const std::string ns_;
};

class NamespaceableResource {
 public:
  NamespaceableResource(std::shared_ptr<Transport> transport, GroupVersionResource gvr)
      : transport_(std::move(transport)), gvr_(std::move(gvr)) {}
  // "" addresses all namespaces, or the cluster-level collection.
  std::unique_ptr<ResourceClient> Namespace(std::string ns) const {
    return std::make_unique<ResourceClient>(transport_, gvr_, std::move(ns));
  }

 private:
  std::shared_ptr<Transport> transport_;
  GroupVersionResource gvr_;
};

class DynamicClient {
 public:
  explicit DynamicClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}
  static Result<std::shared_ptr<DynamicClient>> New(const RestConfig& config);

  NamespaceableResource Resource(GroupVersionResource gvr) const { return {transport_, std::move(gvr)}; }

 private:
  const std::shared_ptr<Transport> transport_;
};

}  // namespace arkvale::kube

#endif  // ARKVALE_PLATFORM_KUBE_DYNAMIC_H_
