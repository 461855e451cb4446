// Tray icon and menu. AppIndicator (loaded at run time) when a StatusNotifier host is on the
// session bus; otherwise a GtkStatusIcon, which also delivers icon clicks.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal.hpp"
#include "murmur_base/lazy_library.hpp"

// Puts an application's icon in the desktop's tray with a menu below it, and carries clicks and
// menu choices back to the callbacks in TrayConfig. App::create_tray builds the menu, picks one of
// two backends and applies the first icon; Tray and MenuItem are handles whose setters then act on
// the same shared state. Work on widgets goes through run_on_main, because GTK belongs to the main
// thread. The backend is fixed at creation, and later calls branch on it to reach either the
// GtkStatusIcon or the indicator. GtkStatusIcon is deprecated in GTK 3, hence the suppressed
// warnings.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace murmur::shell {

class MenuItemImpl {
 public:
  std::string id;
  GtkWidget* widget = nullptr;  // main thread only
};

class TrayImpl {
 public:
  TrayBackend backend = TrayBackend::StatusIcon;
  std::weak_ptr<AppImpl> app;
  TrayConfig config;
  GtkWidget* menu = nullptr;
  std::vector<std::shared_ptr<MenuItemImpl>> items;
  GtkStatusIcon* status_icon = nullptr;
  void* indicator = nullptr;
  std::string icon_dir;  // private 0700 folder for the indicator's icon files
  // Number of the last icon file name handed out; apply_icon raises it before each write, so the
  // first file is tray-1.png.
  int icon_serial = 0;
  std::string icon_description;  // the indicator's icon text: the application's product name
};

namespace {

// Entry points looked up in the indicator library by name, so the program neither links against it
// nor needs it to start. The signatures are written out by hand here and must match the library's
// C functions, as the cast in load_indicator hides a mismatch from the compiler.
struct Indicator {
  bool found = false;
  void* (*new_)(const char*, const char*, int) = nullptr;
  void (*set_status)(void*, int) = nullptr;
  void (*set_menu)(void*, GtkMenu*) = nullptr;
  void (*set_icon_full)(void*, const char*, const char*) = nullptr;
  void (*set_title)(void*, const char*) = nullptr;
  void (*set_icon_theme_path)(void*, const char*) = nullptr;
};

// Main thread only. Without the library, or without one of the functions it cannot do
// without, the tray is a GtkStatusIcon.
const Indicator* load_indicator() {
  static murmur::base::LazyLibrary lib("libayatana-appindicator3.so.1");
  static Indicator ind;
  // Set before the lookup, so a missing library is looked for once and later calls return the same
  // answer. The statics after it have no lock, which is why the function is tied to one thread.
  static bool tried = false;
  if (tried) return ind.found ? &ind : nullptr;
  tried = true;
  const auto find = [](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(lib.symbol(name));
  };
  find(ind.new_, "app_indicator_new");
  find(ind.set_status, "app_indicator_set_status");
  find(ind.set_menu, "app_indicator_set_menu");
  find(ind.set_icon_full, "app_indicator_set_icon_full");
  find(ind.set_title, "app_indicator_set_title");
  find(ind.set_icon_theme_path, "app_indicator_set_icon_theme_path");
  ind.found = ind.new_ && ind.set_status && ind.set_menu && ind.set_icon_full && ind.set_title;
  return ind.found ? &ind : nullptr;
}

// Asks the session bus whether the StatusNotifier watcher's name has an owner. The call blocks for
// at most 1000 ms; no bus, an error or a timeout count as no host, which leads create_tray to the
// GtkStatusIcon.
bool status_notifier_host_present() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &err);
  bool has = false;
  if (r) {
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    has = b;
    g_variant_unref(r);
  }
  if (err) g_error_free(err);
  g_object_unref(bus);
  return has;
}

