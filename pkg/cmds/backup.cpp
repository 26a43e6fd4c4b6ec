#include "pkg/cmds/cmds.h"
#include "platform/log/log.h"

namespace arkvale::cmds {

Status validateBackupOptions(const backup::Options& options) {
  if (!options.Namespaces.empty() && !options.ExcludeNamespaces.empty()) {
    return Status::Error("cannot use both namespace and exclude-namespaces flags at the same time");
  }
  return Status();
}

std::unique_ptr<cli::Command> NewCmdBackup(BackupDriver process) {
  auto cmd = std::make_unique<cli::Command>("backup", "Backup Workload Data as yaml files");
  cmd->silence_errors = true;
  cmd->silence_usage = true;
  auto o = std::make_shared<backup::Options>();
  cli::FlagSet& f = cmd->PersistentFlags();
  addConnectionFlags(f, &o->KubeConf, &o->ApiServer, &o->Context);
  f.StringSliceVarP(&o->Namespaces, "namespace", 'n', {}, "Only dump objects from this namespace");
  f.StringSliceVarP(&o->ExcludeNamespaces, "exclude-namespaces", 'e', {},
                    "Namespaces to exclude. Eg. 'temp.*' as regexes. This collects all namespaces and then filters "
                    "them. Don't use it with the namespace flag.");
  f.StringSliceVarP(&o->ExcludeKind, "exclude-kind", 'x', {}, "Resource kind to exclude. Eg. 'deployment'");
  f.StringSliceVarP(&o->IncludeKind, "include-kind", 'i', {}, "Resource kind to include. Eg. 'deployment'");
  f.StringSliceVarP(&o->ExcludeObj, "exclude-object", 'y', {},
                    "Object to exclude. The form is '<kind>:<namespace>/<name>',namespace can be empty when object "
                    "is not namespaced. Eg. 'configmap:kube-system/kube-dns'");
  f.StringSliceVarP(&o->IncludeObj, "include-object", 'z', {},
                    "Object to include. The form is '<kind>:<namespace>/<name>',namespace can be empty when object "
                    "is not namespaced. Eg. 'configmap:kube-system/kube-dns'");
  f.BoolVarP(&o->NoOwnerRef, "exclude-having-owner-ref", 'w', false,
             "Exclude all objects having an Owner Reference. The default value is false. The equal sign (=) must "
             "be added when a Boolean parameter is transferred, for example, -w=true. -w  true does not take "
             "effect, and the default value will be used.");
  f.StringVarP(&o->LocalDir, "local-dir", 'd', "./arkvale-dump", "Where to dump yaml files");

  cmd->run = [o, process = std::move(process)](cli::Command&, const std::vector<std::string>&) -> Status {
    ARK_RETURN_IF_ERROR(validateBackupOptions(*o));
    Status s = process(*o);
    if (!s.ok()) ARK_ERRORF("processing backup fail: {}", s.message());
    return s;
  };
  return cmd;
}

}  // namespace arkvale::cmds
