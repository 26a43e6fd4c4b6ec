#include "platform/objectstore/settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

#include "platform/fs/read.h"

namespace arkvale::objectstore {
namespace {

constexpr size_t kMaxFileBytes = 1 << 20;

using Section = std::map<std::string, std::string>;
using IniFile = std::map<std::string, Section>;

std::string_view trim(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

// The shared files' INI dialect: "[section]", "key = value", comments after "#" or ";" at
// the start of a line. Indented lines continue a nested block ("s3 =" followed by indented
// settings) and are passed over.
IniFile parseIni(std::string_view text) {
  IniFile out;
  Section* current = nullptr;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    line = trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = &out[std::string(trim(line.substr(1, line.size() - 2)))];
      continue;
    }
    if (indented || current == nullptr) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, eq)));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    (*current)[key] = std::string(trim(line.substr(eq + 1)));
  }
  return out;
}

// The file's sections; an empty map when it does not exist.
Result<IniFile> readIni(const std::string& path, std::string_view what) {
  Result<std::string> text = fs::ReadFileBounded(path, kMaxFileBytes, what);
  if (!text.ok()) {
    if (text.status().errno_value() == ENOENT) return IniFile();
    return text.status();
  }
  return parseIni(*text);
}

const Section* find(const IniFile& file, const std::string& name) {
  auto it = file.find(name);
  return it == file.end() ? nullptr : &it->second;
}

std::string valueOf(const Section* section, const std::string& key) {
  if (section == nullptr) return "";
  auto it = section->find(key);
  return it == section->end() ? "" : it->second;
}

// The host part of an authority "host", "host:port", "[v6]" or "[v6]:port".
std::string hostOf(std::string_view authority) {
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

std::string_view authorityOf(std::string_view endpoint) {
  const size_t scheme = endpoint.find("://");
  std::string_view rest = endpoint.substr(scheme == std::string_view::npos ? 0 : scheme + 3);
  return rest.substr(0, rest.find('/'));
}

bool isIPAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ::inet_pton(AF_INET6, host.c_str(), buf) == 1 && std::equal(buf, buf + 16, kV6Loopback);
}

Overrides& overrides() {
  static Overrides o;
  return o;
}

}  // namespace

Result<std::string> CheckEndpoint(const std::string& endpoint) {
  auto bad = [&](std::string_view why) {
    // Only the scheme and host are shown: the text may hold a password.
    std::string shown = endpoint;
    if (const size_t at = std::string_view(shown).substr(0, shown.find('/', shown.find("://") + 3)).find('@');
        at != std::string::npos) {
      shown = shown.substr(0, shown.find("://") + 3) + "***" + shown.substr(at);
    }
    return Status::Errorf("the object store endpoint \"{}\" is not allowed: {}", shown, why);
  };
  std::string lower = endpoint;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool https = lower.starts_with("https://");
  if (!https && !lower.starts_with("http://")) return bad("it must be an https URL");
  const std::string_view authority = authorityOf(endpoint);
  std::string out = endpoint;
  while (out.size() > endpoint.find("://") + 3 + authority.size() && out.ends_with('/')) out.pop_back();
  if (authority.find('@') != std::string_view::npos) return bad("it must not hold user information");
  if (out.find_first_of("?#") != std::string::npos) return bad("it must not have a query or a fragment");
  for (char c : out) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad("it holds a blank or a control character");
  }
  const std::string host = hostOf(authority);
  if (host.empty()) return bad("no host");
  if (!https && !isLoopback(host)) return bad("http is allowed only for a loopback address; use https");
  return out;
}

bool NeedsPathStyle(const std::string& endpoint) {
  const std::string host = hostOf(authorityOf(endpoint));
  return host == "localhost" || isIPAddress(host);
}

