#include "platform/status/status.h"

#include <gtest/gtest.h>

namespace arkvale {
namespace {

TEST(StatusTest, WrapKeepsApiDetail) {
  Status s = Status::ApiError(409, "AlreadyExists", "configmaps \"a\" already exists");
  Status w = s.Wrapf("failed to create: {}").Wrap("restore");
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.message(), "restore: failed to create: configmaps \"a\" already exists");
  EXPECT_TRUE(w.IsAlreadyExists());
  EXPECT_EQ(w.code(), 409);
  EXPECT_TRUE(Status().Wrap("x").ok());
}

TEST(StatusTest, ResultHoldsValueOrError) {
  Result<int> good = 3;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  Result<int> bad = Status::Error("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "boom");
}

}  // namespace
}  // namespace arkvale
