// The build's version record and its report.
//
// The record is fixed when the program is built: CMake fills it from the git checkout the
// build comes from (git describe output, commit, branch, tag, commit time) and from the
// compiler and target. A build outside a git checkout, or configured with
// -DARKVALE_EMPTY_VERSION=ON, has every field empty. A target that sets the CMake
// property ARKVALE_EMPTY_VERSION to ON links the empty record too.
//
// Thread-safety: the record is immutable; Get and Print may be called from any thread.
#ifndef ARKVALE_VERSION_VERSION_H_
#define ARKVALE_VERSION_VERSION_H_

#include <iosfwd>
#include <string>

namespace arkvale::version {

struct Record {
  std::string Version;          // "git describe --tags" of the source (a semantic version when tagged)
  std::string VersionStrategy;  // how Version was obtained ("git-describe"), empty when it is empty
  std::string CommitHash;
  std::string GitBranch;         // empty for a detached checkout
  std::string GitTag;            // the tag of the commit itself, empty when it has none
  std::string CommitTimestamp;   // committer time, ISO 8601
  std::string ToolchainVersion;  // compiler version
  std::string Compiler;          // compiler id ("GNU", "Clang")
  std::string Platform;          // target system and processor ("linux/x86_64")
};

// The record of this build.
const Record& Get();

// Writes `record` one field per line, "Label = value": Version, VersionStrategy, GitTag,
// GitBranch, CommitHash and CommitTimestamp always, then ToolchainVersion, Compiler and
// Platform each only when not empty.
void Print(std::ostream& out, const Record& record);

}  // namespace arkvale::version

#endif  // ARKVALE_VERSION_VERSION_H_