GdkPixbuf* pixbuf_of(const Image& img) {
  // The pixels must be tightly packed RGBA, four bytes each: a 2 by 2 image needs exactly 16
  // bytes. The row stride passed below, width times 4, relies on this, and a shorter buffer would
  // be read past its end.
  if (img.width == 0 || img.height == 0 ||
      img.rgba.size() != std::size_t(img.width) * img.height * 4)
    return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the caller's Image staying
  // alive.
  GBytes* b = g_bytes_new(img.rgba.data(), img.rgba.size());
  GdkPixbuf* pb =
      gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                static_cast<int>(img.height), static_cast<int>(img.width * 4));
  g_bytes_unref(b);
  return pb;
}

// Used for the first icon and for later changes. It needs the backend's object to exist already,
// and for the indicator also icon_dir. An image that pixbuf_of refuses leaves the icon as it was.
std::expected<void, std::string> apply_icon(TrayImpl& t, const Image& img) {
  GdkPixbuf* pb = pixbuf_of(img);
  if (!pb) return std::unexpected(std::string("invalid icon image"));
  std::expected<void, std::string> result;
  if (t.backend == TrayBackend::StatusIcon) {
    gtk_status_icon_set_from_pixbuf(t.status_icon, pb);
  } else {
    // The indicator takes icon files: a new name each time, so hosts notice the change.
    std::string name = "tray-" + std::to_string(++t.icon_serial);
    std::string path = t.icon_dir + "/" + name + ".png";
    GError* err = nullptr;
    if (!gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr)) {
      result = std::unexpected(std::string("writing the tray icon: ") + (err ? err->message : "?"));
      if (err) g_error_free(err);
    } else {
      chmod(path.c_str(), 0600);
      // load_indicator cannot give null here: the backend becomes AppIndicator only after it
      // returned its table, and that result is kept.
      load_indicator()->set_icon_full(t.indicator, path.c_str(), t.icon_description.c_str());
      // The previous file goes once the indicator has been given the new one: after tray-3.png is
      // set, tray-2.png is deleted. The first icon has no predecessor.
      if (t.icon_serial > 1) {
        std::string old = t.icon_dir + "/tray-" + std::to_string(t.icon_serial - 1) + ".png";
        unlink(old.c_str());
      }
    }
  }
  g_object_unref(pb);
  return result;
}

// What a menu item's signal handler needs. The tray is held weakly, so a handler that lives as
// long as its widget does not keep the tray alive.
struct ItemRef {
  std::weak_ptr<TrayImpl> tray;
  std::string id;
};

// Runs for a user's choice and for MenuItem::activate alike. If the tray or the application is
// already gone, or no callback was given, the choice is dropped.
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* ref = static_cast<ItemRef*>(data);
  auto tray = ref->tray.lock();
  if (!tray || !tray->config.on_menu) return;
  auto app = tray->app.lock();
  if (!app) return;
  App handle = app->handle();
  tray->config.on_menu(handle, ref->id);
}

void fire_icon(TrayImpl* t, TrayIconEvent ev) {
  auto app = t->app.lock();
  if (!app || !t->config.on_icon) return;
  App handle = app->handle();
  t->config.on_icon(handle, ev);
}

// GTK's activate signal stands for a left click and is reported as one. The callback runs before
// the menu opens, and the menu opens here only if the configuration asks for it.
void on_status_activate(GtkStatusIcon*, gpointer data) {
  auto* t = static_cast<TrayImpl*>(data);
  fire_icon(t, TrayIconEvent{TrayEventKind::Click, MouseButton::Left, ButtonState::Up});
  if (t->config.menu_on_left_click && t->menu)
    gtk_menu_popup_at_pointer(GTK_MENU(t->menu), nullptr);
}

// Reports double clicks alone, since single clicks arrive through the activate and popup-menu
// signals. Returning FALSE lets GTK go on handling the press; TRUE would stop it from emitting
// those signals.
gboolean on_status_press(GtkStatusIcon*, GdkEventButton* ev, gpointer data) {
  auto* t = static_cast<TrayImpl*>(data);
  MouseButton b = ev->button == 1   ? MouseButton::Left
                  : ev->button == 3 ? MouseButton::Right
                                    : MouseButton::Middle;
  if (ev->type == GDK_2BUTTON_PRESS)
    fire_icon(t, TrayIconEvent{TrayEventKind::DoubleClick, b, ButtonState::Down});
  return FALSE;
}

