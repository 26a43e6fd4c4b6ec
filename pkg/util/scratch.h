// Helpers of the commands that only read an archive (inspect, diff): unpacking it into a
// private scratch directory (fs::PrivateDir, made by MakeScratchDir) and names from the
// archive made safe to show.
#ifndef ARKVALE_PKG_UTIL_SCRATCH_H_
#define ARKVALE_PKG_UTIL_SCRATCH_H_

#include <memory>
#include <string>
#include <string_view>

#include "pkg/util/archive.h"
#include "platform/fs/private_dir.h"
#include "platform/status/status.h"

namespace arkvale::util {

// A private directory in $TMPDIR (else /tmp) whose name begins with `prefix`
// ("arkvale-inspect-"). Errors: "no temporary directory: ...", "create a scratch directory
// in TMP: ...".
Result<std::unique_ptr<fs::PrivateDir>> MakeScratchDir(std::string_view prefix);

// Extracts `archive` under `limits` into `dir` (DeCompress) and returns the archive's top
// directory there. Error "cannot extract ARCHIVE: ..." with DeCompress's text, paths inside
// `dir` given relative to it, and for an exceeded limit which flag raises it; ARCHIVE is
// `shownAs` when given (the name the user gave for a fetched or decrypted copy).
Result<std::string> ExtractInto(const fs::PrivateDir& dir, const std::string& archive, const ArchiveLimits& limits,
                                const std::string& shownAs = "");

// `text` with control characters and DEL shown as \xNN, so that names from an archive
// cannot drive the terminal. Thread-safe.
std::string Printable(std::string_view text);

}  // namespace arkvale::util

#endif  // ARKVALE_PKG_UTIL_SCRATCH_H_
