/*
 * Builds the command that checks a backup archive and counts its objects. Flag parsing fills a
 * shared options object; when the command runs, its closure adds the archive argument and hands
 * the options with the command's output stream to the inspection, whose status it returns
 * unchanged.
 */
#include <memory>
#include <string>
#include <vector>

#include "pkg/cmds/cmds.h"
#include "pkg/inspect/inspect.h"

namespace arkvale::cmds {

namespace {

constexpr char kInspectHelp[] =
    "Check a backup archive without a cluster and count its objects\n"
    "\n"
    "The archive is extracted under the restore's limits into a scratch directory of its own in $TMPDIR (else "
    "/tmp), which is removed again; every object file is read and decoded as a restore reads it. The table lists "
    "the objects per namespace and kind with the bytes of their files; cluster-scoped objects show the namespace "
    "<cluster> (in JSON the empty text). -o json writes one JSON document with the keys archive, kinds, total, "
    "problems and ignored.\n"
    "\n"
    "Exit status: 0 when every object file was read; 2 when the archive was extracted but some object files cannot "
    "be read or decoded (each is named; a restore of this archive would stop at the first of them); 255 when the "
    "archive cannot be inspected (missing, not a zip archive, truncated, over a limit; the error is printed on "
    "standard output instead of the table).";

}  // namespace

std::unique_ptr<cli::Command> NewCmdInspect() {
  auto cmd =
      std::make_unique<cli::Command>("inspect ARCHIVE", "Check a backup archive and count its objects", kInspectHelp);
  // The flags write through raw pointers into this object. The closure in run holds a share of it,
  // so those pointers stay valid after this function returns for as long as run is kept; a local
  // object would leave them dangling.
  auto o = std::make_shared<inspect::Options>();
  cli::FlagSet& f = cmd->Flags();
  f.StringVarP(&o->Output, "output", 'o', "", "Output format: json (default: a table)");
  addArchiveLimitFlags(f, &o->MaxEntries, &o->MaxEntrySize, &o->MaxTotalSize);
  addArchiveReadFlags(f, &o->Identity, &o->PassphraseFile, &o->SkipVerify);

  // The count is checked first because args[0] is read next. No argument or two arguments end here
  // with an error, before the archive is touched.
  cmd->run = [o](cli::Command& self, const std::vector<std::string>& args) -> Status {
    if (args.size() != 1) return Status::Errorf("accepts 1 arg(s), received {}", args.size());
    o->Archive = args[0];
    return inspect::ProcessInspect(*o, self.Out());
  };
  return cmd;
}

}  // namespace arkvale::cmds
