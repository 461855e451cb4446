// Clipboard, global shortcuts (X11 key grabs), process, deep links.
#include <gdk/gdkx.h>

#include <cctype>

#include "internal.hpp"
#include "murmur_base/text.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace murmur::shell {

// ---------------------------------------------------------------- shortcuts (parsing)

namespace {
using murmur::base::ascii_lower;

// Ties the spelling kept in Shortcut::key to the keysym name that XStringToKeysym understands.
struct KeyName {
  const char* canonical;
  const char* keysym;
};
// Accepted spellings of named keys; letters, digits and F1..F24 are handled apart.
const KeyName kNamedKeys[] = {
    {"Space", "space"},
    {"Enter", "Return"},
    {"Tab", "Tab"},
    {"Escape", "Escape"},
    {"Backspace", "BackSpace"},
    {"Delete", "Delete"},
    {"Insert", "Insert"},
    {"Home", "Home"},
    {"End", "End"},
    {"PageUp", "Prior"},
    {"PageDown", "Next"},
    {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},
    {"ArrowLeft", "Left"},
    {"ArrowRight", "Right"},
    {"Minus", "minus"},
    {"Equal", "equal"},
    {"Comma", "comma"},
    {"Period", "period"},
    {"Slash", "slash"},
    {"Backquote", "grave"},
    {"Semicolon", "semicolon"},
    {"Quote", "apostrophe"},
    {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"},
    {"Backslash", "backslash"},
    {"PrintScreen", "Print"},
    {"ScrollLock", "Scroll_Lock"},
    {"Pause", "Pause"},
    {"CapsLock", "Caps_Lock"},
};

// Brings the accepted spellings of a key to one form, so that equal shortcuts compare equal: "k"
// and "KeyK" give "K", "5" and "digit5" give "Digit5", "esc" gives "Escape". Returns nothing for
// an unknown key.
std::optional<std::string> canonical_key(std::string_view k) {
  std::string l = ascii_lower(k);
  if (l.size() == 1 && std::isalpha(static_cast<unsigned char>(l[0])))
    return std::string(1, char(std::toupper(l[0])));
  if (l.size() == 4 && l.starts_with("key") && std::isalpha(static_cast<unsigned char>(l[3])))
    return std::string(1, char(std::toupper(l[3])));
  if (l.size() == 1 && std::isdigit(static_cast<unsigned char>(l[0]))) return "Digit" + l;
  if (l.size() == 6 && l.starts_with("digit") && std::isdigit(static_cast<unsigned char>(l[5])))
    return "Digit" + l.substr(5);
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
    int n = std::atoi(l.c_str() + 1);
    // Comparing the number's text with the input rejects what atoi lets through: "f01" reads as 1
    // but "1" is not "01", and "f1x" fails the same way.
    if (n >= 1 && n <= 24 && std::to_string(n) == l.substr(1)) return "F" + std::to_string(n);
  }
  if (l == "return") return std::string("Enter");
  if (l == "esc") return std::string("Escape");
  if (l == "up") return std::string("ArrowUp");
  if (l == "down") return std::string("ArrowDown");
  if (l == "left") return std::string("ArrowLeft");
  if (l == "right") return std::string("ArrowRight");
  for (const auto& k2 : kNamedKeys)
    if (ascii_lower(k2.canonical) == l) return std::string(k2.canonical);
  return std::nullopt;
}

// Expects the output of canonical_key: "K" gives "k", "Digit5" gives "5", "F12" stays as it is,
// "PageUp" gives "Prior".
std::string keysym_name(const std::string& canonical) {
  if (canonical.size() == 1) return ascii_lower(canonical);
  if (canonical.starts_with("Digit")) return canonical.substr(5);
  // No named key of up to three letters starts with F, so this catches the function keys alone.
  if (canonical.size() <= 3 && canonical[0] == 'F') return canonical;
  for (const auto& k : kNamedKeys)
    if (canonical == k.canonical) return k.keysym;
  return canonical;
}
}  // namespace

