#include "platform/objectstore/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/testing/testing.h"

namespace arkvale::objectstore {
namespace {

// An environment of its own for each case; HOME points at a scratch directory.
class SettingsTest : public ::testing::Test {
 protected:
  Result<Settings> resolve(const Overrides& overrides = {}) {
    return ResolveSettings(
        [this](const std::string& name) -> std::optional<std::string> {
          auto it = env_.find(name);
          if (it == env_.end()) return std::nullopt;
          return it->second;
        },
        overrides);
  }
  std::string errorOf(const Overrides& overrides = {}) {
    Result<Settings> s = resolve(overrides);
    EXPECT_FALSE(s.ok());
    return s.ok() ? "" : s.status().message();
  }

  testutil::TempDir home_;
  std::map<std::string, std::string> env_{{"HOME", home_.path()}};
};

TEST_F(SettingsTest, EnvironmentCredentialsComeFirst) {
  home_.Write(".aws/credentials", "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = FILESECRET\n");
  env_["AWS_ACCESS_KEY_ID"] = "ENVKEY";
  env_["AWS_SECRET_ACCESS_KEY"] = "ENVSECRET";
  env_["AWS_SESSION_TOKEN"] = "ENVTOKEN";
  Result<Settings> s = resolve();
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->access_key_id, "ENVKEY");
  EXPECT_EQ(s->secret_access_key, "ENVSECRET");
  EXPECT_EQ(s->session_token, "ENVTOKEN");
  EXPECT_EQ(s->region, "us-east-1");
  EXPECT_EQ(s->endpoint, "https://s3.us-east-1.amazonaws.com");
  EXPECT_FALSE(s->path_style);
}

TEST_F(SettingsTest, HalfAKeyPairIsAnError) {
  env_["AWS_ACCESS_KEY_ID"] = "K";
  EXPECT_EQ(errorOf(), "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
  env_.erase("AWS_ACCESS_KEY_ID");
  env_["AWS_SECRET_ACCESS_KEY"] = "S3CR3T";
  EXPECT_EQ(errorOf(), "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not");
  // An empty value counts as unset.
  env_["AWS_ACCESS_KEY_ID"] = "";
  EXPECT_EQ(errorOf(), "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not");
}

TEST_F(SettingsTest, ProfilesFromTheSharedFiles) {
  home_.Write(".aws/credentials",
              "# comment\n[default]\naws_access_key_id=DKEY\naws_secret_access_key=DSECRET\n\n"
              "[ops]\r\nAWS_ACCESS_KEY_ID = OKEY\r\naws_secret_access_key = OSECRET\r\naws_session_token = OTOKEN\r\n");
  home_.Write(".aws/config",
              "[default]\nregion = eu-west-1\n[profile ops]\nregion = eu-central-1\n"
              "s3 =\n  addressing_style = path\nendpoint_url = https://objects.example.com/\n"
              "[profile keys-in-config]\naws_access_key_id = CKEY\naws_secret_access_key = CSECRET\n");
  Result<Settings> s = resolve();
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->access_key_id, "DKEY");
  EXPECT_EQ(s->region, "eu-west-1");
  EXPECT_EQ(s->endpoint, "https://s3.eu-west-1.amazonaws.com");

  env_["AWS_PROFILE"] = "ops";
  s = resolve();
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->access_key_id, "OKEY");
  EXPECT_EQ(s->secret_access_key, "OSECRET");
  EXPECT_EQ(s->session_token, "OTOKEN");
  EXPECT_EQ(s->region, "eu-central-1");
  EXPECT_EQ(s->endpoint, "https://objects.example.com");

  env_["AWS_PROFILE"] = "keys-in-config";
  s = resolve();
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->access_key_id, "CKEY");

  env_["AWS_PROFILE"] = "nobody";
  EXPECT_NE(errorOf().find("the profile \"nobody\" (AWS_PROFILE) is in neither"), std::string::npos);
}

