#pragma once
// An unbounded multi-producer, single-consumer channel with receive time-outs. The receiver
// sees it closed once every sender is gone and every queued item has been taken; a send fails
// once the receiver is gone. Used by the capture thread and the async runtime alike.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace murmur::base {

enum class RecvError { Timeout, Disconnected };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { acquire(); }
  Sender(const Sender& o) : s_(o.s_) { acquire(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    release();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone; the value is then discarded.
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }
  void reset() { release(); }

 private:
  void acquire() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  void release() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      --s_->senders;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  std::expected<T, RecvError> recv() { return recv_until(std::nullopt); }
  std::expected<T, RecvError> recv_timeout(std::chrono::milliseconds timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }
  std::expected<T, RecvError> try_recv() {
    return recv_until(std::chrono::steady_clock::time_point::min());
  }
  // Drops queued items and makes later sends fail.
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_alive = false;
    s_->queue.clear();
  }
  bool valid() const { return s_ != nullptr; }

 private:
  std::expected<T, RecvError> recv_until(
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!s_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(s_->mutex);
    auto ready = [&] { return !s_->queue.empty() || s_->senders == 0; };
    if (deadline) {
      if (!s_->cv.wait_until(lock, *deadline, ready)) return std::unexpected(RecvError::Timeout);
    } else {
      s_->cv.wait(lock, ready);
    }
    if (s_->queue.empty()) return std::unexpected(RecvError::Disconnected);
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace murmur::base
