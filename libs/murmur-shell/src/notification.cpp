// Desktop notifications: org.freedesktop.Notifications.Notify on the session bus.
//
// The shell keeps a private bus connection of its own rather than GIO's shared one: the
// shared connection ends the process when the bus goes away. Every step has a time-out, so
// a notification server that is missing or stuck is an error value, never a hang.
#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <optional>
#include <thread>

#include "internal.hpp"

namespace murmur::shell {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

std::string error_text(GError* err) {
  if (!err) return "unknown error";
  gchar* remote = g_dbus_error_get_remote_error(err);
  if (remote) g_dbus_error_strip_remote_error(err);
  std::string out = err->message ? err->message : "unknown error";
  g_free(remote);
  return out;
}

// Cancels `cancellable` when `timeout` passes before done().
class Deadline {
 public:
  Deadline(GCancellable* cancellable, std::chrono::milliseconds timeout)
      : thread_([this, cancellable, timeout] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, timeout, [this] { return done_; }))
            g_cancellable_cancel(cancellable);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

std::mutex g_conn_mu;
GDBusConnection* g_conn = nullptr;  // guarded by g_conn_mu; reopened once closed

// A new reference to the private session-bus connection.
std::expected<GDBusConnection*, std::string> session_bus(std::chrono::milliseconds timeout) {
  std::lock_guard lock(g_conn_mu);
  if (g_conn && !g_dbus_connection_is_closed(g_conn))
    return static_cast<GDBusConnection*>(g_object_ref(g_conn));
  if (g_conn) g_clear_object(&g_conn);
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) {
    std::string why = error_text(err);
    g_clear_error(&err);
    return std::unexpected("no session bus: " + why);
  }
  GCancellable* cancel = g_cancellable_new();
  GDBusConnection* conn = nullptr;
  {
    Deadline deadline(cancel, timeout);
    conn = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, &err);
  }
  g_free(address);
  g_object_unref(cancel);
  if (!conn) {
    std::string why = error_text(err);
    g_clear_error(&err);
    return std::unexpected("cannot connect to the session bus: " + why);
  }
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  g_conn = conn;
  return static_cast<GDBusConnection*>(g_object_ref(conn));
}

// D-Bus strings must be UTF-8.
std::string valid_utf8(const std::string& s) {
  gchar* v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = v;
  g_free(v);
  return out;
}

// Whether `name` has an owner on the bus, as the bus itself says; nothing when the bus does not
// answer either. The bus answers this at once unless the machine holds it up, so it gets D-Bus's
// default time-out rather than the notification server's.
std::optional<bool> name_has_owner(GDBusConnection* conn, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  if (!reply) return std::nullopt;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

std::chrono::milliseconds timeout_of(const AppImpl& app) {
  for (const auto& p : app.plugins)
    if (auto* n = std::get_if<plugins::NotificationService>(&p)) return n->timeout;
  return plugins::NotificationService{}.timeout;
}

std::expected<std::uint32_t, std::string> send(const std::string& app_name, const Notification& n,
                                               std::chrono::milliseconds timeout) {
  const std::string prefix = "Failed to show notification: ";
  auto started = std::chrono::steady_clock::now();
  auto bus = session_bus(timeout);
  if (!bus) return std::unexpected(prefix + bus.error());
  auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started);
  int call_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, INT_MAX));

  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* params =
      g_variant_new("(susssasa{sv}i)", valid_utf8(app_name).c_str(), 0u, valid_utf8(n.icon).c_str(),
                    valid_utf8(n.title).c_str(), valid_utf8(n.body).c_str(), &actions, &hints, -1);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(*bus, kBusName, kObjectPath, kInterface, "Notify",
                                                params, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, call_ms, nullptr, &err);
  if (!reply) {
    // A time-out alone does not tell a silent server from none: the bus's own "no such name"
    // comes late when the bus is held up. Ask the bus, whose answer follows the call's.
    bool timed_out = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    bool no_server = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                     g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                     (timed_out && name_has_owner(*bus, kBusName) == false);
    g_object_unref(*bus);
    std::string why;
    if (no_server)
      why = "no notification server is running (" + std::string(kBusName) +
            " is not on the session bus)";
    else if (timed_out)
      why = "the notification server did not answer within " + std::to_string(timeout.count()) +
            " ms";
    else
      why = error_text(err);
    g_clear_error(&err);
    return std::unexpected(prefix + why);
  }
  g_object_unref(*bus);
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return id;
}

std::string app_name_of(const AppImpl& app) {
  return app.config.product_name.empty() ? app.config.identifier : app.config.product_name;
}

std::expected<Notification, std::string> page_notification(const Json& args) {
  auto it = args.find("options");
  if (it == args.end() || !it->is_object())
    return std::unexpected(std::string("notification options must be an object"));
  const Json& o = *it;
  Notification n;
  auto title = o.find("title");
  if (title == o.end() || !title->is_string())
    return std::unexpected(std::string("notification title must be a string"));
  n.title = title->get<std::string>();
  for (auto [key, out] : {std::pair{"body", &n.body}, std::pair{"icon", &n.icon}}) {
    auto f = o.find(key);
    if (f == o.end() || f->is_null()) continue;
    if (!f->is_string())
      return std::unexpected("notification " + std::string(key) + " must be a string");
    *out = f->get<std::string>();
  }
  return n;
}

}  // namespace

std::expected<std::uint32_t, std::string> App::notify(const Notification& n) const {
  return send(app_name_of(*impl_), n, timeout_of(*impl_));
}

void install_notification_service(AppImpl& app) {
  app.services["notification"] = [](PluginCall& call) {
    const std::string& c = call.command;
    // The desktop has no permission model for notifications: they are always allowed.
    if (c == "is_permission_granted") {
      call.responder.resolve(true);
    } else if (c == "request_permission") {
      call.responder.resolve("granted");
    } else if (c == "notify") {
      auto n = page_notification(call.args);
      if (!n) return call.responder.reject(n.error()), true;
      // The bus call may take up to the time-out: off the main thread.
      std::thread([app = call.app, n = std::move(*n), r = std::move(call.responder)]() mutable {
        auto sent = app.notify(n);
        if (sent)
          r.resolve(nullptr);
        else
          r.reject(sent.error());
      }).detach();
    } else {
      return false;
    }
    return true;
  };
}

}  // namespace murmur::shell
