// Test helpers for the local object store (scripts/objectstore): its settings and the AWS
// command line as the independent client.
//
// Test code only. Thread-compatible: the functions keep no state.
#ifndef ARKVALE_PLATFORM_OBJECTSTORE_OBJECTSTORE_TESTING_H_
#define ARKVALE_PLATFORM_OBJECTSTORE_OBJECTSTORE_TESTING_H_

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/objectstore/settings.h"
#include "platform/testing/testing.h"

namespace arkvale::objectstore::testing {

// A running store: DIR/env of `scripts/objectstore up DIR` read into a map.
struct TestStore {
  std::string dir;
  std::map<std::string, std::string> env;  // AWS_ACCESS_KEY_ID, ..., BUCKET

  std::string bucket() const { return env.at("BUCKET"); }
  std::string endpoint() const { return env.at("AWS_ENDPOINT_URL"); }

  Settings settings() const {
    Settings s;
    s.access_key_id = env.at("AWS_ACCESS_KEY_ID");
    s.secret_access_key = env.at("AWS_SECRET_ACCESS_KEY");
    s.region = env.at("AWS_REGION");
    s.endpoint = endpoint();
    s.path_style = true;
    return s;
  }

  // The AWS_* settings as a child's environment changes; nothing else of the caller's AWS
  // configuration leaks in (no profile, no files).
  std::map<std::string, std::optional<std::string>> childEnv() const {
    std::map<std::string, std::optional<std::string>> out = {{"AWS_PROFILE", std::nullopt},
                                                             {"AWS_SESSION_TOKEN", std::nullopt},
                                                             {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
                                                             {"AWS_CONFIG_FILE", "/nonexistent"}};
    for (const auto& [k, v] : env) {
      if (k.starts_with("AWS_")) out[k] = v;
    }
    return out;
  }
};

// The store of the CTest fixture (ARKVALE_TEST_OBJECTSTORE), or of `dir`. An empty env
// when it cannot be read.
inline TestStore LoadTestStore(std::string dir = "") {
  if (dir.empty()) {
    const char* d = std::getenv("ARKVALE_TEST_OBJECTSTORE");
    dir = d != nullptr ? d : "";
  }
  TestStore store{dir, {}};
  std::ifstream in(dir + "/env");
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) store.env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return store;
}

// The AWS command line of scripts/setup's virtual environment
// (${XDG_CACHE_HOME:-$HOME/.cache}/arkvale/awscli-venv, or $ARKVALE_AWS_CLI_VENV).
inline std::string AwsCli() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  std::string venv = env("ARKVALE_AWS_CLI_VENV");
  if (venv.empty()) {
    const std::string cache = env("XDG_CACHE_HOME").empty() ? env("HOME") + "/.cache" : env("XDG_CACHE_HOME");
    venv = cache + "/arkvale/awscli-venv";
  }
  return venv + "/bin/aws";
}

// Runs `aws ARGS... --endpoint-url ENDPOINT` against the store.
inline testutil::ProcessResult Aws(const TestStore& store, std::vector<std::string> args, int timeout = 300) {
  args.insert(args.begin(), AwsCli());
  args.push_back("--endpoint-url");
  args.push_back(store.endpoint());
  testutil::ProcessOptions options;
  options.env = store.childEnv();
  options.timeout_seconds = timeout;
  return testutil::RunProcess(args, options);
}

}  // namespace arkvale::objectstore::testing

#endif  // ARKVALE_PLATFORM_OBJECTSTORE_OBJECTSTORE_TESTING_H_
