// The two sides of a comparison: the objects of an archive, and the objects a cluster
// serves now (or those of a second archive).
//
// Objects are held packed (kube::PackedObject, MessagePack) and unpacked one pair at a time
// while they are compared: an archive's objects take less room than their files, and the
// cluster's are listed type by type with the backup's streaming lists, each type's list
// freed before the next is read.
//
// Thread-safety: a side is used by one thread.
#ifndef ARKVALE_PKG_DIFF_SIDES_H_
#define ARKVALE_PKG_DIFF_SIDES_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/util/archive.h"
#include "pkg/util/archive_file.h"
#include "platform/kube/discovery.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/listwatch.h"
#include "platform/kube/object.h"
#include "platform/status/status.h"

namespace arkvale::diff {

// A type as the comparison tells types apart: API group ("" for the core group) and kind.
// The version is part of the compared content.
struct TypeKey {
  std::string group;
  std::string kind;
  bool operator==(const TypeKey&) const = default;
  bool operator<(const TypeKey& o) const { return std::tie(group, kind) < std::tie(o.group, o.kind); }
};

// An object within its type: namespace ("" for cluster-scoped objects) and name.
struct ObjectKey {
  std::string ns;
  std::string name;
  bool operator==(const ObjectKey&) const = default;
  bool operator<(const ObjectKey& o) const { return std::tie(ns, name) < std::tie(o.ns, o.name); }
};

// The objects of one type on one side.
struct TypeObjects {
  std::string apiVersion;  // of the first object seen ("apps/v1")
  std::map<ObjectKey, kube::PackedObject> objects;
};

// Objects by type.
using Snapshot = std::map<TypeKey, TypeObjects>;

TypeKey TypeOf(const kube::Object& object);
ObjectKey KeyOf(const kube::Object& object);

// Decides, for one object as a side holds it, whether the comparison covers it, and
// changes it as the comparison needs (the namespace mapping). False: left out.
using Admit = std::function<bool(kube::Object& object)>;

// Opens the archive at `path` and reads its objects: every archive a comparison reads goes
// through here. An s3:// archive is fetched first, an encrypted one decrypted with `keys`,
// and the archive is checked against its manifest unless `skipVerify` (util::OpenArchive,
// util::CheckArchive, with their errors). It is extracted under `limits` into a scratch directory of its own
// (util::MakeScratchDir), removed again before this returns; every object file below the dump
// directory is read and decoded as the restore's loader reads it; each object that `admit`
// keeps is stripped (Normalize) and packed.
// Errors (the text names the archive):
//   "cannot extract PATH: ..."   the archive cannot be extracted (for an exceeded limit,
//                                also which flag raises it)
//   "cannot read PATH: FILE: ..." an object file cannot be read or decoded, or the dump
//                                directory cannot be listed
//   "cannot read PATH: interrupted by SIGINT" (or SIGTERM)
Result<Snapshot> OpenArchive(const std::string& path, const util::ArchiveLimits& limits, const Admit& admit,
                             const util::ArchiveKeys& keys = {}, bool skipVerify = false);

// What a comparison reads the second side through.
class OtherSide {
 public:
  virtual ~OtherSide() = default;
  // "cluster", or "other" for a second archive: how output names this side.
  virtual std::string Name() const = 0;
  // The objects this side holds of `type`, admitted and ready to be normalized (packed as
  // received: Normalize each after unpacking); `apiVersion` is the version the archive
  // holds the type in. An error when they cannot be read.
  virtual Result<TypeObjects> Objects(const TypeKey& type, const std::string& apiVersion) = 0;
  // The types this side holds beyond `archive`'s, compared as well (a cluster: none, the
  // comparison covers the archive's types only).
  virtual std::vector<TypeKey> MoreTypes(const Snapshot& archive) const = 0;
  // The object the server would store for `archived` in place of `current`, both
  // normalized, or nullopt when that cannot be had (no server, or the server refuses).
  virtual std::optional<kube::Object> Defaulted(const TypeKey& type, const kube::Object& archived,
                                                const kube::PackedObject& current) = 0;
};

// A second archive, read whole by OpenArchive.
class ArchiveSide final : public OtherSide {
 public:
  explicit ArchiveSide(Snapshot snapshot) : snapshot_(std::move(snapshot)) {}
  std::string Name() const override { return "other"; }
  Result<TypeObjects> Objects(const TypeKey& type, const std::string& apiVersion) override;
  std::vector<TypeKey> MoreTypes(const Snapshot& archive) const override;
  std::optional<kube::Object> Defaulted(const TypeKey&, const kube::Object&, const kube::PackedObject&) override {
    return std::nullopt;
  }

 private:
  Snapshot snapshot_;
};

// The cluster of a connection: each type is listed when asked for (paged lists, each item
// packed as it arrives, without the metadata a backup drops), in `namespaces` (the mapped
// --namespace values; empty: across all namespaces). Defaulted asks the server for a dry-run
// update of the archived object; a server that refuses (for one, a user without the right
// to update) leaves the plain comparison standing.
class ClusterSide final : public OtherSide {
 public:
  // `types`: the server's resource lists (discovery).
  ClusterSide(std::shared_ptr<kube::DynamicClient> dynamic, std::vector<kube::APIResourceList> types,
              std::vector<std::string> namespaces, Admit admit);
  std::string Name() const override { return "cluster"; }
  // Error "cannot list RESOURCE[.GROUP] in NAMESPACE|all namespaces: ..." (the server's
  // text: a Forbidden answer names the user and the resource). A type the server does not
  // serve has no objects.
  Result<TypeObjects> Objects(const TypeKey& type, const std::string& apiVersion) override;
  std::vector<TypeKey> MoreTypes(const Snapshot&) const override { return {}; }
  std::optional<kube::Object> Defaulted(const TypeKey& type, const kube::Object& archived,
                                        const kube::PackedObject& current) override;

 private:
  // The server's resource for the type, preferring the archive's version; nullopt when it
  // does not serve the type.
  std::optional<kube::APIResource> resourceOf(const TypeKey& type, const std::string& apiVersion) const;

  const std::shared_ptr<kube::DynamicClient> dynamic_;
  const std::vector<kube::APIResourceList> types_;
  const std::vector<std::string> namespaces_;
  const Admit admit_;
  std::map<TypeKey, kube::APIResource> listed_;  // the resource each type was listed from
};

}  // namespace arkvale::diff

#endif  // ARKVALE_PKG_DIFF_SIDES_H_
