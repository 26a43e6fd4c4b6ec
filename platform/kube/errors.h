// Errors answered by the API server.
#ifndef ARKVALE_PLATFORM_KUBE_ERRORS_H_
#define ARKVALE_PLATFORM_KUBE_ERRORS_H_

#include <string_view>

#include "platform/status/status.h"

namespace arkvale::kube {

// Turns an answer with HTTP code `code` (not 2xx) into Status::ApiError(code, reason,
// message). When the body is a Status object, reason and message are the server's
// ("AlreadyExists", "configmaps \"x\" already exists"), as kubectl shows them; otherwise
// they follow from the code ("the server is currently unable to handle the request" for
// 503).
Status ErrorFromResponse(int code, std::string_view body);

}  // namespace arkvale::kube

#endif  // ARKVALE_PLATFORM_KUBE_ERRORS_H_
