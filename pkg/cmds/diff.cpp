#include <memory>
#include <string>
#include <vector>

#include "pkg/cmds/cmds.h"
#include "pkg/diff/diff.h"
#include "platform/log/log.h"

namespace arkvale::cmds {

namespace {

constexpr char kDiffHelp[] =
    "Compare a backup archive with the cluster, or with a second archive\n"
    "\n"
    "With one archive, its objects are compared with those the cluster of --kubeconfig, --context and "
    "--api-server serves now, for the types the archive holds; with two, the archives are compared and no cluster "
    "is asked. Both sides are stripped as a backup strips an object (status, the metadata the server sets, a "
    "Service's cluster IPs), so that an untouched cluster shows no difference from its fresh backup. The "
    "selection flags and --namespace-mapping work as for restore: they name the archive's namespaces, and the "
    "other side's objects are taken from the mapped namespaces.\n"
    "\n"
    "Each differing object is named \"changed\" with a unified diff of its YAML (the archive's lines marked -, "
    "the other side's +), \"only in archive\", or \"only in cluster\" (\"only in other\" for a second archive); "
    "a count line ends the output. Values of Secrets are never shown: a changed value shows as a short digest of "
    "each side, keyed anew on every run. Where the cluster's object only adds fields to the archived one, the "
    "server is asked for a dry run of the archived object, and fields it would add as defaults are no "
    "difference (without the right to update, the plain comparison stands). -o json writes one JSON document "
    "with the keys archive, other, differences and total.\n"
    "\n"
    "Exit status: 0 when there is no difference, 1 when there are differences, 255 when the comparison could "
    "not be made (bad flags, cluster connection, an archive that cannot be read, a type the cluster does not "
    "let you list; the error is printed on standard output instead of the report).";

}  // namespace

std::unique_ptr<cli::Command> NewCmdDiff() {
  auto cmd = std::make_unique<cli::Command>("diff ARCHIVE [OTHER]",
                                            "Compare a backup archive with the cluster or a second archive", kDiffHelp);
  auto o = std::make_shared<diff::Options>();
  cli::FlagSet& f = cmd->Flags();
  addConnectionFlags(f, &o->KubeConf, &o->ApiServer, &o->Context);
  f.StringVarP(&o->Output, "output", 'o', "", "Output format: json (default: text)");
  addArchiveLimitFlags(f, &o->MaxEntries, &o->MaxEntrySize, &o->MaxTotalSize);
  addArchiveReadFlags(f, &o->Keys.identityFile, &o->Keys.passphraseFile, &o->SkipVerify);
  restore::Options& s = o->Selection;
  addSelectionFlags(f, &s);
  f.StringSliceVarP(&s.NamespaceMapping, "namespace-mapping", 0, {},
                    "Compare the archive's objects of namespace OLD with the other side's objects of namespace NEW. "
                    "The form is 'OLD=NEW'; repeat it or separate pairs by commas. Eg. 'shop=shop-copy'");

  cmd->run = [o](cli::Command& self, const std::vector<std::string>& args) -> Status {
    if (args.empty() || args.size() > 2) return Status::Errorf("accepts 1 or 2 arg(s), received {}", args.size());
    o->Archive = args[0];
    o->Other = args.size() == 2 ? args[1] : "";
    return diff::ProcessDiff(*o, self.Out());
  };
  return cmd;
}

}  // namespace arkvale::cmds
