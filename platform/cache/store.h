// Store: the objects of one resource by key, as a list-watch cache keeps them.
//
// Each object is held packed (MessagePack), which is smaller than its JSON text, together
// with its resource version. A read copies a reference to the packed bytes under the lock
// and unpacks them outside it, so readers hand out private deep copies without holding up
// the writer.
//
// Thread-safe.
#ifndef ARKVALE_PLATFORM_CACHE_STORE_H_
#define ARKVALE_PLATFORM_CACHE_STORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/listwatch.h"
#include "platform/kube/object.h"
#include "platform/status/status.h"

namespace arkvale::cache {

// The key of an object: namespace/name for a namespaced object, name for a cluster-scoped
// one. Fails when the object has no name.
Result<std::string> MetaNamespaceKey(const kube::Object& obj);
Result<std::string> MetaNamespaceKey(const kube::PackedObject& obj);

// The object's metadata.resourceVersion, or "" when it has none.
std::string ResourceVersion(const kube::Object& obj);

class Store {
 public:
  // Stores `obj` under `key`, replacing what was there.
  void Put(const std::string& key, const kube::Object& obj);
  // The same for an object already packed; its bytes are shared, not copied.
  void Put(const std::string& key, const kube::PackedObject& obj);
  // Removes the key; false when it was not there.
  bool Remove(const std::string& key);
  // A private copy of the object stored under `key`, std::nullopt when there is none; an
  // error when the stored form cannot be read back. A released object (see Release) reads
  // as std::nullopt too, and sets *released when `released` is given (false otherwise).
  Result<std::optional<kube::Object>> GetByKey(const std::string& key, bool* released = nullptr) const;
  // Drops the bytes of the object under `key` if it is still at `resource_version`, keeping
  // the key and the version, for a reader that is done with that state and will not read it
  // again: a listing or watch event of the same version is still recognised as nothing new
  // (ResourceVersionOf), while the memory goes. A later Put stores a whole object again.
  void Release(const std::string& key, const std::string& resource_version);
  // The stored object's resource version, std::nullopt when the key is not stored.
  std::optional<std::string> ResourceVersionOf(const std::string& key) const;
  std::vector<std::string> ListKeys() const;
  size_t Len() const;
  // The bytes held for objects (packed forms and resource versions), without the
  // overhead of the table itself.
  uint64_t PackedBytes() const;

 private:
  struct Entry {
    std::shared_ptr<const std::vector<uint8_t>> packed;  // null once released
    std::string resource_version;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> items_;  // guarded by mu_
};

}  // namespace arkvale::cache

#endif  // ARKVALE_PLATFORM_CACHE_STORE_H_
