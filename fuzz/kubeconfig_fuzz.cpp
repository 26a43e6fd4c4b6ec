// Reads the input as a kubeconfig file, then resolves a client configuration from it: a
// configuration or an error naming the file or what is invalid, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/kube/kubeconfig.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  arkvale::fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = (arkvale::fuzz::ScratchDir() / "kubeconfig").string();
  arkvale::fuzz::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  arkvale::Result<arkvale::kube::Kubeconfig> config = arkvale::kube::LoadKubeconfigFile(path);
  if (!config.ok()) {
    const std::string m = config.status().message();
    FUZZ_CHECK(m.starts_with("error loading config file \"" + path + "\": "), "unexpected error: %s", m.c_str());
    return 0;
  }
  for (const std::string& context : {std::string(), std::string("ctx")}) {
    arkvale::Result<arkvale::kube::RestConfig> rest = arkvale::kube::ClientConfig(*config, {.context = context});
    if (!rest.ok()) {
      FUZZ_CHECK(rest.status().message().starts_with("invalid configuration: "), "unexpected error: %s",
                 rest.status().message().c_str());
    }
  }
  return 0;
}
