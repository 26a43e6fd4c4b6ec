// A directory of the run's own.
#ifndef ARKVALE_PLATFORM_FS_PRIVATE_DIR_H_
#define ARKVALE_PLATFORM_FS_PRIVATE_DIR_H_

#include <memory>
#include <string>
#include <string_view>

#include "platform/signal/signal.h"
#include "platform/status/status.h"

namespace arkvale::fs {

// A directory made by mkdtemp (mode 0700), owned: removed with everything in it on
// destruction and on a forced exit (a second signal). A failure to remove it is logged
// ("delete LABEL PATH failed:..."). Not copyable; not safe for concurrent use.
class PrivateDir {
 public:
  // In `parent` ($TMPDIR, else /tmp, when empty), named `prefix` and six random characters;
  // its path is absolute. `label` names it in texts ("private directory"). Errors: "no
  // temporary directory: ...", "create a LABEL in PARENT: ..." (kind kIo, with the errno).
  static Result<std::unique_ptr<PrivateDir>> Make(const std::string& parent, std::string_view prefix,
                                                  std::string_view label = "private directory");
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  const std::string& path() const { return path_; }

  // `text` with every occurrence of this directory's path and a following "/" removed, so
  // that paths inside it read as names relative to it.
  std::string Relative(std::string text) const;

 private:
  PrivateDir(std::string path, std::string_view label) : path_(std::move(path)), label_(label), forced_(path_) {}
  std::string path_;
  std::string label_;
  signals::RemoveOnForcedExit forced_;
};

}  // namespace arkvale::fs

#endif  // ARKVALE_PLATFORM_FS_PRIVATE_DIR_H_
