#include "pkg/backup/backup.h"

#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "pkg/backup/archive_run.h"
#include "pkg/client/client.h"
#include "pkg/event/event.h"
#include "pkg/observer/observer.h"
#include "pkg/recorder/recorder.h"
#include "pkg/report/report.h"
#include "pkg/selection/selection.h"
#include "pkg/util/archive.h"
#include "pkg/util/archive_file.h"
#include "pkg/util/loader.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/log/progress_line.h"
#include "platform/signal/signal.h"
#include "platform/sync/select.h"
#include "platform/yaml/yaml.h"

namespace arkvale::backup {
namespace {

constexpr std::chrono::seconds kGcInterval{300};
constexpr std::chrono::milliseconds kProgressPeriod{250};

// LocalDir + "-" + the local time as 14 digits.
std::string dumpDirName(const std::string& localDir) {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  std::array<char, 16> digits{};
  std::strftime(digits.data(), digits.size(), "%Y%m%d%H%M%S", &local);
  return localDir + "-" + digits.data();
}

// Archives `backupDir` with its manifest into `archive` (util::WriteArchive).
Status runBackup(const std::string& backupDir, const std::string& archive, util::Manifest run,
                 const std::optional<age::EncryptTo>& encryption) {
  Status s = util::WriteArchive(backupDir, archive, std::move(run), encryption);
  if (!s.ok()) ARK_ERRORF("compress backup dir failed:{}", s.message());
  return s;
}

// On a terminal, a line on standard error that shows how far the capture is, redrawn
// until the object is destroyed.
class Progress {
 public:
  Progress(std::shared_ptr<observer::Observer> obs, std::shared_ptr<recorder::Listener> rec)
      : obs_(std::move(obs)), rec_(std::move(rec)) {
    if (!line_.enabled()) return;
    thread_ = std::thread([this] {
      do {
        draw();
      } while (!stop_.WaitFor(kProgressPeriod));
      line_.Clear();
    });
  }
  ~Progress() {
    stop_.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void draw() {
    int selected = 0, settled = 0;
    for (const observer::ControllerReport& r : obs_->Reports()) {
      ++selected;
      if (r.settled) ++settled;
    }
    line_.Show(
        fmt::format("backup: {} of {} types synced, {} objects written", settled, selected, rec_->GetStats().objects));
  }

  const std::shared_ptr<observer::Observer> obs_;
  const std::shared_ptr<recorder::Listener> rec_;
  log::ProgressLine line_{STDERR_FILENO};
  sync::Signal stop_;
  std::thread thread_;
};

// The error of a run that did not capture everything, or OK.
Status incompleteness(const std::vector<observer::ControllerReport>& reports) {
  std::vector<std::string> uncaptured, lossy;
  int64_t lost = 0;
  for (const observer::ControllerReport& r : reports) {
    if (!r.syncError.ok()) uncaptured.push_back(r.type);
    if (r.lostObjects > 0) {
      lost += r.lostObjects;
      lossy.push_back(r.type);
    }
  }
  if (uncaptured.empty() && lost == 0) return Status();
  std::string msg = "backup incomplete:";
  if (!uncaptured.empty()) {
    msg += fmt::format(" the listing of {} types was not captured: {}", uncaptured.size(), log::List(uncaptured));
  }
  if (lost > 0) {
    if (!uncaptured.empty()) msg += ";";
    msg += fmt::format(" {} objects of {} were not recorded", lost, log::List(lossy));
  }
  return Status::Error(msg);
}

// What a run with --report captured, for its report.
struct Captured {
  std::vector<report::Identity> objects;  // every object file of the dump, by path
  bool archived = false;                  // the archive holding them was written
};

// The identities of the objects in the dump directory `dir`, read back from their files: a
// file's name masks nothing, but it does not hold the apiVersion, and names may hold '-'.
std::vector<report::Identity> dumpedObjects(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file(ec) && util::IsObjectFileName(name) && !name.starts_with(".")) {
      files.push_back(it->path().string());
    }
  }
  if (ec) ARK_WARNINGF("the report may lack objects: list the dump {}: {}", dir, ec.message());
  std::sort(files.begin(), files.end());
  std::vector<report::Identity> out;
  out.reserve(files.size());
  for (const std::string& path : files) {
    Result<std::string> text = util::ReadObjectFile(path);
    // Most files are read without a YAML parser, which would take longer than the backup.
    if (text.ok()) {
      if (std::optional<report::Identity> id = report::IdentityFromYaml(*text)) {
        out.push_back(std::move(*id));
        continue;
      }
    }
    Result<kube::Object> object = text.ok() ? util::DecodeObject(*text) : Result<kube::Object>(text.status());
    if (!object.ok()) {
      ARK_WARNINGF("the report lacks the object of {}: {}", path, object.status().message());
      continue;
    }
    out.push_back(report::IdentityOf(*object));
  }
  return out;
}

Status processBackup(const Options& options, Captured* captured);

}  // namespace

