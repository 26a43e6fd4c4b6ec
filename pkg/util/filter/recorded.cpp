/*
 * Reduces an object in place to its recorded form, filtering its content first and erasing the
 * server-set metadata fields after that.
 */
#include "pkg/util/filter/recorded.h"

#include <string>

namespace arkvale::filter {

bool StripServerMetadata(kube::Object& content) {
  auto meta = content.is_object() ? content.find("metadata") : content.end();
  if (!content.is_object() || meta == content.end() || !meta->is_object()) return false;
  for (std::string_view field : ignoredMetadataFields) meta->erase(std::string(field));
  return true;
}

Status StripRecorded(kube::Object& content) {
  // On an error the metadata fields stay in place.
  ARK_RETURN_IF_ERROR(FilterInvalidAttributes(content));
  StripServerMetadata(content);
  return Status();
}

}  // namespace arkvale::filter
