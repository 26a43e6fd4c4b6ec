/*
 * Checks the exact bytes that ProgressLine writes, using a pipe as the case that must stay silent
 * and a pseudo-terminal as the case that draws.
 */
#include "platform/log/progress_line.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace arkvale::log {
namespace {

std::string readAvailable(int fd) {
  std::string out;
  char buf[256];
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The descriptor was made non-blocking, so the loop stops once it is drained; the write end is
  // still open and a blocking read would wait.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The line is drawn on a terminal only, in place, and cleared at the end.
TEST(ProgressLineTest, DrawsOnlyOnATerminal) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    ProgressLine line(p[1]);
    EXPECT_FALSE(line.enabled());
    line.Show("restoring");
  }
  EXPECT_EQ(readAvailable(p[0]), "");
  ::close(p[0]);
  ::close(p[1]);

  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    ProgressLine line(slave);
    EXPECT_TRUE(line.enabled());
    line.Show("restoring: 1/2");
    line.Show("restoring: 2/2");
  }
  // The last clearing sequence comes from the destructor, which is why the object's scope ends
  // before this read.
  EXPECT_EQ(readAvailable(master), "\r\033[Krestoring: 1/2\r\r\033[Krestoring: 2/2\r\r\033[K");
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace arkvale::log
