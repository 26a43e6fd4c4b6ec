// The backup run: connects to the cluster, records every selected object into a fresh dump
// directory LocalDir-YYYYMMDDhhmmss, packs it into the archive LocalDir + ".zip" and
// removes the directory again, on success and failure alike.
//
// A run that could not capture everything still writes the archive of what it captured,
// then fails naming the types whose listing was not captured and the number of objects
// that were not recorded.
//
// One backup runs per process; ProcessBackup is called on one thread.
#ifndef ARKVALE_PKG_BACKUP_BACKUP_H_
#define ARKVALE_PKG_BACKUP_BACKUP_H_

#include <string>
#include <vector>

#include "pkg/backup/options.h"
#include "pkg/controller/controller.h"
#include "pkg/selection/selection.h"
#include "platform/status/status.h"

namespace arkvale::backup {

// Backs up the cluster that `options` select into the archive options.LocalDir + ".zip",
// with its manifest (pkg/util/manifest.h); encrypted in the age format into
// options.LocalDir + ".zip.age" when the options name recipients or a passphrase file.
Status ProcessBackup(const Options& options);

// The form checks of the selection flags (pkg/selection, shared with restore and diff).
using selection::IsDNS1123Label;
using selection::IsObjectSelector;

// The object files' YAML form (platform/yaml's Marshal) for the controllers.
class YamlSerializer final : public controller::Serializer {
 public:
  Result<std::string> ToYaml(const kube::Object& obj) const override;
};

}  // namespace arkvale::backup

#endif  // ARKVALE_PKG_BACKUP_BACKUP_H_
