/*
 * Turns whichever version record the caller passes into labelled text lines on the caller's
 * stream.
 */
#include "version/version.h"

#include <ostream>

namespace arkvale::version {

void Print(std::ostream& out, const Record& record) {
  // Tests compare this text exactly, including the space left after "=" when a value is empty; the
  // order differs from the field order in Record.
  out << "Version = " << record.Version << "\n";
  out << "VersionStrategy = " << record.VersionStrategy << "\n";
  out << "GitTag = " << record.GitTag << "\n";
  out << "GitBranch = " << record.GitBranch << "\n";
  out << "CommitHash = " << record.CommitHash << "\n";
  out << "CommitTimestamp = " << record.CommitTimestamp << "\n";
  // An empty value drops its whole line, label included.
  if (!record.ToolchainVersion.empty()) out << "ToolchainVersion = " << record.ToolchainVersion << "\n";
  if (!record.Compiler.empty()) out << "Compiler = " << record.Compiler << "\n";
  if (!record.Platform.empty()) out << "Platform = " << record.Platform << "\n";
}

}  // namespace arkvale::version
