// The record of a build without version information.
#include "version/version.h"

namespace arkvale::version {

const Record& Get() {
  static const Record* record = new Record();
  return *record;
}

}  // namespace arkvale::version
