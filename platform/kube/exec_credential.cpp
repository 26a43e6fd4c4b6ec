/*
 * Obtains client credentials by running a configured program and validating the JSON it prints. A
 * provider is built from an ExecConfig and the request text of ExecInfo, directly or through the
 * process-wide table in Shared. Get answers from the cache or starts a run, and callers that
 * arrive meanwhile wait on the same Flight. The run itself reads only the two const members, which
 * is why it needs no lock; the cache, the flight and the run counter change under mu_. A client
 * whose credential was refused passes it to Invalidate before calling Get again.
 */
#include "platform/kube/exec_credential.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fs/fs.h"
#include "platform/fs/read.h"
#include "platform/kube/util.h"
#include "platform/log/log.h"
#include "platform/process/process.h"

extern char** environ;

namespace arkvale::kube {

namespace {

using ::arkvale::fs::ErrnoText;

// Bounds the plugin's error text, which ends up inside error messages: 4 << 10 is 4096 bytes.
constexpr size_t kMaxStderr = 4 << 10;

// Parses an RFC 3339 time: 2024-05-01T10:00:00Z, 2024-05-01T10:00:00.123+02:00.
std::optional<std::chrono::sys_seconds> ParseRfc3339(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  // %n stores how many characters were read but does not count as a conversion, so a full match
  // returns 6. For 2024-05-01T10:00:00.123+02:00 consumed is 19, the index of the dot.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return std::nullopt;
  }
  size_t pos = static_cast<size_t>(consumed);
  if (pos < text.size() && text[pos] == '.') {
    // The fraction is skipped, not rounded, so the result is never later than the time given.
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  }
  long offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int hh = 0, mm = 0;
    if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
    // A zone ahead of UTC has to be subtracted to reach UTC, which the return statement does:
    // +02:00 gives 7200, and 10:00:00+02:00 becomes 08:00:00Z.
    offset = (text[pos] == '+' ? 1 : -1) * (hh * 3600L + mm * 60L);
    // Steps over the sign and hh:mm, six characters. A shorter zone such as +2:00 also satisfies
    // sscanf, but then pos overshoots the end and the length check below rejects it.
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // std::tm counts years from 1900 and months from 0. timegm reads the fields as UTC, where mktime
  // would apply the machine's local zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  time_t t = ::timegm(&tm);
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<int64_t>(t) - offset));
}

