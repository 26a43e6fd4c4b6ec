/*
 * Builds authenticators from small configurations and checks what Get puts into the credentials.
 * The tests cover which source wins when several are set, the errors New gives for unusable files,
 * and an exec plugin run as a real shell script. Files come from a temporary directory per test.
 */
#include "platform/kube/auth.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/kube/testing.h"

namespace arkvale::kube {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

TEST(AuthenticatorTest, StaticCredentials) {
  TempDir dir;
  RestConfig config;
  config.tls.cert_file = dir.Write("c.crt", "CERT");
  // The certificate comes from a file and the key from inline data, so both branches of ReadPem
  // are used.
  config.tls.key_data = "KEY";
  // The newline must be trimmed, or it would end up inside the header value.
  config.bearer_token_file = dir.Write("token", "file-token\n");
  Result<std::shared_ptr<Authenticator>> auth = Authenticator::New(config);
  ASSERT_TRUE(auth.ok()) << auth.status().message();
  Result<Credentials> creds = (*auth)->Get();
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->cert_pem, "CERT");
  EXPECT_EQ(creds->key_pem, "KEY");
  EXPECT_EQ(creds->authorization, "Bearer file-token");
  EXPECT_FALSE((*auth)->RenewAfterUnauthorized(*creds));  // nothing to renew

  RestConfig basic;
  basic.username = "ann";
  basic.password = "pw";
  // The encoded text is "ann:pw": six bytes become eight characters without padding.
  EXPECT_EQ((*Authenticator::New(basic))->Get()->authorization, "Basic YW5uOnB3");

  RestConfig token;
  token.bearer_token = "tok";
  // The path is not meant to be opened: the literal token wins, and reading a missing file would
  // make New fail.
  token.bearer_token_file = "/ignored";
  EXPECT_EQ((*Authenticator::New(token))->Get()->authorization, "Bearer tok");
}

TEST(AuthenticatorTest, UnreadableFilesFailAtOnce) {
  TempDir dir;
  struct Case {
    RestConfig config;
    std::string error;
  };
  // Each configuration has a single fault. Where the key is at fault, inline certificate data gets
  // New past the certificate, which it reads first.
  RestConfig cert, key, token;
  cert.tls.cert_file = dir.path() + "/none.crt";
  key.tls.cert_data = "C";
  key.tls.key_file = dir.path() + "/none.key";
  token.bearer_token_file = dir.path() + "/none";
  // Directories, files larger than any credential (1 MiB) and empty token files used to
  // pass as empty credentials: a request then went out with "Authorization: Bearer ".
  std::string sub = dir.path() + "/sub";
  std::filesystem::create_directories(sub);
  // One byte over the cap: 1048577 bytes against 1048576.
  std::string big = dir.Write("big.key", std::string((1 << 20) + 1, 'k'));
  RestConfig cert_dir, key_big, token_dir, token_empty, token_blank;
  cert_dir.tls.cert_file = sub;
  cert_dir.tls.key_data = "K";
  key_big.tls.cert_data = "C";
  key_big.tls.key_file = big;
  token_dir.bearer_token_file = sub;
  token_empty.bearer_token_file = dir.Write("empty", "");
  // Not empty on disk, only after trimming, so it must fail like the empty file.
  token_blank.bearer_token_file = dir.Write("blank", " \n");
  for (const Case& c :
       {Case{cert, "unable to read client-cert: open " + dir.path() + "/none.crt"},
        Case{key, "unable to read client-key: open " + dir.path() + "/none.key"},
        Case{token, "unable to read the token file: open " + dir.path() + "/none"},
        Case{cert_dir, "unable to read client-cert: read " + sub + ": is a directory"},
        Case{key_big, "unable to read client-key: read " + big + ": larger than 1 MiB (the limit for a client key)"},
        Case{token_dir, "unable to read the token file: read " + sub + ": is a directory"},
        Case{token_empty, "the token file " + dir.path() + "/empty is empty"},
        Case{token_blank, "the token file " + dir.path() + "/blank is empty"}}) {
    Result<std::shared_ptr<Authenticator>> auth = Authenticator::New(c.config);
    ASSERT_FALSE(auth.ok()) << c.error;
    // A substring is enough, because for missing files the system's reason follows the expected
    // text.
    EXPECT_THAT(auth.status().message(), HasSubstr(c.error));
  }
}

TEST(AuthenticatorTest, ExecCertificateReplacesStaticOne) {
  TempDir dir;
  RestConfig config;
  config.host = "https://exec-cert.example";
  config.tls.cert_data = "STATIC";
  config.tls.key_data = "STATIC-KEY";
  config.has_exec = true;
  config.exec.api_version = "client.authentication.k8s.io/v1";
  // The script needs mode 0755 to be run as a command. It prints a certificate and key but no
  // token.
  config.exec.command = dir.Write("plugin", R"(#!/bin/sh
echo '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"clientCertificateData":"EC","clientKeyData":"EK"}}'
)",
                                  0755);
  Result<std::shared_ptr<Authenticator>> auth = Authenticator::New(config);
  ASSERT_TRUE(auth.ok());
  Result<Credentials> creds = (*auth)->Get();
  ASSERT_TRUE(creds.ok()) << creds.status().message();
  EXPECT_EQ(creds->cert_pem, "EC");
  EXPECT_EQ(creds->key_pem, "EK");
  // Neither the configuration nor the plugin supplies a token, so no Authorization value is made
  // up.
  EXPECT_EQ(creds->authorization, "");
  // Get stored the exec credential in creds, which is what makes a renewal possible.
  EXPECT_TRUE((*auth)->RenewAfterUnauthorized(*creds));
}

}  // namespace
}  // namespace arkvale::kube
