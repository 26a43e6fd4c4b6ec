/*
 * Strips objects for comparison and keeps the values of Secrets out of what is shown. Mask and
 * Changes both start from IsSecret and reduce a value to text with valueText before Digest keys
 * and shortens it, so a value shows the same digest through either path. Mask rewrites the object
 * in place, while Changes only reads its two inputs. Changes therefore has to run on objects that
 * are still unmasked, since otherwise it would report digests of digests.
 */
#include "pkg/diff/normalize.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <set>

#include <fmt/core.h>

#include "pkg/util/filter/recorded.h"

namespace arkvale::diff {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kDigestBytes = 6;  // twelve hexadecimal digits

// The string-keyed map at object[field], or nullptr.
kube::Object* mapAt(kube::Object& object, const char* field) {
  auto it = object.find(field);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}
const kube::Object* mapAt(const kube::Object& object, const char* field) {
  auto it = object.find(field);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// A string is taken without its JSON quotes, so the string "5" and the number 5 both become the
// text 5 and share a digest.
std::string valueText(const kube::Object& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The maps of a Secret whose values are secret, by the field name shown.
struct SecretMaps {
  const kube::Object* data = nullptr;
  const kube::Object* stringData = nullptr;
  const kube::Object* annotations = nullptr;
};

// The pointers reach into `secret` and hold only while it lives and is not changed.
SecretMaps secretMaps(const kube::Object& secret) {
  SecretMaps maps{mapAt(secret, "data"), mapAt(secret, "stringData"), nullptr};
  if (const kube::Object* meta = mapAt(secret, "metadata")) maps.annotations = mapAt(*meta, "annotations");
  return maps;
}

}  // namespace

Status Normalize(kube::Object& object) { return filter::StripRecorded(object); }

bool IsSecret(const kube::Object& object) {
  if (!object.is_object()) return false;
  auto apiVersion = object.find("apiVersion");
  auto kind = object.find("kind");
  return apiVersion != object.end() && *apiVersion == "v1" && kind != object.end() && *kind == "Secret";
}

Result<SecretMasker> SecretMasker::New() {
  std::string key(kKeyBytes, '\0');
  // RAND_bytes returns 1 on success only. Any other result ends here, so no masker is made with a
  // key that was not drawn.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return Status::Error("no random bytes for the digests of secret values");
  }
  return SecretMasker(std::move(key));
}

std::string SecretMasker::Digest(std::string_view value) const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int length = 0;
  // `length` receives the size of the whole digest, 32 bytes for SHA-256, of which the loop below
  // keeps the first 6.
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(value.data()),
       value.size(), md.data(), &length);
  std::string hex;
  // The width of two keeps leading zeros: a byte of 10 gives "0a", so six bytes make twelve
  // digits.
  for (size_t i = 0; i < kDigestBytes && i < length; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

void SecretMasker::Mask(kube::Object& object) const {
  if (!IsSecret(object)) return;
  // Digests the text as stored. Base64 under "data" is not decoded, so the same password under
  // "data" and in plain form under "stringData" shows two different digests.
  auto mask = [this](kube::Object& value) { value = fmt::format("(digest {})", Digest(valueText(value))); };
  for (const char* field : {"data", "stringData"}) {
    if (kube::Object* values = mapAt(object, field)) {
      for (auto& [key, value] : values->items()) mask(value);
    }
  }
  if (kube::Object* meta = mapAt(object, "metadata")) {
    if (kube::Object* annotations = mapAt(*meta, "annotations")) {
      if (auto it = annotations->find(kLastAppliedAnnotation); it != annotations->end()) mask(*it);
    }
  }
}

std::vector<SecretValueChange> SecretMasker::Changes(const kube::Object& before, const kube::Object& after) const {
  std::vector<SecretValueChange> changes;
  if (!IsSecret(before) || !IsSecret(after)) return changes;
  const SecretMaps a = secretMaps(before);
  const SecretMaps b = secretMaps(after);
  // A non-null `only` limits the comparison to that single key. The set joins the keys of both
  // sides, sorted and without duplicates.
  auto compare = [&](const char* field, const kube::Object* x, const kube::Object* y, const char* only) {
    std::set<std::string> keys;
    for (const kube::Object* map : {x, y}) {
      if (map == nullptr) continue;
      for (const auto& [key, value] : map->items()) {
        if (only == nullptr || key == only) keys.insert(key);
      }
    }
    for (const std::string& key : keys) {
      auto digest = [&](const kube::Object* map) -> std::optional<std::string> {
        if (map == nullptr) return std::nullopt;
        auto it = map->find(key);
        if (it == map->end()) return std::nullopt;
        return Digest(valueText(*it));
      };
      const kube::Object* vx = x != nullptr && x->contains(key) ? &x->at(key) : nullptr;
      const kube::Object* vy = y != nullptr && y->contains(key) ? &y->at(key) : nullptr;
      // Compares the values themselves, not their digests, so a change from "5" to 5 is still
      // listed. A key held by one side alone fails the null checks and is reported too.
      if (vx != nullptr && vy != nullptr && *vx == *vy) continue;
      changes.push_back({field, key, digest(x), digest(y)});
    }
  };
  compare("data", a.data, b.data, nullptr);
  compare("stringData", a.stringData, b.stringData, nullptr);
  // Of the annotations only this one is compared, matching what Mask replaces.
  compare("metadata.annotations", a.annotations, b.annotations, kLastAppliedAnnotation);
  return changes;
}

}  // namespace arkvale::diff