// "300ms", "60s".
std::string DurationText(std::chrono::milliseconds d) {
  // Whole seconds print as seconds and anything else as milliseconds: 60000 gives 60s, 1500 gives
  // 1500ms.
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::string TrimmedStderr(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

ExecCredentialProvider::ExecCredentialProvider(ExecConfig config, std::string exec_info)
    : config_(std::move(config)), exec_info_(std::move(exec_info)) {}

std::string ExecCredentialProvider::ExecInfo(const RestConfig& config) {
  nlohmann::json spec = {{"interactive", false}};
  if (config.exec.provide_cluster_info) {
    nlohmann::json cluster = {{"server", config.host}};
    if (!config.tls.server_name.empty()) cluster["tls-server-name"] = config.tls.server_name;
    if (config.tls.insecure) cluster["insecure-skip-tls-verify"] = true;
    std::string ca = config.tls.ca_data;
    // Inline CA data wins; the file is read only when there is none. A failed read leaves ca
    // empty, and the field is then omitted.
    if (ca.empty() && !config.tls.ca_file.empty()) {
      // The transport reads the CA before this and fails when it cannot; here it is only
      // passed on.
      Result<std::string> data = fs::ReadFileBounded(config.tls.ca_file, kMaxCredentialSize, "certificate authority");
      if (data.ok()) ca = std::move(data).value();
    }
    if (!ca.empty()) cluster["certificate-authority-data"] = internal::Base64Encode(ca);
    if (!config.proxy_url.empty()) cluster["proxy-url"] = config.proxy_url;
    if (config.disable_compression) cluster["disable-compression"] = true;
    spec["cluster"] = std::move(cluster);
  }
  nlohmann::json info = {{"apiVersion", config.exec.api_version}, {"kind", "ExecCredential"}, {"spec", spec}};
  return info.dump();
}

std::shared_ptr<ExecCredentialProvider> ExecCredentialProvider::Shared(const RestConfig& config) {
  static std::mutex mu;
  // Guarded by mu. Entries of providers no client holds any more expire on their own.
  static std::map<std::string, std::weak_ptr<ExecCredentialProvider>> providers;

  // Built before the lock is taken, since it may read the CA file and would otherwise hold up
  // every other caller of Shared.
  std::string info = ExecInfo(config);
  // A JSON array keeps the field boundaries, so the arguments "a b" and "a", "b" give different
  // keys. Cluster details enter only through info: without provide_cluster_info, two clusters with
  // the same plugin setup share a provider.
  nlohmann::json key = {config.exec.command,        config.exec.args, config.exec.env, config.exec.api_version, info,
                        config.exec.timeout.count()};
  std::lock_guard<std::mutex> lock(mu);
  std::weak_ptr<ExecCredentialProvider>& slot = providers[key.dump()];
  // A new key and a key whose provider has died both yield null here, so one branch creates the
  // provider in either case.
  std::shared_ptr<ExecCredentialProvider> provider = slot.lock();
  if (!provider) {
    provider = std::make_shared<ExecCredentialProvider>(config.exec, std::move(info));
    slot = provider;
  }
  return provider;
}

Result<ExecCredential> ExecCredentialProvider::Get() {
  std::unique_lock<std::mutex> lock(mu_);
  // Whole seconds match the resolution of expiry. A credential counts as expired from its expiry
  // second on: with expiry 12:00:00, a call at 12:00:00.4 compares equal and renews.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (cached_ && (!cached_->expiry || now < *cached_->expiry)) return *cached_;
  // The local shared_ptr keeps the flight alive after the runner resets flight_. Waiting on this
  // flight's own flag, not on flight_, means a later run cannot be mistaken for it.
  if (std::shared_ptr<Flight> flight = flight_) {
    landed_.wait(lock, [&] { return flight->done; });
    return *flight->result;
  }
  cached_.reset();
  auto flight = std::make_shared<Flight>();
  flight_ = flight;
  lock.unlock();
  Result<ExecCredential> fresh = [&]() -> Result<ExecCredential> {
    try {
      return run();
    } catch (const std::exception& e) {  // waiters must never be left waiting
      return Status::Errorf("exec: executable {}: {}", log::Quote(config_.command), e.what());
    }
  }();
  lock.lock();
  if (fresh.ok()) {
    // Numbering starts at 1, so a default ExecCredential with generation 0 never matches a cached
    // one. It is set before the result is copied to the cache and the flight, so waiters can pass
    // theirs to Invalidate.
    fresh->generation = ++runs_;
    cached_ = *fresh;
  }
  // A failure goes to the waiters but not to the cache, so the next Get after it starts a new run.
  flight->result = fresh;
  flight->done = true;
  flight_.reset();
  landed_.notify_all();
  return fresh;
}

bool ExecCredentialProvider::Invalidate(const ExecCredential& used) {
  std::lock_guard<std::mutex> lock(mu_);
  // A differing generation means another caller has renewed already, and dropping that credential
  // would cost a needless run. With nothing cached the answer is true.
  if (cached_ && cached_->generation != used.generation) return false;
  cached_.reset();
  return true;
}

Result<ExecCredential> ExecCredentialProvider::run() const {
  const std::string& cmd = config_.command;
  std::string hint = config_.install_hint.empty() ? "" : ". " + config_.install_hint;
  ARK_VINFOF(4, "running the exec credential plugin {}", log::Quote(cmd));

  // The environment: ours, with the configured variables and the exec info replacing
  // variables of the same name.
  std::map<std::string, std::string> overrides(config_.env.begin(), config_.env.end());
  // Assigned after the configured variables are copied, so it wins over a configured variable of
  // the same name.
  overrides["KUBERNETES_EXEC_INFO"] = exec_info_;
  std::vector<std::string> env_storage;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!overrides.contains(std::string(entry.substr(0, entry.find('='))))) env_storage.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) env_storage.push_back(fmt::format("{}={}", name, value));

  process::Options options;
  options.program = cmd;
  options.args = config_.args;
  options.env = std::move(env_storage);
  options.timeout = config_.timeout;
  options.max_stdout = kMaxCredentialSize;
  options.max_stderr = kMaxStderr;
  process::Outcome output = process::Run(options);
  if (output.start_error == ENOENT) return Status::Errorf("exec: executable {} not found{}", log::Quote(cmd), hint);
  if (output.start_error != 0) {
    return Status::Errorf("exec: executable {} could not be run: {}{}", log::Quote(cmd), ErrnoText(output.start_error),
                          hint);
  }
  // Tested ahead of the signal and exit code, so that a run stopped for time is reported as such.
  if (output.timed_out) {
    return Status::Errorf("exec: executable {} did not finish within {} and was killed", log::Quote(cmd),
                          DurationText(config_.timeout));
  }
  if (output.out_exceeded) {
    return Status::Errorf("exec: executable {} printed more than {}", log::Quote(cmd),
                          fs::SizeText(kMaxCredentialSize));
  }
  if (output.term_signal != 0) {
    return Status::Errorf("exec: executable {} was killed by signal {}: {}", log::Quote(cmd), output.term_signal,
                          TrimmedStderr(output.err));
  }
  if (output.exit_code != 0) {
    std::string err = TrimmedStderr(output.err);
    return Status::Errorf("exec: executable {} failed with exit code {}{}{}", log::Quote(cmd), output.exit_code,
                          err.empty() ? "" : ": ", err);
  }

  // The output holds a secret: error texts below never quote it.
  std::string what = fmt::format("exec: executable {}", log::Quote(cmd));
  // Without exceptions, bad input gives a discarded value, which is not an object and fails the
  // next check. A parse exception's text can quote the input, and Get would put it into its error.
  nlohmann::json cred = nlohmann::json::parse(output.out, nullptr, /*allow_exceptions=*/false);
  if (!cred.is_object()) return Status::Errorf("{} did not print an ExecCredential in JSON", what);
  // A missing field and one that is not a string both read as empty, so a null token counts as no
  // token.
  auto text = [&](const nlohmann::json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
  };
  if (text(cred, "kind") != "ExecCredential") return Status::Errorf("{} did not print an ExecCredential", what);
  if (std::string version = text(cred, "apiVersion"); version != config_.api_version) {
    return Status::Errorf("exec plugin is configured to use API version {}, plugin returned version {}",
                          config_.api_version, version);
  }
  auto status = cred.find("status");
  if (status == cred.end() || !status->is_object()) return Status::Errorf("{} returned no status", what);
  ExecCredential out;
  out.token = text(*status, "token");
  out.cert_pem = text(*status, "clientCertificateData");
  out.key_pem = text(*status, "clientKeyData");
  // The two must be both present or both absent. The check after this one can therefore look at
  // cert_pem alone to know whether there is a pair.
  if (out.cert_pem.empty() != out.key_pem.empty()) {
    return Status::Errorf("{} returned only one of clientCertificateData and clientKeyData", what);
  }
  if (out.token.empty() && out.cert_pem.empty()) return Status::Errorf("{} returned no token or cert/key pair", what);
  if (std::string expiry = text(*status, "expirationTimestamp"); !expiry.empty()) {
    out.expiry = ParseRfc3339(expiry);
    if (!out.expiry) return Status::Errorf("{} returned an invalid expirationTimestamp {}", what, log::Quote(expiry));
  }
  return out;
}

}  // namespace arkvale::kube
