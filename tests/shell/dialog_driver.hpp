#pragma once
// Answers the shell's GTK dialogs as a user would, from a test thread: finds the dialog
// window among the toplevels, fills it in and clicks one of its own buttons.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "murmur_shell/main_thread.hpp"

namespace dialog_driver {

using namespace std::chrono_literals;

// What the dialog shows.
struct Seen {
  std::string title;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string current_name;  // the name field of a save dialog
  std::string folder;
  std::vector<std::string> filters;
  bool multiple = false;
  bool overwrite_confirmation = false;
  bool has_parent = false;
  std::string message;  // message dialogs
};

// Main thread: the visible chooser (or message dialog) window not answered yet, if any. An
// answered save dialog can stay on screen a moment while it checks the name.
inline GtkWidget* find_dialog(bool chooser) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    GtkWidget* w = GTK_WIDGET(it->data);
    if (!gtk_widget_get_visible(w) || g_object_get_data(G_OBJECT(w), "dialog-driver-answered"))
      continue;
    if (chooser ? GTK_IS_FILE_CHOOSER_DIALOG(w) : GTK_IS_MESSAGE_DIALOG(w)) found = w;
  }
  g_list_free(all);
  return found;
}

inline Seen describe(GtkWidget* w) {
  Seen s;
  const char* title = gtk_window_get_title(GTK_WINDOW(w));
  s.title = title ? title : "";
  s.has_parent = gtk_window_get_transient_for(GTK_WINDOW(w)) != nullptr;
  if (GTK_IS_FILE_CHOOSER(w)) {
    GtkFileChooser* c = GTK_FILE_CHOOSER(w);
    s.action = gtk_file_chooser_get_action(c);
    if (s.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gchar* name = gtk_file_chooser_get_current_name(c);
      s.current_name = name ? name : "";
      g_free(name);
    }
    gchar* folder = gtk_file_chooser_get_current_folder(c);
    s.folder = folder ? folder : "";
    g_free(folder);
    GSList* filters = gtk_file_chooser_list_filters(c);
    for (GSList* f = filters; f; f = f->next)
      s.filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    g_slist_free(filters);
    s.multiple = gtk_file_chooser_get_select_multiple(c);
    s.overwrite_confirmation = gtk_file_chooser_get_do_overwrite_confirmation(c);
  } else {
    gchar* text = nullptr;
    g_object_get(w, "text", &text, nullptr);
    s.message = text ? text : "";
    g_free(text);
  }
  return s;
}

// Waits for a dialog to appear and describes it, however slow the machine (the test's own
// time-out is the hang guard). A chooser learns its folder a moment after it is shown:
// `with_folder` waits for that too.
inline std::optional<Seen> wait_for(bool chooser, bool with_folder = false) {
  for (;;) {
    auto seen = murmur::shell::run_on_main([chooser]() -> std::optional<Seen> {
      GtkWidget* w = find_dialog(chooser);
      if (!w) return std::nullopt;
      return describe(w);
    });
    if (seen && *seen && (!with_folder || !(**seen).folder.empty())) return **seen;
    std::this_thread::sleep_for(20ms);
  }
}

