/*
 * Checks that TrayIndicator turns status changes into icon, tooltip and menu-text updates on the
 * main thread, skips repeats, and ends on the latest status when callers overlap. Each test gives
 * the indicator a RecordingSurface and a runner that passes jobs to FakeMain. The surface writes
 * each call into a Shown that the test also holds, since the indicator owns the surface itself.
 * FakeMain is declared before the indicator, so it outlives the runner that refers to it.
 */
#include "app/tray_indicator.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core/log.hpp"

namespace {
using murmurline::app::TrayIndicator;
using murmurline::app::TraySurface;
using murmurline::tray_status::TrayStatus;

// A stand-in main thread: one thread draining a queue; run() waits for the job unless it
// is already on that thread, like the shell's run_on_main.
class FakeMain {
 public:
  FakeMain() : thread_([this] { loop(); }) {}
  // The flag is set under the lock so that the loop cannot miss it between its check and its wait.
  // Jobs already queued still run before the join returns.
  ~FakeMain() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  std::expected<void, std::string> run(std::function<void()> fn) {
    // A job that calls run() again is executed on the spot; queued, it would wait for the very
    // thread it occupies.
    if (std::this_thread::get_id() == thread_.get_id()) {
      fn();
      return {};
    }
    // Held through a shared pointer because std::function needs a copyable callable and a promise
    // can only be moved.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    {
      std::lock_guard l(m_);
      q_.push_back([fn = std::move(fn), done] {
        fn();
        done->set_value();
      });
    }
    cv_.notify_all();
    f.wait();
    return {};
  }
  bool on_main() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void loop() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !q_.empty(); });
      // Reached with an empty queue only when stopping, so pending jobs are drained first and no
      // caller is left waiting.
      if (q_.empty()) return;
      auto job = std::move(q_.front());
      q_.pop_front();
      // The lock is dropped while the job runs, so other threads can queue work in the meantime.
      l.unlock();
      job();
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  // Declared last so that the mutex, queue and flag exist before the loop starts using them.
  std::thread thread_;
};

// What the surface was told, guarded by `m` because the main thread writes it and the test thread
// reads it.
struct Shown {
  std::mutex m;
  std::vector<std::string> calls;  // "icon:<first red byte of the dot>", "tip:…", "text:…"
  std::string tooltip, text;
  bool fail_icon = false;
  // Noted here and checked by the test afterwards, so a call on the wrong thread does not
  // interrupt the run.
  bool off_main = false;
};

class RecordingSurface : public TraySurface {
 public:
  RecordingSurface(std::shared_ptr<Shown> s, FakeMain* main) : s_(std::move(s)), main_(main) {}
  std::expected<void, std::string> set_icon(murmur::shell::Image icon) override {
    std::lock_guard l(s_->m);
    if (!main_->on_main()) s_->off_main = true;
    // Reads the red byte at (23, 23), which tells the images from marked_icons() apart. The call
    // is recorded before a failure is returned, so failed attempts are counted too.
    s_->calls.push_back("icon:" + std::to_string(icon.rgba[(23 * icon.width + 23) * 4]));
    if (s_->fail_icon) return std::unexpected(std::string("no icon for you"));
    return {};
  }
  std::expected<void, std::string> set_tooltip(std::string t) override {
    std::lock_guard l(s_->m);
    if (!main_->on_main()) s_->off_main = true;
    s_->calls.push_back("tip:" + t);
    s_->tooltip = t;
    return {};
  }
  std::expected<void, std::string> set_menu_text(std::string t) override {
    std::lock_guard l(s_->m);
    if (!main_->on_main()) s_->off_main = true;
    s_->calls.push_back("text:" + t);
    s_->text = t;
    return {};
  }

 private:
  std::shared_ptr<Shown> s_;
  FakeMain* main_;
};

// Each image is filled with one value, 10, 11 or 12, so a recorded "icon:11" can only be the
// second one, used for Recording.
std::array<murmur::shell::Image, 3> marked_icons() {
  std::array<murmur::shell::Image, 3> icons;
  for (int i = 0; i < 3; ++i) {
    icons[i] = murmur::shell::Image{
        32, 32, std::vector<std::uint8_t>(32 * 32 * 4, static_cast<std::uint8_t>(10 + i))};
  }
  return icons;
}

TEST(TrayIndicator, AppliesIconTooltipAndTextOnTheMainThreadAndSkipsRepeats) {
  FakeMain main;
  auto shown = std::make_shared<Shown>();
  TrayIndicator ind(std::make_unique<RecordingSurface>(shown, &main), marked_icons(),
                    [&](std::function<void()> fn) { return main.run(std::move(fn)); });
  ind.set(TrayStatus::Idle);  // the first Idle applies everything
  ind.set(TrayStatus::Recording);
  ind.set(TrayStatus::Recording);  // no tray call
  ind.set(TrayStatus::Transcribing);
  std::lock_guard l(shown->m);
  EXPECT_FALSE(shown->off_main);
  // Four requests give three updates of three calls each, in a fixed order. The menu text is sent
  // again for Transcribing although it has not changed.
  EXPECT_EQ(shown->calls, (std::vector<std::string>{
                              "icon:10", "tip:Murmurline (Idle)", "text:Start Recording", "icon:11",
                              "tip:Murmurline (Recording)", "text:Stop Recording", "icon:12",
                              "tip:Murmurline (Transcribing)", "text:Stop Recording"}));
}

