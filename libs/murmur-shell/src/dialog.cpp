// File and message dialogs (GTK). Every dialog is shown without blocking the main loop; the
// page calls are answered from the dialog's response, the native API waits for it.
#include <cctype>
#include <chrono>
#include <future>

#include "internal.hpp"

namespace murmur::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class ChooserKind { Save, Open, Folder };

// The chosen paths; empty when the dialog was cancelled or closed.
using ChooserResult = std::expected<std::vector<fs::path>, std::string>;
using ChooserDone = std::function<void(ChooserResult)>;

// GTK's patterns match case-sensitively: "txt" becomes "*.[tT][xX][tT]".
std::string extension_pattern(std::string_view ext) {
  // Pages may write ".txt" or "txt"; both give the same pattern.
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  if (ext == "*" || ext.empty()) return "*";
  std::string out = "*.";
  for (char c : ext) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[') {
      // A wildcard in brackets matches only itself, so the extension "a*" becomes "*.[aA][*]".
      out += '[';
      out += c;
      out += ']';
    } else if (c == '\\') {
      // A lone backslash would escape the character after it in the pattern; doubled, it stands
      // for itself.
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

// Null for an empty or unknown label and for a window that is not on screen. Callers then show the
// dialog without a parent and leave it non-modal.
GtkWindow* visible_window(AppImpl& app, std::string_view label) {
  if (label.empty()) return nullptr;
  auto w = app.find_window(label);
  if (!w || !w->window || !gtk_widget_get_visible(w->window)) return nullptr;
  return GTK_WINDOW(w->window);
}

// Native calls have no calling window: the first configured window (the application's
// main window) is the parent when it is on screen.
std::string native_parent(const AppImpl& app) {
  // With no configured window the label is empty, which visible_window turns into a dialog without
  // a parent.
  return app.config.windows.empty() ? std::string() : app.config.windows.front().label;
}

// The one-shot answer of a chooser. The "response" and "destroy" handlers share it and both call
// finish; the first call delivers its result and later ones do nothing.
struct ChooserState {
  ChooserDone done;
  bool finished = false;

  void finish(ChooserResult result) {
    if (finished) return;
    // Set before the callback runs, so that a second finish arriving from inside it is ignored.
    finished = true;
    try {
      if (done) done(std::move(result));
    } catch (...) {  // nothing may unwind into GTK
    }
    // Lets go of whatever the callback holds, such as the page's responder or a promise, without
    // waiting for the dialog to be freed.
    done = nullptr;
  }
};

// Collects the chosen files when the user accepts; for the other responses the list stays empty,
// which means cancelled. The result is delivered before the dialog is destroyed, because
// destroying it runs on_chooser_destroy, which would otherwise report a cancel first.
void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<ChooserState*>(data);
  std::vector<fs::path> paths;
  bool non_local = false;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) {
      gchar* name = g_file_get_path(G_FILE(it->data));
      if (name)
        paths.emplace_back(name);
      else
        non_local = true;
      g_free(name);
    }
    // The caller owns both the list and the GFile objects in it.
    g_slist_free_full(files, g_object_unref);
  }
  // An error is reported only when nothing usable was chosen: of two local files and one remote
  // one, the two local paths are returned and the third is left out.
  if (non_local && paths.empty())
    state->finish(std::unexpected(std::string("the chosen location is not a local file")));
  else
    state->finish(std::move(paths));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog destroyed without an answer (its parent went away, the program ends) counts as
// cancelled, so nobody waits for it forever.
void on_chooser_destroy(GtkWidget*, gpointer data) {
  static_cast<ChooserState*>(data)->finish(std::vector<fs::path>{});
}

