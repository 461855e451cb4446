#pragma once
// What the desktop shell's test programs share: a thread-safe inbox for what pages and the
// shell send back to a test, and the end of their main.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "murmur_shell/shell.hpp"

namespace murmurline::testing {

template <class T>
class Inbox {
 public:
  void push(T item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  // The first item `pred` accepts, removed from the inbox, however long it takes to come (the
  // suite's per-test limit ends a hang).
  std::optional<T> wait(const std::function<bool(const T&)>& pred) {
    std::unique_lock lock(mu_);
    std::optional<T> found;
    cv_.wait(lock, [&] {
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (pred(*it)) {
          found = std::move(*it);
          items_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The oldest item.
  std::optional<T> next() {
    return wait([](const T&) { return true; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// Runs the tests and ends the process. Windows a failed test left open are destroyed first (a
// web process left behind would hold the runner's output pipe open after the exit); the
// process then ends without running exit handlers, since WebKit's threads may still wait for
// the GUI thread's loop.
[[noreturn]] inline void run_shell_tests(int argc, char** argv,
                                         std::optional<murmur::shell::App>& app) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (app)
    for (auto& w : app->windows()) (void)w.destroy();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}

}  // namespace murmurline::testing
