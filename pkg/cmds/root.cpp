#include "pkg/cmds/cmds.h"
#include "platform/log/log.h"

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
  root->persistent_pre_run = [verbosity](cli::Command& cmd, const std::vector<std::string>&) {
    if (cmd.FindFlag("v")->changed) log::SetVerbosity(*verbosity);
    return Status();
  };

  root->AddCommand(NewCmdVersion(drivers.version));
  root->AddCommand(NewCmdBackup(drivers.backup));
  root->AddCommand(NewCmdRestore(drivers.restore));
  root->AddCommand(NewCmdInspect());
  root->AddCommand(NewCmdDiff());
  return root;
}

}  // namespace arkvale::cmds
