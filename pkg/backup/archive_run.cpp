/*
 * Derives a backup's archive name from its options and gathers the facts about the run that go
 * into the manifest. The name depends on the options alone, so the report and the archive writer
 * can each ask for it and agree. The record needs one request to the API server; if that fails,
 * the version stays empty and the backup goes on.
 */
#include "pkg/backup/archive_run.h"

#include <time.h>

#include <array>
#include <ctime>

#include "platform/kube/transport.h"
#include "platform/log/log.h"
#include "version/version.h"

namespace arkvale::backup {

namespace {

std::string serverVersion(const kube::RestConfig& config) {
  Result<std::shared_ptr<kube::Transport>> transport = kube::Transport::New(config);
  if (!transport.ok()) return "";
  Result<kube::HttpResponse> answer = (*transport)->Do({.path = "/version", .retry_throttled = true});
  if (answer.ok()) {
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which
    // is_object() refuses, so it ends in the warning below like a missing gitVersion.
    nlohmann::json doc = nlohmann::json::parse(answer->body, nullptr, false);
    if (doc.is_object() && doc.contains("gitVersion") && doc["gitVersion"].is_string()) {
      return doc["gitVersion"].get<std::string>();
    }
  }
  ARK_WARNINGF("the server's version could not be read for the archive's manifest: {}",
               answer.ok() ? "no gitVersion in the answer" : answer.status().message());
  return "";
}

}  // namespace

std::string archiveName(const Options& options) {
  const bool encrypted =
      !options.EncryptTo.empty() || !options.EncryptToFile.empty() || !options.PassphraseFile.empty();
  return options.LocalDir + (encrypted ? ".zip.age" : ".zip");
}

util::Manifest runRecord(const Options& options, const kube::RestConfig& config) {
  util::Manifest m;
  m.arkvaleVersion = version::Get().Version;
  time_t now = ::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  std::array<char, 32> text{};
  // The Z is literal text, true only because gmtime_r filled the fields in UTC. The result takes
  // 20 characters and a terminator, within the 32.
  std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  m.created = text.data();
  m.serverVersion = serverVersion(config);
  m.selection = {
      {"namespace", options.Namespaces},      {"exclude-namespaces", options.ExcludeNamespaces},
      {"include-kind", options.IncludeKind},  {"exclude-kind", options.ExcludeKind},
      {"include-object", options.IncludeObj}, {"exclude-object", options.ExcludeObj},
      {"selector", options.Selector},         {"exclude-having-owner-ref", options.NoOwnerRef},
  };
  return m;
}

}  // namespace arkvale::backup
