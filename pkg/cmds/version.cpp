/*
 * Prints the binary's version, in short or full form, and can then test it against a semantic
 * version constraint. Printing comes first, so a failed check still leaves the version on the
 * output.
 */
#include "pkg/cmds/cmds.h"
#include "platform/log/log.h"
#include "platform/semver/semver.h"

namespace arkvale::cmds {
namespace {

struct VersionOptions {
  bool short_output = false;
  std::string check;
};

// The constraint is parsed first, so a malformed one is reported even if the version is malformed
// too. For example, version 1.4.0 with ">=1.5.0" parses on both sides and then returns the "fails
// to meet" error.
Status checkVersion(const std::string& text, const std::string& check) {
  auto constraint = semver::NewConstraint(check);
  if (!constraint.ok()) return Status::Errorf("failed to parse --check: {}", constraint.status().message());
  auto v = semver::NewVersion(text);
  if (!v.ok()) return Status::Errorf("failed to parse version: {}", v.status().message());
  if (!constraint->Check(*v)) {
    return Status::Errorf("version {} fails to meet constraint {}", log::Quote(v->String()),
                          log::Quote(constraint->String()));
  }
  return Status();
}

}  // namespace

std::unique_ptr<cli::Command> NewCmdVersion(const version::Record& record) {
  auto cmd = std::make_unique<cli::Command>("version", "Prints binary version number.");
  auto o = std::make_shared<VersionOptions>();
  cmd->Flags().BoolVarP(&o->short_output, "short", 0, false, "Print just the version number.");
  cmd->Flags().StringVarP(&o->check, "check", 0, "", "Check version constraint");
  // The record is captured by value, so the closure does not depend on the caller's reference.
  cmd->run = [o, record](cli::Command& cmd, const std::vector<std::string>&) -> Status {
    if (o->short_output) {
      // No newline is added after the number.
      cmd.Out() << record.Version;
    } else {
      version::Print(cmd.Out(), record);
    }
    if (o->check.empty()) return Status();
    return checkVersion(record.Version, o->check);
  };
  return cmd;
}

}  // namespace arkvale::cmds
