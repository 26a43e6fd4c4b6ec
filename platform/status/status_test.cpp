/*
 * Checks that errors carried as values keep what callers branch on. Statuses from the different
 * factories go through Wrap, Wrapf and WithMessage and are compared with the original field by
 * field, while a table pins down how HTTP code and reason together choose the kind. Small helper
 * functions take the early-return macro down both paths, on to the value and out with the error.
 * The tests share no state, so their order does not matter.
 */
#include "platform/status/status.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace arkvale {
namespace {

TEST(StatusTest, WrapKeepsApiDetail) {
  Status s = Status::ApiError(409, "AlreadyExists", "configmaps \"a\" already exists");
  // Wrapf acts first and Wrap then prefixes its result, so the context added last stands first in
  // the text.
  Status w = s.Wrapf("failed to create: {}").Wrap("restore");
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.message(), "restore: failed to create: configmaps \"a\" already exists");
  EXPECT_TRUE(w.IsAlreadyExists());
  EXPECT_EQ(w.code(), 409);
  EXPECT_TRUE(Status().Wrap("x").ok());
}

// A reason the server gave decides the kind; without one the code does, and a bare 409
// is a conflict, not "already exists".
TEST(StatusTest, ApiErrorKinds) {
  struct Case {
    int code;
    const char* reason;
    ErrorKind want;
  };
  // A reason that KindOf does not know falls through to the code: 404 with "NoSuchKey" is still
  // kNotFound. A known reason needs no code, as 0 with "Expired" shows. 405 matches no reason or
  // code and is below 500, so it ends as kUnknown.
  const Case cases[] = {
      {409, "AlreadyExists", ErrorKind::kAlreadyExists},
      {409, "", ErrorKind::kConflict},
      {409, "Conflict", ErrorKind::kConflict},
      {404, "NotFound", ErrorKind::kNotFound},
      {404, "", ErrorKind::kNotFound},
      {404, "NoSuchKey", ErrorKind::kNotFound},
      {403, "", ErrorKind::kForbidden},
      {403, "Forbidden", ErrorKind::kForbidden},
      {401, "", ErrorKind::kUnauthorized},
      {410, "Expired", ErrorKind::kGone},
      {0, "Expired", ErrorKind::kGone},
      {429, "", ErrorKind::kTooManyRequests},
      {422, "Invalid", ErrorKind::kInvalid},
      {400, "BadRequest", ErrorKind::kInvalid},
      {503, "ServiceUnavailable", ErrorKind::kUnavailable},
      {502, "InternalError", ErrorKind::kUnavailable},
      {405, "MethodNotAllowed", ErrorKind::kUnknown},
      {418, "", ErrorKind::kUnknown},
  };
  for (const Case& c : cases) {
    Status s = Status::ApiError(c.code, c.reason, "text");
    EXPECT_EQ(s.kind(), c.want) << c.code << " " << c.reason;
    // Is also demands an error, so the kUnknown rows pass here while an OK status, whose kind() is
    // kUnknown too, does not.
    EXPECT_TRUE(s.Is(c.want)) << c.code << " " << c.reason;
  }
  EXPECT_FALSE(Status::ApiError(409, "", "conflict").IsAlreadyExists());
  EXPECT_FALSE(Status().Is(ErrorKind::kUnknown)) << "OK is no error of any kind";
}

// Wrapping and replacing the text keep what callers decide on.
TEST(StatusTest, WrapKeepsKindErrnoReasonAndResource) {
  // The three samples fill different fields: errno, a reason alone, and code, reason and resource
  // together.
  const Status io = Status::IoError(EEXIST, "open /d/x: file exists");
  const Status tagged = Status::Error(ErrorKind::kIncomplete, "Partial", "2 of 3 failed");
  const Status api = Status::ApiError(404, "NotFound", "namespaces \"shop\" not found", "namespaces");
  for (const Status& s : {io, tagged, api}) {
    for (const Status& w : {s.Wrap("context"), s.Wrapf("again: {}"), s.WithMessage("other")}) {
      EXPECT_EQ(w.kind(), s.kind()) << w.message();
      EXPECT_EQ(w.errno_value(), s.errno_value()) << w.message();
      EXPECT_EQ(w.reason(), s.reason()) << w.message();
      EXPECT_EQ(w.resource(), s.resource()) << w.message();
      EXPECT_EQ(w.code(), s.code()) << w.message();
    }
  }
  EXPECT_EQ(io.Wrap("save").message(), "save: open /d/x: file exists");
  EXPECT_EQ(io.kind(), ErrorKind::kIo);
  EXPECT_EQ(io.errno_value(), EEXIST);
  EXPECT_EQ(Status::Error("plain").kind(), ErrorKind::kUnknown);
  EXPECT_EQ(Status::Error("plain").errno_value(), 0);
  EXPECT_TRUE(Status().WithMessage("x").ok());
}

TEST(StatusTest, ResultHoldsValueOrError) {
  Result<int> good = 3;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  // Result converts implicitly from a value or a Status, but the Status must be an error: an OK
  // one trips the constructor's assert.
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
  // The macro expands to several statements, so it needs a braced scope and cannot be the sole
  // body of an if.
  ARK_ASSIGN_OR_RETURN(int v, parsePositive(n));
  return 2 * v;
}

Status addInto(int n, int* total) {
  // The assignment comes after the error check, so a failing n leaves *total untouched.
  ARK_ASSIGN_OR_RETURN(*total, parsePositive(n));
  // The hidden result variable is named after the source line, so two uses in one scope must stand
  // on different lines.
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
