// A bounded channel between threads: blocking send and receive, closed for
// receiving when every sender is gone, closed for sending when the receiver
// is gone. Memory in flight is bounded by the capacity.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ombrix::ntriples {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // Blocks while full; false (and `v` dropped) when the receiver is gone.
  bool send(T v) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return receiver_gone_ || q_.size() < capacity_; });
    if (receiver_gone_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  // Blocks while empty and a sender remains; none at the end.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !q_.empty() || senders_ == 0; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }
  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mu_);
    if (senders_ > 0 && --senders_ == 0) not_empty_.notify_all();
  }
  // The receiving end is dropped: pending and later sends fail, queued
  // messages are released.
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      receiver_gone_ = true;
      dropped.swap(q_);
    }
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> q_;
  size_t capacity_;
  size_t senders_ = 0;
  bool receiver_gone_ = false;
};

// One sending end; the channel closes for the receiver when the last one is
// dropped.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {
    if (ch_) ch_->add_sender();
  }
  Sender(const Sender& o) : Sender(o.ch_) {}
  Sender(Sender&& o) noexcept : ch_(std::move(o.ch_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(ch_, o.ch_);
    return *this;
  }
  ~Sender() { reset(); }
  bool send(T v) const { return ch_ && ch_->send(std::move(v)); }
  void reset() {
    if (ch_) ch_->drop_sender();
    ch_.reset();
  }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

}  // namespace ombrix::ntriples
