#include "murmur_shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace murmur::shell {
namespace {
std::atomic<std::thread::id> g_main_id{};
std::mutex g_mu;
std::deque<std::function<void()>> g_queue;
bool g_scheduled = false;
bool g_closed = false;

// One call at a time, so a nested loop inside a call (which dispatches this source again)
// goes on with the next one in order.
gboolean drain(gpointer) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(g_mu);
      if (g_queue.empty()) {
        g_scheduled = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(g_queue.front());
      g_queue.pop_front();
    }
    try {
      fn();
    } catch (...) {  // nothing may unwind into GLib
    }
  }
}
}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_main_id.load(); }

bool post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lock(g_mu);
    if (g_closed || g_main_id.load() == std::thread::id{}) return false;
    g_queue.push_back(std::move(fn));
    if (g_scheduled) return true;
    g_scheduled = true;
  }
  // May recurse: a posted call that runs a nested loop (a blocking dialog) must not hold
  // back the calls posted after it.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, drain, nullptr, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

bool run_or_post_to_main(std::function<void()> fn) {
  if (!on_main_thread()) return post_to_main(std::move(fn));
  fn();
  return true;
}

namespace detail {
void bind_main_thread() {
  std::lock_guard lock(g_mu);
  g_main_id = std::this_thread::get_id();
  g_closed = false;
}
void close_main_queue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(g_mu);
    g_closed = true;
    dropped.swap(g_queue);
  }
  // Destroying the queued calls outside the lock breaks their promises: waiters wake.
}
}  // namespace detail

}  // namespace murmur::shell