Result<Settings> ResolveSettings(const Getenv& env, const Overrides& cli) {
  auto get = [&](const std::string& name) -> std::string {
    std::optional<std::string> v = env(name);
    return v.has_value() ? *v : "";
  };
  const std::string home = get("HOME");
  const std::string explicitProfile = get("AWS_PROFILE");
  const std::string profile = explicitProfile.empty() ? "default" : explicitProfile;
  std::string credentialsPath = get("AWS_SHARED_CREDENTIALS_FILE");
  if (credentialsPath.empty() && !home.empty()) credentialsPath = home + "/.aws/credentials";
  std::string configPath = get("AWS_CONFIG_FILE");
  if (configPath.empty() && !home.empty()) configPath = home + "/.aws/config";

  IniFile credentialsFile, configFile;
  if (!credentialsPath.empty()) {
    ARK_ASSIGN_OR_RETURN(credentialsFile, readIni(credentialsPath, "shared credentials file"));
  }
  if (!configPath.empty()) {
    ARK_ASSIGN_OR_RETURN(configFile, readIni(configPath, "shared config file"));
  }
  const Section* credentialsSection = find(credentialsFile, profile);
  const Section* configSection = find(configFile, profile == "default" ? "default" : "profile " + profile);
  if (!explicitProfile.empty() && credentialsSection == nullptr && configSection == nullptr) {
    return Status::Errorf("the profile \"{}\" (AWS_PROFILE) is in neither {} nor {}", profile, credentialsPath,
                          configPath);
  }

  Settings s;
  const std::string envKey = get("AWS_ACCESS_KEY_ID"), envSecret = get("AWS_SECRET_ACCESS_KEY");
  if (!envKey.empty() || !envSecret.empty()) {
    if (envKey.empty()) return Status::Error("AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not");
    if (envSecret.empty()) return Status::Error("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
    s.access_key_id = envKey;
    s.secret_access_key = envSecret;
    s.session_token = get("AWS_SESSION_TOKEN");
  } else {
    for (const Section* section : {credentialsSection, configSection}) {
      const std::string key = valueOf(section, "aws_access_key_id");
      const std::string secret = valueOf(section, "aws_secret_access_key");
      if (key.empty() && secret.empty()) continue;
      const std::string& file = section == credentialsSection ? credentialsPath : configPath;
      if (key.empty() || secret.empty()) {
        return Status::Errorf("the profile \"{}\" in {} has only one of aws_access_key_id and aws_secret_access_key",
                              profile, file);
      }
      s.access_key_id = key;
      s.secret_access_key = secret;
      s.session_token = valueOf(section, "aws_session_token");
      break;
    }
  }
  if (s.access_key_id.empty()) {
    return Status::Errorf(
        "no credentials for the object store: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give the profile "
        "\"{}\" aws_access_key_id and aws_secret_access_key in {}",
        profile, credentialsPath.empty() ? "the shared credentials file" : credentialsPath);
  }

  s.region = get("AWS_REGION");
  if (s.region.empty()) s.region = get("AWS_DEFAULT_REGION");
  if (s.region.empty()) s.region = valueOf(configSection, "region");
  if (s.region.empty()) s.region = "us-east-1";
  for (char c : s.region) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
      return Status::Errorf("invalid region \"{}\": letters, digits and hyphens only", s.region);
    }
  }

  std::string endpoint = cli.endpoint;
  if (endpoint.empty()) endpoint = get("AWS_ENDPOINT_URL");
  if (endpoint.empty()) endpoint = valueOf(configSection, "endpoint_url");
  if (endpoint.empty()) endpoint = "https://s3." + s.region + ".amazonaws.com";
  ARK_ASSIGN_OR_RETURN(s.endpoint, CheckEndpoint(endpoint));
  s.path_style = cli.path_style || NeedsPathStyle(s.endpoint);
  return s;
}

Result<Settings> ResolveSettings() {
  return ResolveSettings(
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      CommandLineOverrides());
}

void SetCommandLineOverrides(Overrides o) { overrides() = std::move(o); }

const Overrides& CommandLineOverrides() { return overrides(); }

}  // namespace arkvale::objectstore
