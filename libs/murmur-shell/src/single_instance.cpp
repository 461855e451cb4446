// One instance per user: the running instance listens on a unix socket in a private folder
// of the user's runtime directory; a later launch hands it its arguments there.
//
// Wire format: the later launch sends one line of JSON {"argv": [...], "cwd": "..."}; the
// running instance answers "ok\n" once it has shown its main window and delivered the
// deep links, so the later launch exits only after its link arrived. Both ends check that
// the peer is the same user (SO_PEERCRED).
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "internal.hpp"
#include "murmur_shell/main_thread.hpp"

namespace murmur::shell {

namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// <runtime dir>/<identifier>-instance, 0700 and ours, or an error. Identifiers are reverse
// domain names; anything else could walk out of the folder.
std::expected<std::string, std::string> socket_path(std::string_view identifier, bool create) {
  if (identifier.empty() ||
      identifier.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
          std::string_view::npos ||
      identifier.starts_with('.'))
    return std::unexpected("invalid identifier " + std::string(identifier));
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  std::string base = rt && rt[0] == '/' ? rt : "/tmp";
  std::string dir = base + "/" + std::string(identifier) + "-instance";
  if (base == "/tmp") dir += "-" + std::to_string(::getuid());
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + dir + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected("no instance folder " + dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::unexpected(dir + " is not a private folder of this user");
  std::string path = dir + "/socket";
  if (path.size() >= sizeof(sockaddr_un{}.sun_path))
    return std::unexpected("socket path too long: " + path);
  return path;
}

sockaddr_un address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Reads until a newline, the size limit, the peer's end or the deadline.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string buf;
  char chunk[4096];
  while (buf.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (buf.size() > kMaxMessage) return std::nullopt;
  }
  return buf.substr(0, buf.find('\n'));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void show_main(AppImpl& app) {
  auto w = app.find_window("main");
  if (!w || !w->window) return;
  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_deiconify(gw);
  gtk_widget_show(w->window);
  gtk_window_present(gw);
}

}  // namespace

class SingleInstanceService {
 public:
  std::weak_ptr<AppImpl> app;
  plugins::SingleInstance plugin;
  Fd listener;
  std::string path;

  static gboolean on_accept(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<SingleInstanceService*>(data);
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return G_SOURCE_CONTINUE;
    auto conn = std::make_shared<Fd>(c);
    if (!same_user(c)) {
      log(LogLevel::Warn, kLogTarget, "refused an instance hand-off from another user");
      return G_SOURCE_CONTINUE;
    }
    // The message is read off the main thread: a slow or silent peer must not stall the UI.
    std::thread([weak = self->app, conn] {
      auto line = read_line(conn->fd, 2000);
      if (!line) return;
      Json msg = Json::parse(*line, nullptr, false);
      if (!msg.is_object() || !msg["argv"].is_array() || !msg["cwd"].is_string()) return;
      std::vector<std::string> argv;
      for (auto& a : msg["argv"])
        if (a.is_string()) argv.push_back(a.get<std::string>());
      std::string cwd = msg["cwd"].get<std::string>();
      post_to_main([weak, conn, argv = std::move(argv), cwd = std::move(cwd)]() mutable {
        auto app = weak.lock();
        if (!app) return;
        show_main(*app);
        if (app->single_instance && app->single_instance->plugin.on_second_instance) {
          App handle = app->handle();
          app->single_instance->plugin.on_second_instance(handle, argv, cwd);
        }
        deliver_deep_links(*app, argv);
        write_all(conn->fd, "ok\n");
      });
    }).detach();
    return G_SOURCE_CONTINUE;
  }
};

std::expected<void, std::string> install_single_instance(AppImpl& app,
                                                         plugins::SingleInstance plugin) {
  auto svc = std::make_shared<SingleInstanceService>();
  svc->app = app.weak_from_this();
  svc->plugin = std::move(plugin);
  app.single_instance = svc;
  auto path = socket_path(app.config.identifier, true);
  if (!path) {
    log(LogLevel::Warn, kLogTarget, "single instance: " + path.error());
    return {};
  }
  svc->path = *path;
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a = address(*path);
  if (::connect(probe.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Someone answers: the start-up code's own lock decides who goes on.
    log(LogLevel::Warn, kLogTarget, "single instance: another instance is listening");
    return {};
  }
  ::unlink(path->c_str());  // left by an instance that ended without cleaning up
  svc->listener.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (::bind(svc->listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(svc->listener.fd, 8) != 0) {
    log(LogLevel::Warn, kLogTarget,
        std::string("single instance: cannot listen: ") + std::strerror(errno));
    return {};
  }
  ::chmod(path->c_str(), 0600);
  g_unix_fd_add(svc->listener.fd, G_IO_IN, SingleInstanceService::on_accept, svc.get());
  return {};
}

bool forward_to_running_instance(std::string_view identifier, const std::vector<std::string>& argv,
                                 const std::string& cwd) {
  auto path = socket_path(identifier, false);
  if (!path) return false;
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a = address(*path);
  if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  if (!same_user(s.fd)) return false;
  Json msg{{"argv", argv}, {"cwd", cwd}};
  if (!write_all(s.fd, msg.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"))
    return false;
  auto reply = read_line(s.fd, 5000);
  return reply && *reply == "ok";
}

}  // namespace murmur::shell