// Turns the caller's default path into a starting folder, a selected file or a proposed name. An
// existing directory is opened whatever the kind. The error_code overloads make an unreadable path
// count as missing instead of throwing, and ec itself is not looked at.
void set_start_location(GtkFileChooser* chooser, ChooserKind kind, const fs::path& path) {
  std::error_code ec;
  if (path.is_absolute() && fs::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  if (kind == ChooserKind::Save) {
    // "name.txt" proposes a name in the default folder; "/dir/name.txt" also picks the folder.
    if (!path.is_absolute()) {
      gtk_file_chooser_set_current_name(chooser, path.c_str());
      return;
    }
    // For "/dir/name.txt" with no "/dir" the folder is left as it was, but "name.txt" is still
    // proposed.
    if (fs::is_directory(path.parent_path(), ec))
      gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    return;
  }
  // Opening needs something that exists, so a relative path gives no hint here and is ignored.
  if (!path.is_absolute()) return;
  // An existing file is preselected; for a missing one the chooser opens in the parent folder, if
  // there is one.
  if (kind == ChooserKind::Open && fs::exists(path, ec))
    gtk_file_chooser_set_filename(chooser, path.c_str());
  else if (fs::is_directory(path.parent_path(), ec))
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
}

// Main thread. `done` runs once, on the main thread, when the dialog is answered or gone.
void show_chooser(AppImpl& app, ChooserKind kind, const FileDialogOptions& options,
                  std::string_view parent_label, ChooserDone done) {
  GtkFileChooserAction action = kind == ChooserKind::Save   ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : kind == ChooserKind::Open ? GTK_FILE_CHOOSER_ACTION_OPEN
                                                            : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  const char* default_title = kind == ChooserKind::Save ? "Save File"
                              : kind == ChooserKind::Open
                                  ? (options.multiple ? "Open Files" : "Open File")
                                  : "Select Folder";
  const char* accept = kind == ChooserKind::Save   ? "_Save"
                       : kind == ChooserKind::Open ? "_Open"
                                                   : "_Select";
  GtkWindow* parent = visible_window(app, parent_label);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      options.title.empty() ? default_title : options.title.c_str(), parent, action, "_Cancel",
      GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  // Only saving can replace a file, so only then does GTK ask before an existing name is accepted.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, kind == ChooserKind::Save);
  gtk_file_chooser_set_select_multiple(chooser, kind != ChooserKind::Save && options.multiple);
  // Filters choose among files and are left out when picking a folder.
  if (kind != ChooserKind::Folder) {
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      std::string name = f.name;
      for (const auto& ext : f.extensions) {
        std::string pattern = extension_pattern(ext);
        gtk_file_filter_add_pattern(filter, pattern.c_str());
        // A filter without a name is labelled by its patterns: "png" and "jpg" give "*.png,
        // *.jpg". The readable form is used here, not the bracketed one GTK matches with.
        if (f.name.empty())
          name += (name.empty() ? "" : ", ") + (pattern == "*" ? pattern : "*." + ext);
      }
      gtk_file_filter_set_name(filter, name.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
  }
  if (options.default_path) set_start_location(chooser, kind, *options.default_path);

  // The dialog owns the state and deletes it when it is finalised. That comes after its "destroy"
  // signal, so both handlers can still use the pointer.
  auto* state = new ChooserState{std::move(done)};
  g_object_set_data_full(G_OBJECT(dialog), "murmur-chooser", state,
                         [](gpointer p) { delete static_cast<ChooserState*>(p); });
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), state);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_chooser_destroy), state);
  if (parent) {
    // Modal only with a parent to block; a dialog without one stays an independent window.
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // A window that closes takes its dialog with it: the call then counts as cancelled.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
  gtk_window_present(GTK_WINDOW(dialog));
}