void on_status_popup(GtkStatusIcon*, guint, guint, gpointer data) {
  auto* t = static_cast<TrayImpl*>(data);
  fire_icon(t, TrayIconEvent{TrayEventKind::Click, MouseButton::Right, ButtonState::Up});
  if (t->menu) gtk_menu_popup_at_pointer(GTK_MENU(t->menu), nullptr);
}

std::expected<std::string, std::string> private_icon_dir() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  // The runtime folder is taken only if it is an absolute path; unset, empty or relative values
  // fall back to /tmp.
  std::string base = run && *run == '/' ? run : "/tmp";
  std::string tmpl = base + "/murmur-tray-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
  if (!mkdtemp(tmpl.data()))
    return std::unexpected(std::string("cannot create the tray icon folder"));
  chmod(tmpl.c_str(), 0700);
  return tmpl;
}

}  // namespace

std::expected<Tray, std::string> App::create_tray(TrayConfig config) const {
  // The lambda takes config by reference and moves from it, which works because run_on_main hands
  // back the lambda's result and so has finished with it by then.
  auto impl = impl_;
  auto r = run_on_main([impl, &config]() -> std::expected<Tray, std::string> {
    auto t = std::make_shared<TrayImpl>();
    t->app = impl;
    t->config = std::move(config);
    t->icon_description = impl->config.product_name;
    t->menu = gtk_menu_new();
    // A new widget has a floating reference; sinking it makes the raw pointer in TrayImpl an
    // owning one.
    g_object_ref_sink(t->menu);
    for (const auto& spec : t->config.menu) {
      auto item = std::make_shared<MenuItemImpl>();
      item->id = spec.id;
      item->widget = gtk_menu_item_new_with_label(spec.text.c_str());
      gtk_widget_set_sensitive(item->widget, spec.enabled ? TRUE : FALSE);
      // The ItemRef belongs to the signal connection: the lambda deletes it when GTK drops the
      // closure. Items with the same id are allowed and report that same id.
      g_signal_connect_data(
          item->widget, "activate", G_CALLBACK(on_item_activate), new ItemRef{t, spec.id},
          [](gpointer p, GClosure*) { delete static_cast<ItemRef*>(p); }, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(t->menu), item->widget);
      t->items.push_back(item);
    }
    // Items start hidden and would be missing from the menu. For a GtkMenu this call shows the
    // items without popping up the menu itself.
    gtk_widget_show_all(t->menu);

    // The library is not even loaded when no host is there to show an indicator.
    const Indicator* ind = status_notifier_host_present() ? load_indicator() : nullptr;
    if (ind) {
      auto dir = private_icon_dir();
      if (!dir) return std::unexpected(dir.error());
      t->icon_dir = *dir;
      t->backend = TrayBackend::AppIndicator;
      std::string id = impl->config.identifier.empty() ? "murmur-shell" : impl->config.identifier;
      // Created without an icon name, because apply_icon below sets the first icon for both
      // backends.
      t->indicator = ind->new_(id.c_str(), "", /*APPLICATION_STATUS*/ 0);
      if (!t->indicator) return std::unexpected(std::string("the indicator could not be created"));
      ind->set_menu(t->indicator, GTK_MENU(t->menu));
      ind->set_status(t->indicator, /*ACTIVE*/ 1);
      ind->set_title(t->indicator, t->config.tooltip.c_str());
    } else {
      t->backend = TrayBackend::StatusIcon;
      t->status_icon = gtk_status_icon_new();
      gtk_status_icon_set_tooltip_text(t->status_icon, t->config.tooltip.c_str());
      gtk_status_icon_set_title(t->status_icon, t->config.tooltip.c_str());
      g_signal_connect(t->status_icon, "activate", G_CALLBACK(on_status_activate), t.get());
      g_signal_connect(t->status_icon, "popup-menu", G_CALLBACK(on_status_popup), t.get());
      g_signal_connect(t->status_icon, "button-press-event", G_CALLBACK(on_status_press), t.get());
      gtk_status_icon_set_visible(t->status_icon, TRUE);
    }
    if (auto ok = apply_icon(*t, t->config.icon); !ok)
      return std::unexpected("tray icon: " + ok.error());
    // Reached only after the icon was applied, so a tray whose icon failed is not added to the
    // application's list.
    impl->trays.push_back(t);
    return Tray(t);
  });
  if (!r) return std::unexpected(r.error());
  return *r;
}

