/*
 * Derives the keys of objects and keeps the objects as MessagePack bytes in one map guarded by a
 * mutex. Packing and unpacking run outside the lock, which covers just the map work and the
 * copying of a shared pointer. An entry has two states: whole, or released with a null pointer and
 * its version kept. Put makes an entry whole again, and Remove drops it altogether.
 */
#include "platform/cache/store.h"

#include <utility>

namespace arkvale::cache {

Result<std::string> MetaNamespaceKey(const kube::Object& obj) {
  if (!obj.is_object()) return Status::Error("object is not a map");
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return Status::Error("object has no metadata");
  auto name = meta->find("name");
  // The order of the tests matters: get_ref throws on a value that is not a string, so the type is
  // checked first.
  if (name == meta->end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return Status::Error("object has no name");
  }
  auto ns = meta->find("namespace");
  // A namespace that is missing, empty or not a string does not fail; the key is then the bare
  // name.
  if (ns != meta->end() && ns->is_string() && !ns->get_ref<const std::string&>().empty()) {
    return ns->get<std::string>() + "/" + name->get<std::string>();
  }
  return name->get<std::string>();
}

Result<std::string> MetaNamespaceKey(const kube::PackedObject& obj) {
  if (obj.name.empty()) return Status::Error("object has no name");
  if (obj.name_space.empty()) return obj.name;
  return obj.name_space + "/" + obj.name;
}

std::string ResourceVersion(const kube::Object& obj) {
  if (!obj.is_object()) return "";
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return "";
  auto rv = meta->find("resourceVersion");
  if (rv == meta->end() || !rv->is_string()) return "";
  return rv->get<std::string>();
}

void Store::Put(const std::string& key, const kube::Object& obj) {
  std::vector<uint8_t> packed = kube::Object::to_msgpack(obj);
  // Packing grows the vector step by step, so spare capacity is given up before the bytes are kept
  // for long.
  packed.shrink_to_fit();
  Entry entry{std::make_shared<const std::vector<uint8_t>>(std::move(packed)), ResourceVersion(obj)};
  std::lock_guard<std::mutex> guard(mu_);
  items_.insert_or_assign(key, std::move(entry));
}

void Store::Put(const std::string& key, const kube::PackedObject& obj) {
  Entry entry{obj.msgpack, obj.resource_version};
  std::lock_guard<std::mutex> guard(mu_);
  items_.insert_or_assign(key, std::move(entry));
}

bool Store::Remove(const std::string& key) {
  std::lock_guard<std::mutex> guard(mu_);
  return items_.erase(key) != 0;
}

Result<std::optional<kube::Object>> Store::GetByKey(const std::string& key, bool* released) const {
  // Cleared first, so that a missing key and a failed unpacking also report false.
  if (released != nullptr) *released = false;
  std::shared_ptr<const std::vector<uint8_t>> packed;
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::optional<kube::Object>();
    // The copied pointer keeps these bytes alive if a Put, Remove or Release drops the entry while
    // they are being unpacked.
    packed = it->second.packed;
  }
  if (packed == nullptr) {
    if (released != nullptr) *released = true;
    return std::optional<kube::Object>();
  }
  try {
    return std::optional<kube::Object>(kube::Object::from_msgpack(*packed));
  } catch (const kube::Object::exception& e) {
    return Status::Errorf("cannot unpack the stored object: {}", e.what());
  }
}

void Store::Release(const std::string& key, const std::string& resource_version) {
  // Locals are destroyed in reverse order, so this must be declared before the guard for the mutex
  // to be unlocked first.
  std::shared_ptr<const std::vector<uint8_t>> dropped;  // freed outside the lock
  std::lock_guard<std::mutex> guard(mu_);
  auto it = items_.find(key);
  // A different version means that the entry is no longer the state the caller finished with, so
  // its bytes stay.
  if (it == items_.end() || it->second.resource_version != resource_version) return;
  dropped = std::move(it->second.packed);
}

std::optional<std::string> Store::ResourceVersionOf(const std::string& key) const {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = items_.find(key);
  // No value means no entry; an entry whose object carries no version gives an empty string
  // instead.
  if (it == items_.end()) return std::nullopt;
  return it->second.resource_version;
}

std::vector<std::string> Store::ListKeys() const {
  std::lock_guard<std::mutex> guard(mu_);
  std::vector<std::string> keys;
  keys.reserve(items_.size());
  for (const auto& [key, entry] : items_) keys.push_back(key);
  return keys;
}

size_t Store::Len() const {
  std::lock_guard<std::mutex> guard(mu_);
  return items_.size();
}

uint64_t Store::PackedBytes() const {
  std::lock_guard<std::mutex> guard(mu_);
  uint64_t total = 0;
  for (const auto& [key, entry] : items_) {
    // A released entry still counts its version string. Keys are not counted.
    total += (entry.packed != nullptr ? entry.packed->size() : 0) + entry.resource_version.size();
  }
  return total;
}

}  // namespace arkvale::cache