// Splits at each plus sign; the last part is the key and those before it are modifiers in any
// order. "CmdOrCtrl+Shift+k" sets Control and Shift with key "K". Case and spaces around a part do
// not matter.
std::expected<Shortcut, std::string> Shortcut::parse(std::string_view text) {
  Shortcut s;
  std::string_view rest = text;
  std::vector<std::string_view> parts;
  while (true) {
    auto plus = rest.find('+');
    // "Ctrl++" would name the plus key; not supported, so an empty part is an error.
    parts.push_back(rest.substr(0, plus));
    // With no plus sign left, substr(0, npos) has just taken the whole remainder as the last part.
    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string p = ascii_lower(parts[i]);
    while (!p.empty() && std::isspace(static_cast<unsigned char>(p.back()))) p.pop_back();
    while (!p.empty() && std::isspace(static_cast<unsigned char>(p.front()))) p.erase(0, 1);
    if (p.empty()) return std::unexpected("invalid shortcut: " + std::string(text));
    bool last = i + 1 == parts.size();
    // A modifier name in the last place is looked up as a key, so "Ctrl+Shift" fails with an
    // unknown key.
    if (!last) {
      if (p == "shift")
        s.mods |= Shift;
      else if (p == "ctrl" || p == "control" || p == "commandorcontrol" || p == "cmdorctrl" ||
               p == "cmdorcontrol" || p == "commandorctrl")
        s.mods |= Control;
      else if (p == "alt" || p == "option")
        s.mods |= Alt;
      else if (p == "super" || p == "meta" || p == "cmd" || p == "command")
        s.mods |= Super;
      else
        return std::unexpected("invalid shortcut: unknown modifier " + std::string(parts[i]));
    } else {
      auto k = canonical_key(p);
      if (!k) return std::unexpected("invalid shortcut: unknown key " + std::string(parts[i]));
      s.key = *k;
    }
  }
  return s;
}

// Writes the modifiers in a fixed order, whatever order was parsed: "Super+Ctrl+k" comes out as
// "control+super+K". The result parses back to an equal shortcut.
std::string Shortcut::to_string() const {
  std::string out;
  if (mods & Shift) out += "shift+";
  if (mods & Control) out += "control+";
  if (mods & Alt) out += "alt+";
  if (mods & Super) out += "super+";
  return out + key;
}

// ---------------------------------------------------------------- shortcuts (X11)

class ShortcutService {
 public:
  // One shortcut held on the root window. The key code and mask are kept as they were grabbed, so
  // that ungrab releases the same combination.
  struct Grab {
    Shortcut shortcut;
    KeyCode code = 0;
    // Holds no lock-key bits; the filter strips them from the event before comparing.
    unsigned mask = 0;
    // True from the reported press to its release; it tells auto-repeat from a new press.
    bool pressed = false;
    std::string owner_window;  // page window that registered it ("" for native)
  };
  // Weak because the application owns this service; a strong pointer would keep both alive for
  // good.
  std::weak_ptr<AppImpl> app;
  plugins::GlobalShortcut plugin;
  std::vector<Grab> grabs;  // main thread only
  bool filter_installed = false;

  // Alt is taken as Mod1 and Super as Mod4, the customary X11 assignment.
  static unsigned x_mask(unsigned mods) {
    unsigned m = 0;
    if (mods & Shortcut::Shift) m |= ShiftMask;
    if (mods & Shortcut::Control) m |= ControlMask;
    if (mods & Shortcut::Alt) m |= Mod1Mask;
    if (mods & Shortcut::Super) m |= Mod4Mask;
    return m;
  }

