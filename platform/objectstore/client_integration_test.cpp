// The client against the local object store, checked with the AWS command line.
#include "platform/objectstore/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>

#include "platform/objectstore/objectstore_testing.h"
#include "platform/testing/testing.h"

namespace arkvale::objectstore {
namespace {

using testing::Aws;
using testing::LoadTestStore;
using testing::TestStore;

// A file of `size` pseudo-random bytes.
std::string writeRandomFile(const testutil::TempDir& dir, const std::string& name, size_t size, unsigned seed) {
  std::string path = dir.path() + "/" + name;
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> block(1 << 16);
  for (size_t done = 0; done < size;) {
    for (uint64_t& w : block) w = gen();
    const size_t n = std::min(size - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  return path;
}

bool sameContent(const std::string& a, const std::string& b) {
  return testutil::RunProcess({"cmp", "-s", a, b}).exit_status == 0;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(store_.env.empty()) << "no object store in ARKVALE_TEST_OBJECTSTORE";
    Result<std::unique_ptr<Client>> c = Client::New(store_.settings());
    ASSERT_TRUE(c.ok()) << c.status().message();
    client_ = std::move(*c);
  }

  // The multipart uploads the store has not completed or aborted, as the aws command sees them.
  std::string incompleteUploads() {
    testutil::ProcessResult r = Aws(store_, {"s3api", "list-multipart-uploads", "--bucket", store_.bucket()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out.find("UploadId") == std::string::npos ? "" : r.out;
  }

  TestStore store_ = LoadTestStore();
  std::unique_ptr<Client> client_;
  testutil::TempDir dir_;
};

// One request (an empty and a small file) and a multipart upload of 200 MB (13 parts of
// 16 MiB, two in flight): each reads back equal through the aws command and our download.
TEST_F(ClientTest, UploadsAndDownloadsInOnePieceAndInParts) {
  struct Case {
    const char* key;
    size_t size;
    const char* etagSuffix;
  };
  for (const Case& c : {Case{"client/empty.zip", 0, ""}, Case{"client/small dir/a+b.zip", 1000, ""},
                        Case{"client/large.zip", 200u << 20, "-13"}}) {
    SCOPED_TRACE(c.key);
    const std::string local = writeRandomFile(dir_, "upload", c.size, static_cast<unsigned>(c.size));
    const ObjectURL url{store_.bucket(), c.key};
    ASSERT_TRUE(client_->Upload(url, local).ok());
    Result<std::string> up = client_->Upload(url, local);  // replacing an object works the same
    ASSERT_TRUE(up.ok()) << up.status().message();
    EXPECT_EQ(*up, testutil::RunProcess({"sha256sum", local}).out.substr(0, 64));

    testutil::ProcessResult head = Aws(store_, {"s3api", "head-object", "--bucket", url.bucket, "--key", url.key});
    ASSERT_EQ(head.exit_status, 0) << head.err;
    EXPECT_NE(head.out.find(std::string(c.etagSuffix) + "\\\""), std::string::npos) << head.out;
    EXPECT_NE(head.out.find("\"sha256\""), std::string::npos) << head.out;

    const std::string viaAws = dir_.path() + "/via-aws";
    testutil::ProcessResult cp = Aws(store_, {"s3", "cp", url.String(), viaAws});
    ASSERT_EQ(cp.exit_status, 0) << cp.err;
    EXPECT_TRUE(sameContent(local, viaAws));

    const std::string viaUs = dir_.path() + "/via-us";
    Status down = client_->Download(url, viaUs, c.size);
    ASSERT_TRUE(down.ok()) << down.message();
    EXPECT_TRUE(sameContent(local, viaUs));
    // Downloads never overwrite, and an object over the limit fails before it is read.
    EXPECT_FALSE(client_->Download(url, viaUs, c.size).ok());
    if (c.size > 0) {
      Status over = client_->Download(url, dir_.path() + "/over", c.size - 1);
      EXPECT_NE(over.message().find(fmt::format("is {} bytes, more than the limit of {} bytes", c.size, c.size - 1)),
                std::string::npos)
          << over.message();
      EXPECT_FALSE(std::ifstream(dir_.path() + "/over").good());
    }
    for (const std::string& p : {local, viaAws, viaUs}) std::remove(p.c_str());
  }
  EXPECT_EQ(incompleteUploads(), "");
}

// An object written by another program is checked against its MD5 ETag.
TEST_F(ClientTest, DownloadsAnObjectOfAnotherProgram) {
  const std::string local = writeRandomFile(dir_, "theirs", 4096, 7);
  ASSERT_EQ(Aws(store_, {"s3", "cp", local, "s3://" + store_.bucket() + "/client/theirs.zip"}).exit_status, 0);
  Status down = client_->Download({store_.bucket(), "client/theirs.zip"}, dir_.path() + "/back", 1 << 20);
  ASSERT_TRUE(down.ok()) << down.message();
  EXPECT_TRUE(sameContent(local, dir_.path() + "/back"));
}

// A multipart upload stopped half way is aborted: no object, no parts left behind.
TEST_F(ClientTest, AStoppedMultipartUploadLeavesNothing) {
  const std::string local = writeRandomFile(dir_, "stopped", 100u << 20, 3);
  std::atomic<int> polls{0};
  Client::Options options;
  // Stops once the first parts are on their way.
  options.cancelled = [&polls]() { return ++polls > 3000 ? Status::Error("stopped by the test") : Status(); };
  Result<std::unique_ptr<Client>> c = Client::New(store_.settings(), options);
  ASSERT_TRUE(c.ok());
  const ObjectURL url{store_.bucket(), "client/stopped.zip"};
  Status s = (*c)->Upload(url, local).status();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("stopped by the test"), std::string::npos) << s.message();
  EXPECT_EQ(incompleteUploads(), "");
  testutil::ProcessResult head = Aws(store_, {"s3api", "head-object", "--bucket", url.bucket, "--key", url.key});
  EXPECT_NE(head.exit_status, 0);
  EXPECT_NE(head.err.find("404"), std::string::npos) << head.err;
}

TEST_F(ClientTest, ListsTheObjectsUnderAPrefix) {
  const std::string local = writeRandomFile(dir_, "listed", 10, 1);
  for (const char* key : {"listing/b.zip", "listing/a.zip", "listing/sub/c.zip", "listing-not/d.zip"}) {
    ASSERT_TRUE(client_->Upload({store_.bucket(), key}, local).ok());
  }
  Result<std::vector<ObjectInfo>> listed = client_->List(store_.bucket(), "listing/");
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  std::vector<std::string> keys;
  for (const ObjectInfo& o : *listed) {
    keys.push_back(o.key);
    EXPECT_EQ(o.size, 10u);
    EXPECT_FALSE(o.last_modified.empty());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"listing/a.zip", "listing/b.zip", "listing/sub/c.zip"}));
  Result<std::vector<ObjectInfo>> none = client_->List(store_.bucket(), "nothing-here/");
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace arkvale::objectstore
