/*
 * Runs queued jobs on detached threads that are started on demand and end after an idle period.
 * Pool::post queues a job and either starts a worker or wakes a waiting one. Pool and workers
 * share State through a shared_ptr, so workers may outlive the Pool object and finish the jobs
 * still queued after its destructor. Timers are built on top, as jobs that sleep first.
 */
#include "runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace murmurline::runtime {

struct Pool::State {
  std::string name;
  std::size_t min_threads, max_threads;
  std::chrono::milliseconds idle_expiry;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {
void worker_loop(std::shared_ptr<Pool::State> s) {
  // Linux limits a thread name to 15 characters plus the terminator and rejects longer ones.
  pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  std::unique_lock lock(s->mutex);
  for (;;) {
    ++s->idle;
    bool got =
        s->cv.wait_for(lock, s->idle_expiry, [&] { return s->stopping || !s->jobs.empty(); });
    --s->idle;
    if (s->stopping && s->jobs.empty()) break;
    if (!got) {
      if (s->threads > s->min_threads) break;  // idle too long: shrink
      continue;
    }
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs are packaged tasks that keep their own exception; nothing escapes here.
    }
    lock.lock();
  }
  --s->threads;
}
}  // namespace

Pool::Pool(std::string name, std::size_t min_threads, std::size_t max_threads,
           std::chrono::milliseconds idle_expiry)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->min_threads = min_threads;
  state_->max_threads = std::max(max_threads, std::max<std::size_t>(min_threads, 1));
  state_->idle_expiry = idle_expiry;
}

Pool::~Pool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_all();
}

void Pool::post(std::function<void()> job) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    // A notified worker counts as idle until it has the lock back, so idle is compared with the
    // queue length, not with zero: with 1 idle and 2 queued jobs a second thread is started. The
    // thread is counted here, under the lock, so that concurrent posts cannot exceed max_threads.
    if (state_->idle < state_->jobs.size() && state_->threads < state_->max_threads) {
      ++state_->threads;
      start = true;
    }
  }
  if (start) {
    std::thread(worker_loop, state_).detach();
  } else {
    state_->cv.notify_one();
  }
}

std::size_t Pool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

Pool& workers() {
  static Pool* p = new Pool("murmur-worker", 0, 512);
  return *p;
}

Pool& blocking_pool() {
  static Pool* p = new Pool("murmur-blocking", 0, 512);
  return *p;
}

struct Timer::State {
  std::atomic<bool> cancelled{false};
  Sleeper sleeper;
};

Timer Timer::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  Timer t;
  t.state_ = std::make_shared<State>();
  auto st = t.state_;
  // Each timer occupies a blocking-pool thread for its whole delay. Dropping the Timer does not
  // cancel it, because the job holds the state too.
  blocking_pool().post([st, delay, fn = std::move(fn)] {
    st->sleeper.sleep_for(delay);
    if (!st->cancelled.load()) fn();
  });
  return t;
}

void Timer::cancel() {
  if (!state_) return;
  state_->cancelled.store(true);
  // The wake is remembered, so a cancel that comes before the sleep begins also ends it at once.
  state_->sleeper.wake();
}

bool Timer::cancelled() const { return state_ && state_->cancelled.load(); }

}  // namespace murmurline::runtime
