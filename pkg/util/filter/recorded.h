// What a backup keeps of an object, in one place: the backup's controllers strip each
// object with it before recording, and the diff strips both sides of a comparison with it,
// so that an untouched object compares equal to its recorded copy.
//
// No state; thread-safe.
#ifndef ARKVALE_PKG_UTIL_FILTER_RECORDED_H_
#define ARKVALE_PKG_UTIL_FILTER_RECORDED_H_

#include <array>
#include <string_view>

#include "pkg/util/filter/filter.h"
#include "platform/kube/object.h"
#include "platform/status/status.h"

namespace arkvale::filter {

// Metadata fields the server sets and changes on its own, removed from every recorded
// object.
inline constexpr std::array<std::string_view, 5> ignoredMetadataFields = {"selfLink", "uid", "resourceVersion",
                                                                          "generation", "managedFields"};

// Removes the ignoredMetadataFields from the object's "metadata"; false (nothing changed)
// when the object has no metadata map.
bool StripServerMetadata(kube::Object& content);

// The object as a backup records it: FilterInvalidAttributes, then StripServerMetadata.
// Errors: FilterInvalidAttributes' ("failed to filter service: ..."); an object without
// metadata is not an error here.
Status StripRecorded(kube::Object& content);

}  // namespace arkvale::filter

#endif  // ARKVALE_PKG_UTIL_FILTER_RECORDED_H_
