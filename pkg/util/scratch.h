// Helpers of the commands that only read an archive (inspect, diff): a private scratch
// directory to unpack it into, made in the system's temporary directory and removed with
// everything in it when its owner ends, and names from the archive made safe to show.
#ifndef ARKVALE_PKG_UTIL_SCRATCH_H_
#define ARKVALE_PKG_UTIL_SCRATCH_H_

#include <memory>
#include <string>
#include <string_view>

#include "pkg/util/archive.h"
#include "platform/signal/signal.h"
#include "platform/status/status.h"

namespace arkvale::util {

// A directory of its own in $TMPDIR (else /tmp), created exclusively with mode 0700. Owns
// the directory: the destructor removes it with everything in it and logs a failure to do
// so ("delete scratch dir PATH failed:..."); a forced exit (a second signal) removes it too.
// Not copyable; not safe for concurrent use.
class ScratchDir {
 public:
  // `prefix` begins the directory's name ("arkvale-inspect-"). Errors: "no temporary
  // directory: ...", "create a scratch directory in TMP: ...".
  static Result<std::unique_ptr<ScratchDir>> Make(std::string_view prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

  // `text` with every occurrence of this directory's path and a following "/" removed, so
  // that paths read as names inside the archive.
  std::string Relative(std::string text) const;

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)), forced_(path_) {}
  std::string path_;
  signals::RemoveOnForcedExit forced_;
};

// Extracts `archive` under `limits` into `dir` (DeCompress) and returns the archive's top
// directory there. Error "cannot extract ARCHIVE: ..." with DeCompress's text, paths inside
// `dir` given relative to it, and for an exceeded limit which flag raises it; ARCHIVE is
// `shownAs` when given (the name the user gave for a fetched or decrypted copy).
Result<std::string> ExtractInto(const ScratchDir& dir, const std::string& archive, const ArchiveLimits& limits,
                                const std::string& shownAs = "");

// `text` with control characters and DEL shown as \xNN, so that names from an archive
// cannot drive the terminal. Thread-safe.
std::string Printable(std::string_view text);

}  // namespace arkvale::util

#endif  // ARKVALE_PKG_UTIL_SCRATCH_H_
