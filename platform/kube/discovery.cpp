/*
 * Finds out which API groups, versions and resources a server offers. Discover first asks for the
 * aggregated documents at /api and /apis, and falls back to one request per group version when the
 * server does not offer them. A single group version that cannot be fetched is recorded in the
 * result's failed map and does not fail the whole run. ServerGroupsAndResources retries once and
 * then turns such gaps into an error, while CachedDiscovery logs them and keeps the partial
 * result.
 */
#include "platform/kube/discovery.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/log/log.h"

namespace arkvale::kube {

namespace {

using nlohmann::json;

// How long a discovery request that the server keeps throttling is sent again.
constexpr std::chrono::minutes kThrottlePatience{2};

// In order of preference. The plain type at the end lets a server without aggregated discovery
// still answer; discoverAggregated reads the content type to see which form came back.
constexpr char kAggregatedAccept[] =
    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,"
    "application/json;g=apidiscovery.k8s.io;v=v2beta1;as=APIGroupDiscoveryList,"
    "application/json";

// A missing key and a value of another type both read as "", so callers need only one check.
std::string Str(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Items that are not strings are dropped, so the result may be shorter than the array.
std::vector<std::string> Strs(const json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Returns a reference, so that loops do not copy; it points into obj and lives only as long as obj
// does. The static empty array serves a missing or mistyped key.
const json& Arr(const json& obj, const char* key) {
  static const json kEmpty = json::array();
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : kEmpty;
}

std::string GroupVersion(const std::string& group, const std::string& version) {
  return group.empty() ? version : group + "/" + version;
}

Result<json> ParseBody(const HttpResponse& response, const std::string& path) {
  // With exceptions off, a syntax error gives a discarded value, which is not an object either, so
  // the check below covers both cases.
  json body = json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return Status::Errorf("the server's answer to GET {} is not a JSON object", path);
  return body;
}

// Fills group and version of a resource from its response kind, or else from the list.
void SetGroupVersion(const json& response_kind, const std::string& group, const std::string& version, APIResource* r) {
  r->kind = Str(response_kind, "kind");
  // A group that is present but empty is kept, since "" names the core group; only an absent one
  // takes the list's group.
  r->group = response_kind.contains("group") ? Str(response_kind, "group") : group;
  r->version = Str(response_kind, "version");
  // Group and version are used as a pair: without a version, the response kind's group is dropped
  // too.
  if (r->version.empty()) {
    r->group = group;
    r->version = version;
  }
}

}  // namespace

DiscoveryClient::DiscoveryClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

Result<std::shared_ptr<DiscoveryClient>> DiscoveryClient::New(const RestConfig& config) {
  ARK_ASSIGN_OR_RETURN(std::shared_ptr<Transport> transport, Transport::New(config));
  return std::make_shared<DiscoveryClient>(std::move(transport));
}

Result<std::vector<APIResourceList>> DiscoveryClient::ServerGroupsAndResources() {
  // At most two rounds. Gaps in round 0 lead to another full discovery, and gaps in round 1 are
  // returned as the error. An error from Discover itself ends the loop at once.
  for (int round = 0;; ++round) {
    ARK_ASSIGN_OR_RETURN(DiscoveryResult result, Discover());
    if (result.failed.empty()) return std::move(result.resources);
    if (round == 1) return FailedGroupVersionsError(result.failed);
    ARK_VINFOF(4, "{}; retrying", FailedGroupVersionsError(result.failed).message());
  }
}

Status FailedGroupVersionsError(const std::map<std::string, Status>& failed) {
  std::string items;
  for (const auto& [gv, error] : failed) {  // a map: sorted by group version
    if (!items.empty()) items += ", ";
    items += gv + ": " + error.message();
  }
  return Status::Errorf("unable to retrieve the complete list of server APIs: {}", items);
}

Result<DiscoveryResult> DiscoveryClient::Discover() {
  DiscoveryResult out;
  if (aggregated_) {
    ARK_ASSIGN_OR_RETURN(bool core, discoverAggregated("/api", &out));
    // Both documents must come in aggregated form for the result to count.
    if (core) {
      ARK_ASSIGN_OR_RETURN(bool groups, discoverAggregated("/apis", &out));
      if (groups) return out;
    }
    // /api may already have filled in the core group; without this reset the legacy path would add
    // it a second time.
    out = DiscoveryResult();
  }
  ARK_RETURN_IF_ERROR(discoverLegacy(&out));
  return out;
}

Result<HttpResponse> DiscoveryClient::get(const HttpRequest& request) {
  // Fixed before the loop, so it bounds all the attempts together. It is checked only after an
  // answer, so at least one request is sent and the last may end past the limit.
  const auto give_up = std::chrono::steady_clock::now() + kThrottlePatience;
  for (;;) {
    Result<HttpResponse> response = transport_->Do(request);
    // Only throttling is worth waiting for; success and other errors go straight back to the
    // caller.
    if (response.ok() || !response.status().IsTooManyRequests() || std::chrono::steady_clock::now() >= give_up) {
      return response;
    }
    ARK_VINFOF(4, "discovery of {} is still throttled; asking again", request.path);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

Result<bool> DiscoveryClient::discoverAggregated(const std::string& path, DiscoveryResult* out) {
  HttpRequest request{.path = path, .accept = kAggregatedAccept, .retry_throttled = true};
  ARK_ASSIGN_OR_RETURN(HttpResponse response, get(request));
  // False means the server chose another format, which is no error. Nothing has been added to out
  // at this point.
  if (response.content_type.find("as=APIGroupDiscoveryList") == std::string::npos) return false;
  ARK_ASSIGN_OR_RETURN(json body, ParseBody(response, path));
  for (const json& item : Arr(body, "items")) {
    APIGroup group;
    // An item without a name leaves group.name empty, which stands for the core group.
    if (auto md = item.find("metadata"); md != item.end() && md->is_object()) group.name = Str(*md, "name");
    for (const json& v : Arr(item, "versions")) {
      std::string version = Str(v, "version");
      if (version.empty()) continue;
      // Recorded before the staleness check, so the group lists the version even if fetching its
      // resources fails.
      group.versions.push_back(version);
      if (Str(v, "freshness") == "Stale") {
        // The aggregated API server behind this version did not answer; ask it directly.
        fetchGroupVersion(group.name, version, out);
        // fetchGroupVersion has already added either a resource list or a failure, so adding this
        // entry's list would duplicate the version.
        continue;
      }
      APIResourceList list{GroupVersion(group.name, version), {}};
      for (const json& r : Arr(v, "resources")) {
        APIResource res;
        res.name = Str(r, "resource");
        res.singular_name = Str(r, "singularResource");
        res.namespaced = Str(r, "scope") == "Namespaced";
        SetGroupVersion(r.value("responseKind", json::object()), group.name, version, &res);
        res.verbs = Strs(r, "verbs");
        res.short_names = Strs(r, "shortNames");
        res.categories = Strs(r, "categories");
        // Name and scope are copied first, because res is moved into the list before its
        // subresources are handled.
        std::string parent = res.name;
        bool namespaced = res.namespaced;
        list.resources.push_back(std::move(res));
        for (const json& sub : Arr(r, "subresources")) {
          APIResource s;
          // Named as in the legacy format: "pods" and "log" give "pods/log". The slash is what
          // ForEachResource later uses to skip subresources. The scope is taken from the parent.
          s.name = parent + "/" + Str(sub, "subresource");
          s.namespaced = namespaced;
          SetGroupVersion(sub.value("responseKind", json::object()), group.name, version, &s);
          s.verbs = Strs(sub, "verbs");
          list.resources.push_back(std::move(s));
        }
      }
      out->resources.push_back(std::move(list));
    }
    // No preferred version is read from this format; the first one listed is taken.
    if (!group.versions.empty()) group.preferred_version = group.versions.front();
    out->groups.push_back(std::move(group));
  }
  return true;
}

Status DiscoveryClient::discoverLegacy(DiscoveryResult* out) {
  ARK_ASSIGN_OR_RETURN(HttpResponse core, get({.path = "/api", .retry_throttled = true}));
  ARK_ASSIGN_OR_RETURN(json versions, ParseBody(core, "/api"));
  // The core group keeps an empty name, from which fetchGroupVersion chooses the /api path.
  APIGroup core_group;
  core_group.versions = Strs(versions, "versions");
  if (!core_group.versions.empty()) core_group.preferred_version = core_group.versions.front();
  out->groups.push_back(core_group);

  ARK_ASSIGN_OR_RETURN(HttpResponse apis, get({.path = "/apis", .retry_throttled = true}));
  ARK_ASSIGN_OR_RETURN(json list, ParseBody(apis, "/apis"));
  for (const json& g : Arr(list, "groups")) {
    APIGroup group;
    group.name = Str(g, "name");
    for (const json& v : Arr(g, "versions")) group.versions.push_back(Str(v, "version"));
    if (auto pv = g.find("preferredVersion"); pv != g.end() && pv->is_object()) {
      group.preferred_version = Str(*pv, "version");
    }
    out->groups.push_back(std::move(group));
  }
  // Iterating over out->groups while passing out along works because fetchGroupVersion changes
  // only resources and failed. Were it to add groups, the loop's references could dangle.
  for (const APIGroup& group : out->groups) {
    for (const std::string& version : group.versions) fetchGroupVersion(group.name, version, out);
  }
  // Only a failure of /api or /apis themselves is an error here; failed group versions are left in
  // out->failed.
  return Status();
}

void DiscoveryClient::fetchGroupVersion(const std::string& group, const std::string& version, DiscoveryResult* out) {
  std::string gv = GroupVersion(group, version);
  // The core group has its own root: "" and "v1" give "/api/v1", while "apps" and "v1" give
  // "/apis/apps/v1".
  std::string path = group.empty() ? "/api/" + version : "/apis/" + gv;
  Result<HttpResponse> response = get({.path = path, .retry_throttled = true});
  // A failed request and an unusable body are folded into one result, so both are recorded the
  // same way.
  Result<json> body = response.ok() ? ParseBody(*response, path) : Result<json>(response.status());
  if (!body.ok()) {
    out->failed.emplace(gv, body.status());
    return;
  }
  APIResourceList list{gv, {}};
  for (const json& r : Arr(*body, "resources")) {
    APIResource res;
    res.name = Str(r, "name");
    res.singular_name = Str(r, "singularName");
    res.namespaced = r.value("namespaced", false);
    res.kind = Str(r, "kind");
    // A resource may name a group and version other than its list's, as "deployments/scale" in
    // apps/v1 does with autoscaling/v1. As in SetGroupVersion, a missing version makes both fall
    // back to the list's.
    res.group = r.contains("group") ? Str(r, "group") : group;
    res.version = Str(r, "version");
    if (res.version.empty()) {
      res.group = group;
      res.version = version;
    }
    res.verbs = Strs(r, "verbs");
    res.short_names = Strs(r, "shortNames");
    res.categories = Strs(r, "categories");
    res.storage_version_hash = Str(r, "storageVersionHash");
    list.resources.push_back(std::move(res));
  }
  out->resources.push_back(std::move(list));
}

Result<std::shared_ptr<const DiscoveryResult>> CachedDiscovery::Get() {
  // Held during the requests, so concurrent callers wait for one discovery and share its result.
  std::lock_guard<std::mutex> lock(mu_);
  if (cached_) return cached_;
  // An error returns before cached_ is set, so the next call asks the server again. A partial
  // result is kept until Invalidate.
  ARK_ASSIGN_OR_RETURN(DiscoveryResult result, client_->Discover());
  if (!result.failed.empty()) ARK_VINFOF(2, "{}", FailedGroupVersionsError(result.failed).message());
  cached_ = std::make_shared<const DiscoveryResult>(std::move(result));
  return cached_;
}

void CachedDiscovery::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  // Drops only the cache's reference; results already handed out stay valid for their holders.
  cached_.reset();
}

Result<std::pair<std::string, std::string>> ParseGroupVersion(const std::string& gv) {
  // Both forms give an empty group and version. Otherwise "v1" gives "" and "v1", "apps/v1" gives
  // "apps" and "v1", and "a/b/c" is an error.
  if (gv.empty() || gv == "/") return std::pair<std::string, std::string>{};
  size_t slash = gv.find('/');
  if (slash == std::string::npos) return std::pair<std::string, std::string>{"", gv};
  if (gv.find('/', slash + 1) != std::string::npos) {
    return Status::Errorf("unexpected GroupVersion string: {}", gv);
  }
  return std::pair<std::string, std::string>{gv.substr(0, slash), gv.substr(slash + 1)};
}

Status ForEachResource(
    const std::vector<APIResourceList>& lists,
    const std::function<Status(const APIResourceList& list, const std::string& group, const APIResource& r)>& visit) {
  for (const APIResourceList& list : lists) {
    Result<std::pair<std::string, std::string>> gv = ParseGroupVersion(list.group_version);
    if (!gv.ok()) {
      ARK_ERRORF("unparsable group version: {}", gv.status().message());
      // One malformed list is logged and skipped, so the remaining lists are still visited.
      continue;
    }
    for (const APIResource& r : list.resources) {
      // Subresources such as "pods/log" are not visited.
      if (r.name.find('/') != std::string::npos) continue;
      // The first error from visit stops the whole walk and is returned.
      ARK_RETURN_IF_ERROR(visit(list, gv->first, r));
    }
  }
  return Status();
}

}  // namespace arkvale::kube
