/*
 * Runs ReadFileBounded against real files, devices, a directory and a FIFO, and checks both the
 * content and the exact error texts. The fixture gives each test a scratch directory of its own,
 * where Write puts the input files. SizeText is checked directly at the end, since its output is
 * part of the error for a file over the cap.
 */
#include "platform/fs/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/testing.h"

namespace arkvale::fs {
namespace {

using ::testing::HasSubstr;

class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string Write(const std::string& name, const std::string& content) { return scratch_.Write(name, content); }
  testutil::TempDir scratch_{"arkvale-read-"};
  // Initialized from scratch_, so it must stay declared after it.
  std::string dir_ = scratch_.path();
};

TEST_F(ReadTest, ReadsFilesUpToTheCap) {
  struct Case {
    std::string content;
    size_t cap;
  };
  // Covers an empty file, one below the cap and two exactly at it. The last is longer than one 64
  // KiB chunk: three full chunks make 196608 bytes, 3392 more follow, and a final one-byte read
  // finds the end.
  for (const Case& c : {Case{"", 4}, Case{"abc", 4}, Case{"abcd", 4}, Case{std::string(200000, 'x'), 200000}}) {
    Result<std::string> read = ReadFileBounded(Write("f", c.content), c.cap, "test file");
    ASSERT_TRUE(read.ok()) << read.status().message();
    EXPECT_EQ(*read, c.content);
  }
}

// Every one of these used to read as an empty or endless text.
TEST_F(ReadTest, FailsNamingTheFileAndTheReason) {
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0);
  struct Case {
    std::string path;
    size_t cap;
    std::string error;
  };
  // The file "big" is refused by its known size, while the devices report none and fail only once
  // cap + 1 bytes have arrived. /proc/self/mem opens, but reading at offset 0 fails.
  const Case cases[] = {
      {Write("big", "abcde"), 4, "read " + dir_ + "/big: larger than 4 bytes (the limit for a test file)"},
      {"/dev/zero", 16 << 20, "read /dev/zero: larger than 16 MiB (the limit for a test file)"},
      {"/dev/urandom", 1 << 20, "read /dev/urandom: larger than 1 MiB (the limit for a test file)"},
      {dir_ + "/sub", 1024, "read " + dir_ + "/sub: is a directory"},
      {"/proc/self/mem", 1024, "read /proc/self/mem: input/output error"},
      {dir_ + "/absent", 1024, "open " + dir_ + "/absent: no such file or directory"},
  };
  for (const Case& c : cases) {
    Result<std::string> read = ReadFileBounded(c.path, c.cap, "test file");
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.status().message(), c.error);
  }
}

TEST_F(ReadTest, EndlessFifoFailsAtTheCap) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The writer stops once the reader closed its end (EPIPE; SIGPIPE is ignored here).
  std::signal(SIGPIPE, SIG_IGN);
  // Opening either end of a FIFO waits for the other, so the writer needs its own thread.
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    std::string block(4096, 'y');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  });
  Result<std::string> read = ReadFileBounded(fifo, 100000, "kubeconfig");
  // Joined before the assertions, because a failed ASSERT returns and destroying a joinable thread
  // ends the process.
  writer.join();
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read.status().message(), HasSubstr("larger than 100000 bytes (the limit for a kubeconfig)"));
}

TEST(SizeTextTest, Units) {
  EXPECT_EQ(SizeText(16 << 20), "16 MiB");
  EXPECT_EQ(SizeText(4096), "4 KiB");
  EXPECT_EQ(SizeText(1000), "1000 bytes");
  // 1049600 bytes are not a whole number of MiB, so the text falls back to KiB: 1049600 / 1024 =
  // 1025.
  EXPECT_EQ(SizeText((1 << 20) + 1024), "1025 KiB");
}

}  // namespace
}  // namespace arkvale::fs
