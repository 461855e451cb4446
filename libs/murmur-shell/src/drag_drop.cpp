// Files dropped on a window: the shell takes file drags from other programs away from the
// web view (which would otherwise open the dropped file as the page) and tells the window's
// pages what happens as "shell://drag-drop".
#include <cstring>

#include "internal.hpp"

namespace murmur::shell {

namespace {

constexpr const char* kEvent = "shell://drag-drop";

struct DragRef {
  std::weak_ptr<WindowImpl> window;
};

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag is ours when it offers a list of URIs and does not come from the page itself (a
// link or image dragged inside the page is the page's business).
bool is_file_drag(GtkWidget* view, GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) == view) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

Json position_of(GtkWidget* view, int x, int y) {
  int scale = gtk_widget_get_scale_factor(view);
  return Json{{"x", x * scale}, {"y", y * scale}};
}

void send(WindowImpl& w, const Json& payload) {
  auto app = w.app.lock();
  if (!app) return;
  std::string label = w.label;
  app->deliver_event(&label, kEvent, payload, false);
}

void cancel_pending_leave(WindowImpl& w) {
  if (w.drag.leave_source) g_source_remove(w.drag.leave_source);
  w.drag.leave_source = 0;
}

gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  auto w = static_cast<DragRef*>(data)->window.lock();
  if (!w || !is_file_drag(view, context)) return FALSE;  // WebKit's own handling
  cancel_pending_leave(*w);
  // A copy where the source allows one: the dropped files stay where they are.
  GdkDragAction action = (gdk_drag_context_get_actions(context) & GDK_ACTION_COPY)
                             ? GDK_ACTION_COPY
                             : gdk_drag_context_get_suggested_action(context);
  gdk_drag_status(context, action, time);
  if (!w->drag.over || w->drag.x != x || w->drag.y != y) {
    w->drag.over = true;
    w->drag.x = x;
    w->drag.y = y;
    send(*w, Json{{"type", "over"}, {"position", position_of(view, x, y)}});
  }
  return TRUE;  // handled: WebKit never sees the drag
}

// GTK sends drag-leave also just before drag-drop; only a leave that no drop follows in
// the same turn of the loop is reported.
void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer data) {
  auto w = static_cast<DragRef*>(data)->window.lock();
  if (!w || !w->drag.over || !is_file_drag(view, context)) return;
  g_signal_stop_emission_by_name(view, "drag-leave");  // WebKit saw no enter either
  cancel_pending_leave(*w);
  auto* ref = new DragRef{w};
  w->drag.leave_source = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        auto win = static_cast<DragRef*>(p)->window.lock();
        if (win) {
          win->drag.leave_source = 0;
          if (win->drag.over && !win->drag.dropping) {
            win->drag.over = false;
            send(*win, Json{{"type", "leave"}});
          }
        }
        return G_SOURCE_REMOVE;
      },
      ref, [](gpointer p) { delete static_cast<DragRef*>(p); });
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
  auto w = static_cast<DragRef*>(data)->window.lock();
  if (!w || !is_file_drag(view, context)) return FALSE;
  cancel_pending_leave(*w);
  w->drag.dropping = context;
  w->drag.x = x;
  w->drag.y = y;
  gtk_drag_get_data(view, context, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto w = static_cast<DragRef*>(data)->window.lock();
  if (!w || w->drag.dropping != context) return;  // WebKit asked for this data
  g_signal_stop_emission_by_name(view, "drag-data-received");
  w->drag.dropping = nullptr;
  w->drag.over = false;
  Json paths = Json::array();
  gchar** uris = selection ? gtk_selection_data_get_uris(selection) : nullptr;
  for (gchar** u = uris; u && *u; ++u) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*u, &host, nullptr);  // null for anything but file:
    bool local = path && (!host || !*host || std::strcmp(host, "localhost") == 0 ||
                          std::strcmp(host, g_get_host_name()) == 0);
    if (local)
      paths.push_back(path);
    else
      log(LogLevel::Debug, kLogTarget, "drop: not a local file, left out");
    g_free(host);
    g_free(path);
  }
  g_strfreev(uris);
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  send(*w, Json{{"type", "drop"},
                {"paths", std::move(paths)},
                {"position", position_of(view, w->drag.x, w->drag.y)}});
}

void free_ref(gpointer data, GClosure*) { delete static_cast<DragRef*>(data); }

template <class Fn>
void connect(GtkWidget* view, const char* signal, Fn fn, const std::shared_ptr<WindowImpl>& w) {
  g_signal_connect_data(view, signal, G_CALLBACK(fn), new DragRef{w}, free_ref, GConnectFlags(0));
}

}  // namespace

void install_drag_drop(const std::shared_ptr<WindowImpl>& w) {
  GtkWidget* view = GTK_WIDGET(w->view);
  // Connected before WebKit's class handlers run: a handled motion or drop stops there.
  connect(view, "drag-motion", on_drag_motion, w);
  connect(view, "drag-leave", on_drag_leave, w);
  connect(view, "drag-drop", on_drag_drop, w);
  connect(view, "drag-data-received", on_drag_data_received, w);
}

void drop_drag_state(WindowImpl& w) {
  cancel_pending_leave(w);
  w.drag.dropping = nullptr;
  w.drag.over = false;
}

}  // namespace murmur::shell
