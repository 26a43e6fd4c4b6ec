// Image references from a restore's object files that are huge, full of control bytes or
// not UTF-8: one of Parse's errors, never a crash, in time linear in the text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/reference/reference.h"

namespace arkvale::reference {
namespace {

TEST(HostileReferenceTest, HostileTextsAreRefused) {
  const std::string mib(1 << 20, 'a');
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {mib, "repository name must not be more than 255 characters"},
      {"registry.example/" + mib + ":tag", "repository name must not be more than 255 characters"},
      {std::string(1 << 20, '/'), "invalid reference format"},
      {std::string(1 << 20, ':'), "invalid reference format"},
      {std::string(1 << 20, '@'), "invalid reference format"},
      {std::string(1 << 20, '-'), "invalid reference format"},
      {"a/" + std::string(1 << 20, '_'), "invalid reference format"},
      {"nginx:" + mib, "invalid reference format"},
      {"nginx@sha256:" + std::string(1 << 20, 'a'), "invalid checksum digest length"},
      {"[" + std::string(1 << 20, ':') + "]/a", "repository name must not be more than 255 characters"},
      {std::string("nginx\0:1", 8), "invalid reference format"},
      {"nginx\n", "invalid reference format"},
      {"ngin\xc3\xa9x", "invalid reference format"},
      {"\xff\xfe", "invalid reference format"},
      {"NGINX" + mib, "repository name must be lowercase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    Result<Reference> got = Parse(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.error);
  }
}

}  // namespace
}  // namespace arkvale::reference