TEST_F(SettingsTest, FilesNamedByTheEnvironment) {
  const std::string creds =
      home_.Write("elsewhere/creds", "[default]\naws_access_key_id = XKEY\naws_secret_access_key = XSECRET\n");
  const std::string config = home_.Write("elsewhere/config", "[default]\nregion = ap-south-1\n");
  env_["AWS_SHARED_CREDENTIALS_FILE"] = creds;
  env_["AWS_CONFIG_FILE"] = config;
  Result<Settings> s = resolve();
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->access_key_id, "XKEY");
  EXPECT_EQ(s->region, "ap-south-1");

  // A file that cannot be read is an error, not an empty file.
  env_["AWS_SHARED_CREDENTIALS_FILE"] = home_.path();
  EXPECT_NE(errorOf().find(home_.path()), std::string::npos);
}

TEST_F(SettingsTest, OnlyOneHalfInAProfileIsAnError) {
  home_.Write(".aws/credentials", "[default]\naws_access_key_id = K\n");
  EXPECT_NE(errorOf().find("has only one of aws_access_key_id and aws_secret_access_key"), std::string::npos);
}

TEST_F(SettingsTest, NoCredentialsAtAll) {
  EXPECT_NE(errorOf().find("no credentials for the object store"), std::string::npos);
  env_.erase("HOME");
  EXPECT_NE(errorOf().find("no credentials for the object store"), std::string::npos);
}

TEST_F(SettingsTest, RegionAndEndpointPrecedence) {
  env_["AWS_ACCESS_KEY_ID"] = "K";
  env_["AWS_SECRET_ACCESS_KEY"] = "S";
  home_.Write(".aws/config", "[default]\nregion = from-config\nendpoint_url = https://config.example\n");
  env_["AWS_DEFAULT_REGION"] = "default-region";
  Result<Settings> s = resolve();
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->region, "default-region");
  EXPECT_EQ(s->endpoint, "https://config.example");
  env_["AWS_REGION"] = "region-1";
  env_["AWS_ENDPOINT_URL"] = "https://env.example:9000/base/";
  s = resolve();
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->region, "region-1");
  EXPECT_EQ(s->endpoint, "https://env.example:9000/base");
  EXPECT_FALSE(s->path_style);
  s = resolve({.endpoint = "https://flag.example", .path_style = true});
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->endpoint, "https://flag.example");
  EXPECT_TRUE(s->path_style);
  env_["AWS_REGION"] = "us-east-1/../x";
  EXPECT_NE(errorOf().find("invalid region"), std::string::npos);
}

TEST(CheckEndpoint, HttpsEverywhereHttpOnlyOnLoopback) {
  struct Case {
    const char* endpoint;
    bool ok;
    bool path_style;
  };
  for (const Case& c : {Case{"https://s3.example.com", true, false}, Case{"HTTPS://S3.example.com/", true, false},
                        Case{"https://10.1.2.3:9000", true, true}, Case{"http://127.0.0.1:7070", true, true},
                        Case{"http://127.8.9.1", true, true}, Case{"http://localhost:9000", true, true},
                        Case{"http://[::1]:9000", true, true}, Case{"http://10.0.0.1:9000", false, false},
                        Case{"http://s3.example.com", false, false}, Case{"http://127.0.0.1.example.com", false, false},
                        Case{"ftp://127.0.0.1", false, false}, Case{"127.0.0.1:9000", false, false},
                        Case{"https://", false, false}, Case{"https://host/x?y=1", false, false},
                        Case{"https://host/x#y", false, false}, Case{"https://ho st", false, false}}) {
    Result<std::string> e = CheckEndpoint(c.endpoint);
    EXPECT_EQ(e.ok(), c.ok) << c.endpoint << ": " << e.status().message();
    if (e.ok()) {
      EXPECT_EQ(NeedsPathStyle(*e), c.path_style) << c.endpoint;
    }
  }
}

TEST(CheckEndpoint, NeverShowsAPassword) {
  Result<std::string> e = CheckEndpoint("https://user:hunter2@s3.example.com");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.status().message().find("hunter2"), std::string::npos) << e.status().message();
  EXPECT_NE(e.status().message().find("user information"), std::string::npos);
}

}  // namespace
}  // namespace arkvale::objectstore
