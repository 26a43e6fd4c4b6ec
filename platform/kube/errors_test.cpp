/*
 * Checks how an HTTP code and body become an API error: a table covers reason and message for
 * Status bodies, other bodies and empty ones, and single checks after it cover the resource name
 * and the predicates callers branch on.
 */
#include "platform/kube/errors.h"

#include <gtest/gtest.h>

namespace arkvale::kube {
namespace {

TEST(ErrorFromResponseTest, StatusBodiesAndBareCodes) {
  struct Case {
    int code;
    std::string body;
    std::string reason;
    std::string message;
  };
  // The rows run from complete Status bodies over one without reason and message to bodies that
  // are no Status. The 502 row is valid JSON of another kind, so it is quoted like plain text, and
  // 418 has no entry of its own and gets an empty reason.
  const Case cases[] = {
      {409,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"configmaps \"x\" already exists",)"
       R"("reason":"AlreadyExists","code":409})",
       "AlreadyExists", "configmaps \"x\" already exists"},
      {403, R"({"kind":"Status","status":"Failure","message":"secrets is forbidden","reason":"Forbidden"})",
       "Forbidden", "secrets is forbidden"},
      // A Status without reason or message: both follow from the code.
      {410, R"({"kind":"Status","status":"Failure"})", "Gone",
       "the server reported that the requested resource version is gone"},
      {503, "service unavailable\n", "ServiceUnavailable", "the server is currently unable to handle the request"},
      {404, "404 page not found", "NotFound", "the server could not find the requested resource"},
      {429, "", "TooManyRequests", "the server has received too many requests and has asked us to try again later"},
      {500, "boom\n", "InternalError", "an error on the server (\"boom\") has prevented the request from succeeding"},
      {502, R"({"kind":"Other"})", "InternalError",
       "an error on the server (\"{\\\"kind\\\":\\\"Other\\\"}\") has prevented the request from succeeding"},
      {418, "", "", "the server responded with the status code 418 but did not return more information"},
  };
  // The body is printed on a mismatch to tell which row failed.
  for (const Case& c : cases) {
    Status s = ErrorFromResponse(c.code, c.body);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.code(), c.code) << c.body;
    EXPECT_EQ(s.reason(), c.reason) << c.body;
    EXPECT_EQ(s.message(), c.message) << c.body;
  }
  // A 409 alone yields the reason "Conflict"; it is the body of the first row that makes it
  // "AlreadyExists".
  EXPECT_TRUE(ErrorFromResponse(409, cases[0].body).IsAlreadyExists());
  // The resource an answer is about comes from its details: a missing namespace is told
  // from a missing resource type without reading the message.
  Status ns =
      ErrorFromResponse(404, R"({"kind":"Status","status":"Failure","message":"namespaces \"shop\" not found",)"
                             R"("reason":"NotFound","details":{"name":"shop","kind":"namespaces"},"code":404})");
  EXPECT_TRUE(ns.IsNotFound());
  EXPECT_EQ(ns.resource(), "namespaces");
  // A plain-text 404 has no details, so the resource stays empty although the reason is "NotFound"
  // here too.
  EXPECT_EQ(ErrorFromResponse(404, "404 page not found").resource(), "");
  // With empty bodies these predicates have just the code, and the reason derived from it, to go
  // by.
  EXPECT_TRUE(ErrorFromResponse(410, "").IsGone());
  EXPECT_TRUE(ErrorFromResponse(429, "").IsTooManyRequests());
  EXPECT_TRUE(ErrorFromResponse(401, "").IsUnauthorized());
}

}  // namespace
}  // namespace arkvale::kube
