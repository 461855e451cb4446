/* The benchmarks' peer: a blank WebKitGTK 4.1 window and nothing else, drawn as the program
 * draws without a GPU (no compositing). Like the program's window `main`, it stays hidden until
 * its page has loaded, so "process start to window shown" counts the same steps on both sides:
 * GTK's start, the web process's launch and the first page load. `--show-at-once` maps it
 * before the page loads instead.
 *
 * Built by the benchmarks' scripts (bench/app/build-blank-window), never by the project:
 *   cc -O2 blank_window.c $(pkg-config --cflags --libs webkit2gtk-4.1) -o blank_window
 */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

#define TITLE "Blank WebKitGTK window"

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
  (void)view;
  if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show_all(GTK_WIDGET(window));
}

int main(int argc, char** argv) {
  gboolean at_once = argc > 1 && strcmp(argv[1], "--show-at-once") == 0;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), TITLE);
  gtk_window_set_default_size(GTK_WINDOW(window), 650, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (at_once)
    gtk_widget_show_all(window);
  else
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>" TITLE "</title>", NULL);
  gtk_main();
  return 0;
}