// The native API's blocking form.
ChooserResult run_chooser(const std::shared_ptr<AppImpl>& impl, ChooserKind kind,
                          FileDialogOptions options) {
  // Waits in one of two ways. On the main thread it runs a nested loop, since blocking there would
  // stop the dialog from ever being drawn or answered. On another thread it posts the work to the
  // main thread, where GTK must be used, and waits on a future.
  std::string parent = native_parent(*impl);
  if (on_main_thread()) {
    // A nested loop keeps the windows (and calls posted by other threads) going meanwhile.
    std::optional<ChooserResult> result;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The callback writes into this stack frame, which stays in place because the loop ends only
    // through the quit below.
    show_chooser(*impl, kind, options, parent, [&result, loop](ChooserResult r) {
      result = std::move(r);
      g_main_loop_quit(loop);
    });
    // A quit sent before the loop runs is lost, so if the answer is already here the run must be
    // skipped or it would never end.
    if (!result) g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return std::move(*result);
  }
  // Shared because the promise is captured by a std::function, which has to be copyable, and
  // because the dialog may still hold it after this function has given up waiting.
  auto promise = std::make_shared<std::promise<ChooserResult>>();
  auto future = promise->get_future();
  // The posted call owns or shares all it uses, as this function can return before the call has
  // run.
  bool posted = post_to_main([impl, kind, options = std::move(options), parent, promise] {
    show_chooser(*impl, kind, options, parent,
                 [promise](ChooserResult r) { promise->set_value(std::move(r)); });
  });
  if (!posted) return std::unexpected(std::string("main loop is not running"));
  // A plain get would hang if the loop stopped with the dialog unanswered. The wait wakes every
  // 200 ms instead and gives up once the application is exiting and no longer running.
  while (future.wait_for(200ms) != std::future_status::ready) {
    if (impl->exiting && !impl->running)
      return std::unexpected(std::string("the main loop ended while the dialog was open"));
  }
  try {
    return future.get();
  } catch (...) {  // the queued call was dropped when the loop ended
    return std::unexpected(std::string("main loop ended before the dialog opened"));
  }
}

// ---------------------------------------------------------------- page calls

std::expected<FileDialogOptions, std::string> page_options(const Json& args, bool save) {
  // Reads the page's "options" object. A missing or null object, or a missing or null member,
  // keeps the default; a value of the wrong type fails the whole call with a message for the page.
  FileDialogOptions o;
  auto it = args.find("options");
  if (it == args.end() || it->is_null()) return o;
  if (!it->is_object()) return std::unexpected(std::string("dialog options must be an object"));
  const Json& j = *it;
  auto text = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
    auto f = j.find(key);
    if (f == j.end() || f->is_null()) return {};
    if (!f->is_string())
      return std::unexpected(std::string("dialog option ") + key + " must be a string");
    out = f->get<std::string>();
    return {};
  };
  auto flag = [&](const char* key, bool& out) -> std::expected<void, std::string> {
    auto f = j.find(key);
    if (f == j.end() || f->is_null()) return {};
    if (!f->is_boolean())
      return std::unexpected(std::string("dialog option ") + key + " must be true or false");
    out = f->get<bool>();
    return {};
  };
  std::string default_path;
  if (auto ok = text("title", o.title); !ok) return std::unexpected(ok.error());
  if (auto ok = text("defaultPath", default_path); !ok) return std::unexpected(ok.error());
  // An empty string counts as no default path.
  if (!default_path.empty()) o.default_path = fs::path(default_path);
  // When saving, these two are not even read, so a wrong type in them is no error there.
  if (!save) {
    if (auto ok = flag("directory", o.directory); !ok) return std::unexpected(ok.error());
    if (auto ok = flag("multiple", o.multiple); !ok) return std::unexpected(ok.error());
  }
  auto filters = j.find("filters");
  if (filters != j.end() && !filters->is_null()) {
    const char* bad = "dialog option filters must be a list of {name, extensions}";
    if (!filters->is_array()) return std::unexpected(std::string(bad));
    for (const auto& f : *filters) {
      // One malformed filter refuses the whole list. The name must be present but may be empty, in
      // which case show_chooser makes one from the extensions.
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() ||
          !f.contains("extensions") || !f["extensions"].is_array())
        return std::unexpected(std::string(bad));
      DialogFilter filter{f["name"].get<std::string>(), {}};
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) return std::unexpected(std::string(bad));
        filter.extensions.push_back(e.get<std::string>());
      }
      o.filters.push_back(std::move(filter));
    }
  }
  return o;
}

