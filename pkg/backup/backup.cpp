#include "pkg/backup/backup.h"

namespace arkvale::backup {

// Placeholder until the backup pipeline is in place.
Status ProcessBackup(const Options& /*options*/) { return Status::Error("backup is not implemented"); }

}  // namespace arkvale::backup
