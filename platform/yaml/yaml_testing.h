// Test inputs for YAML readers.
#ifndef ARKVALE_PLATFORM_YAML_YAML_TESTING_H_
#define ARKVALE_PLATFORM_YAML_YAML_TESTING_H_

#include <string>

namespace arkvale::yaml {

// Nine levels of nine aliases as the mapping keys a0 ... a8: under 1 KiB of text, 9^9
// (387 million) values when expanded.
inline std::string BillionLaughs() {
  std::string text = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 9; ++k) text += ", " + prev;
    text += "]\n";
  }
  return text;
}

}  // namespace arkvale::yaml

#endif  // ARKVALE_PLATFORM_YAML_YAML_TESTING_H_
