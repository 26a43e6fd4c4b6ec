/*
 * Pins down what stripping removes, which Secret values are masked, how digests depend on the key,
 * and which changes are reported. Most masker tests pass a fixed key, so expected digests can be
 * computed with the same masker instead of being written out. Objects are built from JSON text and
 * compared as parsed values, so spacing and key order in the literals do not matter.
 */
#include "pkg/diff/normalize.h"

#include <string>

#include <gtest/gtest.h>

namespace arkvale::diff {
namespace {

kube::Object parse(const char* text) { return kube::Object::parse(text); }

TEST(NormalizeTest, StripsWhatTheBackupStrips) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // Each case gives an input and the whole object expected back, so a field dropped by mistake
  // fails just as one left behind does. In the first case uid, generation and managedFields go
  // while creationTimestamp stays.
  const Case cases[] = {
      {"status and the metadata the server changes go; the rest stays",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop","uid":"u",
           "resourceVersion":"7","generation":3,"selfLink":"/x","managedFields":[{}],
           "creationTimestamp":"2024-01-01T00:00:00Z","labels":{"app":"web"}},
           "spec":{"replicas":2},"status":{"readyReplicas":2}})",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop",
           "creationTimestamp":"2024-01-01T00:00:00Z","labels":{"app":"web"}},"spec":{"replicas":2}})"},
      {"a Service loses its allocated addresses",
       R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"s","uid":"u"},
           "spec":{"clusterIP":"10.0.0.1","clusterIPs":["10.0.0.1"],"ports":[{"port":80}]}})",
       R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"s"},"spec":{"ports":[{"port":80}]}})"},
      {"an object without metadata loses its status only", R"({"kind":"X","status":{}})", R"({"kind":"X"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kube::Object object = parse(c.in);
    ASSERT_TRUE(Normalize(object).ok());
    EXPECT_EQ(object, parse(c.want));
  }
  // A Service without a spec cannot be filtered. Normalize hands back the filter's error with its
  // text unchanged, so this expectation breaks if that wording changes.
  kube::Object broken = parse(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"s"}})");
  EXPECT_EQ(Normalize(broken).message(),
            "failed to filter service: failed to convert the service spec to a string-keyed map");
}

TEST(SecretMaskerTest, MasksEveryValueOfASecretAndNothingElse) {
  const SecretMasker masker("key-1");
  // The password appears twice, under "data" and again inside the annotation's JSON text. Masking
  // only the "data" map would leave the second copy readable.
  kube::Object secret = parse(R"({"apiVersion":"v1","kind":"Secret","type":"Opaque",
      "metadata":{"name":"db","annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{\"data\":{\"password\":\"aHVudGVyMg==\"}}","team":"a"}},
      "data":{"password":"aHVudGVyMg==","user":"YWRtaW4="},"stringData":{"token":"plain-token"}})");
  masker.Mask(secret);
  // Searching the whole dump finds a value wherever it may be left, the annotation included.
  const std::string text = secret.dump();
  for (const char* value : {"aHVudGVyMg==", "YWRtaW4=", "plain-token"}) {
    EXPECT_EQ(text.find(value), std::string::npos) << value << " in " << text;
  }
  // The expected digest is taken over the base64 text as it stands, not over the decoded password.
  EXPECT_EQ(secret["data"]["password"], "(digest " + masker.Digest("aHVudGVyMg==") + ")");
  EXPECT_EQ(secret["stringData"]["token"], "(digest " + masker.Digest("plain-token") + ")");
  // The neighbouring annotation and the type must survive, as masking replaces single values and
  // not whole maps.
  EXPECT_EQ(secret["metadata"]["annotations"]["team"], "a");
  EXPECT_EQ(secret["type"], "Opaque");

  // Other kinds, and a Secret of another group, keep their values.
  for (const char* text : {R"({"apiVersion":"v1","kind":"ConfigMap","data":{"password":"x"}})",
                           R"({"apiVersion":"example.com/v1","kind":"Secret","data":{"password":"x"}})"}) {
    // The text is parsed a second time for the comparison because Mask works in place on `other`.
    kube::Object other = parse(text);
    masker.Mask(other);
    EXPECT_EQ(other, parse(text));
  }
}

TEST(SecretMaskerTest, DigestsAreShortKeyedAndTellValuesApart) {
  const SecretMasker a("key-1");
  const SecretMasker b("key-2");
  // Six digest bytes at two digits each make 12.
  EXPECT_EQ(a.Digest("hunter2").size(), 12u);
  EXPECT_EQ(a.Digest("hunter2"), a.Digest("hunter2"));
  EXPECT_NE(a.Digest("hunter2"), a.Digest("hunter3"));
  // The value is the same and only the key differs, so a plain hash of the value would fail here.
  EXPECT_NE(a.Digest("hunter2"), b.Digest("hunter2")) << "the key makes the digest";
  Result<SecretMasker> x = SecretMasker::New();
  Result<SecretMasker> y = SecretMasker::New();
  // Both results must hold a masker before they are dereferenced below, hence ASSERT and not
  // EXPECT.
  ASSERT_TRUE(x.ok() && y.ok());
  EXPECT_NE(x->Digest("hunter2"), y->Digest("hunter2")) << "each run draws a key of its own";
}

// Covers the four states of a key: equal on both sides, changed, only before and only after. Three
// of them are reported, in key order: "changed", "gone", "new".
TEST(SecretMaskerTest, ChangesNameTheDifferingValuesOnly) {
  const SecretMasker masker("k");
  const kube::Object before = parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"db"},
      "data":{"same":"MQ==","changed":"Mg==","gone":"Mw=="}})");
  const kube::Object after = parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"db"},
      "data":{"same":"MQ==","changed":"NA==","new":"NQ=="}})");
  const std::vector<SecretValueChange> changes = masker.Changes(before, after);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].key, "changed");
  EXPECT_EQ(changes[0].before, masker.Digest("Mg=="));
  EXPECT_EQ(changes[0].after, masker.Digest("NA=="));
  EXPECT_EQ(changes[1].key, "gone");
  // The key is missing from the later object, so it has no digest there, which differs from having
  // the digest of an empty value.
  EXPECT_EQ(changes[1].after, std::nullopt);
  EXPECT_EQ(changes[2].key, "new");
  EXPECT_EQ(changes[2].before, std::nullopt);
  for (const SecretValueChange& c : changes) EXPECT_EQ(c.field, "data");
  // The values "1" and "2" differ, yet nothing is reported because neither object is a Secret.
  EXPECT_TRUE(masker
                  .Changes(parse(R"({"apiVersion":"v1","kind":"ConfigMap","data":{"a":"1"}})"),
                           parse(R"({"apiVersion":"v1","kind":"ConfigMap","data":{"a":"2"}})"))
                  .empty());
}

}  // namespace
}  // namespace arkvale::diff
