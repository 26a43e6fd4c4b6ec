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

Result<int> parsePositive(int n) {
  if (n <= 0) return Status::Errorf("{} is not positive", n);
  return n;
}

// Doubles a parsed number; the first error returns as it is.
Result<int> doubled(int n) {
  ARK_ASSIGN_OR_RETURN(int v, parsePositive(n));
  return 2 * v;
}

Status addInto(int n, int* total) {
  ARK_ASSIGN_OR_RETURN(*total, parsePositive(n));
  ARK_ASSIGN_OR_RETURN(int again, parsePositive(n));  // a second use in one scope
  *total += again;
  return Status();
}

TEST(StatusTest, AssignOrReturn) {
  EXPECT_EQ(*doubled(4), 8);
  EXPECT_EQ(doubled(-1).status().message(), "-1 is not positive");
  int total = 0;
  EXPECT_TRUE(addInto(3, &total).ok());
  EXPECT_EQ(total, 6);
  EXPECT_EQ(addInto(0, &total).message(), "0 is not positive");
}

}  // namespace
}  // namespace arkvale
