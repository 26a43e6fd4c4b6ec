#include "platform/cli/parallelism.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <optional>
#include <string>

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
    if (const char* v = getenv(kMaxProcsEnv)) saved_env_ = v;
  }
  void TearDown() override {
    sched_setaffinity(0, sizeof(saved_), &saved_);
    if (saved_env_) {
      setenv(kMaxProcsEnv, saved_env_->c_str(), 1);
    } else {
      unsetenv(kMaxProcsEnv);
    }
  }

  cpu_set_t saved_;
  std::optional<std::string> saved_env_;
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
    if (c.env == nullptr) {
      unsetenv(kMaxProcsEnv);
    } else {
      setenv(kMaxProcsEnv, c.env, 1);
    }
    InitParallelismLimit();
    EXPECT_EQ(ParallelismLimit(), c.limit);
  }
}

}  // namespace
}  // namespace arkvale::cli
