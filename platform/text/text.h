// Small text helpers.
#ifndef ARKVALE_PLATFORM_TEXT_TEXT_H_
#define ARKVALE_PLATFORM_TEXT_TEXT_H_

#include <cctype>
#include <string>
#include <string_view>

namespace arkvale::text {

// `s` with its ASCII letters in lower case; other bytes as they are.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace arkvale::text

#endif  // ARKVALE_PLATFORM_TEXT_TEXT_H_
