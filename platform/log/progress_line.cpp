#include "platform/log/progress_line.h"

#include <unistd.h>

#include <string_view>

namespace arkvale::log {

ProgressLine::ProgressLine(int fd) : fd_(fd >= 0 && ::isatty(fd) == 1 ? fd : -1) {}

void ProgressLine::Show(const std::string& text) {
  if (fd_ < 0) return;
  // Cleared to the end of the line, and the cursor put back at its start: a log line
  // written next overwrites the progress, which is drawn again after it.
  std::string line = "\r\033[K" + text + "\r";
  std::lock_guard<std::mutex> lock(mu_);
  shown_ = ::write(fd_, line.data(), line.size()) > 0;
}

void ProgressLine::Clear() {
  if (fd_ < 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!shown_) return;
  constexpr std::string_view kClear = "\r\033[K";
  (void)!::write(fd_, kClear.data(), kClear.size());
  shown_ = false;
}

}  // namespace arkvale::log
