/*
 * Fills both sides of a comparison with packed objects sorted by type, namespace and name. For an
 * archive, OpenArchive extracts into a scratch directory and ArchiveReader walks it, passing each
 * object through decoding, admission, normalizing and packing. ArchiveSide then hands out such a
 * snapshot type by type, giving each type away as it goes. ClusterSide lists a type from the
 * server on request and remembers the resource it used, which Defaulted needs later, so Objects
 * has to come before Defaulted for the same type.
 */
#include "pkg/diff/sides.h"

#include <optional>
#include <utility>

#include "pkg/diff/normalize.h"
#include "pkg/util/filter/recorded.h"
#include "pkg/util/loader.h"
#include "pkg/util/remote_archive.h"
#include "pkg/util/scratch.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/signal/signal.h"

namespace arkvale::diff {

namespace {

// Items per page of a list: the server answers in parts, each read as it arrives.
constexpr int64_t kListPage = 500;

// A missing key, a value that is not a string and a `map` that is not an object all give "", so
// callers cannot tell these apart from an empty text.
std::string textAt(const kube::Object& map, const char* key) {
  if (!map.is_object()) return "";
  auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string metadataText(const kube::Object& object, const char* key) {
  if (!object.is_object()) return "";
  auto meta = object.find("metadata");
  return meta == object.end() ? "" : textAt(*meta, key);
}

// Reads the object files below one directory into a snapshot.
class ArchiveReader {
 public:
  // Keeps references only, so the directory, the filter and the snapshot must outlive the reader.
  ArchiveReader(const fs::PrivateDir& scratch, const Admit& admit, Snapshot& out)
      : scratch_(scratch), admit_(admit), out_(out) {}

  // Goes down depth first and stops at the first error, leaving in `out_` what was read until
  // then.
  Status Walk(const std::string& dir) {
    fs::FileSystem& files = fs::OS();
    Result<std::vector<std::string>> names = files.ReadDirNames(dir);
    if (!names.ok()) return Status::Error(scratch_.Relative(names.status().message()));
    for (const std::string& name : *names) {
      // Checked for each entry, so an interrupt takes effect between two files even in a large
      // directory.
      if (signals::IsInterrupted()) return signals::InterruptedError();
      const std::string path = fmt::format("{}/{}", dir, name);
      Result<fs::FileInfo> info = files.Lstat(path);
      // Lstat does not follow links, so a link to a directory is not descended into. When Lstat
      // fails, the entry is treated as a file and goes on to the name check.
      if (info.ok() && info->is_dir) {
        ARK_RETURN_IF_ERROR(Walk(path));
        continue;
      }
      if (!util::IsObjectFileName(name)) continue;  // as the restore passes them over
      ARK_RETURN_IF_ERROR(File(path));
    }
    return Status();
  }

 private:
  Status File(const std::string& path) {
    Result<std::string> content = util::ReadObjectFile(path);
    if (!content.ok()) return Status::Error(scratch_.Relative(content.status().message()));
    Result<kube::Object> object = util::DecodeObject(*content);
    content = std::string();  // the text is no longer needed
    if (!object.ok()) return Status::Errorf("{}: {}", scratch_.Relative(path), object.status().message());
    // Runs before the type and key are taken, because `admit_` may change the object: with a
    // namespace mapping, KeyOf below must see the mapped namespace.
    if (!admit_(*object)) return Status();
    if (Status s = Normalize(*object); !s.ok()) return Status::Errorf("{}: {}", scratch_.Relative(path), s.message());
    TypeObjects& type = out_[TypeOf(*object)];
    if (type.apiVersion.empty()) type.apiVersion = textAt(*object, "apiVersion");
    ObjectKey key = KeyOf(*object);
    // Two files can meet in one key, since the type leaves out the version: a Deployment shop/web
    // stored as both apps/v1 and apps/v1beta1 is one entry. The file read later replaces the
    // earlier one.
    if (type.objects.count(key) > 0) {
      ARK_WARNINGF("the archive holds {} {}/{} twice; {} is compared", textAt(*object, "kind"), key.ns, key.name,
                   scratch_.Relative(path));
    }
    // The key is moved only here, after the lookup and the warning have used it.
    type.objects[std::move(key)] = kube::PackedObject::Pack(*object);
    return Status();
  }

  const fs::PrivateDir& scratch_;
  const Admit& admit_;
  Snapshot& out_;
};

}  // namespace

// "apps/v1" gives the group "apps" and "v1" gives "". An apiVersion that cannot be parsed also
// ends up with the group "".
TypeKey TypeOf(const kube::Object& object) {
  Result<std::pair<std::string, std::string>> gv = kube::ParseGroupVersion(textAt(object, "apiVersion"));
  return {gv.ok() ? gv->first : "", textAt(object, "kind")};
}

ObjectKey KeyOf(const kube::Object& object) {
  return {metadataText(object, "namespace"), metadataText(object, "name")};
}

Result<Snapshot> OpenArchive(const std::string& path, const util::ArchiveLimits& limits, const Admit& admit,
                             const util::ArchiveKeys& keys, bool skipVerify) {
  ARK_ASSIGN_OR_RETURN(
      util::ReadableArchive opened,
      util::OpenToRead(path, limits, {.keys = keys, .fetchContext = "cannot fetch " + path, .skipVerify = skipVerify}));
  auto scratch = util::MakeScratchDir("arkvale-diff-");
  if (!scratch.ok()) return Status::Errorf("cannot read {}: {}", path, scratch.status().message());
  // A reference into `scratch`, which stays in scope until the function returns and so outlasts
  // the walk.
  const fs::PrivateDir& dir = **scratch;
  ARK_ASSIGN_OR_RETURN(std::string top, util::ExtractInto(dir, opened.zipPath(), limits, path));
  Result<fs::FileInfo> info = fs::OS().Lstat(top);
  // A failed Lstat is not reported here. Walk then tries to list the same path and returns its own
  // error.
  if (info.ok() && !info->is_dir) {
    return Status::Errorf("cannot read {}: its first entry {} is a file, not a dump directory", path,
                          util::Printable(dir.Relative(top)));
  }
  Snapshot snapshot;
  ArchiveReader reader(dir, admit, snapshot);
  // Walk's errors already name the file where there is one, so the prefix yields "cannot read
  // PATH: FILE: ...".
  if (Status s = reader.Walk(top); !s.ok()) return Status::Errorf("cannot read {}: {}", path, s.message());
  return snapshot;
}

Result<TypeObjects> ArchiveSide::Objects(const TypeKey& type, const std::string& /*apiVersion*/) {
  auto it = snapshot_.find(type);
  if (it == snapshot_.end()) return TypeObjects{};
  // Moves the objects out instead of copying them, so the memory passes to the caller. A second
  // request for the same type would find nothing.
  TypeObjects objects = std::move(it->second);
  snapshot_.erase(it);  // each type is asked for once
  return objects;
}

// Looks at what is still in `snapshot_`. Archive types already handed out do not alter the answer,
// but an extra type that Objects has given away would no longer be named.
std::vector<TypeKey> ArchiveSide::MoreTypes(const Snapshot& archive) const {
  std::vector<TypeKey> more;
  for (const auto& [type, objects] : snapshot_) {
    if (archive.count(type) == 0) more.push_back(type);
  }
  return more;
}

ClusterSide::ClusterSide(std::shared_ptr<kube::DynamicClient> dynamic, std::vector<kube::APIResourceList> types,
                         std::vector<std::string> namespaces, Admit admit)
    : dynamic_(std::move(dynamic)),
      types_(std::move(types)),
      namespaces_(std::move(namespaces)),
      admit_(std::move(admit)) {}

// An exact version match wins at once; otherwise the first other version in the server's order is
// used. For an archive holding apps/v1beta1 and a server listing only apps/v1, the result is the
// apps/v1 resource.
std::optional<kube::APIResource> ClusterSide::resourceOf(const TypeKey& type, const std::string& apiVersion) const {
  std::optional<kube::APIResource> other;  // the type in another version
  for (const kube::APIResourceList& list : types_) {
    Result<std::pair<std::string, std::string>> gv = kube::ParseGroupVersion(list.group_version);
    if (!gv.ok() || gv->first != type.group) continue;
    for (const kube::APIResource& r : list.resources) {
      // A name with a slash is a subresource, such as "pods/status", which can carry the same kind
      // as its parent and must not be taken for it.
      if (r.kind != type.kind || r.name.find('/') != std::string::npos) continue;
      kube::APIResource found = r;
      // Group and version are filled in from the list's heading, as the requests in Objects and
      // Defaulted are built from them.
      found.group = gv->first;
      found.version = gv->second;
      if (list.group_version == apiVersion) return found;
      if (!other) other = std::move(found);
    }
  }
  return other;
}

Result<TypeObjects> ClusterSide::Objects(const TypeKey& type, const std::string& apiVersion) {
  TypeObjects out;
  std::optional<kube::APIResource> resource = resourceOf(type, apiVersion);
  if (!resource) return out;  // not served: every archived object of it is missing
  // Defaulted looks the resource up here and gives no result for a type that was never listed.
  listed_[type] = *resource;
  // The version the server was asked for, which can differ from the `apiVersion` passed in.
  out.apiVersion = resource->group.empty() ? resource->version : resource->group + "/" + resource->version;
  const std::string name = resource->group.empty() ? resource->name : resource->name + "." + resource->group;

  kube::ListOptions options{.limit = kListPage};
  for (std::string_view field : filter::ignoredMetadataFields) {
    // Defaulted sends the resource version back with its update, so this one field has to stay in
    // the listed items.
    if (field != "resourceVersion") options.omit_metadata_fields.emplace_back(field);  // the packed form reads it
  }
  const std::vector<std::string> everywhere = {""};
  // Cluster-scoped types, and runs without chosen namespaces, make a single pass with "", which
  // lists across all namespaces. With "a" and "b" chosen, a namespaced type is listed twice.
  const std::vector<std::string>& scopes = resource->namespaced && !namespaces_.empty() ? namespaces_ : everywhere;
  for (const std::string& ns : scopes) {
    if (signals::IsInterrupted()) return signals::InterruptedError();
    Result<kube::ObjectList> list =
        dynamic_->Resource({resource->group, resource->version, resource->name}).Namespace(ns)->List(options);
    if (!list.ok()) {
      const Status& s = list.status();
      return s.WithMessage(
          fmt::format("cannot list {} in {}: {}", name, ns.empty() ? "all namespaces" : ns, s.message()));
    }
    // Each item leaves the list before it is stored, so the list shrinks while the result grows.
    while (!list->items.empty()) {
      kube::PackedObject item = std::move(list->items.front());
      list->items.pop_front();
      // The selection reads the type, the namespace and the name only.
      kube::Object skeleton = {{"apiVersion", out.apiVersion},
                               {"kind", type.kind},
                               {"metadata", {{"name", item.name}, {"namespace", item.name_space}}}};
      // A cluster-scoped object has no namespace field at all, so the filter should not see an
      // empty one.
      if (item.name_space.empty()) skeleton["metadata"].erase("namespace");
      // Changes the filter makes to the skeleton are dropped with it. The item is stored under its
      // own namespace and name, as the server gave them.
      if (!admit_(skeleton)) continue;
      out.objects[{item.name_space, item.name}] = std::move(item);
    }
  }
  return out;
}

std::optional<kube::Object> ClusterSide::Defaulted(const TypeKey& type, const kube::Object& archived,
                                                   const kube::PackedObject& current) {
  auto it = listed_.find(type);
  if (it == listed_.end()) return std::nullopt;
  const kube::APIResource& resource = it->second;
  // A copy, because the resource version is written into it and `archived` must stay as it was.
  kube::Object object = archived;
  // The server refuses an update whose resource version is out of date, so if the object changed
  // since it was listed, the answer is a conflict and not defaults for another state.
  object["metadata"]["resourceVersion"] = current.resource_version;  // an update of exactly that state
  // With a dry run the server applies its defaults and checks but stores nothing.
  Result<kube::Object> stored = dynamic_->Resource({resource.group, resource.version, resource.name})
                                    .Namespace(resource.namespaced ? current.name_space : "")
                                    ->Update(object, {.dry_run = true});
  // A refusal is only logged, not returned as an error, so one object that cannot be tried does
  // not end the comparison.
  if (!stored.ok()) {
    ARK_VINFOF(2, "no dry run of {} {}/{}: {}", type.kind, current.name_space, current.name, stored.status().message());
    return std::nullopt;
  }
  // The reply is a full server object again, with fields such as uid and status, and must be
  // stripped before it can equal a normalized one.
  if (!Normalize(*stored).ok()) return std::nullopt;
  return std::move(*stored);
}

}  // namespace arkvale::diff
