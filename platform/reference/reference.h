// Container image references: the registry reference grammar, parsed strictly.
//
//   reference  := name [ ":" tag ] [ "@" digest ]
//   name       := [ domain "/" ] component ( "/" component )*      at most 255 characters
//   domain     := host [ ":" port ]
//   host       := label ( "." label )*  |  "[" ipv6-hex-and-colons "]"
//   label      := [a-zA-Z0-9] | [a-zA-Z0-9] [a-zA-Z0-9-]* [a-zA-Z0-9]
//   port       := [0-9]+
//   component  := [a-z0-9]+ ( ( "." | "_" | "__" | "-"+ ) [a-z0-9]+ )*
//   tag        := [A-Za-z0-9_] [A-Za-z0-9_.-]{0,127}
//   digest     := algorithm ":" hex           algorithm sha256, sha384 or sha512, with
//                                             exactly 64, 96 or 128 lower-case hex digits
//
// Parsing adds nothing: no default registry, no default path component, no default tag.
// When the first component of a name can be read as a domain and more components follow,
// it is taken as the domain (so "library/nginx" has the domain "library"); callers that
// need to know whether a name really names a registry host decide that themselves.
//
// Thread-safety: pure functions, no state.
#ifndef ARKVALE_PLATFORM_REFERENCE_REFERENCE_H_
#define ARKVALE_PLATFORM_REFERENCE_REFERENCE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace arkvale::reference {

// Longest repository name, domain included.
inline constexpr std::size_t kNameTotalLengthMax = 255;

// A parsed reference. `name` is never empty; the other parts are empty when absent.
struct Reference {
  std::string name;    // repository name: domain, "/", path (or the path alone)
  std::string domain;  // registry host with optional port
  std::string path;    // the name without its domain
  std::string tag;
  std::string digest;  // "algorithm:hex"
  bool operator==(const Reference&) const = default;
};

// Parses `text` as a whole. Errors:
//   "repository name must have at least one component"    empty text
//   "repository name must be lowercase"                   would parse in lower case
//   "repository name must not be more than 255 characters"
//   "unsupported digest algorithm"                        an algorithm other than the three
//   "invalid checksum digest length"                      wrong number of hex digits
//   "invalid checksum digest format"                      upper-case hex digits
//   "invalid reference format"                            anything else that does not fit
Result<Reference> Parse(std::string_view text);

}  // namespace arkvale::reference

#endif  // ARKVALE_PLATFORM_REFERENCE_REFERENCE_H_
