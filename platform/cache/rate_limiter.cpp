/*
 * Computes retry delays and returns them; nothing here sleeps, so waiting is left to the caller.
 * One limiter keeps a failure count per key, another a single token balance for all keys, and a
 * third asks a list of limiters and takes the longest answer. Calling When changes state, so it
 * must be called once per retry, and Forget resets the counts but returns no tokens.
 */
#include "platform/cache/rate_limiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace arkvale::cache {

sync::Duration ItemExponentialFailureRateLimiter::When(const std::string& key) {
  std::lock_guard<std::mutex> guard(mu_);
  // The count before the increment is the exponent, so the first failure waits base. With 5 ms and
  // 1,000 s, the 18th call gives 655,360 ms and the 19th, at 1,310,720 ms, is capped.
  const int exp = failures_[key]++;
  // Compare in floating point so that a long run of failures cannot overflow.
  const double backoff = static_cast<double>(base_.count()) * std::pow(2.0, exp);
  if (backoff >= static_cast<double>(max_.count())) return max_;
  return sync::Duration(static_cast<sync::Duration::rep>(backoff));
}

void ItemExponentialFailureRateLimiter::Forget(const std::string& key) {
  std::lock_guard<std::mutex> guard(mu_);
  failures_.erase(key);
}

int ItemExponentialFailureRateLimiter::NumRequeues(const std::string& key) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = failures_.find(key);
  return it == failures_.end() ? 0 : it->second;
}

BucketRateLimiter::BucketRateLimiter(double qps, int burst, sync::Clock& clock)
    : qps_(qps), burst_(burst), clock_(clock), tokens_(burst), last_(clock.Now()) {}

sync::Duration BucketRateLimiter::When(const std::string& /*key*/) {
  std::lock_guard<std::mutex> guard(mu_);
  const sync::TimePoint now = clock_.Now();
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
    last_ = now;
  }
  // The balance may go below zero, so callers queue up behind each other. At 10 per second, a
  // balance of 0 becomes -1 and waits 0.1 s; the next immediate call waits 0.2 s.
  tokens_ -= 1;
  if (tokens_ >= 0) return sync::Duration::zero();
  return std::chrono::duration_cast<sync::Duration>(std::chrono::duration<double>(-tokens_ / qps_));
}

sync::Duration MaxOfRateLimiter::When(const std::string& key) {
  sync::Duration longest = sync::Duration::zero();
  // Every limiter is asked, even after a long delay was found, because each must record the call.
  for (const auto& l : limiters_) longest = std::max(longest, l->When(key));
  return longest;
}

void MaxOfRateLimiter::Forget(const std::string& key) {
  for (const auto& l : limiters_) l->Forget(key);
}

int MaxOfRateLimiter::NumRequeues(const std::string& key) {
  int most = 0;
  for (const auto& l : limiters_) most = std::max(most, l->NumRequeues(key));
  return most;
}

std::unique_ptr<RateLimiter> DefaultControllerRateLimiter(sync::Clock& clock) {
  std::vector<std::unique_ptr<RateLimiter>> limiters;
  limiters.push_back(
      std::make_unique<ItemExponentialFailureRateLimiter>(std::chrono::milliseconds(5), std::chrono::seconds(1000)));
  limiters.push_back(std::make_unique<BucketRateLimiter>(10.0, 100, clock));
  return std::make_unique<MaxOfRateLimiter>(std::move(limiters));
}

}  // namespace arkvale::cache
