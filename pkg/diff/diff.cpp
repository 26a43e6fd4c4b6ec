/*
 * Runs one comparison from the flags to the written report. ProcessDiff checks the options, builds
 * the selection, opens the archive and sets up the other side, a cluster or a second archive.
 * Compare then walks the types in sorted order and hands each to compareType, which pairs the
 * objects of both sides by key and appends what differs to the shared Report. The totals per state
 * are added after the last type, so the Report is complete only when Compare returns OK. PrintText
 * or ToJson renders it, and the returned Status carries the verdict.
 */
#include "pkg/diff/diff.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "pkg/client/client.h"
#include "pkg/diff/unified.h"
#include "pkg/restore/select.h"
#include "pkg/util/scratch.h"
#include "platform/kube/discovery.h"
#include "platform/log/log.h"
#include "platform/signal/signal.h"
#include "platform/yaml/yaml.h"

namespace arkvale::diff {

namespace {

constexpr char kDifferencesReason[] = "ArchiveDiffers";

// True when every field of `a` is in `b` with the same value, `b` perhaps holding more:
// what a comparison of an object without the server's defaults with one that has them
// shows. Lists must have the same length.
bool containedIn(const kube::Object& a, const kube::Object& b) {
  // Recurses per key, so the test is one-sided: {"replicas":1} is contained in
  // {"replicas":1,"revisionHistoryLimit":10}, but not the other way round, where the second key is
  // not found.
  if (a.is_object() && b.is_object()) {
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !containedIn(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    // Lists are matched by position: [1,2] is not contained in [2,1]. The elements themselves may
    // still hold more on the `b` side, as containers in a pod template do once defaults are filled
    // in.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!containedIn(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// `other` is the other side's name as the report carries it, so the same state reads "only in
// cluster" or "only in other". The switch has no default; the empty string is left for a value
// outside the enum.
std::string stateText(State state, const std::string& other) {
  switch (state) {
    case State::kChanged:
      return "changed";
    case State::kOnlyInArchive:
      return "only in archive";
    case State::kOnlyInOther:
      return "only in " + other;
  }
  return "";
}

// Unlike stateText these keys do not depend on the other side's name: a cluster also gives
// "onlyInOther", so readers of the JSON need one spelling only.
std::string stateKey(State state) {
  switch (state) {
    case State::kChanged:
      return "changed";
    case State::kOnlyInArchive:
      return "onlyInArchive";
    case State::kOnlyInOther:
      return "onlyInOther";
  }
  return "";
}

// Only exactly 1 takes the singular; zero gives "0 differences".
std::string plural(int64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// The version is not part of an object's identity, so the caller passes the apiVersion of the side
// that holds the object. The diff and the secret values stay empty here; compareType fills them
// for changed objects.
Difference describe(const TypeKey& type, const std::string& apiVersion, const ObjectKey& key, State state) {
  return {.apiVersion = apiVersion, .kind = type.kind, .ns = key.ns, .name = key.name, .state = state};
}

// Compares the objects of one type.
Status compareType(const TypeKey& type, const TypeObjects& archived, TypeObjects others, OtherSide& other,
                   const SecretMasker& masker, Report& report) {
  // The union of both key sets: an object on both sides is visited once, and the set's order gives
  // the order of the differences within the type.
  std::set<ObjectKey> keys;
  for (const auto& [key, packed] : archived.objects) keys.insert(key);
  for (const auto& [key, packed] : others.objects) keys.insert(key);
  for (const ObjectKey& key : keys) {
    // Counted before any `continue`, so equal objects and those on one side only are in the total
    // too.
    ++report.compared;
    auto a = archived.objects.find(key);
    auto b = others.objects.find(key);
    // Each key came from at least one side, so when it is missing here the archive has it. After
    // both checks `a` and `b` can be dereferenced.
    if (b == others.objects.end()) {
      report.differences.push_back(describe(type, archived.apiVersion, key, State::kOnlyInArchive));
      continue;
    }
    if (a == archived.objects.end()) {
      report.differences.push_back(describe(type, others.apiVersion, key, State::kOnlyInOther));
      continue;
    }
    Difference difference = describe(type, archived.apiVersion, key, State::kChanged);
    auto fail = [&](const Status& s) {
      return Status::Errorf("cannot compare {}: {}", util::Printable(DisplayName(difference)), s.message());
    };
    Result<kube::Object> before = a->second.Unpack();
    if (!before.ok()) return fail(before.status());
    Result<kube::Object> after = b->second.Unpack();
    if (!after.ok()) return fail(after.status());
    // Only the other side is normalized here. The archive's objects must come in normalized
    // already, or fields the server sets, such as status, would show as removed.
    if (Status s = Normalize(*after); !s.ok()) return fail(s);
    if (*before == *after) continue;
    // A dry run is worth asking for only if nothing in the archived object was changed or removed.
    // With replicas 1 archived and 3 live this is false, and the server is not asked.
    if (containedIn(*before, *after)) {
      // Fields only the other side has: the server's defaults, or additions. What the server
      // would store for the archived object tells them apart, and stands in for it, so that
      // its defaults are not shown as added either.
      if (std::optional<kube::Object> defaulted = other.Defaulted(type, *before, b->second)) {
        if (*defaulted == *after) continue;
        *before = std::move(*defaulted);
      }
    }
    // Must run before the two Mask calls, which replace the values it compares. Masking in turn
    // must come before Marshal, or the diff would print Secret values.
    difference.secretValues = masker.Changes(*before, *after);
    masker.Mask(*before);
    masker.Mask(*after);
    const std::string name = util::Printable(DisplayName(difference));
    difference.diff =
        UnifiedDiff(yaml::Marshal(*before), yaml::Marshal(*after), "archive " + name, other.Name() + " " + name);
    report.differences.push_back(std::move(difference));
  }
  return Status();
}

}  // namespace

std::string DisplayName(const Difference& d) {
  // An apiVersion that does not parse is no error here: the name is just given without a group.
  // The result is raw, so callers pass it through Printable before showing it.
  Result<std::pair<std::string, std::string>> gv = kube::ParseGroupVersion(d.apiVersion);
  std::string name = d.kind;
  if (gv.ok() && !gv->first.empty()) name += "." + gv->first;
  name += " ";
  if (!d.ns.empty()) name += d.ns + "/";
  return name + d.name;
}

Result<Report> Compare(const Snapshot& archive, OtherSide& other, const SecretMasker& masker) {
  Report report;
  report.other = other.Name();
  std::vector<TypeKey> types;
  for (const auto& [type, objects] : archive) types.push_back(type);
  // Nothing removes duplicates from this list, so MoreTypes must name only types the archive
  // lacks; a type listed twice would be compared and counted twice.
  for (TypeKey& type : other.MoreTypes(archive)) types.push_back(std::move(type));
  std::sort(types.begin(), types.end());
  // Stands in for a type only the other side has. It lives outside the loop because `archived`
  // refers to it or to the snapshot, without a copy.
  const TypeObjects none;
  for (const TypeKey& type : types) {
    // Checked once per type, before its objects are fetched; an interrupt ends the comparison with
    // an error and the partial report is dropped.
    if (signals::IsInterrupted()) return signals::InterruptedError();
    auto it = archive.find(type);
    const TypeObjects& archived = it == archive.end() ? none : it->second;
    Result<TypeObjects> others = other.Objects(type, archived.apiVersion);
    if (!others.ok()) return others.status();
    ARK_RETURN_IF_ERROR(compareType(type, archived, std::move(*others), other, masker, report));
  }
  for (const Difference& d : report.differences) {
    switch (d.state) {
      case State::kChanged:
        ++report.changed;
        break;
      case State::kOnlyInArchive:
        ++report.onlyInArchive;
        break;
      case State::kOnlyInOther:
        ++report.onlyInOther;
        break;
    }
  }
  return report;
}

void PrintText(std::ostream& out, const Report& report) {
  for (const Difference& d : report.differences) {
    out << stateText(d.state, report.other) << ": " << util::Printable(DisplayName(d)) << '\n';
    // The diff is written as it is, with no newline added after it.
    if (d.state == State::kChanged) out << d.diff;
  }
  out << plural(static_cast<int64_t>(report.differences.size()), "difference", "differences") << " (" << report.changed
      << " changed, " << report.onlyInArchive << " only in archive, " << report.onlyInOther << " only in "
      << report.other << ") among " << plural(report.compared, "object", "objects") << '\n';
}

nlohmann::json ToJson(const Report& report) {
  nlohmann::json differences = nlohmann::json::array();
  for (const Difference& d : report.differences) {
    // Each inner pair starts with a string, so nlohmann::json builds an object from this list, not
    // an array of arrays.
    nlohmann::json entry = {{"state", stateKey(d.state)},
                            {"apiVersion", d.apiVersion},
                            {"kind", d.kind},
                            {"namespace", d.ns},
                            {"name", d.name}};
    if (d.state == State::kChanged) {
      entry["diff"] = d.diff;
      nlohmann::json values = nlohmann::json::array();
      for (const SecretValueChange& c : d.secretValues) {
        // A value that exists on one side only has no digest on the other and becomes JSON null.
        auto digest = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
        values.push_back(
            {{"field", c.field}, {"key", c.key}, {"archive", digest(c.before)}, {"other", digest(c.after)}});
      }
      entry["secretValues"] = std::move(values);
    }
    differences.push_back(std::move(entry));
  }
  // A second archive is named by its path, a cluster by the side's name. The count below is read
  // from the report, since the local array has been moved from.
  return {{"archive", report.archive},
          {"other", report.otherPath.empty() ? report.other : report.otherPath},
          {"differences", std::move(differences)},
          {"total",
           {{"compared", report.compared},
            {"differences", report.differences.size()},
            {"changed", report.changed},
            {"onlyInArchive", report.onlyInArchive},
            {"onlyInOther", report.onlyInOther}}}};
}

Status Differences() { return Status::Error(ErrorKind::kDiffers, kDifferencesReason, ""); }

// Goes by the error kind alone, so the empty text and the reason play no part.
bool IsDifferences(const Status& status) { return status.Is(ErrorKind::kDiffers); }

Status ProcessDiff(const Options& options, std::ostream& out) {
  const bool json = options.Output == "json";
  if (!json && !options.Output.empty()) {
    return Status::Errorf("unknown output format \"{}\" (allowed: json)", util::Printable(options.Output));
  }
  const restore::Options& selectionFlags = options.Selection;
  ARK_RETURN_IF_ERROR(restore::CheckSelection(selectionFlags));

  // The cluster, when there is one: its types serve the selection as the restore's target.
  const bool cluster = options.Other.empty();
  // Set only when comparing with a cluster; with a second archive it stays empty, as does `types`,
  // and no kubeconfig is read.
  std::optional<client::RestClient> connection;
  std::vector<kube::APIResourceList> types;
  if (cluster) {
    auto made = client::RestClient::New(options.ApiServer, options.Context, options.KubeConf);
    if (!made.ok()) return made.status().Wrapf("failed to create a client: {}");
    connection = std::move(*made);
    Result<std::shared_ptr<kube::DiscoveryClient>> discovery = kube::DiscoveryClient::New(connection->GetRestConfig());
    if (!discovery.ok()) return discovery.status().Wrapf("failed to create a client: {}");
    Result<std::vector<kube::APIResourceList>> lists = (*discovery)->ServerGroupsAndResources();
    if (!lists.ok()) return lists.status().Wrapf("failed to collect some server resources: {}");
    types = std::move(*lists);
  }
  ARK_ASSIGN_OR_RETURN(restore::ObjectSelection selection, restore::ObjectSelection::New(selectionFlags, types));
  // The mapping reversed: with shop=copy, `back` leads from copy to shop.
  restore::NamespaceMapping back;
  for (const auto& [from, to] : selection.mapping()) back.emplace(to, from);

  // The archive's side: chosen, then mapped.
  std::set<std::string> held;
  // The selection names the archive's namespaces, so choosing must come before mapping; after it,
  // `-n shop` would no longer match an object moved to copy. `held` gathers the namespaces as they
  // were, for the check after the archive is read.
  Admit admitArchived = [&](kube::Object& object) {
    if (!selection.Chooses(object)) return false;
    if (std::string ns = restore::selectionNamespace(object); !ns.empty()) held.insert(std::move(ns));
    restore::mapNamespaces(selection.mapping(), object);
    return true;
  };
  // The other side's: chosen when the object, mapped back, would be.
  Admit admitOther = [&](kube::Object& object) {
    // Maps a small copy with just the identifying fields, because the object itself goes on to be
    // compared and must keep its real namespace. The selection therefore sees no other field of
    // it.
    kube::Object skeleton = {{"apiVersion", object.value("apiVersion", "")}, {"kind", object.value("kind", "")}};
    if (auto meta = object.find("metadata"); meta != object.end() && meta->is_object()) {
      kube::Object& m = skeleton["metadata"] = kube::Object::object();
      for (const char* field : {"name", "namespace"}) {
        if (auto v = meta->find(field); v != meta->end()) m[field] = *v;
      }
    }
    restore::mapNamespaces(back, skeleton);
    return selection.Chooses(skeleton);
  };

  const util::ArchiveLimits limits =
      util::ArchiveLimits::FromFlags(options.MaxEntries, options.MaxEntrySize, options.MaxTotalSize);
  ARK_ASSIGN_OR_RETURN(Snapshot archive,
                       OpenArchive(options.Archive, limits, admitArchived, options.Keys, options.SkipVerify));
  // Has to follow OpenArchive, which fills `held` through admitArchived.
  ARK_RETURN_IF_ERROR(restore::CheckMappingKeepsNamespacesApart(selection.mapping(), held));

  std::unique_ptr<OtherSide> other;
  if (cluster) {
    // The flags name the archive's namespaces but the cluster must be asked for the mapped ones:
    // `-n shop` with shop=copy lists copy, and an unmapped namespace is passed on unchanged.
    std::vector<std::string> namespaces;
    for (const std::string& ns : selectionFlags.Namespaces) {
      auto to = selection.mapping().find(ns);
      namespaces.push_back(to == selection.mapping().end() ? ns : to->second);
    }
    // `types` is moved away here, after the selection was built from it. admitOther refers to
    // `selection` and `back`, which are declared earlier and so outlive `other`.
    other = std::make_unique<ClusterSide>(connection->GetDynamicClientSet(), std::move(types), std::move(namespaces),
                                          admitOther);
  } else {
    ARK_ASSIGN_OR_RETURN(Snapshot second,
                         OpenArchive(options.Other, limits, admitOther, options.Keys, options.SkipVerify));
    other = std::make_unique<ArchiveSide>(std::move(second));
  }

  // One masker serves both sides, so equal values get equal digests and stay context lines in the
  // diff.
  ARK_ASSIGN_OR_RETURN(SecretMasker masker, SecretMasker::New());
  ARK_ASSIGN_OR_RETURN(Report report, Compare(archive, *other, masker));
  // Compare knows no paths; ToJson reads both, so they are set before rendering.
  report.archive = options.Archive;
  report.otherPath = options.Other;
  if (json) {
    // Names from an archive need not be UTF-8; invalid bytes become U+FFFD.
    out << ToJson(report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  } else {
    PrintText(out, report);
  }
  out.flush();
  return report.differences.empty() ? Status() : Differences();
}

}  // namespace arkvale::diff
