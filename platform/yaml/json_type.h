// The names of JSON types as texts say them.
//
// Pure; safe from any thread.
#ifndef ARKVALE_PLATFORM_YAML_JSON_TYPE_H_
#define ARKVALE_PLATFORM_YAML_JSON_TYPE_H_

#include <nlohmann/json.hpp>

namespace arkvale::yaml {

// The words a text uses for types.
enum class TypeWords {
  kJson,    // "an object", "an array", "a text", "a boolean", "a number", "null"
  kYaml,    // "a map", "a list", "a text", "a boolean", "a number", "null"
  kSchema,  // "object", "array", "string", "boolean", "integer", "number", "null", "binary"
};

// The name of `type` in `words`. A binary value is "null" in the first two.
inline const char* JsonTypeName(nlohmann::json::value_t type, TypeWords words) {
  using V = nlohmann::json::value_t;
  const bool schema = words == TypeWords::kSchema;
  switch (type) {
    case V::object:
      return schema ? "object" : words == TypeWords::kYaml ? "a map" : "an object";
    case V::array:
      return schema ? "array" : words == TypeWords::kYaml ? "a list" : "an array";
    case V::string:
      return schema ? "string" : "a text";
    case V::boolean:
      return schema ? "boolean" : "a boolean";
    case V::number_integer:
    case V::number_unsigned:
      return schema ? "integer" : "a number";
    case V::number_float:
      return schema ? "number" : "a number";
    case V::null:
      return "null";
    default:
      return schema ? "binary" : "null";
  }
}

}  // namespace arkvale::yaml

#endif  // ARKVALE_PLATFORM_YAML_JSON_TYPE_H_