Status ProcessBackup(const Options& options) {
  if (options.Report.empty()) return processBackup(options, nullptr);
  Captured captured;
  Status s = processBackup(options, &captured);
  report::Report report("backup", archiveName(options), false);
  for (const report::Identity& id : captured.objects) {
    report.Set(id, captured.archived ? report::Outcome::kBackedUp : report::Outcome::kCaptured);
  }
  if (Status written = report.Write(options.Report, s); !written.ok()) {
    ARK_ERRORF("{}", written.message());
    if (s.ok()) return written;
  }
  return s;
}

Result<std::string> YamlSerializer::ToYaml(const kube::Object& obj) const {
  try {
    return yaml::Marshal(obj);
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

namespace {

Status processBackup(const Options& options, Captured* captured) {
  const auto began = std::chrono::steady_clock::now();
  ARK_INFOF("start processing Backup");
  Result<client::RestClient> client = client::RestClient::New(options.ApiServer, options.Context, options.KubeConf);
  if (!client.ok()) return client.status().Wrapf("failed to create a client: {}");
  Result<std::optional<age::EncryptTo>> encryption =
      util::EncryptionFor(options.EncryptTo, options.EncryptToFile, options.PassphraseFile);
  if (!encryption.ok()) return encryption.status();

  fs::FileSystem& files = fs::OS();
  const std::string backupDir = dumpDirName(options.LocalDir);
  // The dump directory is this run's own, made here with mode 0700: one that stands there
  // already (another run's in the same second, or anyone's with wider access) is neither
  // written into nor removed at the end.
  if (Status s = files.MkdirAll(fs::Dir(backupDir), 0700); !s.ok()) {
    return Status::Errorf("can't create directory {}: {}", options.LocalDir, s.message());
  }
  if (::mkdir(fs::Clean(backupDir).c_str(), 0700) != 0) {
    return Status::Errorf("can't create directory {}: mkdir {}: {}", options.LocalDir, backupDir, fs::ErrnoText(errno));
  }
  struct RemoveAtExit {
    fs::FileSystem& files;
    const std::string& dir;
    ~RemoveAtExit() {
      if (Status s = files.RemoveAll(dir); !s.ok()) ARK_ERRORF("delete backup dir failed:{}", s.message());
    }
  } remover{files, backupDir};

  ARK_RETURN_IF_ERROR(selection::Check(options));
  auto objectFilter = std::make_shared<controller::ObjectFilter>();
  objectFilter->selection = options;  // the selection flags of the options
  objectFilter->NoOwnerRef = options.NoOwnerRef;
  std::shared_ptr<event::Notifier> notifier = event::New();
  auto factory = controller::NewFactory(options.Selector, objectFilter, std::make_shared<YamlSerializer>(),
                                        std::chrono::duration_cast<sync::Duration>(options.SyncTimeout));

  std::shared_ptr<recorder::Listener> listener = recorder::Listener::New(notifier, backupDir, kGcInterval, false);
  listener->Start();

  Result<std::shared_ptr<observer::Observer>> obs =
      observer::Observer::New(client->GetRestConfig(), notifier, factory, options, options.Selector);
  if (!obs.ok()) return obs.status().Wrapf("start the observer error: {}");
  {
    Progress progress(*obs, listener);
    (*obs)->Start();
    (*obs)->Stop();
  }
  listener->Stop();
  if (captured != nullptr) captured->objects = dumpedObjects(backupDir);
  if (signals::IsInterrupted()) return signals::InterruptedError();
  if (Status s = (*obs)->Err(); !s.ok()) return s.Wrapf("start the observer error: {}");
  if (const recorder::Listener::Stats written = listener->GetStats(); written.failures > 0) {
    return Status::Errorf("failed to write the dump: {} files could not be written, the first: {}", written.failures,
                          written.firstFailure.message());
  }

  // The closing checks need only these figures. The caches (every object, packed) and the
  // recorder's table of written files go before the archive is written, so that their memory
  // and the archiver's per-entry state are never held at once; the freed pages go back to
  // the system, since the archiver allocates on another thread than the caches did.
  const std::vector<observer::ControllerReport> reports = (*obs)->Reports();
  const recorder::Listener::Stats stats = listener->GetStats();
  obs->reset();
  listener.reset();
  ::malloc_trim(0);

  const std::string archive = archiveName(options);
  if (Status s = runBackup(backupDir, archive, runRecord(options, client->GetRestConfig()), *encryption); !s.ok()) {
    return s.Wrapf("failed to compress arkvale-dump: {}");
  }
  if (captured != nullptr) captured->archived = true;
  if (signals::IsInterrupted()) {
    return Status::Errorf("the archive {} was written, then the backup was {}", archive,
                          signals::InterruptedError().message());
  }
  Result<fs::FileInfo> info = files.Lstat(archive);
  ARK_INFOF("Backup wrote {} objects of {} types ({} types listed) to {} ({} bytes) in {:.1f}s", stats.objects,
            stats.kinds, reports.size(), archive, info.ok() ? info->size : 0,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  if (std::optional<std::string> exceeded = util::ExceededLimit(archive); exceeded.has_value()) {
    ARK_WARNINGF("the archive {} exceeds the restore's default limits: {}", archive, *exceeded);
  }
  ARK_RETURN_IF_ERROR(incompleteness(reports));
  ARK_INFOF("Backup success");
  return Status();
}

}  // namespace

}  // namespace arkvale::backup