// Checks the arguments, then shows the box and returns at once; the page's call is answered when
// the dialog goes away. A title or kind that is not a string is treated as absent, while a string
// that names an unknown kind is rejected.
void show_message(AppImpl& app, const PluginCall& call, std::shared_ptr<Responder> responder) {
  auto message = call.args.find("message");
  if (message == call.args.end() || !message->is_string())
    return responder->reject("dialog message must be a string");
  std::string title = call.args.contains("title") && call.args["title"].is_string()
                          ? call.args["title"].get<std::string>()
                          : std::string();
  std::string kind = call.args.contains("kind") && call.args["kind"].is_string()
                         ? call.args["kind"].get<std::string>()
                         : std::string("info");
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (kind == "warning")
    type = GTK_MESSAGE_WARNING;
  else if (kind == "error")
    type = GTK_MESSAGE_ERROR;
  else if (kind != "info")
    return responder->reject("dialog kind must be info, warning or error");

  GtkWindow* parent = visible_window(app, call.window);
  // The text is shown as plain text, never as markup.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0), type,
                             GTK_BUTTONS_OK, "%s", message->get<std::string>().c_str());
  gtk_window_set_title(GTK_WINDOW(dialog),
                       title.empty() ? app.config.product_name.c_str() : title.c_str());
  if (parent) gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // The dialog's data holds the responder, so the call is resolved when the dialog is finalised,
  // however it came to close.
  auto* holder = new std::shared_ptr<Responder>(std::move(responder));
  g_object_set_data_full(G_OBJECT(dialog), "murmur-responder", holder, [](gpointer p) {
    auto* r = static_cast<std::shared_ptr<Responder>*>(p);
    (*r)->resolve(nullptr);  // closed by any means: the call is answered
    delete r;
  });
  // The button only destroys the dialog; the answer follows from the release of the holder above.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) {
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

// Registers the page-side handler for "save", "open" and "message". It returns false for other
// commands, leaving the call untouched, and true once it has taken the call, even when it rejects
// it.
void install_dialog_service(AppImpl& app) {
  app.services["dialog"] = [](PluginCall& call) {
    const std::string& c = call.command;
    if (c != "save" && c != "open" && c != "message") return false;
    auto impl = call.app.impl().shared_from_this();
    // The responder is moved out of the call because the answer comes after this handler has
    // returned. It is shared since the chooser's callback must be copyable.
    auto responder = std::make_shared<Responder>(std::move(call.responder));
    if (c == "message") {
      show_message(*impl, call, std::move(responder));
      return true;
    }
    auto options = page_options(call.args, c == "save");
    if (!options) return responder->reject(options.error()), true;
    // page_options leaves the directory flag unread for "save", and the save test comes first in
    // any case.
    ChooserKind kind = c == "save"          ? ChooserKind::Save
                       : options->directory ? ChooserKind::Folder
                                            : ChooserKind::Open;
    bool many = kind != ChooserKind::Save && options->multiple;
    // The page gets null for a cancel, a string for a single choice, and an array when it asked
    // for several, even if only one was picked.
    show_chooser(*impl, kind, *options, call.window, [responder, many](ChooserResult r) {
      if (!r) return responder->reject(r.error());
      if (r->empty()) return responder->resolve(nullptr);
      if (!many) return responder->resolve(r->front().string());
      Json list = Json::array();
      for (const auto& p : *r) list.push_back(p.string());
      responder->resolve(list);
    });
    return true;
  };
}

// Blocks until the dialog is answered. The outcome is an error, nullopt for a cancel, or the
// chosen path, which need not exist yet.
std::expected<std::optional<std::filesystem::path>, std::string> App::save_file_dialog(
    FileDialogOptions options) const {
  auto r = run_chooser(impl_, ChooserKind::Save, std::move(options));
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::nullopt;
  return r->front();
}

// Blocks like save_file_dialog, but a cancel comes back as an empty list. Without the multiple
// option the list holds at most one path.
std::expected<std::vector<std::filesystem::path>, std::string> App::open_file_dialog(
    FileDialogOptions options) const {
  ChooserKind kind = options.directory ? ChooserKind::Folder : ChooserKind::Open;
  // Read now, because the options are moved away in the next call.
  bool many = options.multiple;
  auto r = run_chooser(impl_, kind, std::move(options));
  if (!r) return std::unexpected(r.error());
  if (!many && r->size() > 1) r->resize(1);
  return *r;
}

}  // namespace murmur::shell
