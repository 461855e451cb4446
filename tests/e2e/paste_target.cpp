// A stand-in for the user's editor in the dictation end-to-end test: one GTK window with a text
// entry. It takes the X input focus once mapped (there is no window manager under Xvfb) and
// prints every change of the entry's text as "<unix time in microseconds> <text>", so the test
// can see what was pasted and when.
//
//   e2e_paste_target [--title T]
//
// First line out: "ready <X window id>". SIGTERM ends it.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

long long now_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

void on_changed(GtkEditable* editable, gpointer) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(editable));
  // One line per change; a newline inside the text would split it, so it is shown as \n.
  std::string line;
  for (const char* p = text; *p; ++p)
    line += (*p == '\n') ? std::string("\\n") : std::string(1, *p);
  std::printf("%lld %s\n", now_us(), line.c_str());
  std::fflush(stdout);
}

gboolean take_focus(gpointer data) {
  GtkWidget* window = GTK_WIDGET(data);
  Display* dpy = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(window));
  XSetInputFocus(dpy, GDK_WINDOW_XID(gtk_widget_get_window(window)), RevertToParent, CurrentTime);
  return G_SOURCE_REMOVE;
}

void on_map(GtkWidget* window, GdkEvent*, gpointer) {
  take_focus(window);
  std::printf("ready %lu\n",
              static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(window))));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = "Murmurline paste target";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--title") == 0) title = argv[++i];
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("e2e_paste_target: cannot open the display\n", stderr);
    return 2;
  }
  std::signal(SIGTERM, [](int) { _exit(0); });
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 60);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
