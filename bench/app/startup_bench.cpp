// Process start to window `main` shown (the splash included), and force_exit (Ctrl+C) to
// process gone, of the real binary with a fresh temporary HOME on the current DISPLAY. With
// --peer, each round also starts the peer (a blank WebKitGTK window, bench/app/blank_window.c)
// and times it the same way; the two alternate which goes first, so a change of the machine's
// load hits both alike, and the ratio of ours to the peer is printed per round and overall.
//
//   bench_app_startup [--rounds N] [--peer PATH] [--ours PATH]
// (bench/app/startup runs it with the peer; --ours times another build of the program.)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;

// The tree is walked while the programs create and destroy windows (the splash closes, GTK's
// helper windows come and go): a window can vanish between XQueryTree and the next request
// about it. Xlib's default handler ends the process on that BadWindow; here such a window
// simply counts as gone.
int g_vanished = 0;
int on_x_error(Display*, XErrorEvent* e) {
  if (e->error_code == BadWindow || e->error_code == BadDrawable) {
    ++g_vanished;
    return 0;
  }
  char text[256];
  XGetErrorText(e->display, e->error_code, text, sizeof text);
  std::fprintf(stderr, "bench_app_startup: X error %s (request %d)\n", text, e->request_code);
  return 0;
}

struct Target {
  std::string name;
  std::string binary;
  std::string title;
  bool skip_splash;  // the program's splash has the same title and is 475 x 400
  int stop_signal;
};

// True once a viewable window with the target's title exists (the splash excluded).
bool shown(Display* d, const Target& t) {
  bool found = false;
  std::function<void(Window)> walk = [&](Window w) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return;
    for (unsigned i = 0; i < n && !found; ++i) {
      char* title = nullptr;
      if (XFetchName(d, kids[i], &title) && title) {
        XWindowAttributes a;
        if (t.title == title && XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable &&
            !(t.skip_splash && a.width == 475 && a.height == 400))
          found = true;
        XFree(title);
      }
      if (!found) walk(kids[i]);
    }
    if (kids) XFree(kids);
  };
  walk(DefaultRootWindow(d));
  return found;
}

