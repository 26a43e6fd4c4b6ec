#include "pkg/cmds/cmds.h"
#include "platform/log/log.h"

namespace arkvale::cmds {

std::unique_ptr<cli::Command> NewCmdRestore(RestoreDriver process) {
  auto cmd = std::make_unique<cli::Command>("restore", "ProcessRestore from backup");
  auto o = std::make_shared<restore::Options>();
  cli::FlagSet& f = cmd->PersistentFlags();
  addConnectionFlags(f, &o->KubeConf, &o->ApiServer, &o->Context);
  f.StringVarP(&o->RestoreConf, "restore-conf", 'f', "", "restore conf file");
  f.StringVarP(&o->LocalDir, "local-dir", 'd', "./arkvale-dump.zip", "Where to restore");

  // A failed restore is only logged: the command succeeds.
  cmd->run = [o, process = std::move(process)](cli::Command&, const std::vector<std::string>&) -> Status {
    if (Status s = process(*o); !s.ok()) ARK_ERRORF("processing restore fail: {}", s.message());
    return Status();
  };
  return cmd;
}

}  // namespace arkvale::cmds
