// What a backup keeps of a Job's end. A Job's status is not kept, but a restore must know
// whether the Job had finished: created anew, a finished Job would run its pods again.
#ifndef ARKVALE_PKG_UTIL_FILTER_JOB_H_
#define ARKVALE_PKG_UTIL_FILTER_JOB_H_

#include "platform/kube/object.h"

namespace arkvale::filter {

// The annotation written on a Job that had finished: its value is the type of the condition
// the Job ended with, "Complete" or "Failed".
inline constexpr char kFinishedJobAnnotation[] = "backup.arkvale.io/finished";

// On a batch Job whose status holds a "Complete" or "Failed" condition of status "True",
// sets kFinishedJobAnnotation to that condition's type (before the status is removed).
// Other objects, and Jobs that had not finished, are left as they are. No state; works in
// place.
void recordFinishedJob(kube::Object& content);

}  // namespace arkvale::filter

#endif  // ARKVALE_PKG_UTIL_FILTER_JOB_H_
