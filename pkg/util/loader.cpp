#include "pkg/util/loader.h"

namespace arkvale::util {
// Placeholder until the implementation lands.
std::vector<kube::Object>& loadedObjects() {
  static std::vector<kube::Object> objects;
  return objects;
}
Status OpenAndDecodeYaml(const std::string& dir) { return Status::Errorf("load {}: not implemented", dir); }
}  // namespace arkvale::util
