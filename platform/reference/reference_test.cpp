/*
 * Pins down the reference grammar from both sides: texts that must parse, with every part they
 * yield, and near misses with the exact error they produce. Expected parts are compared as a whole
 * Reference, so a part that should be empty is checked as well as one that should be filled.
 * Messages are compared in full, which also fixes which check reports first when a text could fail
 * several. A change of wording or of check order in Parse therefore shows up here.
 */
#include "platform/reference/reference.h"

#include <string>

#include <gtest/gtest.h>

namespace arkvale::reference {
namespace {

// Exactly 64 digits, the length sha256 needs. Twice over it makes the 128 of sha512, and with its
// first 32 digits added the 96 of sha384.
const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The initializers of `want` follow the field order of Reference: name, domain, path, tag, digest.
struct Valid {
  std::string text;
  Reference want;
};

TEST(ParseTest, ValidReferences) {
  const std::string sha = "sha256:" + kHex64;
  // A first component counts as a domain when it can be read as one and more follow, so "a-b" is a
  // domain in "a-b/c", while the underscores in "a.b_c__d---e" keep it in the path.
  const Valid cases[] = {
      {"nginx", {"nginx", "", "nginx", "", ""}},
      {"nginx:1.25", {"nginx", "", "nginx", "1.25", ""}},
      {"library/nginx", {"library/nginx", "library", "nginx", "", ""}},
      {"old-registry:5000/team/web:1.4", {"old-registry:5000/team/web", "old-registry:5000", "team/web", "1.4", ""}},
      {"registry.example/app", {"registry.example/app", "registry.example", "app", "", ""}},
      {"localhost/tools:2", {"localhost/tools", "localhost", "tools", "2", ""}},
      // A name alone with a colon: the colon starts a tag, never a port.
      {"localhost:5000", {"localhost", "", "localhost", "5000", ""}},
      {"nginx@" + sha, {"nginx", "", "nginx", "", sha}},
      {"nginx:1.25@" + sha, {"nginx", "", "nginx", "1.25", sha}},
      {"[::1]:5000/app:v1", {"[::1]:5000/app", "[::1]:5000", "app", "v1", ""}},
      {"[fe80::1]/app", {"[fe80::1]/app", "[fe80::1]", "app", "", ""}},
      // Domains may hold upper case; paths may not.
      {"Registry.Example:443/a/b", {"Registry.Example:443/a/b", "Registry.Example:443", "a/b", "", ""}},
      // Separators inside path components.
      {"a.b_c__d---e/f", {"a.b_c__d---e/f", "", "a.b_c__d---e/f", "", ""}},
      {"a-b/c", {"a-b/c", "a-b", "c", "", ""}},
      // Tags: word characters first, then dots and dashes, 128 characters at most.
      {"app:_x.y-Z", {"app", "", "app", "_x.y-Z", ""}},
      {"app:" + std::string(128, 't'), {"app", "", "app", std::string(128, 't'), ""}},
      {"x@sha512:" + kHex64 + kHex64, {"x", "", "x", "", "sha512:" + kHex64 + kHex64}},
      {"x@sha384:" + kHex64 + kHex64.substr(0, 32), {"x", "", "x", "", "sha384:" + kHex64 + kHex64.substr(0, 32)}},
  };
  for (const auto& c : cases) {
    Result<Reference> got = Parse(c.text);
    // Stops the test on failure, since the next line reads the parsed value.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseTest, NameLengthLimit) {
  // 255 characters in all, domain included, parse; 256 do not.
  std::string at_limit = "registry.example/" + std::string(255 - 17, 'a');
  // "registry.example/" is 17 characters long, so 238 letters fill the name to 255. This guards
  // the arithmetic before the limit is tested.
  ASSERT_EQ(at_limit.size(), 255u);
  EXPECT_TRUE(Parse(at_limit + ":tag").ok());
  // The extra "a" lands before the colon and lengthens the name to 256; the tag is not counted in
  // either case.
  Result<Reference> over = Parse(at_limit + "a:tag");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.status().message(), "repository name must not be more than 255 characters");
}

TEST(ParseTest, Invalid) {
  struct Invalid {
    std::string text;
    std::string error;
  };
  // The digest cases step through the checks in order. "sha256:abc" fails the grammar's minimum of
  // 32 digits, md5 with 64 digits passes the grammar but not the algorithm check, and sha512 with
  // 64 digits gets as far as the length check, which wants 128. Upper-case digits of the right
  // length reach the last check.
  const Invalid cases[] = {
      {"", "repository name must have at least one component"},
      {"Nginx", "repository name must be lowercase"},
      {"registry.example/Team/web:1", "repository name must be lowercase"},
      {"nginx:", "invalid reference format"},
      {":tag", "invalid reference format"},
      {"nginx:1:2", "invalid reference format"},
      {"nginx:.tag", "invalid reference format"},
      {"nginx:" + std::string(129, 't'), "invalid reference format"},
      {"/nginx", "invalid reference format"},
      {"nginx/", "invalid reference format"},
      {"a//b", "invalid reference format"},
      {"-a/b", "invalid reference format"},
      {"a/b_", "invalid reference format"},
      {"a/b___c", "invalid reference format"},
      {"a/.b", "invalid reference format"},
      {"a b", "invalid reference format"},
      {"host:port/app", "invalid reference format"},
      {"host:/app", "invalid reference format"},
      {"[::1/app", "invalid reference format"},
      {"-host.example/app", "invalid reference format"},
      {"new-registry:5000/mirror//nginx", "invalid reference format"},
      {"nginx@", "invalid reference format"},
      {"nginx@sha256", "invalid reference format"},
      {"nginx@sha256:abc", "invalid reference format"},  // fewer than 32 hex digits
      {"nginx@sha256:" + kHex64 + "@x", "invalid reference format"},
      {"nginx@1sha:" + kHex64, "invalid reference format"},
      {"nginx@md5:" + kHex64, "unsupported digest algorithm"},
      {"nginx@sha256:" + kHex64 + "00", "invalid checksum digest length"},
      {"nginx@sha512:" + kHex64, "invalid checksum digest length"},
      {"nginx@sha256:" + std::string(64, 'A'), "invalid checksum digest format"},
  };
  for (const auto& c : cases) {
    Result<Reference> got = Parse(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.status().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace arkvale::reference
