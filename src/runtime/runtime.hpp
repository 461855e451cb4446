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

#include "murmur_base/channel.hpp"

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

// Why a join gave no value: the task's exception text (`cause`), shown as "Task join error:
// <cause>".
struct JoinFailure {
  std::string cause;
  std::string text() const { return "Task join error: " + cause; }
};

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_future<T> f) : future_(std::move(f)) {}

  bool valid() const { return future_.valid(); }
  bool is_finished() const {
    return future_.valid() &&
           future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Waits for the task; a task that threw gives "Task join error: <what>".
  std::expected<T, std::string> join() const {
    auto r = try_join();
    if (!r) return std::unexpected(r.error().text());
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }
  // The same wait, with the failure's cause apart from its text.
  std::expected<T, JoinFailure> try_join() const {
    if (!future_.valid()) return std::unexpected(JoinFailure{"no task"});
    try {
      if constexpr (std::is_void_v<T>) {
        future_.get();
        return {};
      } else {
        return future_.get();
      }
    } catch (const std::exception& e) {
      return std::unexpected(JoinFailure{e.what()});
    } catch (...) {
      return std::unexpected(JoinFailure{"task panicked"});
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

// Multi-producer, single-consumer, unbounded.
using murmur::base::channel;
using murmur::base::Receiver;
using murmur::base::RecvError;
using murmur::base::Sender;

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
