#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pkg/backup/upload.h"
#include "pkg/cmds/cmds.h"
#include "pkg/selection/selection.h"
#include "platform/log/log.h"

namespace arkvale::cmds {
namespace {

// A positive length of time written as kubectl writes it: "90s", "5m", "1h30m", "1.5h".
class durationValue final : public cli::Value {
 public:
  durationValue(std::chrono::nanoseconds* p, std::chrono::nanoseconds value) : p_(p) { *p_ = value; }
  Status Set(std::string_view text) override {
    Result<std::chrono::nanoseconds> d = parseDuration(text);
    if (!d.ok()) return d.status();
    *p_ = *d;
    return Status();
  }
  std::string String() const override {
    auto total = std::chrono::duration_cast<std::chrono::seconds>(*p_).count();
    std::string out;
    if (total >= 3600) out += fmt::format("{}h", total / 3600);
    if (total >= 60) out += fmt::format("{}m", total % 3600 / 60);
    out += fmt::format("{}s", total % 60);
    return out;
  }
  std::string_view Type() const override { return "duration"; }

 private:
  static Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
    const std::string original(text);
    const Status bad = Status::Errorf("time: invalid duration \"{}\"", original);
    if (text.empty()) return bad;
    double total = 0;
    while (!text.empty()) {
      size_t n = 0;
      while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
      if (n == 0) return bad;
      double value = 0;
      try {
        size_t used = 0;
        value = std::stod(std::string(text.substr(0, n)), &used);
        if (used != n) return bad;
      } catch (const std::exception&) {
        return bad;
      }
      text.remove_prefix(n);
      size_t u = 0;
      while (u < text.size() && !((text[u] >= '0' && text[u] <= '9') || text[u] == '.')) ++u;
      const std::string_view unit = text.substr(0, u);
      text.remove_prefix(u);
      double scale = 0;
      if (unit == "ms") {
        scale = 1e-3;
      } else if (unit == "s") {
        scale = 1;
      } else if (unit == "m") {
        scale = 60;
      } else if (unit == "h") {
        scale = 3600;
      } else {
        return bad;
      }
      total += value * scale;
    }
    if (!(total > 0) || total > 1e9) return Status::Errorf("the duration \"{}\" must be positive", original);
    return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(total * 1e9)));
  }

  std::chrono::nanoseconds* p_;
};

}  // namespace

Status validateBackupOptions(const backup::Options& options) { return selection::CheckNamespaceFlags(options); }

void addSelectionFlags(cli::FlagSet& f, selection::Selection* s) {
  f.StringSliceVarP(&s->Namespaces, "namespace", 'n', {}, "Only dump objects from this namespace");
  f.StringSliceVarP(&s->ExcludeNamespaces, "exclude-namespaces", 'e', {},
                    "Namespaces to exclude. Eg. 'temp' excludes every namespace whose name contains it. This "
                    "collects all namespaces and then filters them. Don't use it with the namespace flag.");
  f.StringSliceVarP(&s->ExcludeKind, "exclude-kind", 'x', {}, "Resource kind to exclude. Eg. 'deployment'");
  f.StringSliceVarP(&s->IncludeKind, "include-kind", 'i', {}, "Resource kind to include. Eg. 'deployment'");
  f.StringSliceVarP(&s->ExcludeObj, "exclude-object", 'y', {},
                    "Object to exclude. The form is '<kind>:<namespace>/<name>',namespace can be empty when object "
                    "is not namespaced. Eg. 'configmap:kube-system/kube-dns'");
  f.StringSliceVarP(&s->IncludeObj, "include-object", 'z', {},
                    "Object to include. The form is '<kind>:<namespace>/<name>',namespace can be empty when object "
                    "is not namespaced. Eg. 'configmap:kube-system/kube-dns'");
}

std::unique_ptr<cli::Command> NewCmdBackup(BackupDriver process) {
  auto cmd = std::make_unique<cli::Command>("backup", "Backup Workload Data as yaml files");
  cmd->silence_errors = true;
  cmd->silence_usage = true;
  auto o = std::make_shared<backup::Options>();
  cli::FlagSet& f = cmd->PersistentFlags();
  addConnectionFlags(f, &o->KubeConf, &o->ApiServer, &o->Context);
  addSelectionFlags(f, o.get());
  f.StringVarP(&o->Selector, "selector", 'l', "",
               "Label selector: only objects whose labels match it are backed up, in every type and namespace. "
               "Equality- and set-based requirements, comma-separated, all of which must hold. Eg. "
               "'app=web,tier!=db', 'env in (prod,staging)', '!canary'");
  f.BoolVarP(&o->NoOwnerRef, "exclude-having-owner-ref", 'w', false,
             "Exclude all objects having an Owner Reference. The default value is false. The equal sign (=) must "
             "be added when a Boolean parameter is transferred, for example, -w=true. -w  true does not take "
             "effect, and the default value will be used.");
  f.StringVarP(&o->LocalDir, "local-dir", 'd', "./arkvale-dump", "Where to dump yaml files");
  f.VarP(std::make_unique<durationValue>(&o->SyncTimeout, std::chrono::minutes(5)), "sync-timeout", 0,
         "How long each resource type may take to be listed for the first time before the backup gives it up and "
         "fails, naming it. Eg. '90s', '10m'");

  f.StringSliceVarP(&o->EncryptTo, "encrypt-to", 0, {},
                    "Encrypt the archive (age format, LOCAL-DIR.zip.age) to this age recipient (age1...); repeatable. "
                    "Decrypt with 'age -d -i KEY-FILE' or read it with --identity");
  f.StringVarP(&o->EncryptToFile, "encrypt-to-file", 0, "",
               "Encrypt the archive to the age recipients listed in this file, one a line ('#' comments)");
  f.StringVarP(&o->PassphraseFile, "passphrase-file", 0, "",
               "Encrypt the archive with the passphrase in this file's first line (age's scrypt mode, 'age -d' "
               "asks for it)");

  f.StringVarP(&o->Report, "report", 0, "",
               "Write the apiVersion, kind, namespace and exact name of each object backed up to this file as JSON, "
               "mode 0600, also when the backup fails");

  cmd->run = [o, process = std::move(process)](cli::Command&, const std::vector<std::string>&) -> Status {
    ARK_RETURN_IF_ERROR(validateBackupOptions(*o));
    Status s = backup::WithObjectStore(*o, process);
    if (!s.ok()) ARK_ERRORF("processing backup fail: {}", s.message());
    return s;
  };
  return cmd;
}

}  // namespace arkvale::cmds