  // Null when there is no display or GDK runs on another backend such as Wayland; grab turns that
  // into an error.
  static Display* display() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(d);
  }

  // The lock keys (CapsLock, NumLock and both) must not stop the shortcut.
  static constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

  // Holds the key on the root window for each lock-key variant. A shortcut that is already held
  // counts as success and keeps its first owner, so a second window registering it does not take
  // over its events.
  std::expected<void, std::string> grab(const Shortcut& s, std::string owner) {
    for (auto& g : grabs)
      if (g.shortcut == s) return {};
    Display* dpy = display();
    if (!dpy) return std::unexpected(std::string("global shortcuts need an X11 display"));
    KeySym sym = XStringToKeysym(keysym_name(s.key).c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    // Code 0 covers both a name X does not know and a keysym that no key of the current layout
    // produces.
    if (!code) return std::unexpected("no key for shortcut " + s.to_string());
    install_filter();
    ::Window root = DefaultRootWindow(dpy);
    unsigned mask = x_mask(s.mods);
    GdkDisplay* gd = gdk_display_get_default();
    // X reports a refused grab as an asynchronous error, which without the trap would reach GDK's
    // handler and could end the process. The XSync before the pop makes the server answer all four
    // requests while the trap is still in place.
    gdk_x11_display_error_trap_push(gd);
    for (unsigned v : kLockVariants)
      XGrabKey(dpy, code, mask | v, root, False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    if (gdk_x11_display_error_trap_pop(gd) != 0) {
      // Some of the variants may have been granted before one was refused, so all four are
      // released; for a combination this client does not hold the call does nothing.
      gdk_x11_display_error_trap_push(gd);
      for (unsigned v : kLockVariants) XUngrabKey(dpy, code, mask | v, root);
      XSync(dpy, False);
      gdk_x11_display_error_trap_pop_ignored(gd);
      return std::unexpected("Failed to register shortcut " + s.to_string() +
                             ": it is held by another program");
    }
    grabs.push_back(Grab{s, code, mask, false, std::move(owner)});
    return {};
  }

  // Returns false when the shortcut is not held. Without a display the entry is still dropped from
  // the list.
  bool ungrab(const Shortcut& s) {
    Display* dpy = display();
    for (auto it = grabs.begin(); it != grabs.end(); ++it) {
      if (!(it->shortcut == s)) continue;
      if (dpy) {
        GdkDisplay* gd = gdk_display_get_default();
        gdk_x11_display_error_trap_push(gd);
        for (unsigned v : kLockVariants)
          XUngrabKey(dpy, it->code, it->mask | v, DefaultRootWindow(dpy));
        XSync(dpy, False);
        gdk_x11_display_error_trap_pop_ignored(gd);
      }
      // The argument may refer into this very element, as when a caller passes
      // grabs.front().shortcut, so it must not be read after the erase.
      grabs.erase(it);
      return true;
    }
    return false;
  }

  // Runs from grab, which has already checked the display. The flag keeps a second filter from
  // being added, which would see the same key events again.
  void install_filter() {
    if (filter_installed) return;
    filter_installed = true;
    Display* dpy = display();
    // Without this a held key sends release/press pairs that look like new presses.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy, True, &supported);
    // A null window makes the filter see events for all windows; grabbed keys are reported on the
    // root window, which is not one of the program's own.
    gdk_window_add_filter(nullptr, &ShortcutService::filter, this);
  }

  // Runs for X events before GDK translates them. REMOVE keeps a matched key from going further;
  // CONTINUE lets the rest through untouched.
  static GdkFilterReturn filter(GdkXEvent* xev, GdkEvent*, gpointer data) {
    auto* self = static_cast<ShortcutService*>(data);
    auto* e = static_cast<XEvent*>(xev);
    if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // Drops the lock bits: Ctrl with NumLock on arrives as 4 + 16 = 20 and becomes 4, the mask
    // stored for a Ctrl shortcut.
    unsigned state = e->xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    bool press = e->type == KeyPress;
    for (auto& g : self->grabs) {
      // The modifiers may be let go before the key: a release matches the pressed key alone.
      if (g.code != e->xkey.keycode || (press ? g.mask != state : !g.pressed)) continue;
      if (press == g.pressed) return GDK_FILTER_REMOVE;  // auto-repeat
      // Set before the delivery, so that if a handler runs a nested loop, key events handled there
      // already see the new state.
      g.pressed = press;
      self->deliver(g, press ? ShortcutState::Pressed : ShortcutState::Released);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  // Tells the native handler first, then the page window that registered the shortcut, if there is
  // one. Once the application is gone the event is dropped.
  void deliver(const Grab& g, ShortcutState state) {
    auto a = app.lock();
    if (!a) return;
    App handle = a->handle();
    if (plugin.handler) {
      // An exception must not unwind through the GDK code that called the filter.
      try {
        plugin.handler(handle, g.shortcut, state);
      } catch (...) {
      }
    }
    if (!g.owner_window.empty()) {
      std::string label = g.owner_window;
      a->deliver_event(&label, "shell://global-shortcut",
                       Json{{"shortcut", g.shortcut.to_string()},
                            {"id", 0},
                            {"state", state == ShortcutState::Pressed ? "Pressed" : "Released"}},
                       false);
    }
  }
};

// The result has two layers: r says whether the main thread ran the call, *r whether the grab
// succeeded. The empty owner marks a native registration, which sends no page event.
std::expected<void, std::string> App::register_shortcut(const Shortcut& s) const {
  auto impl = impl_;
  if (!impl->shortcuts)
    return std::unexpected(std::string("the global-shortcut service is not registered"));
  auto r = run_on_main([impl, &s] { return impl->shortcuts->grab(s, ""); });
  if (!r) return std::unexpected(r.error());
  return *r;
}

std::expected<void, std::string> App::unregister_shortcut(const Shortcut& s) const {
  auto impl = impl_;
  if (!impl->shortcuts)
    return std::unexpected(std::string("the global-shortcut service is not registered"));
  // What ungrab returns is dropped, so unregistering a shortcut that is not held also succeeds.
  auto r = run_on_main([impl, &s] { impl->shortcuts->ungrab(s); });
  if (!r) return std::unexpected(r.error());
  return {};
}

bool App::is_shortcut_registered(const Shortcut& s) const {
  auto impl = impl_;
  if (!impl->shortcuts) return false;
  // The list belongs to the main thread, so even a look at it goes there. If the call cannot run,
  // the answer is false.
  auto r = run_on_main([impl, &s] {
    for (auto& g : impl->shortcuts->grabs)
      if (g.shortcut == s) return true;
    return false;
  });
  return r && *r;
}

// Releases the shortcuts of all owners. Having no shortcut service counts as success, unlike in
// the calls for a single shortcut.
std::expected<void, std::string> App::unregister_all_shortcuts(
    std::chrono::milliseconds limit) const {
  auto impl = impl_;
  if (!impl->shortcuts) return {};
  auto ungrab_all = [impl] {
    while (!impl->shortcuts->grabs.empty())
      impl->shortcuts->ungrab(impl->shortcuts->grabs.front().shortcut);
  };
  // Waiting here would block the very thread that has to run the posted work.
  if (on_main_thread()) {
    ungrab_all();
    return {};
  }
  // The caller may be on its way out of the process: it waits for a busy or stuck main
  // loop only so long, and the posted work owns everything it touches.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  if (!post_to_main([done, ungrab_all] {
        ungrab_all();
        done->set_value();
      }))
    return std::unexpected(std::string("main loop is not running"));
  // Giving up does not cancel the work: if the loop gets to it later, the shortcuts are still
  // released, and the shared promise is there to be set.
  if (future.wait_for(limit) != std::future_status::ready)
    return std::unexpected("the main thread did not answer within " +
                           std::to_string(limit.count()) + " ms");
  return {};
}

