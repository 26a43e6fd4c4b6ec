// Small helpers shared by the files of this module; not part of its interface.
#ifndef ARKVALE_PLATFORM_KUBE_UTIL_H_
#define ARKVALE_PLATFORM_KUBE_UTIL_H_

#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace arkvale::kube::internal {

// The text of an errno value as Go prints it: "no such file or directory".
std::string ErrnoText(int err);

// Reads a whole file. Error: "open PATH: no such file or directory".
Result<std::string> ReadFile(const std::string& path);

// Standard base64 with padding. Decode fails on any character outside the alphabet
// (line breaks are skipped) and on bad padding.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

// Percent-encodes a URL query value or path segment (RFC 3986 unreserved kept).
std::string QueryEscape(std::string_view text);

}  // namespace arkvale::kube::internal

#endif  // ARKVALE_PLATFORM_KUBE_UTIL_H_
