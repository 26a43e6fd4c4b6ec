#include "platform/objectstore/url.h"

#include <gtest/gtest.h>

namespace arkvale::objectstore {
namespace {

TEST(ObjectURL, SplitsBucketAndKey) {
  struct Case {
    const char* url;
    const char* bucket;
    const char* key;
  };
  for (const Case& c : {Case{"s3://backups/prod/arkvale.zip", "backups", "prod/arkvale.zip"},
                        Case{"s3://my.bucket-1/a", "my.bucket-1", "a"}, Case{"s3://abc", "abc", ""},
                        Case{"s3://abc/", "abc", ""}, Case{"s3://abc/dir//x y+z", "abc", "dir//x y+z"}}) {
    Result<ObjectURL> u = ParseObjectURL(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.status().message();
    // The slash after the bucket belongs to neither part; later slashes, even doubled ones, stay
    // in the key unchanged.
    EXPECT_EQ(u->bucket, c.bucket) << c.url;
    EXPECT_EQ(u->key, c.key) << c.url;
  }
  EXPECT_EQ((ObjectURL{"b12", "k/x.zip"}).String(), "s3://b12/k/x.zip");
}

TEST(ObjectURL, RefusesMalformedURLs) {
  struct Case {
    const char* url;
    const char* why;
  };
  for (const Case& c : {Case{"s3://", "no bucket name"}, Case{"s3:///key", "no bucket name"},
                        Case{"s3://ab/key", "3 to 63"}, Case{"s3://Upper/key", "lower-case"},
                        Case{"s3://under_score/key", "lower-case"}, Case{"s3://-abc/key", "begins and ends"},
                        Case{"s3://abc./key", "begins and ends"}, Case{"s3://abc/a\nb", "control character"},
                        Case{"S3://abc/key", "begin with s3://"}, Case{"/tmp/x.zip", "begin with s3://"}}) {
    Result<ObjectURL> u = ParseObjectURL(c.url);
    ASSERT_FALSE(u.ok()) << c.url;
    EXPECT_NE(u.status().message().find(c.why), std::string::npos) << u.status().message();
  }
  // The limit counts the key alone: 1024 bytes pass although the whole address is longer.
  EXPECT_FALSE(ParseObjectURL("s3://abc/" + std::string(1025, 'k')).ok());
  EXPECT_TRUE(ParseObjectURL("s3://abc/" + std::string(1024, 'k')).ok());
  // A control character is shown escaped.
  EXPECT_NE(ParseObjectURL("s3://abc/a\x1b[2J").status().message().find("\\x1b[2J"), std::string::npos);
}

TEST(ObjectURL, AnObjectNameNeedsAKey) {
  EXPECT_TRUE(ParseObjectName("s3://abc/k").ok());
  // A key ending in a slash is refused just like an empty one.
  for (const char* url : {"s3://abc", "s3://abc/", "s3://abc/dir/"}) {
    Result<ObjectURL> u = ParseObjectName(url);
    ASSERT_FALSE(u.ok()) << url;
    EXPECT_NE(u.status().message().find("no object name"), std::string::npos) << u.status().message();
  }
}

TEST(ObjectURL, OnlyTheS3SchemeIsAnObjectURL) {
  // Only the prefix is looked at: "x" would be too short a bucket name for ParseObjectURL.
  EXPECT_TRUE(IsObjectURL("s3://x"));
  EXPECT_FALSE(IsObjectURL("./s3://x"));
  EXPECT_FALSE(IsObjectURL("s3:/x"));
  EXPECT_FALSE(IsObjectURL("https://host/x"));
}

TEST(ObjectURL, EscapesKeysForTheCanonicalRequest) {
  EXPECT_EQ(EscapePath("dir/a b+c~d_e.zip"), "dir/a%20b%2Bc~d_e.zip");
  // Escaping works on UTF-8 bytes, so this one character becomes two escapes.
  EXPECT_EQ(EscapePath("ü"), "%C3%BC");
  // A slash is escaped here, whereas EscapePath keeps it as a separator.
  EXPECT_EQ(EscapeQuery("a/b=c&d"), "a%2Fb%3Dc%26d");
}

}  // namespace
}  // namespace arkvale::objectstore
