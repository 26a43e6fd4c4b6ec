// Text rewrites of workload objects in their typed form: container images by the restore
// configuration's "ImageRepo" section, StatefulSet volume claim storage classes by its
// "StorageClass" section.
//
// A section's pairs are visited in ascending order of their keys. Empty keys are never
// applied (they would match everywhere). Nothing here can fail.
//
// Thread-safety: pure functions, no state.
#ifndef ARKVALE_PKG_RESTORE_REWRITE_H_
#define ARKVALE_PKG_RESTORE_REWRITE_H_

#include <string>
#include <string_view>

#include "pkg/util/restore_conf.h"
#include "platform/kube/object.h"

namespace arkvale::restore {

// Returns `spec` (a typed pod spec) with the images of its containers and init containers
// rewritten; ephemeral containers and every other field are left alone. For each container
// the pairs are tried against its image as it was before any change (the starting image):
//   - key "NoRepo", when isNoRepo(starting image): value (without trailing "/"), "/",
//     starting image; an empty value leaves the image alone;
//   - any other matching key: the starting image with every occurrence of the key, left to
//     right, replaced by the value.
// Each match replaces the image with a result computed from the starting image, so when
// several pairs match, the one visited last wins; results never combine.
kube::Object applyImagePodSpec(const util::RestoreSection& section, kube::Object spec);

// True when `image` parses as an image reference whose repository name has no registry
// host: a single component, or a first component without "." and ":" that is not
// "localhost". nginx:1.25 and library/nginx: true; registry.example/app, localhost/tools,
// old-registry:5000/team/web and anything that does not parse: false.
bool isNoRepo(std::string_view image);

// Rewrites the storage class names of the volume claim templates of `spec` (a typed
// StatefulSet spec) in place: for each template that has spec.storageClassName, each pair
// whose key occurs in the current name replaces every occurrence of it by the value. The
// changes chain: a pair sees the name as the pairs before it left it. Templates without a
// class stay without one.
void applyStatefulsetVolume(const util::RestoreSection& section, kube::Object& spec);

// `text` with every non-overlapping occurrence of `key`, left to right, replaced by
// `value`; `text` unchanged for an empty key.
std::string ReplaceAll(std::string_view text, std::string_view key, std::string_view value);

}  // namespace arkvale::restore

#endif  // ARKVALE_PKG_RESTORE_REWRITE_H_
