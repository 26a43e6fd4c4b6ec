// The text of a JSON parser error without the input it quotes.
//
// The JSON parser's syntax errors end in "; last read: '<the token being read>'", and the
// token may be any part of the input: a Secret's value in a list the server sent, a
// registry address with a password in a configuration file. Errors are logged and shown, so
// the excerpt is dropped; line, column and what was wrong stay.
//
// Pure; safe from any thread.
#ifndef ARKVALE_PLATFORM_YAML_JSON_ERROR_H_
#define ARKVALE_PLATFORM_YAML_JSON_ERROR_H_

#include <string>
#include <string_view>

namespace arkvale::yaml {

// `what` (an exception's text) without its "; last read: '...'" excerpt. A "; expected X"
// that the parser writes after the excerpt is kept when X is one of the parser's own token
// names; anything else after the excerpt's start is dropped with it.
inline std::string WithoutInputExcerpt(std::string_view what) {
  constexpr std::string_view kExcerpt = "; last read: '";
  const size_t at = what.find(kExcerpt);
  if (at == std::string_view::npos) return std::string(what);
  std::string out(what.substr(0, at));
  constexpr std::string_view kTokens[] = {"<uninitialized>",
                                          "true literal",
                                          "false literal",
                                          "null literal",
                                          "string literal",
                                          "number literal",
                                          "'['",
                                          "'{'",
                                          "']'",
                                          "'}'",
                                          "':'",
                                          "','",
                                          "<parse error>",
                                          "end of input",
                                          "'[', '{', or a literal",
                                          "unknown token"};
  const std::string_view rest = what.substr(at + kExcerpt.size());
  for (std::string_view token : kTokens) {
    const std::string tail = "'; expected " + std::string(token);
    if (rest.ends_with(tail)) return out + tail.substr(1);
  }
  return out;
}

}  // namespace arkvale::yaml

#endif  // ARKVALE_PLATFORM_YAML_JSON_ERROR_H_
