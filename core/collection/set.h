// Set: a small generic set of distinct values.
//
// Set<T> is the interface; NewSet returns its one implementation, a hash set compared
// by value. The order in which ForEach and Slice visit elements is unspecified and may
// differ between two walks of the same set.
//
// Thread-safety: a set has no lock. Concurrent reads (Contains, Len, IsEmpty, ForEach,
// Slice, Equal) are safe only while nobody changes the set.
#ifndef ARKVALE_CORE_COLLECTION_SET_H_
#define ARKVALE_CORE_COLLECTION_SET_H_

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <unordered_set>
#include <vector>

namespace arkvale::collection {

template <typename T>
class Set {
 public:
  virtual ~Set() = default;

  // Adds each element; an element already present is unaffected.
  virtual void Add(std::initializer_list<T> elements) = 0;
  // Empties the set.
  virtual void Clear() = 0;
  virtual bool Contains(const T& element) const = 0;
  // False when `other` is null or has a different size; otherwise true exactly when
  // every element of this set is in `other`.
  virtual bool Equal(const Set<T>* other) const = 0;
  // Calls `fn` once per element. `fn` must not change the set.
  virtual void ForEach(const std::function<void(const T&)>& fn) const = 0;
  virtual bool IsEmpty() const = 0;
  virtual std::size_t Len() const = 0;
  // Removes each element; an element not present is ignored.
  virtual void Remove(std::initializer_list<T> elements) = 0;
  // All elements, in unspecified order.
  virtual std::vector<T> Slice() const = 0;
};

template <typename T>
class simpleSet final : public Set<T> {
 public:
  void Add(std::initializer_list<T> elements) override { m.insert(elements); }
  void Clear() override { m = std::unordered_set<T>(); }
  bool Contains(const T& element) const override { return m.contains(element); }
  bool Equal(const Set<T>* other) const override {
    if (other == nullptr || other->Len() != m.size()) return false;
    for (const T& e : m) {
      if (!other->Contains(e)) return false;
    }
    return true;
  }
  void ForEach(const std::function<void(const T&)>& fn) const override {
    for (const T& e : m) fn(e);
  }
  bool IsEmpty() const override { return m.empty(); }
  std::size_t Len() const override { return m.size(); }
  void Remove(std::initializer_list<T> elements) override {
    for (const T& e : elements) m.erase(e);
  }
  std::vector<T> Slice() const override {
    std::vector<T> out;
    out.reserve(m.size());
    out.insert(out.end(), m.begin(), m.end());
    return out;
  }

 private:
  std::unordered_set<T> m;
};

// A new set holding `elements`; repeated elements are stored once.
template <typename T>
std::unique_ptr<Set<T>> NewSet(std::initializer_list<T> elements = {}) {
  auto s = std::make_unique<simpleSet<T>>();
  s->Add(elements);
  return s;
}

}  // namespace arkvale::collection

#endif  // ARKVALE_CORE_COLLECTION_SET_H_
