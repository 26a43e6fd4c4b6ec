/*
 * Builds the root of the command tree and hangs the subcommands under it. Its persistent flags
 * write into shared heap values, and the pre-run step passes what was parsed on to the log and
 * object store settings. Version, backup and restore receive their part of the drivers; the other
 * commands are built without any.
 */
#include "pkg/cmds/cmds.h"
#include "platform/log/log.h"
#include "platform/objectstore/settings.h"

namespace arkvale::cmds {

std::unique_ptr<cli::Command> NewRootCmd(const Drivers& drivers) {
  constexpr char kDescription[] = "arkvale by Obu - Backup & Restore Workload Data as yaml files";
  auto root = std::make_unique<cli::Command>("arkvale", kDescription, kDescription);
  root->silence_errors = true;
  root->silence_usage = true;

  // Owned by the pre-run step, which lives as long as the tree.
  auto verbosity = std::make_shared<int>(0);
  root->PersistentFlags().IntVarP(verbosity.get(), "v", 'v', 0,
                                  "Log verbosity: verbose log messages up to this level are written to standard "
                                  "error (4 shows the backup's progress)");
  auto s3 = std::make_shared<objectstore::Overrides>();
  root->PersistentFlags().StringVarP(&s3->endpoint, "s3-endpoint", 0, "",
                                     "Object store endpoint for s3:// archives (default: AWS_ENDPOINT_URL, else the "
                                     "profile's endpoint_url, else AWS S3 of the region); https, or http for a "
                                     "loopback address");
  root->PersistentFlags().BoolVarP(&s3->path_style, "s3-path-style", 0, false,
                                   "Address buckets in the URL path (https://host/BUCKET/KEY) instead of the host "
                                   "name, for object stores that need it");
  // The values are read when this step runs, not when the tree is built, because until parsing
  // they hold only the defaults.
  root->persistent_pre_run = [verbosity, s3](cli::Command& cmd, const std::vector<std::string>&) {
    // Without the flag, the level in force stays untouched; an explicit "-v 0" still counts as
    // changed and sets it to 0.
    if (cmd.FindFlag("v")->changed) log::SetVerbosity(*verbosity);
    // Unlike the verbosity, this is handed over even when neither flag was given: then the
    // endpoint is empty and path_style is false.
    objectstore::SetCommandLineOverrides(*s3);
    return Status();
  };

  root->AddCommand(NewCmdVersion(drivers.version));
  root->AddCommand(NewCmdBackup(drivers.backup));
  root->AddCommand(NewCmdRestore(drivers.restore));
  root->AddCommand(NewCmdInspect());
  root->AddCommand(NewCmdVerify());
  root->AddCommand(NewCmdList());
  root->AddCommand(NewCmdDiff());
  return root;
}

}  // namespace arkvale::cmds
