// Helpers of the restore's integration tests: the program run against a test cluster, the
// files of an archive, and the objects of a cluster as kubectl sees them.
#ifndef ARKVALE_PKG_RESTORE_RESTORE_TESTING_H_
#define ARKVALE_PKG_RESTORE_RESTORE_TESTING_H_

#include <zip.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/util/zip_testing.h"
#include "platform/kube/cluster_testing.h"
#include "platform/testing/testing.h"

namespace arkvale::restore {

using kube::testing::CommandResult;
using kube::testing::Kubectl;
using nlohmann::json;

// Runs the program (ARKVALE_BINARY) as the admin of the cluster in `cluster_dir`.
inline testutil::ProcessResult arkvale(const std::string& command, const std::string& cluster_dir,
                                       std::vector<std::string> args, const std::string& cwd) {
  std::vector<std::string> argv = {ARKVALE_BINARY, command, "-k", cluster_dir + "/admin.kubeconfig"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::RunProcess(argv, {.env = {{"KUBECONFIG", std::nullopt}}, .cwd = cwd, .timeout_seconds = 300});
}

// The archive's object files below its top directory: "ns/kind-name.yaml" or "kind-name.yaml".
inline std::vector<std::string> archiveFiles(const std::string& path) {
  std::vector<std::string> out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr) << path << ": " << err;
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    std::string name = zip_get_name(z, i, 0);
    if (name == "arkvale-manifest.json") continue;  // the archive's manifest, not an object file
    out.push_back(name.substr(name.find('/') + 1));
  }
  zip_close(z);
  return out;
}

// The lowercased kinds of object files named "ns/kind-name.yaml" or "kind-name.yaml".
inline std::set<std::string> kindsOf(const std::vector<std::string>& files) {
  std::set<std::string> kinds;
  for (const std::string& f : files) {
    std::string base = f.substr(f.find('/') == std::string::npos ? 0 : f.find('/') + 1);
    kinds.insert(base.substr(0, base.find('-')));
  }
  return kinds;
}

inline void writeArchive(const std::string& path, const std::map<std::string, std::string>& files) {
  util::testing::WriteZip(path, files);
}

// Key of an object: "kind-name" for cluster-scoped objects, "ns/kind-name" otherwise (kind
// lowercased), as the dump names its files.
inline std::string keyOf(const json& o) {
  std::string kind = o.value("kind", "");
  std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
  const json& m = o["metadata"];
  std::string ns = m.value("namespace", "");
  return (ns.empty() ? "" : ns + "/") + kind + "-" + m.value("name", "") + ".yaml";
}

// The lowercased kinds the cluster serves.
inline std::set<std::string> servedKinds(const std::string& cluster_dir) {
  CommandResult r = Kubectl("api-resources --no-headers", cluster_dir);
  EXPECT_EQ(r.status, 0) << r.output;
  std::set<std::string> kinds;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    // NAME [SHORTNAMES] APIVERSION NAMESPACED KIND: the kind is the last word.
    std::string kind = line.substr(line.find_last_of(' ') + 1);
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
    kinds.insert(kind);
  }
  return kinds;
}

// Every object of the given lowercased kinds in the cluster, by key; kinds the cluster
// does not serve have none.
inline std::map<std::string, json> objectsOf(const std::set<std::string>& kinds, const std::string& cluster_dir) {
  const std::set<std::string> served = servedKinds(cluster_dir);
  std::string list;
  for (const std::string& k : kinds) {
    if (served.contains(k)) list += (list.empty() ? "" : ",") + k;
  }
  // Not through Kubectl: its warnings (a deprecated kind) go to standard error, apart from
  // the JSON.
  CommandResult r = kube::testing::RunCommand("kubectl --kubeconfig " + cluster_dir + "/admin.kubeconfig get " + list +
                                              " -A -o json");
  EXPECT_EQ(r.status, 0) << r.output.substr(0, 2000);
  json all = json::parse(r.output, nullptr, false);
  std::map<std::string, json> out;
  if (!all.is_object()) return out;
  for (const json& o : all["items"]) out[keyOf(o)] = o;
  return out;
}

// The object without what the server sets itself, including the generated parts that a
// restore leaves to the new server: a Service's cluster IPs and a Job's generated selector.
inline json withoutServerFields(json o) {
  o.erase("status");
  json& m = o["metadata"];
  for (const char* f : {"uid", "resourceVersion", "creationTimestamp", "generation", "managedFields", "selfLink"}) {
    m.erase(f);
  }
  const std::string kind = o.value("kind", "");
  if (kind == "Service") {
    o["spec"].erase("clusterIP");
    o["spec"].erase("clusterIPs");
  }
  if (kind == "Job") {
    o["spec"].erase("selector");
    for (json* labels : {&o["spec"]["template"]["metadata"]["labels"], &m["labels"]}) {
      labels->erase("controller-uid");
      labels->erase("batch.kubernetes.io/controller-uid");
    }
  }
  return o;
}

// The number of lines of `text` that contain `part`.
inline int countLines(const std::string& text, const std::string& part) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace arkvale::restore

#endif  // ARKVALE_PKG_RESTORE_RESTORE_TESTING_H_