pid_t spawn_quiet(const std::string& binary, const std::filesystem::path& home) {
  std::vector<std::string> env_text;
  const std::vector<std::string_view> replaced = {
      "HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "MURMURLINE_HOME="};
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (std::none_of(replaced.begin(), replaced.end(),
                     [&](std::string_view name) { return v.starts_with(name); }))
      env_text.emplace_back(v);
  }
  env_text.push_back("HOME=" + home.string());
  env_text.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env_text.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
  env_text.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  env_text.push_back("MURMURLINE_HOME=" + (home / ".murmurline").string());
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = binary;
  char* argv[] = {arg0.data(), nullptr};
  // Standard output and error go to /dev/null: an unread pipe would stall a chatty start.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// A program's web and network processes may outlive it by a moment and still write into its
// HOME (local storage's journal) while it is removed: such a HOME is removed again at the end.
std::vector<std::filesystem::path> g_leftover_homes;
void remove_home(const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  if (ec) g_leftover_homes.push_back(home);
}

struct Run {
  double start_ms;
  double exit_ms;
};

std::optional<Run> one_run(Display* d, const Target& t) {
  char tmpl[] = "/tmp/murmur-bench-home-XXXXXX";
  std::filesystem::path home = mkdtemp(tmpl);
  const auto t0 = Clock::now();
  pid_t pid = spawn_quiet(t.binary, home);
  if (pid < 0) {
    std::fprintf(stderr, "bench_app_startup: cannot start %s\n", t.binary.c_str());
    remove_home(home);
    return std::nullopt;
  }
  bool ok = false;
  while (Clock::now() - t0 < std::chrono::seconds(60)) {
    if ((ok = shown(d, t))) break;
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    usleep(5000);
  }
  const auto t1 = Clock::now();
  if (pid > 0) {
    ::kill(pid, t.stop_signal);
    int status;
    waitpid(pid, &status, 0);
  }
  const auto t2 = Clock::now();
  remove_home(home);
  if (!ok) {
    std::fprintf(stderr, "bench_app_startup: %s showed no window (%s)\n", t.name.c_str(),
                 pid < 0 ? "it exited" : "60 s passed");
    return std::nullopt;
  }
  return Run{std::chrono::duration<double, std::milli>(t1 - t0).count(),
             std::chrono::duration<double, std::milli>(t2 - t1).count()};
}

// Start to window `main` shown at most this many times the blank window's start.
constexpr double kGoalRatio = 1.2;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string load() {
  double l[3] = {0, 0, 0};
  getloadavg(l, 3);
  char text[64];
  std::snprintf(text, sizeof text, "load %.1f %.1f %.1f", l[0], l[1], l[2]);
  return text;
}

void summary(const char* what, const std::vector<double>& v) {
  std::printf("%s: median %.0f ms (min %.0f, max %.0f, %zu runs)\n", what, median(v),
              *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
              v.size());
}
}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string peer_binary;
  std::string ours_binary = MURMURLINE_BINARY;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--peer" && i + 1 < argc)
      peer_binary = argv[++i];
    else if (a == "--ours" && i + 1 < argc)
      ours_binary = argv[++i];
    else {
      std::fputs("usage: bench_app_startup [--rounds N] [--peer PATH] [--ours PATH]\n", stderr);
      return 2;
    }
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fputs("bench_app_startup: no DISPLAY\n", stderr);
    return 1;
  }
  XSetErrorHandler(on_x_error);
  const Target ours{"ours", ours_binary, "Murmurline", true, SIGINT};
  const Target peer{"peer", peer_binary, "Blank WebKitGTK window", false, SIGTERM};
  std::printf("%d rounds%s; %s\n", rounds, peer_binary.empty() ? "" : ", ours beside the peer",
              load().c_str());
  std::vector<double> ours_ms, exit_ms, peer_ms, ratios;
  int failed = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::optional<Run> a, b;
    // Alternate which side starts first: the one after runs on a page cache the other warmed.
    if (!peer_binary.empty() && round % 2 == 0) b = one_run(d, peer);
    a = one_run(d, ours);
    if (!peer_binary.empty() && round % 2 == 1) b = one_run(d, peer);
    if (a) {
      ours_ms.push_back(a->start_ms);
      exit_ms.push_back(a->exit_ms);
    } else {
      ++failed;
    }
    if (b) peer_ms.push_back(b->start_ms);
    if (!peer_binary.empty() && !b) ++failed;
    if (a && b) ratios.push_back(a->start_ms / b->start_ms);
    std::printf("round %d: ours %s", round, a ? std::to_string(int(a->start_ms)).c_str() : "-");
    if (!peer_binary.empty())
      std::printf(" ms, peer %s ms%s", b ? std::to_string(int(b->start_ms)).c_str() : "-",
                  a && b ? (", ratio " + std::to_string(ratios.back()).substr(0, 4)).c_str() : "");
    else
      std::printf(" ms");
    std::printf("; %s\n", load().c_str());
    std::fflush(stdout);
  }
  if (!ours_ms.empty()) summary("start to main shown", ours_ms);
  if (!peer_ms.empty()) summary("peer: start to its window shown", peer_ms);
  if (!ratios.empty())
    std::printf(
        "ours / peer: %.2f (ratio of the medians; goal <= %.1f), per round median %.2f (min "
        "%.2f, max %.2f)\n",
        median(ours_ms) / median(peer_ms), kGoalRatio, median(ratios),
        *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()));
  if (!exit_ms.empty()) {
    std::printf("Ctrl+C to process gone: median %.1f ms (min %.1f, max %.1f)\n", median(exit_ms),
                *std::min_element(exit_ms.begin(), exit_ms.end()),
                *std::max_element(exit_ms.begin(), exit_ms.end()));
  }
  std::printf("windows gone while walked: %d; %s\n", g_vanished, load().c_str());
  XCloseDisplay(d);
  for (const auto& home : g_leftover_homes) {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  return failed ? 1 : 0;
}
