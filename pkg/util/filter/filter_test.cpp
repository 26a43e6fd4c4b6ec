/*
 * Checks FilterInvalidAttributes against a table of JSON objects, each paired with the content and
 * the error it must lead to. Every case is parsed, filtered in place and compared, so the table
 * also pins down what must survive the filter. Content is compared after failures too, which fixes
 * how far the filter gets before it gives up.
 */
#include "pkg/util/filter/filter.h"

#include <gtest/gtest.h>

namespace arkvale::filter {
namespace {

// One row of the table: the JSON in `in` goes through the filter and must end up equal to `want`,
// with the outcome given by `error`.
struct Case {
  const char* name;
  const char* in;
  // Needed for failing cases as well: a Service without a spec still loses its status, because
  // that is erased before the Service step runs.
  const char* want;   // content after filtering
  // The whole message, including the "failed to filter service: " prefix the caller wraps around
  // the inner error.
  const char* error;  // nullptr: success
};

TEST(FilterTest, FilterInvalidAttributes) {
  const Case cases[] = {
      {"deployment loses only its status",
       R"({"kind":"Deployment","metadata":{"name":"web"},"spec":{"replicas":2},"status":{"readyReplicas":2}})",
       R"({"kind":"Deployment","metadata":{"name":"web"},"spec":{"replicas":2}})", nullptr},
      {"service loses both cluster IPs and keeps ports and selector",
       R"({"kind":"Service","spec":{"clusterIP":"10.0.0.7","clusterIPs":["10.0.0.7"],"type":"NodePort",
           "ports":[{"port":80,"nodePort":30080}],"selector":{"app":"web"},"ipFamilies":["IPv4"]},
           "status":{"loadBalancer":{}}})",
       R"({"kind":"Service","spec":{"type":"NodePort","ports":[{"port":80,"nodePort":30080}],
           "selector":{"app":"web"},"ipFamilies":["IPv4"]}})",
       nullptr},
      {"headless service keeps its None", R"({"kind":"Service","spec":{"clusterIP":"None","clusterIPs":["None"],
           "ports":[]},"status":{}})",
       R"({"kind":"Service","spec":{"clusterIP":"None","clusterIPs":["None"],"ports":[]}})", nullptr},
      {"headless by clusterIP alone", R"({"kind":"Service","spec":{"clusterIP":"None"}})",
       R"({"kind":"Service","spec":{"clusterIP":"None"}})", nullptr},
      {"only clusterIP None counts as headless, not a lone clusterIPs entry",
       R"({"kind":"Service","spec":{"clusterIP":"10.0.0.9","clusterIPs":["None"]}})", R"({"kind":"Service","spec":{}})",
       nullptr},
      {"service with one of the two", R"({"kind":"Service","spec":{"clusterIP":"10.0.0.8"}})",
       R"({"kind":"Service","spec":{}})", nullptr},
      {"kind in small letters is no Service", R"({"kind":"service","spec":{"clusterIP":"10.0.0.7"},"status":{}})",
       R"({"kind":"service","spec":{"clusterIP":"10.0.0.7"}})", nullptr},
      {"other kind keeps its spec", R"({"kind":"Endpoints","spec":{"clusterIP":"10.0.0.7"}})",
       R"({"kind":"Endpoints","spec":{"clusterIP":"10.0.0.7"}})", nullptr},
      {"object without status passes unchanged", R"({"kind":"ConfigMap","data":{"status":"kept"}})",
       R"({"kind":"ConfigMap","data":{"status":"kept"}})", nullptr},
      {"service without spec fails", R"({"kind":"Service","status":{}})", R"({"kind":"Service"})",
       "failed to filter service: failed to convert the service spec to a string-keyed map"},
      {"service whose spec is no map fails, spec untouched", R"({"kind":"Service","spec":["clusterIP"]})",
       R"({"kind":"Service","spec":["clusterIP"]})",
       "failed to filter service: failed to convert the service spec to a string-keyed map"},
  };
  for (const Case& c : cases) {
    // Parsed anew for each case, since the filter changes its argument.
    kube::Object content = kube::Object::parse(c.in);
    Status s = FilterInvalidAttributes(content);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.message();
    } else {
      EXPECT_EQ(s.message(), c.error) << c.name;
    }
    // Comparing parsed values rather than text makes the line breaks and spaces inside the raw
    // strings irrelevant.
    EXPECT_EQ(content, kube::Object::parse(c.want)) << c.name << ": " << content.dump();
  }
}

}  // namespace
}  // namespace arkvale::filter
