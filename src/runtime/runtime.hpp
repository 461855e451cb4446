#pragma once
// The async runtime: a worker pool for command handlers, connections, downloads and
// telemetry, and a blocking pool for long blocking work. Both grow when every thread
// is busy, so a task that waits on another task can never starve the pool.
//
// Join handles turn a task's exception into a value ("Task join error: ...").
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace murmurline::runtime {

class Pool {
 public:
  Pool(std::string name, std::size_t min_threads, std::size_t max_threads,
       std::chrono::milliseconds idle_expiry = std::chrono::seconds(10));
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void post(std::function<void()> job);
  std::size_t thread_count() const;

 struct State;

 private:
  std::shared_ptr<State> state_;
};

// The two process-wide pools (created on first use, never destroyed).
Pool& workers();
Pool& blocking_pool();

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_future<T> f) : future_(std::move(f)) {}

  bool valid() const { return future_.valid(); }
  bool is_finished() const {
    return future_.valid() && future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Waits for the task; a task that threw gives "Task join error: <what>".
  std::expected<T, std::string> join() const {
    if (!future_.valid()) return std::unexpected(std::string("Task join error: no task"));
    try {
      if constexpr (std::is_void_v<T>) {
        future_.get();
        return {};
      } else {
        return future_.get();
      }
    } catch (const std::exception& e) {
      return std::unexpected(std::string("Task join error: ") + e.what());
    } catch (...) {
      return std::unexpected(std::string("Task join error: task panicked"));
    }
  }
  // Waits at most `timeout`; nullopt when still running.
  std::optional<std::expected<T, std::string>> join_for(std::chrono::milliseconds timeout) const {
    if (!future_.valid()) return join();
    if (future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return join();
  }

 private:
  std::shared_future<T> future_;
};

namespace detail {
template <class F>
auto submit(Pool& pool, F&& f) -> JoinHandle<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  JoinHandle<R> handle(task->get_future().share());
  pool.post([task] { (*task)(); });
  return handle;
}
}  // namespace detail

template <class F>
auto spawn(F&& f) {
  return detail::submit(workers(), std::forward<F>(f));
}
template <class F>
auto spawn_blocking(F&& f) {
  return detail::submit(blocking_pool(), std::forward<F>(f));
}

// ---- Channels -------------------------------------------------------------------------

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

  // False when the receiver is gone.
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
  std::expected<T, RecvError> try_recv() { return recv_until(std::chrono::steady_clock::now()); }

 private:
  std::expected<T, RecvError> recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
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
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_alive = false;
    s_->queue.clear();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// Multi-producer, single-consumer, unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---- Timers ---------------------------------------------------------------------------

// Runs `fn` on the worker pool after `delay` unless cancelled first.
class Timer {
 public:
  Timer() = default;
  static Timer after(std::chrono::milliseconds delay, std::function<void()> fn);
  void cancel();
  bool cancelled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A sleep that `wake()` (from another thread) ends early. Returns false if woken.
class Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !cv_.wait_for(lock, d, [&] { return woken_; });
  }
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace murmurline::runtime
