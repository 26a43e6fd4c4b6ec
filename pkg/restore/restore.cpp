#include "pkg/restore/restore.h"

namespace arkvale::restore {

// Placeholder until the restore is in place.
Status ProcessRestore(const Options& /*options*/) { return Status::Error("restore is not implemented"); }

}  // namespace arkvale::restore
