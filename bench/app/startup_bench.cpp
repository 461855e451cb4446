// Process start to window `main` shown (the splash included), and force_exit (Ctrl+C) to
// process gone. Runs the real binary with a temporary HOME on the current DISPLAY; prints
// the median of 5 runs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/process.hpp"

#include <X11/Xlib.h>

namespace {
bool main_shown(Display* d) {
  bool found = false;
  std::function<void(Window)> walk = [&](Window w) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return;
    for (unsigned i = 0; i < n && !found; ++i) {
      char* title = nullptr;
      XWindowAttributes a;
      if (XFetchName(d, kids[i], &title) && title) {
        if (std::string(title) == "Murmurline" && XGetWindowAttributes(d, kids[i], &a) &&
            a.map_state == IsViewable && !(a.width == 475 && a.height == 400))
          found = true;
        XFree(title);
      }
      walk(kids[i]);
    }
    if (kids) XFree(kids);
  };
  walk(DefaultRootWindow(d));
  return found;
}
}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fputs("bench_app_startup: no DISPLAY\n", stderr);
    return 1;
  }
  using clock = std::chrono::steady_clock;
  std::vector<double> start_ms, exit_ms;
  for (int run = 0; run < 5; ++run) {
    char tmpl[] = "/tmp/murmur-bench-home-XXXXXX";
    std::filesystem::path home = mkdtemp(tmpl);
    murmurline::core::process::SpawnOptions o;
    o.argv = {MURMURLINE_BINARY};
    o.extra_env = {{"HOME", home.string()},
                   {"XDG_CONFIG_HOME", (home / ".config").string()},
                   {"XDG_DATA_HOME", (home / ".local/share").string()},
                   {"XDG_CACHE_HOME", (home / ".cache").string()},
                   {"MURMURLINE_HOME", (home / ".murmurline").string()}};
    o.capture_stderr = true;
    const auto t0 = clock::now();
    auto child = murmurline::core::process::spawn(o);
    if (!child) return 1;
    while (!main_shown(d) && clock::now() - t0 < std::chrono::seconds(60)) usleep(5000);
    const auto t1 = clock::now();
    ::kill(child->pid(), SIGINT);
    child->wait();
    const auto t2 = clock::now();
    start_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    exit_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    std::filesystem::remove_all(home);
  }
  std::sort(start_ms.begin(), start_ms.end());
  std::sort(exit_ms.begin(), exit_ms.end());
  std::printf("start to main shown: median %.0f ms (min %.0f, max %.0f)\n", start_ms[2],
              start_ms[0], start_ms[4]);
  std::printf("Ctrl+C to process gone: median %.1f ms (min %.1f, max %.1f)\n", exit_ms[2],
              exit_ms[0], exit_ms[4]);
  XCloseDisplay(d);
  return 0;
}
