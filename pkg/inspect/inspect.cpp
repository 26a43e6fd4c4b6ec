/*
 * Turns a dump archive into counts per namespace and kind, plus lists of what could not be read
 * and what was passed over. ProcessInspect checks the output format, opens the archive and gives
 * the readable copy to Inspect, which extracts it and sends a Walker through the dump directory.
 * The Walker gathers counts in a sorted map, and Finish moves them into the report after a
 * complete walk. PrintTable and ToJson then render that report, and bad files become an error
 * status once it has been written.
 */
#include "pkg/inspect/inspect.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/util/archive_file.h"
#include "pkg/util/loader.h"
#include "pkg/util/remote_archive.h"
#include "pkg/util/scratch.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/signal/signal.h"

namespace arkvale::inspect {

namespace {

// Set by UnreadableObjects and tested by IsUnreadableObjects, to tell this outcome from other
// incomplete ones.
constexpr char kUnreadableReason[] = "ObjectFilesUnreadable";

using fs::PrivateDir;
using util::Printable;

// The text at `key` of a JSON map, or nullopt.
std::optional<std::string> textAt(const nlohmann::json& map, const char* key) {
  // A value of another type counts as missing, since get would throw on it.
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Walks a dump directory and collects the report.
class Walker {
 public:
  // Both references are kept, so the directory and the report must outlive the walker.
  Walker(const PrivateDir& scratch, Report& report) : scratch_(scratch), report_(report) {}

  // Reads every file below `dir`; `ns` is the namespace of files without one of their own
  // (the first directory below the dump directory). A listing failure is returned.
  Status Walk(const std::string& dir, const std::string& ns, bool top) {
    fs::FileSystem& files = fs::OS();
    Result<std::vector<std::string>> names = files.ReadDirNames(dir);
    if (!names.ok()) return names.status();
    for (const std::string& name : *names) {
      // Leaves with OK, not an error, so that an outer Walk does not record the interruption as a
      // problem of this directory.
      if (signals::IsInterrupted()) break;  // Inspect reports it
      const std::string path = fmt::format("{}/{}", dir, name);
      Result<fs::FileInfo> info = files.Lstat(path);
      if (info.ok() && info->is_dir) {
        // The name of a first-level directory becomes the namespace and is passed down unchanged:
        // a file in shop/sub still gets "shop". A subdirectory that cannot be listed becomes a
        // problem and its siblings are still read; only the outermost failure reaches Inspect.
        if (Status s = Walk(path, top ? name : ns, false); !s.ok()) {
          report_.Problems.push_back({scratch_.Relative(path), scratch_.Relative(s.message())});
        }
        continue;
      }
      // Tested after the directory check, so a directory is walked whatever its name ends in.
      if (!util::IsObjectFileName(name)) {
        report_.Ignored.push_back(scratch_.Relative(path));
        continue;
      }
      File(path, ns);
    }
    return Status();
  }

  // The counts, sorted.
  void Finish() {
    // The map's order is the report's order, and an empty namespace sorts first. The counts are
    // moved out, so this runs once, after the walk.
    for (auto& [key, count] : counts_) {
      report_.Objects += count.Objects;
      report_.Size += count.Size;
      report_.Kinds.push_back(std::move(count));
    }
  }

 private:
  void File(const std::string& path, const std::string& ns) {
    Result<std::string> content = util::ReadObjectFile(path);
    if (!content.ok()) {
      report_.Problems.push_back({scratch_.Relative(path), scratch_.Relative(content.status().message())});
      return;
    }
    Result<kube::Object> object = util::DecodeObject(*content);
    if (!object.ok()) {
      // DecodeObject gets the text without its path, so its message is kept as it is, unlike the
      // others here.
      report_.Problems.push_back({scratch_.Relative(path), object.status().message()});
      return;
    }
    std::string kind = textAt(*object, "kind").value_or("");
    std::string objectNs = ns;
    if (auto metadata = object->find("metadata"); metadata != object->end()) {
      // The object's own namespace wins over the directory: a file in shop that names "web" counts
      // under "web". An empty one leaves the directory's name in place.
      if (std::optional<std::string> own = textAt(*metadata, "namespace"); own && !own->empty()) objectNs = *own;
    }
    // The first object of a pair creates an entry with zero counts. Files that failed above never
    // get here, so Objects leaves them out.
    KindCount& count = counts_[{objectNs, kind}];
    count.Namespace = objectNs;
    count.Kind = kind;
    ++count.Objects;
    count.Size += static_cast<int64_t>(content->size());
  }

  const PrivateDir& scratch_;
  Report& report_;
  std::map<std::pair<std::string, std::string>, KindCount> counts_;  // by namespace, kind
};

}  // namespace

Result<Report> Inspect(const std::string& path, const util::ArchiveLimits& limits, const std::string& shownAs) {
  const std::string& archive = shownAs.empty() ? path : shownAs;
  Report report;
  report.Archive = archive;
  auto scratch = util::MakeScratchDir("arkvale-inspect-");
  if (!scratch.ok()) return Status::Errorf("cannot inspect {}: {}", archive, scratch.status().message());
  const PrivateDir& dir = **scratch;

  Result<std::string> top = util::ExtractInto(dir, path, limits, archive);
  // Passed on without a prefix, as ExtractInto was already given the name to show.
  if (!top.ok()) return top.status();

  const std::string topName = dir.Relative(*top);
  Result<fs::FileInfo> info = fs::OS().Lstat(*top);
  // When Lstat fails, the walk below goes on to report the listing error.
  if (info.ok() && !info->is_dir) {
    return Status::Errorf("cannot inspect {}: its first entry {} is a file, not a dump directory", archive,
                          Printable(topName));
  }
  // The restore reads only the first entry's top directory.
  Result<std::vector<std::string>> tops = fs::OS().ReadDirNames(dir.path());
  if (!tops.ok()) return Status::Errorf("cannot inspect {}: {}", archive, dir.Relative(tops.status().message()));
  for (const std::string& name : *tops) {
    if (name != topName) report.Ignored.push_back(name);
  }

  Walker walker(dir, report);
  if (Status s = walker.Walk(*top, "", true); !s.ok()) {
    return Status::Errorf("cannot inspect {}: {}", archive, dir.Relative(s.message()));
  }
  // Comes before Finish, because an interrupted walk returns OK with partial counts that must not
  // pass for a full report.
  if (signals::IsInterrupted())
    return Status::Errorf("cannot inspect {}: {}", archive, signals::InterruptedError().message());
  walker.Finish();
  std::sort(report.Problems.begin(), report.Problems.end(),
            [](const Problem& a, const Problem& b) { return a.File < b.File; });
  // Holds top-level names from the loop above and nested paths from the walk, so it has no order
  // of its own yet.
  std::sort(report.Ignored.begin(), report.Ignored.end());
  return report;
}

void PrintTable(std::ostream& out, const Report& report) {
  std::vector<std::array<std::string, 4>> rows = {{"NAMESPACE", "KIND", "OBJECTS", "SIZE"}};
  for (const KindCount& k : report.Kinds) {
    // Escaped before the widths are measured, so the padding fits the text that is printed.
    rows.push_back({k.Namespace.empty() ? "<cluster>" : Printable(k.Namespace), Printable(k.Kind),
                    std::to_string(k.Objects), std::to_string(k.Size)});
  }
  std::array<size_t, 4> widths{};
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  if (!report.Kinds.empty()) {
    for (const auto& row : rows) {
      std::string line;
      // The last column is left unpadded to avoid trailing blanks. With a first column 9 wide,
      // "shop" gets 9 - 4 + 3 = 8 blanks.
      for (size_t i = 0; i + 1 < row.size(); ++i) line += row[i] + std::string(widths[i] - row[i].size() + 3, ' ');
      out << line << row.back() << '\n';
    }
    out << '\n';
  }
  if (report.Kinds.empty()) {
    out << "0 objects, 0 bytes: no object file in the archive\n";
  } else {
    out << report.Objects << (report.Objects == 1 ? " object, " : " objects, ") << report.Size
        << (report.Size == 1 ? " byte\n" : " bytes\n");
  }
  for (const Problem& p : report.Problems)
    out << "unreadable: " << Printable(p.File) << ": " << Printable(p.Error) << '\n';
  for (const std::string& name : report.Ignored) out << "ignored: " << Printable(name) << '\n';
}

nlohmann::json ToJson(const Report& report) {
  // Starts as an array so that a report without kinds gives [] and not null.
  nlohmann::json kinds = nlohmann::json::array();
  for (const KindCount& k : report.Kinds) {
    kinds.push_back({{"namespace", k.Namespace}, {"kind", k.Kind}, {"objects", k.Objects}, {"size", k.Size}});
  }
  nlohmann::json problems = nlohmann::json::array();
  for (const Problem& p : report.Problems) problems.push_back({{"file", p.File}, {"error", p.Error}});
  return {
      {"archive", report.Archive},
      {"kinds", std::move(kinds)},
      {"total", {{"objects", report.Objects}, {"size", report.Size}}},
      {"problems", std::move(problems)},
      {"ignored", report.Ignored},
  };
}

Status UnreadableObjects(const Report& report, bool withText) {
  std::string text;
  if (withText) {
    // Objects counts decoded files only, so the problems are added: 3 objects and 1 problem read
    // "1 of 4". A directory that could not be listed counts as one.
    const int64_t looked = report.Objects + static_cast<int64_t>(report.Problems.size());
    text = fmt::format("{} of {} object files could not be read", report.Problems.size(), looked);
  }
  return Status::Error(ErrorKind::kIncomplete, kUnreadableReason, std::move(text));
}

bool IsUnreadableObjects(const Status& status) {
  return status.Is(ErrorKind::kIncomplete) && status.reason() == kUnreadableReason;
}

Status ProcessInspect(const Options& options, std::ostream& out) {
  const bool json = options.Output == "json";
  if (!json && !options.Output.empty()) {
    return Status::Errorf("unknown output format \"{}\" (allowed: json)", Printable(options.Output));
  }
  const util::ArchiveLimits limits =
      util::ArchiveLimits::FromFlags(options.MaxEntries, options.MaxEntrySize, options.MaxTotalSize);
  Result<util::ReadableArchive> opened = util::OpenToRead(options.Archive, limits,
                                                          {.keys = {options.Identity, options.PassphraseFile},
                                                           .fetchContext = "cannot fetch " + options.Archive,
                                                           .skipVerify = options.SkipVerify});
  if (!opened.ok()) return opened.status();
  // Reads the copy at zipPath but reports under the name the user gave; opened stays in scope
  // meanwhile.
  Result<Report> report = Inspect(opened->zipPath(), limits, options.Archive);
  if (!report.ok()) return report.status();
  if (json) {
    // Names from an archive need not be UTF-8; invalid bytes become U+FFFD.
    out << ToJson(*report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  } else {
    PrintTable(out, *report);
  }
  // Pushes the report out before the caller can act on the error returned below.
  out.flush();
  if (!report->Problems.empty()) return UnreadableObjects(*report, /*withText=*/!json);
  return Status();
}

}  // namespace arkvale::inspect
