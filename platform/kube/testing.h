// Helpers for this module's tests.
#ifndef ARKVALE_PLATFORM_KUBE_TESTING_H_
#define ARKVALE_PLATFORM_KUBE_TESTING_H_

#include <string>

#include "platform/fs/read.h"
#include "platform/status/status.h"
#include "platform/testing/testing.h"

namespace arkvale::kube::testing {

// The scratch directory of the shared test library.
using TempDir = testutil::TempDir;

// Reads a file a test wrote or a test cluster's file.
inline Result<std::string> ReadFile(const std::string& path) {
  return fs::ReadFileBounded(path, 64 << 20, "test file");
}

}  // namespace arkvale::kube::testing

#endif  // ARKVALE_PLATFORM_KUBE_TESTING_H_
