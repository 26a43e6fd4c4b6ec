// Channel<T>: a queue of values between threads with a fixed capacity, which may be 0.
//
// With capacity 0 every transfer is a rendezvous: Send returns only once a receiver has
// taken the value. With capacity n > 0, Send returns once the value is buffered, waiting
// while n values are. A channel can be closed once: Send on a closed channel delivers
// nothing and returns false, receivers still drain what was sent before, then receive
// std::nullopt. Values sent by one thread are received in the order sent.
//
// Receiver<T> is the receiving end alone; a Channel<T> is one. Thread-safe.
#ifndef ARKVALE_PLATFORM_SYNC_CHANNEL_H_
#define ARKVALE_PLATFORM_SYNC_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/sync/select.h"

namespace arkvale::sync {

template <typename T>
class Receiver : public Selectable {
 public:
  // Blocks until a value is there; std::nullopt once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !buffer_.empty() || closed_; });
    return takeLocked();
  }

  // Without blocking: when a value is there, or the channel is closed and drained, stores
  // it (std::nullopt for closed) into *out and returns true; otherwise returns false.
  bool TryReceive(std::optional<T>* out) {
    std::lock_guard<std::mutex> guard(mu_);
    if (buffer_.empty() && !closed_) return false;
    *out = takeLocked();
    return true;
  }

 protected:
  explicit Receiver(size_t capacity) : capacity_(capacity) {}
  ~Receiver() = default;

  std::optional<T> takeLocked() {
    if (buffer_.empty()) return std::nullopt;
    std::optional<T> v(std::move(buffer_.front()));
    buffer_.pop_front();
    ++taken_;
    wakeLocked();
    return v;
  }

  const size_t capacity_;
  std::deque<T> buffer_;  // guarded by mu_; at most max(capacity_, 1) values
  uint64_t sent_ = 0;     // guarded by mu_; values put into buffer_ so far
  uint64_t taken_ = 0;    // guarded by mu_; values taken from buffer_ so far
  bool closed_ = false;   // guarded by mu_
};

template <typename T>
class Channel final : public Receiver<T> {
 public:
  explicit Channel(size_t capacity = 0) : Receiver<T>(capacity) {}

  // Blocks as described above. Returns false, delivering nothing, when the channel was
  // closed before the value could be put in.
  bool Send(T value) {
    std::unique_lock<std::mutex> lock(this->mu_);
    const size_t limit = this->capacity_ == 0 ? 1 : this->capacity_;
    this->cv_.wait(lock, [&] { return this->buffer_.size() < limit || this->closed_; });
    if (this->closed_) return false;
    this->buffer_.push_back(std::move(value));
    const uint64_t mine = ++this->sent_;
    this->wakeLocked();
    if (this->capacity_ == 0) this->cv_.wait(lock, [&] { return this->taken_ >= mine; });
    return true;
  }

  // Idempotent.
  void Close() {
    std::lock_guard<std::mutex> guard(this->mu_);
    this->closed_ = true;
    this->wakeLocked();
  }
};

}  // namespace arkvale::sync

#endif  // ARKVALE_PLATFORM_SYNC_CHANNEL_H_
