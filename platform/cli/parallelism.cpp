/*
 * Keeps the limit in one atomic, computed by InitParallelismLimit and loaded by readers on any
 * thread.
 */
#include "platform/cli/parallelism.h"

#include <sched.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace arkvale::cli {
namespace {

std::atomic<int> limit{1};

int affinityProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed call, as when the kernel's processor mask is larger than cpu_set_t, counts as one
  // processor.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

// The positive number in `text`, or 0.
int positiveNumber(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses 4x; a leading space or an overflow already sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) return 0;
  return n;
}

}  // namespace

void InitParallelismLimit() {
  const char* env = std::getenv(kMaxProcsEnv);
  int n = env != nullptr ? positiveNumber(env) : 0;
  limit.store(n > 0 ? n : affinityProcessors());
}

int ParallelismLimit() { return limit.load(); }

}  // namespace arkvale::cli
