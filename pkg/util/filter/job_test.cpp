#include "pkg/util/filter/job.h"

#include <gtest/gtest.h>

#include "pkg/util/filter/filter.h"

namespace arkvale::filter {
namespace {

// A finished Job keeps the type of its end in an annotation when its status goes; a
// running, suspended or foreign Job, or one whose condition is not true, does not.
TEST(FilterTest, FinishedJobIsRecorded) {
  struct Case {
    const char* name;
    const char* in;
    const char* annotation;  // nullptr: no annotations written
  };
  const Case cases[] = {
      {"complete", R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"j"},"status":{"conditions":[
          {"type":"SuccessCriteriaMet","status":"True"},{"type":"Complete","status":"True"}]}})",
       "Complete"},
      {"failed, other annotations kept",
       R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"j","annotations":{"a":"b"}},
          "status":{"conditions":[{"type":"Failed","status":"True"}]}})",
       "Failed"},
      {"running", R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"j"},"status":{"active":1}})", nullptr},
      {"condition not true", R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"j"},"status":{"conditions":[
          {"type":"Complete","status":"False"},{"type":"Suspended","status":"True"}]}})",
       nullptr},
      {"other group", R"({"apiVersion":"demo.arkvale.io/v1","kind":"Job","metadata":{"name":"j"},"status":{
          "conditions":[{"type":"Complete","status":"True"}]}})",
       nullptr},
      {"no metadata", R"({"apiVersion":"batch/v1","kind":"Job","status":{"conditions":[{"type":"Complete",
          "status":"True"}]}})",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kube::Object content = kube::Object::parse(c.in);
    kube::Object want = content;
    want.erase("status");
    if (c.annotation != nullptr) want["metadata"]["annotations"][kFinishedJobAnnotation] = c.annotation;
    ASSERT_TRUE(FilterInvalidAttributes(content).ok());
    EXPECT_EQ(content, want);
  }
}

}  // namespace
}  // namespace arkvale::filter
