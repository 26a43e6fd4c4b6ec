#include <cstdlib>
#include <filesystem>

#include "pkg/cmds/cmds.h"

namespace arkvale::cmds {

std::string homeDir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::string defaultConfig() {
  std::string home = homeDir();
  if (home.empty()) return "";
  return (std::filesystem::path(home) / ".kube" / "config").lexically_normal().string();
}

void addConnectionFlags(cli::FlagSet& flags, std::string* kubeconfig, std::string* api_server, std::string* context) {
  flags.StringVarP(kubeconfig, "kubeconfig", 'k', defaultConfig(),
                   "The kubeconfig of k8s cluster's. Default is the $HOME/.kube/config.");
  flags.StringVarP(api_server, "api-server", 's', "", "Kubernetes api-server url");
  flags.StringVarP(context, "context", 'q', "", "Kubernetes configuration context");
}

}  // namespace arkvale::cmds