namespace {
// Runs fn on the main thread with the tray's state. There are two layers of result: the outer
// error means the call did not get to run there, the inner one is what fn itself reported.
template <class Fn>
std::expected<void, std::string> on_tray(const std::shared_ptr<TrayImpl>& t, Fn fn) {
  auto r = run_on_main([&]() -> std::expected<void, std::string> { return fn(*t); });
  if (!r) return std::unexpected(r.error());
  return *r;
}
}  // namespace

std::expected<void, std::string> Tray::set_icon(Image icon) const {
  return on_tray(impl_, [&](TrayImpl& t) { return apply_icon(t, icon); });
}

// The indicator is given the text as its title, just as create_tray does with the configured
// tooltip.
std::expected<void, std::string> Tray::set_tooltip(std::string text) const {
  return on_tray(impl_, [&](TrayImpl& t) -> std::expected<void, std::string> {
    if (t.backend == TrayBackend::StatusIcon)
      gtk_status_icon_set_tooltip_text(t.status_icon, text.c_str());
    else
      load_indicator()->set_title(t.indicator, text.c_str());
    return {};
  });
}

// For the indicator, status 0 is passive, which hides it, and 1 is active. The tray and its menu
// stay in place, so it can be shown again.
std::expected<void, std::string> Tray::set_visible(bool visible) const {
  return on_tray(impl_, [&](TrayImpl& t) -> std::expected<void, std::string> {
    if (t.backend == TrayBackend::StatusIcon)
      gtk_status_icon_set_visible(t.status_icon, visible ? TRUE : FALSE);
    else
      load_indicator()->set_status(t.indicator, visible ? 1 : 0);
    return {};
  });
}

// Runs on the caller's thread, as it compares ids and touches no widget. With duplicate ids the
// first item in menu order is returned; an unknown id gives nullopt.
std::optional<MenuItem> Tray::item(std::string_view id) const {
  for (auto& i : impl_->items)
    if (i->id == id) return MenuItem(i);
  return std::nullopt;
}

TrayBackend Tray::backend() const { return impl_->backend; }

const std::string& MenuItem::id() const { return impl_->id; }

std::expected<void, std::string> MenuItem::set_text(std::string text) const {
  auto impl = impl_;
  auto r = run_on_main(
      [impl, &text] { gtk_menu_item_set_label(GTK_MENU_ITEM(impl->widget), text.c_str()); });
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::string, std::string> MenuItem::text() const {
  auto impl = impl_;
  return run_on_main([impl] {
    const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(impl->widget));
    return std::string(l ? l : "");
  });
}

std::expected<void, std::string> MenuItem::set_enabled(bool enabled) const {
  auto impl = impl_;
  auto r = run_on_main(
      [impl, enabled] { gtk_widget_set_sensitive(impl->widget, enabled ? TRUE : FALSE); });
  if (!r) return std::unexpected(r.error());
  return {};
}

// Emits the item's activate signal, so on_item_activate calls the on_menu callback on the main
// thread as if the user had chosen the item.
std::expected<void, std::string> MenuItem::activate() const {
  auto impl = impl_;
  auto r = run_on_main([impl] { gtk_menu_item_activate(GTK_MENU_ITEM(impl->widget)); });
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace murmur::shell

G_GNUC_END_IGNORE_DEPRECATIONS
