// How the diff prepares objects for comparing and for showing.
//
// Comparing: both sides are stripped as a backup strips an object before recording it
// (filter::StripRecorded: status, a Service's cluster IPs, the metadata the server sets and
// changes on its own), so that an untouched object equals its recorded copy.
//
// Showing: the values of a Secret never leave the process. Before a Secret is written out,
// every value under "data" and "stringData", and the annotation in which kubectl keeps the
// last applied configuration (which holds them too), is replaced by a short digest. The
// digest is keyed with a random key drawn per run and never shown, so that equal values show
// equal digests within one run's output, but a digest cannot be tested against guessed
// values afterwards, as an unkeyed hash of a short password could.
//
// Thread-safety: the functions keep no state; a SecretMasker is immutable after it is made.
#ifndef ARKVALE_PKG_DIFF_NORMALIZE_H_
#define ARKVALE_PKG_DIFF_NORMALIZE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kube/object.h"
#include "platform/status/status.h"

namespace arkvale::diff {

// Strips `object` for comparison (filter::StripRecorded, and its error).
Status Normalize(kube::Object& object);

// True for a core Secret (apiVersion "v1", kind "Secret").
bool IsSecret(const kube::Object& object);

// The annotation in which kubectl apply keeps the applied object, Secret values included.
inline constexpr char kLastAppliedAnnotation[] = "kubectl.kubernetes.io/last-applied-configuration";

// One Secret value that differs between the two sides; a side without the key has no
// digest.
struct SecretValueChange {
  std::string field;  // "data", "stringData" or "metadata.annotations"
  std::string key;
  std::optional<std::string> before;  // digests
  std::optional<std::string> after;
};

class SecretMasker {
 public:
  // A masker with a fresh random key (the system's random source). Error when no random
  // bytes can be had.
  static Result<SecretMasker> New();
  // A masker with the given key (tests).
  explicit SecretMasker(std::string key) : key_(std::move(key)) {}

  // Twelve lower-case hexadecimal digits of the keyed digest (HMAC-SHA-256) of `value`.
  std::string Digest(std::string_view value) const;

  // For a Secret, replaces each value under "data" and "stringData" and the
  // kLastAppliedAnnotation by "(digest D)"; a value that is not a text is digested in its
  // JSON form. Any other object is left as it is.
  void Mask(kube::Object& object) const;

  // The Secret values that differ between `before` and `after` (unmasked Secrets), in
  // field and key order. Empty unless both are Secrets.
  std::vector<SecretValueChange> Changes(const kube::Object& before, const kube::Object& after) const;

 private:
  std::string key_;
};

}  // namespace arkvale::diff

#endif  // ARKVALE_PKG_DIFF_NORMALIZE_H_
