// A live progress line on a terminal.
#ifndef ARKVALE_PLATFORM_LOG_PROGRESS_LINE_H_
#define ARKVALE_PLATFORM_LOG_PROGRESS_LINE_H_

#include <mutex>
#include <string>

namespace arkvale::log {

// A progress line drawn on a terminal: redrawn in place by each Show and cleared at the
// end. Drawn only when `fd` is a terminal. Thread-safe.
class ProgressLine {
 public:
  explicit ProgressLine(int fd);
  ~ProgressLine() { Clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool enabled() const { return fd_ >= 0; }
  // Shows `text` on the line (the cursor stays at its start, so that the next log line
  // overwrites it).
  void Show(const std::string& text);
  // Removes the line.
  void Clear();

 private:
  const int fd_;  // -1: disabled
  std::mutex mu_;
  bool shown_ = false;  // guarded by mu_
};

}  // namespace arkvale::log

#endif  // ARKVALE_PLATFORM_LOG_PROGRESS_LINE_H_
