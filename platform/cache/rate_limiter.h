// Rate limiters for a work queue: each tells how long a key must wait before it is
// processed again.
#ifndef ARKVALE_PLATFORM_CACHE_RATE_LIMITER_H_
#define ARKVALE_PLATFORM_CACHE_RATE_LIMITER_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync/clock.h"

namespace arkvale::cache {

// Thread-safe.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // The delay before `key` may be processed again; counts one failure of the key.
  virtual sync::Duration When(const std::string& key) = 0;
  // Clears the key's failure count.
  virtual void Forget(const std::string& key) = 0;
  // How many failures of the key have been counted since it was last forgotten.
  virtual int NumRequeues(const std::string& key) = 0;
};

// Per-key exponential back-off: base, 2*base, 4*base, ... up to max.
class ItemExponentialFailureRateLimiter final : public RateLimiter {
 public:
  ItemExponentialFailureRateLimiter(sync::Duration base, sync::Duration max) : base_(base), max_(max) {}
  sync::Duration When(const std::string& key) override;
  void Forget(const std::string& key) override;
  int NumRequeues(const std::string& key) override;

 private:
  const sync::Duration base_;
  const sync::Duration max_;
  std::mutex mu_;
  std::map<std::string, int> failures_;  // guarded by mu_
};

// A token bucket shared by all keys: `qps` tokens per second, holding at most `burst`.
// Each When takes one token; without a token it reports how long until one is there,
// reserving it.
class BucketRateLimiter final : public RateLimiter {
 public:
  BucketRateLimiter(double qps, int burst, sync::Clock& clock = sync::RealClock());
  sync::Duration When(const std::string& key) override;
  void Forget(const std::string& /*key*/) override {}
  int NumRequeues(const std::string& /*key*/) override { return 0; }

 private:
  const double qps_;
  const double burst_;
  sync::Clock& clock_;
  std::mutex mu_;
  double tokens_;         // guarded by mu_; negative while tokens are reserved ahead
  sync::TimePoint last_;  // guarded by mu_; when tokens_ was last brought up to date
};

// The largest delay of several limiters.
class MaxOfRateLimiter final : public RateLimiter {
 public:
  explicit MaxOfRateLimiter(std::vector<std::unique_ptr<RateLimiter>> limiters) : limiters_(std::move(limiters)) {}
  sync::Duration When(const std::string& key) override;
  void Forget(const std::string& key) override;
  int NumRequeues(const std::string& key) override;

 private:
  const std::vector<std::unique_ptr<RateLimiter>> limiters_;
};

// The default limiter of a controller's queue: the larger of a per-key exponential
// back-off from 5 ms doubling to 1,000 s and a shared bucket of 10 per second, burst 100.
std::unique_ptr<RateLimiter> DefaultControllerRateLimiter(sync::Clock& clock = sync::RealClock());

}  // namespace arkvale::cache

#endif  // ARKVALE_PLATFORM_CACHE_RATE_LIMITER_H_
