#include "ipc/ipc.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "ipc/api.hpp"
#include "ipc/proof.hpp"
#include "ipc/run_dir.hpp"
#include "settings/hooks.hpp"
#include "settings/settings.hpp"
#include "transcription/transcribe.hpp"

namespace murmurline::ipc {
namespace stdfs = std::filesystem;
using server::os_error_text;

namespace {
constexpr const char* kLog = "murmurline_lib::ipc";
constexpr const char* kListenAddress = "127.0.0.1";
constexpr std::string_view kRunningState = R"({"state":"running"})";

struct IpcConfig {
  IpcTranscriber transcriber;
  std::string version;
};

std::mutex g_config_mutex;
std::optional<IpcConfig> g_config;

std::mutex g_options_mutex;
IpcOptions g_options;

// The slot: a filled slot is the running flag. Its lock is held only to test, fill or
// empty it.
std::mutex g_slot_mutex;
std::shared_ptr<server::Server> g_slot;
std::shared_ptr<server::Server> g_last;  // the latest instance, also while it drains

// Start and stop run one at a time, so two overlapping starts cannot leave the companion
// with the token of a server that failed to bind.
std::mutex g_lifecycle_mutex;

using core::UniqueFd;

std::string shown(const stdfs::path& p) { return shown_path(p); }

// The run directory, created if needed, under the rule of run_dir.hpp.
std::expected<RunDir, std::string> open_run_dir() {
  auto dir = ipc::open_run_dir(/*create=*/true);
  if (!dir) return std::unexpected(std::move(dir.error().reason));
  return std::move(*dir);
}

// Writes `name` in the directory as a fresh file renamed into place: a symbolic link or a
// file of someone else's standing at `name` is replaced, never written through.
// `exact_mode` is forced and verified; without it the process umask applies to 0666.
std::expected<void, std::string> write_in_dir(int dfd, const char* name, std::string_view data,
                                              std::optional<mode_t> exact_mode) {
  unsigned char rnd[6];
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd))
    return std::unexpected(os_error_text(errno));
  std::string tmp = fmt::format(".{}.{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", name, rnd[0], rnd[1],
                                rnd[2], rnd[3], rnd[4], rnd[5]);
  UniqueFd fd(::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       exact_mode ? *exact_mode : 0666));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  auto fail = [&](int e) {
    fd.reset();
    ::unlinkat(dfd, tmp.c_str(), 0);
    return std::unexpected(os_error_text(e));
  };
  if (exact_mode) {
    if (::fchmod(fd.get(), *exact_mode) != 0) return fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if ((st.st_mode & 07777) != *exact_mode || st.st_uid != ::geteuid()) return fail(EPERM);
  }
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  fd.reset();
  if (::renameat(dfd, tmp.c_str(), dfd, name) != 0) {
    int e = errno;
    ::unlinkat(dfd, tmp.c_str(), 0);
    return std::unexpected(os_error_text(e));
  }
  return {};
}

void remove_run_file(const char* name, const char* what) {
  stdfs::path p = ipc_runtime_dir() / name;
  if (::unlink(p.c_str()) != 0 && errno != ENOENT)
    core::log::warn(kLog, "ipc: failed to remove {} file {}: {}", what, shown(p),
                    os_error_text(errno));
}

// A start that failed must not leave the companion a token to send to whoever holds the
// port, nor a state file that still claims a server from an earlier run.
void clear_after_failed_start() {
  remove_ipc_token();
  stdfs::path state = ipc_runtime_dir() / kStateFileName;
  auto fd = core::fs::open_regular_file(state, {.follow_links = false});
  auto text = fd ? core::fs::read_small_fd(fd->get(), 64)
                 : std::expected<std::string, core::fs::FileError>(std::unexpected(fd.error()));
  if (text && *text == kRunningState) write_ipc_state_file("disabled");
}

}  // namespace

std::expected<std::string, std::string> ipc_transcribe_file(const stdfs::path& wav) {
  auto text = transcription::transcribe_source(transcription::WavFile{wav}, /*with_app=*/false);
  if (!text) return std::unexpected(std::move(text.error().message));
  return std::move(*text);
}

IpcTranscriber make_ipc_transcriber() {
  return std::make_shared<const server::Transcriber>(
      [](const stdfs::path& wav) { return ipc_transcribe_file(wav); });
}

void set_ipc_options(const IpcOptions& options) {
  std::lock_guard lock(g_options_mutex);
  g_options = options;
}

IpcOptions ipc_options() {
  std::lock_guard lock(g_options_mutex);
  return g_options;
}

