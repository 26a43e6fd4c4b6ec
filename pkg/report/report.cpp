/*
 * Collects one record per object while a command runs, renders the records as JSON and puts them
 * on disk by way of a temporary file and a rename. Callers name an object by an Identity, taken
 * from a parsed object or scanned from YAML text; setters create the record on first mention and
 * update it afterwards, with one mutex guarding the records and their index. ReadFailed goes the
 * other way: it checks a restore's report and returns the objects whose result was a failure or a
 * deletion.
 */
#include "pkg/report/report.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "version/version.h"

namespace arkvale::report {

namespace {

// Json writes this and the version below, and ReadFailed refuses a report in which either differs.
constexpr std::string_view kKind = "ArkvaleReport";
constexpr int kFormatVersion = 1;

// These names are part of the file format: ReadFailed compares them with the "result" of earlier
// reports, so a renamed entry would no longer be recognised there. An outcome without an entry is
// written as an empty string, which ReadFailed rejects.
constexpr std::array<std::pair<Outcome, std::string_view>, 10> kOutcomes{{
    {Outcome::kBackedUp, "backedUp"},
    {Outcome::kCaptured, "captured"},
    {Outcome::kCreated, "created"},
    {Outcome::kExisted, "existed"},
    {Outcome::kSkipped, "skipped"},
    {Outcome::kFailed, "failed"},
    {Outcome::kDeleted, "deleted"},
    {Outcome::kWouldCreate, "wouldCreate"},
    {Outcome::kWouldFail, "wouldFail"},
    {Outcome::kNotAttempted, "notAttempted"},
}};

// A missing key, a value that is not a string and a `map` that is not an object all give "", so
// callers cannot tell these apart.
std::string text(const kube::Object& map, std::string_view key) {
  if (!map.is_object()) return "";
  auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : "";
}

// `text` as the log would write it: through the installed message filter, if any.
std::string filtered(std::string_view text) {
  const log::MessageFilter* filter = log::GetMessageFilter();
  if (filter == nullptr || text.empty()) return std::string(text);
  // The text is passed as an argument, not as the format, so braces inside it are not taken for
  // placeholders.
  return filter->FilterF("{}", fmt::make_format_args(text));
}

// Gives UTC to the second: the time 0 would be 1970-01-01T00:00:00Z.
std::string utcNow() {
  time_t now = ::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  std::array<char, 32> out{};
  std::strftime(out.data(), out.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return out.data();
}

}  // namespace

std::string_view OutcomeName(Outcome outcome) {
  for (const auto& [o, name] : kOutcomes) {
    if (o == outcome) return name;
  }
  return "";
}

Identity IdentityOf(const kube::Object& object) {
  Identity id{text(object, "apiVersion"), text(object, "kind"), "", ""};
  if (auto metadata = object.is_object() ? object.find("metadata") : object.end(); metadata != object.end()) {
    id.ns = text(*metadata, "namespace");
    id.name = text(*metadata, "name");
  }
  return id;
}

namespace {

// Accepts only a non-empty run of these characters. A quoted value, one followed by a comment and
// a flow or block value all fail, so the caller gives up on them instead of misreading them.
bool plainName(std::string_view v) {
  if (v.empty() || v.front() == '-') return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '@' || c == '+' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Scans lines instead of parsing, so nullopt means "cannot tell from the text", not "no object".
// With "apiVersion: apps/v1", "kind: Deployment", "metadata:" and "  name: web" it returns those
// three values and an empty namespace.
std::optional<Identity> IdentityFromYaml(std::string_view yaml) {
  std::optional<std::string_view> fields[4];  // apiVersion, kind, namespace, name
  bool inMetadata = false;
  while (!yaml.empty()) {
    const size_t end = yaml.find('\n');
    std::string_view line = yaml.substr(0, end);
    // The last line may lack its newline: `substr` then takes the rest, and removing the whole
    // size ends the loop.
    yaml.remove_prefix(end == std::string_view::npos ? yaml.size() : end + 1);
    if (!line.empty() && line.back() == '\r') return std::nullopt;
    std::optional<std::string_view>* field = nullptr;
    std::string_view value;
    // On a match it also sets `field` and `value`, which the code after the branches uses. The
    // keys include the colon and a space, so "kind:" with nothing after it is not taken and ends
    // up as a missing field.
    auto take = [&](std::string_view key, std::optional<std::string_view>& into) {
      if (!line.starts_with(key)) return false;
      field = &into;
      value = line.substr(key.size());
      return true;
    };
    if (!line.empty() && line.front() != ' ') {
      // Each line starting in column 0 decides this anew, so the next top-level key ends the
      // metadata block. Empty lines leave it as it is.
      inMetadata = line == "metadata:";
      if (!take("apiVersion: ", fields[0])) take("kind: ", fields[1]);
    } else if (inMetadata && line.starts_with("  ") && line.size() > 2 && line[2] != ' ') {
      // Exactly two spaces of indent are required, so the deeper "name" of an owner reference or a
      // label is not taken for the object's own.
      if (!take("  namespace: ", fields[2])) take("  name: ", fields[3]);
    }
    if (field == nullptr) continue;
    // A repeated field makes the text ambiguous, as when it holds two documents, so neither value
    // is chosen.
    if (field->has_value() || !plainName(value)) return std::nullopt;
    *field = value;
  }
  if (!fields[0] || !fields[1] || !fields[3]) return std::nullopt;
  const std::string_view ns = fields[2].value_or("");
  // `plainName` lets a slash through for an apiVersion such as apps/v1; in the other three fields
  // it is refused.
  if (fields[1]->find('/') != std::string_view::npos || fields[3]->find('/') != std::string_view::npos ||
      ns.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  // The fields are views into the caller's text, so they are copied before returning.
  return Identity{std::string(*fields[0]), std::string(*fields[1]), std::string(ns), std::string(*fields[3])};
}

Report::Report(std::string command, std::string archive, bool dryRun)
    : command_(std::move(command)), archive_(std::move(archive)), dry_run_(dryRun) {}

// The caller must hold `mu_`. The index stores positions because a growing vector moves its
// records; for the same reason the reference is good only until another record is added. Records
// keep the order of first mention: the third new identity gets position 2.
Record& Report::recordOf(const Identity& id) {
  auto [it, added] = index_.emplace(id, records_.size());
  if (added) records_.push_back({.id = id});
  return records_[it->second];
}

void Report::Set(const Identity& id, Outcome outcome, std::string_view reason) {
  // Filtered before the lock is taken, so other threads do not wait for the filter.
  std::string why = filtered(reason);
  std::lock_guard<std::mutex> lock(mu_);
  Record& r = recordOf(id);
  r.outcome = outcome;
  // Replaces any earlier reason, also with an empty one; SetOutcome is the call that keeps it.
  r.reason = std::move(why);
}

void Report::SetOutcome(const Identity& id, Outcome outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  recordOf(id).outcome = outcome;
}

void Report::SetOwners(const kube::Object& object, int rewritten, int removed) {
  const Identity id = IdentityOf(object);
  std::lock_guard<std::mutex> lock(mu_);
  // May create the record before any outcome is known; a later Set leaves these two counts alone.
  Record& r = recordOf(id);
  r.ownersRewritten = rewritten;
  r.ownersRemoved = removed;
}

std::vector<Record> Report::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

std::string Report::Json(const Status& status, const std::string& now) const {
  // Works on a copy taken under the lock, so the counts and the list below agree even if other
  // threads go on recording.
  const std::vector<Record> records = Records();
  nlohmann::ordered_json out;
  out["kind"] = kKind;
  out["formatVersion"] = kFormatVersion;
  out["command"] = command_;
  out["dryRun"] = dry_run_;
  out["arkvaleVersion"] = version::Get().Version;
  out["time"] = now;
  out["archive"] = archive_;
  out["succeeded"] = status.ok();
  if (!status.ok()) out["error"] = filtered(status.message());
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  for (const Record& r : records) {
    nlohmann::ordered_json& n = counts[std::string(OutcomeName(r.outcome))];
    // A new key starts as null, so the first record gives 1. Outcomes that did not occur have no
    // entry.
    n = n.is_null() ? 1 : n.get<int>() + 1;
  }
  out["counts"] = std::move(counts);
  nlohmann::ordered_json objects = nlohmann::ordered_json::array();
  for (const Record& r : records) {
    nlohmann::ordered_json o;
    o["apiVersion"] = r.id.apiVersion;
    o["kind"] = r.id.kind;
    o["namespace"] = r.id.ns;
    o["name"] = r.id.name;
    o["result"] = OutcomeName(r.outcome);
    if (!r.reason.empty()) o["reason"] = r.reason;
    if (r.ownersRewritten > 0 || r.ownersRemoved > 0) {
      o["ownerReferences"] = {{"rewritten", r.ownersRewritten}, {"removed", r.ownersRemoved}};
    }
    objects.push_back(std::move(o));
  }
  out["objects"] = std::move(objects);
  // Names and reasons are written as they are, whatever bytes they hold.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Status Report::Write(const std::string& path, const Status& status) const {
  const std::string data = Json(status, utcNow());
  // In the same directory as the target, since a rename cannot cross file systems.
  std::string tmp = fs::Dir(path) + "/.arkvale-report-XXXXXX";
  const int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return Status::Errorf("write the report {}: {}", path, fs::ErrnoText(errno));
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A write may take only part of the data, so the loop goes on from `done`. An interrupted call
    // is repeated; a result of 0 becomes EIO, as it would otherwise repeat without end.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // Closes on the failure path too, but keeps the earlier error, which is the cause.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return Status::Errorf("write the report {}: {}", path, fs::ErrnoText(err));
  }
  return Status();
}

// One malformed object rejects the whole report, so the caller never gets a partial set.
Result<std::set<Identity>> ReadFailed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Errorf("read the report {}: {}", path, fs::ErrnoText(errno));
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Status::Errorf("read the report {}: {}", path, fs::ErrnoText(errno));
  auto notReport = [&](std::string_view why) { return Status::Errorf("{} is not an arkvale report: {}", path, why); };
  nlohmann::json doc = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return notReport("it is not JSON");
  if (!doc.is_object() || text(doc, "kind") != kKind) return notReport(fmt::format("its kind is not {}", kKind));
  auto version = doc.find("formatVersion");
  // The type is tested before the value is read; 1.0 or "1" is refused as well.
  if (version == doc.end() || !version->is_number_integer() || version->get<int64_t>() != kFormatVersion) {
    return notReport(fmt::format("its formatVersion is not {}", kFormatVersion));
  }
  const std::string command = text(doc, "command");
  if (command == "backup") return Status::Errorf("{} is the report of a backup, not of a restore", path);
  if (command != "restore") return notReport("its command is neither backup nor restore");
  auto objects = doc.find("objects");
  if (objects == doc.end() || !objects->is_array()) return notReport("it has no objects");
  std::set<Identity> failed;
  for (size_t i = 0; i < objects->size(); ++i) {
    const nlohmann::json& o = (*objects)[i];
    Identity id{text(o, "apiVersion"), text(o, "kind"), text(o, "namespace"), text(o, "name")};
    const std::string result = text(o, "result");
    // The namespace may be empty, as it is for cluster-scoped objects. The index in the message
    // counts from 0.
    if (id.apiVersion.empty() || id.kind.empty() || id.name.empty() || result.empty()) {
      return notReport(fmt::format("object {} lacks its apiVersion, kind, name or result", i));
    }
    // Other results, notAttempted and skipped among them, are left out. An object listed twice
    // appears once in the set.
    if (result == OutcomeName(Outcome::kFailed) || result == OutcomeName(Outcome::kDeleted) ||
        result == OutcomeName(Outcome::kWouldFail)) {
      failed.insert(std::move(id));
    }
  }
  return failed;
}

}  // namespace arkvale::report
