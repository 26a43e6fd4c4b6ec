// The content filter: strips from an object what a backup does not keep - its status, and
// a Service's cluster IP addresses. It works in place on a private copy of the object's
// content and keeps no state of its own.
#ifndef ARKVALE_PKG_UTIL_FILTER_FILTER_H_
#define ARKVALE_PKG_UTIL_FILTER_FILTER_H_

#include "platform/kube/object.h"
#include "platform/status/status.h"

namespace arkvale::filter {

// An object's content: the string-keyed map of its fields.
using ContentFilter = kube::Object;

// Removes the top-level "status" of any object and, when "kind" is exactly "Service", the
// spec's "clusterIP" and "clusterIPs". Fails only for a Service whose spec is missing or
// not a map: "failed to filter service: ...".
Status FilterInvalidAttributes(ContentFilter& content);

// The Service step: removes "clusterIP" and "clusterIPs" from the Service's "spec" map, keeping every other
// field. Fails, changing nothing, when that map is missing or not a map.
Status filterService(ContentFilter& content);

}  // namespace arkvale::filter

#endif  // ARKVALE_PKG_UTIL_FILTER_FILTER_H_