TEST(TrayIndicator, FailedIconStillUpdatesTheRestAndIsNotRetried) {
  FakeMain main;
  auto shown = std::make_shared<Shown>();
  shown->fail_icon = true;
  std::vector<std::string> warnings;
  std::mutex wm;
  murmurline::core::log::set_observer([&](auto level, std::string_view, std::string_view msg) {
    std::lock_guard l(wm);
    if (level == murmurline::core::log::Level::Warn) warnings.emplace_back(msg);
  });
  TrayIndicator ind(std::make_unique<RecordingSurface>(shown, &main), marked_icons(),
                    [&](std::function<void()> fn) { return main.run(std::move(fn)); });
  ind.set(TrayStatus::Recording);
  ind.set(TrayStatus::Recording);
  // The observer refers to this test's locals, so it is removed before they go out of scope.
  murmurline::core::log::set_observer({});
  std::lock_guard l(shown->m);
  // Three calls, not six: the second request counts as a repeat even though the icon had failed,
  // which is also why there is one warning.
  EXPECT_EQ(shown->calls.size(), 3u);
  EXPECT_EQ(shown->tooltip, "Murmurline (Recording)");
  EXPECT_EQ(warnings, std::vector<std::string>{"tray set_icon failed: no icon for you"});
  EXPECT_EQ(ind.last_status(), TrayStatus::Recording);
}

TEST(TrayIndicator, OverlappingSetsEndOnTheLastRequest) {
  // The first caller's hand-off to the main thread is held back until a later caller's has
  // run, the order that would leave a stale status if each pass applied its own status.
  FakeMain main;
  auto shown = std::make_shared<Shown>();
  std::promise<void> later_done;
  auto later_done_f = later_done.get_future().share();
  // The hold-back goes by thread, not by call order: the first caller records its status
  // before it hands off, so the later caller can reach the hand-off first.
  const auto later_caller = std::this_thread::get_id();
  TrayIndicator ind(std::make_unique<RecordingSurface>(shown, &main), marked_icons(),
                    [&](std::function<void()> fn) {
                      // Only the first caller's thread waits here; the later caller passes
                      // straight through to the main thread.
                      if (std::this_thread::get_id() != later_caller) later_done_f.wait();
                      return main.run(std::move(fn));
                    });
  std::thread first([&] { ind.set(TrayStatus::Recording); });
  while (ind.last_status() != TrayStatus::Recording) std::this_thread::yield();
  // Returns only after this caller's pass has run on the main thread. The first caller's pass is
  // let go afterwards and must apply the latest status, not its own.
  ind.set(TrayStatus::Transcribing);
  later_done.set_value();
  first.join();
  std::lock_guard l(shown->m);
  // The tooltip is the telling check, because the menu text is the same for Recording and
  // Transcribing.
  EXPECT_EQ(shown->tooltip, "Murmurline (Transcribing)");
  EXPECT_EQ(shown->calls.back(), "text:Stop Recording");
}

TEST(TrayIndicator, ManyThreadsEndOnTheFinalStatus) {
  FakeMain main;
  auto shown = std::make_shared<Shown>();
  TrayIndicator ind(std::make_unique<RecordingSurface>(shown, &main), marked_icons(),
                    [&](std::function<void()> fn) { return main.run(std::move(fn)); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // The offset t makes the threads ask for different statuses at the same step, so real
      // changes and repeats are mixed.
      for (int i = 0; i < 200; ++i) ind.set(static_cast<TrayStatus>((i + t) % 3));
    });
  }
  for (auto& th : threads) th.join();
  // Picks a status other than the current one, so this last request is not skipped as a repeat.
  ind.set(TrayStatus::Idle == ind.last_status() ? TrayStatus::Recording : TrayStatus::Idle);
  const auto want = *ind.last_status();
  std::lock_guard l(shown->m);
  EXPECT_EQ(shown->tooltip, murmurline::app::status_texts(want).tooltip);
  EXPECT_EQ(shown->text, murmurline::app::status_texts(want).toggle);
}

// The indicator's runner calls FakeMain::run from inside a job, which must execute inline; waiting
// there would never end.
TEST(TrayIndicator, SetFromTheMainThreadItselfDoesNotWait) {
  FakeMain main;
  auto shown = std::make_shared<Shown>();
  TrayIndicator ind(std::make_unique<RecordingSurface>(shown, &main), marked_icons(),
                    [&](std::function<void()> fn) { return main.run(std::move(fn)); });
  // A synchronous command runs on the main thread and sets the status from there.
  auto r = main.run([&] { ind.set(TrayStatus::Recording); });
  ASSERT_TRUE(r);
  std::lock_guard l(shown->m);
  EXPECT_EQ(shown->tooltip, "Murmurline (Recording)");
}

}  // namespace
