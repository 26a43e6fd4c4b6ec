// The content filter: strips from an object what a backup does not keep - its status, and
// the cluster IP addresses the API server allocated to a Service. It works in place on a private copy of the object's
// content and keeps no state of its own.
#ifndef ARKVALE_PKG_UTIL_FILTER_FILTER_H_
#define ARKVALE_PKG_UTIL_FILTER_FILTER_H_

#include "platform/kube/object.h"
#include "platform/status/status.h"

namespace arkvale::filter {

// Removes the top-level "status" of any object and, when "kind" is exactly "Service", the
// spec's allocated "clusterIP" and "clusterIPs" (a headless Service keeps its "None"). Fails only for a Service whose
// spec is missing or not a map: "failed to filter service: ...".
Status FilterInvalidAttributes(kube::Object& content);

// The Service step: removes "clusterIP" and "clusterIPs" from the Service's "spec" map, keeping every other
// field. A headless Service ("clusterIP" is "None") keeps both: that value is no allocated address. Fails, changing
// nothing, when that map is missing or not a map.
Status filterService(kube::Object& content);

}  // namespace arkvale::filter

#endif  // ARKVALE_PKG_UTIL_FILTER_FILTER_H_