stdfs::path ipc_runtime_dir() {
  auto non_empty = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
  };
  if (const char* v = non_empty("MURMURLINE_HOME")) return stdfs::path(v) / "run";
  if (const char* v = non_empty("XDG_DATA_HOME")) return stdfs::path(v) / "murmurline-cli" / "run";
  // An empty HOME is taken as it is: the companion resolves the same (relative) folder.
  if (const char* v = std::getenv("HOME"))
    return stdfs::path(v) / ".local" / "share" / "murmurline-cli" / "run";
  const char* tmp = std::getenv("TMPDIR");
  return stdfs::path(tmp ? tmp : "/tmp") / "murmurline-cli" / "run";
}

void write_ipc_state_file(const std::string& state) {
  auto dir = open_run_dir();
  if (!dir) {
    core::log::warn(kLog, "ipc: failed to create run dir for state file: {}", dir.error());
    return;
  }
  std::string body = fmt::format(R"({{"state":"{}"}})", state);
  if (auto w = write_in_dir(dir->fd(), kStateFileName, body, std::nullopt); !w)
    core::log::warn(kLog, "ipc: failed to write state file {}: {}",
                    shown(ipc_runtime_dir() / kStateFileName), w.error());
}

void remove_ipc_token() { remove_run_file(kTokenFileName, "token"); }
void remove_ipc_state() { remove_run_file(kStateFileName, "state"); }

void remove_ipc_files() {
  remove_ipc_token();
  remove_ipc_state();
}

void install_settings_hooks() {
  settings::hooks::set_ipc(
      {.start = [] { return start_ipc_server(); }, .stop = [] { stop_ipc_server(); }});
}

void spawn_ipc_server(IpcTranscriber transcriber, std::string version) {
  install_settings_hooks();
  {
    std::lock_guard lock(g_config_mutex);
    if (g_config)
      core::log::warn(kLog, "ipc: spawn called more than once, ignoring");
    else
      g_config = IpcConfig{std::move(transcriber), std::move(version)};
  }
  if (!settings::load_settings_cached().mcp_server_enabled) {
    core::log::info(kLog, "ipc: MCP server setting is off, not starting");
    write_ipc_state_file("disabled");
    return;
  }
  if (auto started = start_ipc_server(); !started)
    core::log::error(kLog, "ipc: failed to start on launch: {}", started.error());
}

std::expected<void, std::string> start_ipc_server() {
  std::lock_guard lifecycle(g_lifecycle_mutex);
  {
    std::lock_guard lock(g_slot_mutex);
    if (g_slot) return {};
  }
  std::optional<IpcConfig> config;
  {
    std::lock_guard lock(g_config_mutex);
    config = g_config;
  }
  if (!config) return std::unexpected(std::string("ipc: not initialized"));
  IpcOptions options = ipc_options();

  auto dir = open_run_dir();
  if (!dir) return std::unexpected("ipc: failed to write token: " + dir.error());
  auto token = random_hex_256();
  if (!token) return std::unexpected("ipc: failed to write token: " + token.error());

  // Bound before the token is written: a client must never read a token meant for us while
  // someone else holds the port.
  std::string address = fmt::format("{}:{}", kListenAddress, options.port);
  auto srv = server::Server::bind(kListenAddress, options.port, options.server);
  if (!srv) {
    clear_after_failed_start();
    if (srv.error().stage == server::Server::Stage::NonBlocking)
      return std::unexpected("ipc: failed to set non-blocking: " + srv.error().text);
    return std::unexpected(fmt::format("ipc: failed to bind {}: {}", address, srv.error().text));
  }
  if (auto w = write_in_dir(dir->fd(), kTokenFileName, *token, mode_t{0600}); !w) {
    srv->reset();
    clear_after_failed_start();
    return std::unexpected("ipc: failed to write token: " + w.error());
  }
  std::shared_ptr<server::Server> running = std::move(*srv);
  {
    std::lock_guard lock(g_slot_mutex);
    g_slot = running;
    g_last = running;
  }
  core::log::info(kLog, "ipc: listening on {}:{}", kListenAddress, running->port());
  running->run(server::ServerState{*token, config->transcriber, config->version}, nullptr);
  write_ipc_state_file("running");
  return {};
}

void stop_ipc_server() {
  std::lock_guard lifecycle(g_lifecycle_mutex);
  std::shared_ptr<server::Server> srv;
  {
    std::lock_guard lock(g_slot_mutex);
    srv = std::move(g_slot);
    g_slot.reset();
  }
  if (srv) {
    srv->shutdown();
    // The port is free once the listener has closed; waiting here lets a start right
    // after this stop bind again.
    srv->wait_listener_closed(ipc_options().stop_wait);
  }
  remove_ipc_token();
  write_ipc_state_file("disabled");
}

std::uint16_t ipc_listening_port() {
  std::lock_guard lock(g_slot_mutex);
  return g_slot ? g_slot->port() : 0;
}

bool wait_ipc_server_drained(std::chrono::milliseconds timeout) {
  std::shared_ptr<server::Server> last;
  {
    std::lock_guard lock(g_slot_mutex);
    last = g_last;
  }
  return !last || last->wait_stopped(timeout);
}

}  // namespace murmurline::ipc
