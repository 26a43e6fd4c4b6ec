#include "platform/kube/exec_credential.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/kube/util.h"
#include "platform/log/log.h"

extern char** environ;

namespace arkvale::kube {

namespace {

using internal::ErrnoText;

constexpr size_t kMaxStdout = 4 << 20;
constexpr size_t kMaxStderr = 4 << 10;

// Parses an RFC 3339 time: 2024-05-01T10:00:00Z, 2024-05-01T10:00:00.123+02:00.
std::optional<std::chrono::sys_seconds> ParseRfc3339(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return std::nullopt;
  }
  size_t pos = static_cast<size_t>(consumed);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  }
  long offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int hh = 0, mm = 0;
    if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
    offset = (text[pos] == '+' ? 1 : -1) * (hh * 3600L + mm * 60L);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  time_t t = ::timegm(&tm);
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<int64_t>(t) - offset));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Output {
  std::string out;
  std::string err;
  int exit_code = 0;
  bool signaled = false;
};

// Reads the plugin's standard output and error until both are closed.
void Drain(int out_fd, int err_fd, Output* output) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::string& sink = i == 0 ? output->out : output->err;
      size_t limit = i == 0 ? kMaxStdout : kMaxStderr;
      sink.append(buf, static_cast<size_t>(n));
      if (sink.size() > limit) sink.erase(0, sink.size() - limit);
    }
  }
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
    if (ca.empty() && !config.tls.ca_file.empty()) {
      if (Result<std::string> data = internal::ReadFile(config.tls.ca_file); data.ok()) ca = std::move(data).value();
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

  std::string info = ExecInfo(config);
  nlohmann::json key = {config.exec.command, config.exec.args, config.exec.env, config.exec.api_version, info};
  std::lock_guard<std::mutex> lock(mu);
  std::weak_ptr<ExecCredentialProvider>& slot = providers[key.dump()];
  std::shared_ptr<ExecCredentialProvider> provider = slot.lock();
  if (!provider) {
    provider = std::make_shared<ExecCredentialProvider>(config.exec, std::move(info));
    slot = provider;
  }
  return provider;
}

Result<ExecCredential> ExecCredentialProvider::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (cached_ && (!cached_->expiry || now < *cached_->expiry)) return *cached_;
  cached_.reset();
  Result<ExecCredential> fresh = run();
  if (!fresh.ok()) return fresh.status();
  fresh->generation = ++runs_;
  cached_ = *fresh;
  return fresh;
}

bool ExecCredentialProvider::Invalidate(const ExecCredential& used) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cached_ && cached_->generation != used.generation) return false;
  cached_.reset();
  return true;
}

Result<ExecCredential> ExecCredentialProvider::run() {
  const std::string& cmd = config_.command;
  std::string hint = config_.install_hint.empty() ? "" : ". " + config_.install_hint;
  ARK_VINFOF(4, "running the exec credential plugin {}", log::Quote(cmd));

  // The environment: ours, with the configured variables and the exec info replacing
  // variables of the same name.
  std::map<std::string, std::string> overrides(config_.env.begin(), config_.env.end());
  overrides["KUBERNETES_EXEC_INFO"] = exec_info_;
  std::vector<std::string> env_storage;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!overrides.contains(std::string(entry.substr(0, entry.find('='))))) env_storage.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) env_storage.push_back(fmt::format("{}={}", name, value));
  std::vector<char*> envp;
  for (std::string& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_storage = {cmd};
  arg_storage.insert(arg_storage.end(), config_.args.begin(), config_.args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Status::Errorf("exec: pipe: {}", ErrnoText(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Status::Errorf("exec: pipe: {}", ErrnoText(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, cmd.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  out_write.reset();
  err_write.reset();
  if (rc == ENOENT) return Status::Errorf("exec: executable {} not found{}", log::Quote(cmd), hint);
  if (rc != 0)
    return Status::Errorf("exec: executable {} could not be run: {}{}", log::Quote(cmd), ErrnoText(rc), hint);

  Output output;
  Drain(out_read.get(), err_read.get(), &output);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(wstatus)) {
    return Status::Errorf("exec: executable {} was killed by signal {}: {}", log::Quote(cmd), WTERMSIG(wstatus),
                          TrimmedStderr(output.err));
  }
  if (int code = WEXITSTATUS(wstatus); code != 0) {
    std::string err = TrimmedStderr(output.err);
    return Status::Errorf("exec: executable {} failed with exit code {}{}{}", log::Quote(cmd), code,
                          err.empty() ? "" : ": ", err);
  }

  // The output holds a secret: error texts below never quote it.
  std::string what = fmt::format("exec: executable {}", log::Quote(cmd));
  nlohmann::json cred = nlohmann::json::parse(output.out, nullptr, /*allow_exceptions=*/false);
  if (!cred.is_object()) return Status::Errorf("{} did not print an ExecCredential in JSON", what);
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
