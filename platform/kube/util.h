// Small helpers shared by the files of this module; not part of its interface.
#ifndef ARKVALE_PLATFORM_KUBE_UTIL_H_
#define ARKVALE_PLATFORM_KUBE_UTIL_H_

#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace arkvale::kube::internal {

// `url` with its user information replaced: "https://admin:pw@host/x" becomes
// "https://***@host/x". Every URL shown in an error text or a log line passes through it.
std::string HideUserInfo(std::string_view url);

// The scheme of `url` in lower case ("https" of "HTTPS://host"), or "" when it has none.
std::string UrlScheme(std::string_view url);

// Standard base64 with padding. Decode fails on any character outside the alphabet
// (line breaks are skipped) and on bad padding.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

// Percent-encodes a URL query value or path segment (RFC 3986 unreserved kept).
std::string QueryEscape(std::string_view text);

}  // namespace arkvale::kube::internal

#endif  // ARKVALE_PLATFORM_KUBE_UTIL_H_
