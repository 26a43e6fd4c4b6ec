// Where the object store is and who we are there, resolved from the settings users know
// from the AWS command line:
//
//   credentials  AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY (+ AWS_SESSION_TOKEN), else the
//                profile's aws_access_key_id, aws_secret_access_key and aws_session_token
//                in the shared credentials file, else in the shared config file
//   region       AWS_REGION, else AWS_DEFAULT_REGION, else the profile's region in the
//                config file, else us-east-1
//   endpoint     --s3-endpoint, else AWS_ENDPOINT_URL, else the profile's endpoint_url in
//                the config file, else https://s3.REGION.amazonaws.com
//   profile      AWS_PROFILE, else "default"; in the credentials file a section [NAME], in
//                the config file [profile NAME] ([default] for the default profile)
//   files        AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials; AWS_CONFIG_FILE,
//                else ~/.aws/config (~ is $HOME); a missing file counts as empty
//
// An endpoint must be an https URL; http is allowed only for a loopback host (127.0.0.0/8,
// [::1], localhost) and only when written out. An endpoint with user information, a query
// or a fragment is refused. Requests use path-style addressing (https://host/BUCKET/KEY)
// with --s3-path-style and always for an IP address or localhost; virtual-hosted style
// (https://BUCKET.host/KEY) otherwise.
//
// No error text holds a credential.
//
// Thread-safety: ResolveSettings keeps no state. SetCommandLineOverrides is called once on
// the main thread before any other thread exists; CommandLineOverrides may then be read
// from any thread.
#ifndef ARKVALE_PLATFORM_OBJECTSTORE_SETTINGS_H_
#define ARKVALE_PLATFORM_OBJECTSTORE_SETTINGS_H_

#include <functional>
#include <optional>
#include <string>

#include "platform/status/status.h"

namespace arkvale::objectstore {

struct Settings {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty without temporary credentials
  std::string region;
  // scheme://host[:port][/path], without a trailing "/".
  std::string endpoint;
  bool path_style = false;
};

// What the command line says (--s3-endpoint, --s3-path-style).
struct Overrides {
  std::string endpoint;
  bool path_style = false;
};

// The environment: the value of a variable, nullopt when unset.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// Resolves the settings from `env` (an empty value counts as unset) and the files it names.
// Errors: no credentials found, only one of the key pair set, a profile named by
// AWS_PROFILE that neither file has, an unreadable file (over 1 MiB, a directory), an
// endpoint that is not allowed.
Result<Settings> ResolveSettings(const Getenv& env, const Overrides& overrides);

// The same with the process's environment and CommandLineOverrides().
Result<Settings> ResolveSettings();

// The process-wide command-line overrides; empty until set.
void SetCommandLineOverrides(Overrides overrides);
const Overrides& CommandLineOverrides();

// Checks an endpoint URL and returns it without a trailing "/". Errors name the endpoint.
Result<std::string> CheckEndpoint(const std::string& endpoint);

// True when requests to `endpoint` (as CheckEndpoint returns it) must be path-style: its
// host is an IP address or localhost.
bool NeedsPathStyle(const std::string& endpoint);

}  // namespace arkvale::objectstore

#endif  // ARKVALE_PLATFORM_OBJECTSTORE_SETTINGS_H_
