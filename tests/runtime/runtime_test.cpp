#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace rt = murmurline::runtime;
using namespace std::chrono_literals;

TEST(Runtime, JoinGivesValueOrTaskJoinError) {
  auto ok = rt::spawn([] { return 42; });
  EXPECT_EQ(ok.join().value(), 42);
  auto bad = rt::spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(bad.join().error(), "Task join error: boom");
}

TEST(Runtime, TasksWaitingOnTasksNeverStarveThePool) {
  // More nested waits than cores: a fixed-size pool would deadlock here.
  std::vector<rt::JoinHandle<int>> outer;
  for (int i = 0; i < 64; ++i)
    outer.push_back(rt::spawn([i] { return rt::spawn([i] { return i; }).join().value(); }));
  int sum = 0;
  for (auto& h : outer) sum += h.join().value();
  EXPECT_EQ(sum, 63 * 64 / 2);
}

TEST(Channel, TimeoutThenValuesThenDisconnect) {
  auto [tx, rx] = rt::channel<int>();
  EXPECT_EQ(rx.recv_timeout(10ms).error(), rt::RecvError::Timeout);
  std::thread t([tx = tx] {
    for (int i = 0; i < 3; ++i) tx.send(i);
  });
  t.join();
  tx = rt::Sender<int>();  // drop the last sender
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.recv_timeout(1s).value(), i);
  EXPECT_EQ(rx.recv_timeout(1s).error(), rt::RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = rt::channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Timer, CancelledTimerNeverFires) {
  std::atomic<int> fired{0};
  auto t = rt::Timer::after(50ms, [&] { ++fired; });
  t.cancel();
  // The check waits on a later timer, not on a pause: a cancel that failed would have fired
  // first, and a busy machine only delays both.
  std::promise<void> later;
  auto t2 = rt::Timer::after(100ms, [&] {
    fired += 10;
    later.set_value();
  });
  later.get_future().wait();
  EXPECT_EQ(fired.load(), 10);
}
