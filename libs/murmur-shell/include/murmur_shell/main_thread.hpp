#pragma once
// The GUI main thread. GTK and WebKit are touched only there; every other thread posts
// work to it. post_to_main() keeps the order of posts; run_on_main() waits for the result.
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace murmur::shell {

// True on the thread that initialised the shell (the one that runs the event loop).
bool on_main_thread();

// Queues `fn` for the main loop; returns false when the loop has ended (fn is dropped).
bool post_to_main(std::function<void()> fn);

// Runs `fn` at once on the main thread, else queues it like post_to_main without waiting;
// false when it could not be queued.
bool run_or_post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for its result. On the main thread itself it runs
// at once. Fails with "main loop is not running" when the loop has ended, and turns an
// exception thrown by `fn` into its message. Never call it from the main thread's own
// waiters (a main-thread callback that waits for a worker that waits for the main thread
// would deadlock).
template <class F>
auto run_on_main(F&& fn) -> std::expected<std::invoke_result_t<F>, std::string> {
  using R = std::invoke_result_t<F>;
  auto call = [&]() -> std::expected<R, std::string> {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        return {};
      } else {
        return fn();
      }
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("unknown exception on the main thread"));
    }
  };
  if (on_main_thread()) return call();
  auto promise = std::make_shared<std::promise<std::expected<R, std::string>>>();
  auto future = promise->get_future();
  bool posted = post_to_main([promise, &call] { promise->set_value(call()); });
  if (!posted) return std::unexpected(std::string("main loop is not running"));
  try {
    return future.get();
  } catch (...) {  // the queue was dropped before the call ran
    return std::unexpected(std::string("main loop ended before the call ran"));
  }
}

namespace detail {
// Called by the event loop: marks the current thread as the main thread / ends posting.
void bind_main_thread();
void close_main_queue();
}  // namespace detail

}  // namespace murmur::shell
