// The floor of "stopping press -> text pasted": what is left of the dictation road with the
// page, the recorder and the engine taken out. A GTK program that grabs one key chord; on its
// press it puts the text on the clipboard (the program's own clipboard, served by this main
// loop as the app's is), waits the app's paste wait (PasteConfig::pre_paste_wait, 100 ms) on a
// main-loop timer and then runs the app's own paste keystroke (paste_keystroke_blocking: the
// held-modifier release and libxdo's Ctrl down, V tap and Ctrl up, 12 ms key delay each) on a
// thread of its own, as the app does on its blocking pool.
//
//   bench_paste_floor <keysym> <text>     grabs Ctrl+Alt+<keysym> (not an F key: the X server
//                                         takes Ctrl+Alt+F<n> for itself); prints "ready"
//
// bench/app/stop_to_paste.sh runs it between the app's dictations.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "commands/output.hpp"

#include <X11/Xlib.h>

namespace {

namespace out = murmurline::commands::output;

struct Floor {
  Display* dpy = nullptr;
  KeyCode code = 0;
  unsigned mods = ControlMask | Mod1Mask;
  std::string text;
};

gboolean paste_later(gpointer) {
  std::thread([] {
    if (auto r = out::paste_keystroke_blocking(); !r)
      std::fprintf(stderr, "bench_paste_floor: %s\n", r.error().c_str());
  }).detach();
  return G_SOURCE_REMOVE;
}

GdkFilterReturn on_event(GdkXEvent* xev, GdkEvent*, gpointer data) {
  auto* f = static_cast<Floor*>(data);
  auto* e = static_cast<XEvent*>(xev);
  if (e->type != KeyPress || e->xkey.keycode != f->code) return GDK_FILTER_CONTINUE;
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), f->text.c_str(), -1);
  g_timeout_add(static_cast<guint>(out::paste_config().pre_paste_wait.count()), paste_later,
                nullptr);
  return GDK_FILTER_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv) || argc != 3) {
    std::fputs("usage: bench_paste_floor <keysym> <text> (needs a display)\n", stderr);
    return 2;
  }
  std::signal(SIGTERM, [](int) { _exit(0); });
  Floor f;
  f.dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  f.code = XKeysymToKeycode(f.dpy, XStringToKeysym(argv[1]));
  f.text = argv[2];
  if (f.code == 0) {
    std::fprintf(stderr, "bench_paste_floor: no key for '%s'\n", argv[1]);
    return 2;
  }
  Window root = DefaultRootWindow(f.dpy);
  XGrabKey(f.dpy, f.code, f.mods, root, False, GrabModeAsync, GrabModeAsync);
  XSync(f.dpy, False);
  gdk_window_add_filter(nullptr, on_event, &f);
  std::printf("ready\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