// The application and the command handler share one service object, so native and page
// registrations end up in the same list.
void install_shortcut_service(AppImpl& app, plugins::GlobalShortcut plugin) {
  app.shortcuts = std::make_shared<ShortcutService>();
  app.shortcuts->app = app.weak_from_this();
  app.shortcuts->plugin = std::move(plugin);
  auto svc = app.shortcuts;
  app.services["global-shortcut"] = [svc](PluginCall& call) {
    const std::string& c = call.command;
    // Takes either a "shortcuts" list or a single "shortcut"; with neither, the empty string fails
    // to parse. The whole list is parsed before the caller acts on it, so one bad entry means
    // nothing is grabbed or released.
    auto list = [&]() -> std::expected<std::vector<Shortcut>, std::string> {
      std::vector<Shortcut> out;
      auto it = call.args.find("shortcuts");
      Json items = it != call.args.end() ? *it : Json::array({call.args.value("shortcut", "")});
      if (!items.is_array()) return std::unexpected(std::string("shortcuts must be a list"));
      for (auto& i : items) {
        if (!i.is_string()) return std::unexpected(std::string("a shortcut must be a string"));
        auto s = Shortcut::parse(i.get<std::string>());
        if (!s) return std::unexpected(s.error());
        out.push_back(*s);
      }
      return out;
    };
    if (c == "register") {
      auto l = list();
      // The comma expression rejects and then returns true: the command was recognised, and false
      // would mean "not found" to dispatch_plugin.
      if (!l) return call.responder.reject(l.error()), true;
      Json names = Json::array();
      for (auto& s : *l) {
        if (auto ok = svc->grab(s, call.window); !ok)
          return call.responder.reject(ok.error()), true;
        // The page gets the normalised spelling back, the same one its shortcut events carry.
        names.push_back(s.to_string());
      }
      call.responder.resolve(names);
    } else if (c == "unregister") {
      auto l = list();
      if (!l) return call.responder.reject(l.error()), true;
      Json names = Json::array();
      for (auto& s : *l) {
        svc->ungrab(s);
        // Shortcuts that were not held are listed too.
        names.push_back(s.to_string());
      }
      call.responder.resolve(names);
    } else if (c == "is_registered") {
      auto s = Shortcut::parse(call.args.value("shortcut", ""));
      if (!s) return call.responder.reject(s.error()), true;
      bool found = false;
      // Looks through the grabs of all owners, not just those of the calling window.
      for (auto& g : svc->grabs) found = found || g.shortcut == *s;
      call.responder.resolve(found);
    } else if (c == "unregister_all") {
      while (!svc->grabs.empty()) svc->ungrab(svc->grabs.front().shortcut);
      // The loop above does not look at owner_window, so native shortcuts and those of other
      // windows are gone as well.
      call.responder.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  };
}

// ---------------------------------------------------------------- clipboard

std::expected<void, std::string> App::write_clipboard(std::string text) const {
  // The text is captured by reference, which relies on run_on_main not returning before the call
  // has finished with it.
  auto r = run_on_main([&text] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
    // Asks the desktop's clipboard manager to keep the text, so that it can outlive the program.
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

// Three outcomes: an error when the main thread cannot run the call, an empty optional when the
// clipboard has no text, otherwise the text.
std::expected<std::optional<std::string>, std::string> App::read_clipboard() const {
  return run_on_main([]() -> std::optional<std::string> {
    // Runs a nested main loop until the clipboard's owner answers, so other main-thread work can
    // run in the middle of this call.
    gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!t) return std::nullopt;
    std::string s = t;
    g_free(t);
    return s;
  });
}

void install_clipboard_service(AppImpl& app) {
  app.services["clipboard-manager"] = [](PluginCall& call) {
    if (call.command == "write_text") {
      auto it = call.args.find("text");
      if (it == call.args.end() || !it->is_string())
        return call.responder.reject("text must be a string"), true;
      auto r = call.app.write_clipboard(it->get<std::string>());
      if (r)
        call.responder.resolve(nullptr);
      else
        call.responder.reject(r.error());
    } else if (call.command == "read_text") {
      // An empty clipboard is no failure: the page gets null, and only an error from the read
      // itself rejects.
      auto r = call.app.read_clipboard();
      if (!r)
        call.responder.reject(r.error());
      else if (*r)
        call.responder.resolve(**r);
      else
        call.responder.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  };
}

// ---------------------------------------------------------------- process

void install_process_service(AppImpl& app) {
  // Both commands answer before they act, since the page may not be reachable afterwards. An exit
  // without a code uses 0.
  app.services["process"] = [](PluginCall& call) {
    if (call.command == "exit") {
      int code = call.args.value("code", 0);
      call.responder.resolve(nullptr);
      call.app.exit(code);
    } else if (call.command == "restart") {
      call.responder.resolve(nullptr);
      call.app.restart();
    } else {
      return false;
    }
    return true;
  };
}

// ---------------------------------------------------------------- deep links

namespace {
std::vector<std::string> links_in(const AppImpl& app, const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    for (const auto& scheme : app.config.deep_link_schemes)
      if (ascii_lower(argv[i]).starts_with(scheme + ":")) out.push_back(argv[i]);
  }
  return out;
}
}  // namespace

// Sends the links as one event if someone listens for it, otherwise adds them after those already
// waiting. Arguments without a link cause no event.
void deliver_deep_links(AppImpl& app, const std::vector<std::string>& argv) {
  auto urls = links_in(app, argv);
  if (urls.empty()) return;
  Json payload = urls;
  bool listened = false;
  {
    // Held for the scan alone and released before the event is delivered.
    std::lock_guard lock(app.listeners_mu);
    for (auto& [id, l] : app.listeners) listened = listened || l.first == "deep-link://new-url";
  }
  if (!listened) {
    app.pending_deep_links.insert(app.pending_deep_links.end(), urls.begin(), urls.end());
    return;
  }
  // The null label names no single window, unlike the shortcut events, which go to the window that
  // registered them.
  app.deliver_event(nullptr, "deep-link://new-url", payload, true);
}

void install_deep_link_service(AppImpl& app) {
  // Links on the command line wait until someone listens (the set-up hook does, later).
  app.pending_deep_links = links_in(app, app.config.argv);
  // A separate copy for get_current: later links join pending_deep_links, while this list stays
  // what the program was started with.
  std::vector<std::string> launch = app.pending_deep_links;
  app.services["deep-link"] = [launch](PluginCall& call) {
    if (call.command == "get_current") {
      // A start without links answers null rather than an empty list.
      if (launch.empty())
        call.responder.resolve(nullptr);
      else
        call.responder.resolve(Json(launch));
      return true;
    }
    return false;
  };
}

}  // namespace murmur::shell
