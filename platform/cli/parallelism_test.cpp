#include "platform/cli/parallelism.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string>

#include "platform/testing/testing.h"

namespace arkvale::cli {
namespace {

// Pins the test process to one processor for its lifetime, so that the affinity set is
// known, and restores the environment variable and the affinity afterwards.
class ParallelismTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved_), &saved_), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved_)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  }
  void TearDown() override { sched_setaffinity(0, sizeof(saved_), &saved_); }

  cpu_set_t saved_;
  testutil::EnvGuard env_;  // restores the variable after the case
};

TEST_F(ParallelismTest, VariableStandsWhenSetOtherwiseAffinitySet) {
  struct Case {
    const char* env;  // nullptr: unset
    int limit;
  };
  const Case cases[] = {
      {nullptr, 1}, {"", 1}, {"3", 3}, {"64", 64}, {"0", 1}, {"-2", 1}, {"abc", 1}, {"4x", 1}, {" 4", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env == nullptr ? "unset" : c.env);
    env_.Set(kMaxProcsEnv, c.env == nullptr ? std::nullopt : std::optional<std::string>(c.env));
    InitParallelismLimit();
    EXPECT_EQ(ParallelismLimit(), c.limit);
  }
}

}  // namespace
}  // namespace arkvale::cli
