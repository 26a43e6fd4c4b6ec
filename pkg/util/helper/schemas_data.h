// The bytes of schemas.json, embedded at build time (embed.cmake), as consecutive pieces.
#ifndef ARKVALE_PKG_UTIL_HELPER_SCHEMAS_DATA_H_
#define ARKVALE_PKG_UTIL_HELPER_SCHEMAS_DATA_H_

#include <cstddef>
#include <string_view>

namespace arkvale::helper::internal {

extern const std::string_view kSchemasJson[];
extern const std::size_t kSchemasJsonPieces;

}  // namespace arkvale::helper::internal

#endif  // ARKVALE_PKG_UTIL_HELPER_SCHEMAS_DATA_H_
