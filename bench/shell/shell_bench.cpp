// Shell benchmarks, run under a display (xvfb-run -a dbus-run-session -- ...):
//   bench_shell roundtrip [batches]  no-op command page -> native -> page, one after another
//   bench_shell paint [runs]      process start to the first painted frame: our shell window
//                                 against a bare WebKitGTK window loading the same page
//                                 (file://), alternating, each in a fresh process
// The page (bench/shell/page) reports through the bridge; the bare window through a plain
// script-message handler.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "murmur_shell/shell.hpp"

murmur::shell::EmbeddedTable bench_shell_page_table();

namespace {
using namespace murmur::shell;
using Clock = std::chrono::steady_clock;

std::string g_result_prefix;

[[noreturn]] void say_and_exit(const std::string& line) {
  std::string out = g_result_prefix + line + "\n";
  (void)!::write(1, out.data(), out.size());
  // WebKit's threads may still wait for the loop: no static destructors.
  _exit(0);
}

int run_shell(const std::string& page) {
  Config cfg;
  cfg.product_name = "Murmurline";
  cfg.version = "0.9.2";
  cfg.identifier = "com.brightfold.murmurline.bench";
  cfg.assets = std::make_shared<Assets>(bench_shell_page_table());
  WindowConfig w;
  w.label = "main";
  w.url = page;
  w.title = "Murmurline";
  w.background = {9, 9, 11, 255};
  cfg.windows.push_back(w);
  Builder b;
  b.invoke_handler([](Invocation& inv) {
    if (inv.command == "noop") {
      inv.responder.resolve(nullptr);
      return true;
    }
    if (inv.command == "result") say_and_exit(inv.args.dump());
    return false;
  });
  auto app = b.build(std::move(cfg));
  if (!app) {
    std::fprintf(stderr, "bench_shell: %s\n", app.error().c_str());
    return 1;
  }
  return app->run();
}

void on_bare_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  char* s = jsc_value_to_string(v);
  std::string text = s ? s : "";
  g_free(s);
  say_and_exit(text);
}

int run_bare(const std::string& url) {
  gtk_init(nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::painted", G_CALLBACK(on_bare_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "painted");
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 800, 600);
  gtk_window_set_title(GTK_WINDOW(win), "Murmurline");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_main();
  return 0;
}

// Starts this program in `mode` in a process group of its own; milliseconds from the fork
// to the child's report line, or a negative number on failure.
double time_child(const std::string& self, const std::string& mode) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(self.c_str(), self.c_str(), mode.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  setpgid(pid, pid);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  close(fds[0]);
  // The child has _exit-ed; its web and network processes go with the group.
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  for (int i = 0; i < 100 && kill(-pid, 0) == 0; ++i) usleep(10000);
  if (line.find("painted") == std::string::npos) {
    std::fprintf(stderr, "bench_shell: %s gave \"%s\"\n", mode.c_str(), line.c_str());
    return -1;
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int bench_paint(const std::string& self, int runs) {
  std::vector<double> shell, bare;
  (void)time_child(self, "--child=bare");  // warm the file cache for both
  (void)time_child(self, "--child=shell");
  for (int i = 0; i < runs; ++i) {
    double a = time_child(self, "--child=shell");
    double b = time_child(self, "--child=bare");
    if (a < 0 || b < 0) return 1;
    shell.push_back(a);
    bare.push_back(b);
  }
  double ms = median(shell), mb = median(bare);
  std::printf(
      "start to first painted frame, median of %d: shell %.0f ms, bare WebKitGTK %.0f ms, ratio "
      "%.3f\n",
      runs, ms, mb, ms / mb);
  std::printf(
      "shell min %.0f max %.0f; bare min %.0f max %.0f\n",
      *std::min_element(shell.begin(), shell.end()), *std::max_element(shell.begin(), shell.end()),
      *std::min_element(bare.begin(), bare.end()), *std::max_element(bare.begin(), bare.end()));
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "roundtrip";
  int runs = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "--child=shell") return run_shell("index.html?mode=paint");
  if (mode == "--child=bare") return run_bare("file://" BENCH_PAGE_DIR "/index.html?mode=paint");
  if (mode == "paint") return bench_paint("/proc/self/exe", runs > 0 ? runs : 15);
  if (mode == "roundtrip") {
    g_result_prefix = "no-op command round trip, ms per call (batches of 100 sequential calls): ";
    return run_shell("index.html?mode=roundtrip&batches=" + std::to_string(runs > 0 ? runs : 40));
  }
  std::fprintf(stderr, "usage: bench_shell roundtrip|paint [runs]\n");
  return 2;
}