// Fills the visible chooser in with `fill`, waits until `ready` holds (selections in an open
// dialog arrive once the folder has loaded), then clicks Accept or Cancel.
inline bool answer_chooser(bool accept, const std::function<void(GtkFileChooser*)>& fill = {},
                           const std::function<bool(GtkFileChooser*)>& ready = {}) {
  if (!wait_for(true)) return false;
  bool filled = *murmur::shell::run_on_main([&] {
    GtkWidget* w = find_dialog(true);
    if (!w) return false;
    if (fill) fill(GTK_FILE_CHOOSER(w));
    return true;
  });
  if (!filled) return false;
  // The check and the click happen in one pass of the main loop: a folder that finishes
  // loading in between would otherwise reset the selection the click is meant to answer.
  for (;;) {
    auto clicked = murmur::shell::run_on_main([&]() -> std::optional<bool> {
      GtkWidget* w = find_dialog(true);
      if (!w) return false;
      if (ready && !ready(GTK_FILE_CHOOSER(w))) return std::nullopt;
      GtkWidget* b = gtk_dialog_get_widget_for_response(
          GTK_DIALOG(w), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      if (!b) return false;
      g_object_set_data(G_OBJECT(w), "dialog-driver-answered", GINT_TO_POINTER(1));
      gtk_button_clicked(GTK_BUTTON(b));
      return true;
    });
    if (!clicked) return false;
    if (*clicked) return **clicked;
    std::this_thread::sleep_for(20ms);
  }
}

// Save dialogs: the chosen folder and name; Save is clicked once the folder is shown (before
// that the dialog has no folder to save in and ignores the click).
inline bool save_as(const std::string& folder, const std::string& name) {
  return answer_chooser(
      true,
      [&](GtkFileChooser* c) {
        gtk_file_chooser_set_current_folder(c, folder.c_str());
        gtk_file_chooser_set_current_name(c, name.c_str());
      },
      [&](GtkFileChooser* c) {
        gchar* current = gtk_file_chooser_get_current_folder(c);
        bool shown = current && folder == current;
        g_free(current);
        return shown;
      });
}

// The model column that holds the files, or -1.
inline int file_column(GtkTreeModel* m) {
  for (int i = 0; m && i < gtk_tree_model_get_n_columns(m); ++i)
    if (gtk_tree_model_get_column_type(m, i) == G_TYPE_FILE) return i;
  return -1;
}

// The chooser's file list: the tree view whose model holds files.
inline void find_file_list(GtkWidget* w, gpointer out) {
  auto** found = static_cast<GtkTreeView**>(out);
  if (*found) return;
  if (GTK_IS_TREE_VIEW(w) && file_column(gtk_tree_view_get_model(GTK_TREE_VIEW(w))) >= 0) {
    *found = GTK_TREE_VIEW(w);
    return;
  }
  if (GTK_IS_CONTAINER(w)) gtk_container_forall(GTK_CONTAINER(w), find_file_list, out);
}

// Open dialogs: selects `files` (all in one folder) in the list as a user's clicks would;
// waits until the folder is shown and every file is selected.
inline bool open_files(const std::vector<std::string>& files) {
  std::string folder = std::filesystem::path(files.at(0)).parent_path().string();
  return answer_chooser(
      true, [folder](GtkFileChooser* c) { gtk_file_chooser_set_current_folder(c, folder.c_str()); },
      [files](GtkFileChooser* c) {
        GtkTreeView* list = nullptr;
        find_file_list(GTK_WIDGET(c), &list);
        if (!list) return false;
        GtkTreeModel* model = gtk_tree_view_get_model(list);
        GtkTreeSelection* sel = gtk_tree_view_get_selection(list);
        int column = file_column(model);
        GtkTreeIter iter;
        for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok;
             ok = gtk_tree_model_iter_next(model, &iter)) {
          GFile* file = nullptr;
          gtk_tree_model_get(model, &iter, column, &file, -1);
          if (!file) continue;
          gchar* path = g_file_get_path(file);
          if (path && std::find(files.begin(), files.end(), path) != files.end())
            gtk_tree_selection_select_iter(sel, &iter);
          g_free(path);
          g_object_unref(file);
        }
        GSList* names = gtk_file_chooser_get_filenames(c);
        std::size_t n = g_slist_length(names);
        g_slist_free_full(names, g_free);
        return n == files.size();
      });
}

// Message dialogs: clicks OK.
inline bool dismiss_message() {
  if (!wait_for(false)) return false;
  auto clicked = murmur::shell::run_on_main([] {
    GtkWidget* w = find_dialog(false);
    if (!w) return false;
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    if (!b) return false;
    g_object_set_data(G_OBJECT(w), "dialog-driver-answered", GINT_TO_POINTER(1));
    gtk_button_clicked(GTK_BUTTON(b));
    return true;
  });
  return clicked && *clicked;
}

}  // namespace dialog_driver
