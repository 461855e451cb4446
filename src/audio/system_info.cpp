/*
 * Reports facts about the host as JSON and hands URLs and text to programs outside this process.
 * The system report combines the WSL test, the GPU probe, the build data and the os-release file;
 * a fact that cannot be found becomes null and does not fail the command. The URL openers check
 * the scheme before they launch anything, and the WSL one chooses between cmd.exe and rundll32 by
 * the characters in the URL. The probe and two paths are replaceable slots under one mutex, copied
 * out under the lock and used after it is released.
 */
#include "audio/system_info.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "audio/build_info.hpp"
#include "audio/devices.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "gpu_probe/gpu_probe.hpp"
#include "murmur_audio/capture.hpp"

namespace murmurline::audio::system_info {
namespace log = core::log;
namespace process = core::process;

namespace {

// Guards the three slots below. Their accessors do not lock, so a caller must hold this mutex
// while it uses the returned reference.
std::mutex g_mutex;
GpuProbeFn& probe_slot() {
  static auto* f = new GpuProbeFn([]() -> std::optional<GpuInfo> {
    auto gpu = gpu_probe::gpu_probe_cached();
    if (!gpu) return std::nullopt;
    return GpuInfo{gpu->name, gpu->vram_mb};
  });
  return *f;
}
std::filesystem::path& os_release_slot() {
  static auto* p = new std::filesystem::path("/etc/os-release");
  return *p;
}
// Working directory for the Windows programs that open URLs. A directory of the Linux file system
// appears to Windows as a UNC path, which cmd.exe does not accept as its current directory, hence
// a mounted Windows drive.
std::filesystem::path& wsl_cwd_slot() {
  static auto* p = new std::filesystem::path("/mnt/c");
  return *p;
}
std::filesystem::path wsl_cwd() {
  std::lock_guard lock(g_mutex);
  return wsl_cwd_slot();
}

// Reads 128 and above as 128 plus a signal number: 137 gives "signal: 9", while 1 gives "exit
// status: 1".
std::string describe_status(int status) {
  if (status >= 128) return fmt::format("signal: {}", status - 128);
  return fmt::format("exit status: {}", status);
}

// Strips double quotes from each end separately, however many there are and whether or not they
// pair up.
std::string strip_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

// Fixed when the program is built: it names the architecture compiled for, so an x86_64 build
// under emulation still answers x86_64.
constexpr const char* cpu_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// Starts `argv` without waiting; the child is reaped in the background.
std::expected<void, std::string> launch_detached(std::vector<std::string> argv,
                                                 std::optional<std::filesystem::path> cwd) {
  process::SpawnOptions o;
  o.argv = std::move(argv);
  o.cwd = std::move(cwd);
  auto child = process::spawn(o);
  // Only a failure to start is reported; how the program later exits is not seen here.
  if (!child) return std::unexpected(child.error());
  child->detach_reaped();
  return {};
}

// `opening` and `failed` are format strings with one placeholder each, for the URL and for the
// error text. They arrive as parameters, so fmt checks them at run time and throws if one is
// malformed.
std::expected<nlohmann::json, std::string> open_detached(const std::string& url,
                                                         const char* program, const char* opening,
                                                         const char* failed) {
  if (auto ok = validate_url_scheme(url); !ok) return std::unexpected(ok.error());
  log::info(kLogTarget, fmt::runtime(opening), url);
  if (auto ok = launch_detached({program, url}, std::nullopt); !ok)
    return std::unexpected(fmt::format(fmt::runtime(failed), ok.error()));
  return nlohmann::json(nullptr);
}

}  // namespace

// An empty function is accepted and turns the probe off, which leaves both GPU fields null.
void set_gpu_probe(GpuProbeFn probe) {
  std::lock_guard lock(g_mutex);
  probe_slot() = std::move(probe);
}

namespace testing {
void set_os_release_path(std::filesystem::path path) {
  std::lock_guard lock(g_mutex);
  os_release_slot() = std::move(path);
}
void set_wsl_helper_cwd(std::filesystem::path path) {
  std::lock_guard lock(g_mutex);
  wsl_cwd_slot() = std::move(path);
}
}  // namespace testing

// The keys keep the order in which they are inserted, and an absent value is written as null, so
// the set of keys is the same on every host.
nlohmann::ordered_json to_json(const SystemInfo& i) {
  nlohmann::ordered_json j;
  j["os"] = i.os;
  j["is_wsl"] = i.is_wsl;
  j["gpu_name"] = i.gpu_name ? nlohmann::ordered_json(*i.gpu_name) : nullptr;
  j["gpu_vram_mb"] = i.gpu_vram_mb ? nlohmann::ordered_json(*i.gpu_vram_mb) : nullptr;
  j["build_date"] = i.build_date;
  j["cpu_arch"] = i.cpu_arch;
  j["linux_distro"] = i.linux_distro ? nlohmann::ordered_json(*i.linux_distro) : nullptr;
  j["linux_distro_version"] =
      i.linux_distro_version ? nlohmann::ordered_json(*i.linux_distro_version) : nullptr;
  return j;
}

bool wsl_test() {
  // A variable counts only if it is valid UTF-8, since utf8_lossy would otherwise change it and
  // the comparison would fail.
  if (const char* v = std::getenv("WSL_DISTRO_NAME"); v && devices::utf8_lossy(v) == v) return true;
  if (const char* v = std::getenv("WSL_INTEROP"); v && devices::utf8_lossy(v) == v) return true;
  std::error_code ec;
  // The error_code overload makes a failed lookup answer false instead of throwing.
  return std::filesystem::exists(murmur_audio::capture::testing::wslg_socket_path(), ec);
}

OsRelease parse_os_release(std::string_view text) {
  OsRelease r;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // For a last line without a newline this lands past the end of the text and finishes the loop.
    start = end + 1;
    // Neither key fits in four characters. The keys are matched at the start of the line, so
    // PRETTY_NAME= is not taken for NAME=; if a key is repeated, the last one wins.
    if (line.size() <= 4) continue;
    if (line.starts_with("NAME="))
      r.name = strip_quotes(line.substr(5));
    else if (line.starts_with("VERSION_ID="))
      r.version_id = strip_quotes(line.substr(11));
  }
  return r;
}

// Looks for each key anywhere in the lower-cased name, and the first matching row wins: "Red Hat
// Enterprise Linux" gives "RHEL". A name that matches no row, such as "Linux Mint", comes back
// unchanged.
std::optional<std::string> distro_display_name(const std::string& name) {
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct Row {
    std::initializer_list<const char*> keys;
    const char* shown;
  };
  const Row table[] = {{{"ubuntu"}, "Ubuntu"},
                       {{"debian"}, "Debian"},
                       {{"fedora"}, "Fedora"},
                       {{"rhel", "red hat"}, "RHEL"},
                       {{"opensuse", "suse"}, "OpenSUSE"},
                       {{"rocky"}, "Rocky"},
                       {{"arch"}, "Arch"}};
  for (const auto& row : table)
    for (const char* k : row.keys)
      if (lower.find(k) != std::string::npos) return std::string(row.shown);
  return name;
}

SystemInfo collect_system_info() {
  SystemInfo info;
  info.is_wsl = wsl_test();
  info.os = info.is_wsl ? "Linux (WSL)" : "Linux";
  GpuProbeFn probe;
  {
    std::lock_guard lock(g_mutex);
    // Copied so that the probe runs without the lock: a slow one does not hold up the setters, and
    // one that calls set_gpu_probe does not deadlock.
    probe = probe_slot();
  }
  if (probe) {
    if (auto gpu = probe()) {
      info.gpu_name = gpu->name;
      info.gpu_vram_mb = static_cast<std::uint32_t>(gpu->vram_mb);
    }
  }
  info.build_date = fmt::format("{} ({})", MURMUR_VERSION, MURMUR_BUILD_DATE);
  info.cpu_arch = cpu_arch();
  std::filesystem::path os_release;
  {
    std::lock_guard lock(g_mutex);
    os_release = os_release_slot();
  }
  // An unreadable file is no error; both distribution fields just stay unset.
  if (auto text = core::fs::read_file(os_release)) {
    auto r = parse_os_release(*text);
    if (r.name) info.linux_distro = distro_display_name(*r.name);
    info.linux_distro_version = r.version_id;
  }
  return info;
}

std::expected<void, std::string> validate_url_scheme(std::string_view url) {
  const char* ws = " \t\r\n\v\f";
  auto b = url.find_first_not_of(ws);
  std::string_view trimmed = b == std::string_view::npos
                                 ? std::string_view{}
                                 : url.substr(b, url.find_last_not_of(ws) - b + 1);
  std::string lower(trimmed);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:"))
    return {};
  return std::unexpected(fmt::format(
      "Refusing to open URL with disallowed scheme (only http/https/mailto): {}", trimmed));
}

// Outside quotes, a caret makes cmd.exe take the next character literally; without it, & would end
// the command and begin another. "?x=1&y=2" becomes "?x=1^&y=2". Characters that a caret cannot
// protect are left to needs_rundll32.
std::string escape_for_cmd(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (c == '^' || c == '&' || c == '|' || c == '<' || c == '>') out += '^';
    out += c;
  }
  return out;
}

bool needs_rundll32(std::string_view url) {
  // Read as unsigned, so the bytes of non-ASCII UTF-8 text stay above 0x7F and are not mistaken
  // for control characters.
  for (unsigned char c : url)
    if (c == '%' || c == '!' || c == '"' || c < 0x20 || c == 0x7F) return true;
  return false;
}

std::expected<nlohmann::ordered_json, std::string> get_system_info() {
  return to_json(collect_system_info());
}

std::expected<nlohmann::json, std::string> is_wsl_environment() {
  return nlohmann::json(wsl_test());
}

std::expected<nlohmann::json, std::string> open_url_linux(const std::string& url) {
  return open_detached(url, "xdg-open", "Opening URL via xdg-open: {}",
                       "Failed to open URL via xdg-open: {}");
}

std::expected<nlohmann::json, std::string> open_url_mac(const std::string& url) {
  return open_detached(url, "open", "Opening URL via open (macOS): {}",
                       "Failed to open URL via open: {}");
}

std::expected<nlohmann::json, std::string> open_url_wsl(const std::string& url) {
  if (auto ok = validate_url_scheme(url); !ok) return std::unexpected(ok.error());
  log::info(kLogTarget, "Opening URL in Windows browser (WSL): {}", url);
  const auto cwd = wsl_cwd();
  // cmd.exe expands %VAR% and !VAR! and ends quoting at '"' whatever the caret escaping,
  // so such URLs (percent-encoded sign-in links among them) go straight to rundll32.
  if (!needs_rundll32(url)) {
    process::SpawnOptions o;
    // `start` takes a first quoted argument as the window title, so the argument before the URL
    // fills that place.
    o.argv = {"cmd.exe", "/c", "start", "", escape_for_cmd(url)};
    o.cwd = cwd;
    auto out = process::run(o);
    if (!out) return std::unexpected("Failed to launch cmd.exe: " + out.error());
    // Only a non-zero exit goes on to rundll32; a cmd.exe that could not be run at all has already
    // returned an error.
    if (out->status == 0) return nlohmann::json(nullptr);
    log::warn(kLogTarget, "cmd.exe start failed (exit {}), trying rundll32 fallback",
              describe_status(out->status));
  }
  // The URL goes unescaped because cmd.exe does not parse it here, and carets would become part of
  // the address. Success means only that rundll32 was started.
  if (auto ok = launch_detached({"rundll32.exe", "url.dll,FileProtocolHandler", url}, cwd); !ok)
    return std::unexpected("Failed to open URL in Windows browser: " + ok.error());
  return nlohmann::json(nullptr);
}

std::expected<nlohmann::json, std::string> open_url_windows(const std::string& url) {
  (void)url;
  return std::unexpected(std::string("open_url_windows is only available on Windows"));
}

std::expected<nlohmann::json, std::string> copy_to_windows_clipboard(const std::string& text) {
  // A clip.exe that exits early must give an error, not kill us with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  process::SpawnOptions o;
  o.argv = {"clip.exe"};
  o.pipe_stdin = true;
  auto child = process::spawn(o);
  if (!child) return std::unexpected("Failed to spawn clip.exe: " + child.error());
  std::size_t off = 0;
  // A write may take only part of the text: after 4096 of 10000 bytes, the next one begins at 4096
  // with 5904 left. Empty text skips the loop, and clip.exe just sees the end of its input.
  while (off < text.size()) {
    ssize_t n = ::write(child->stdin_fd(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before the pipe is closed and the child waited for, as either call
      // may overwrite errno.
      std::string why = n == 0 ? "failed to write whole buffer" : std::strerror(errno);
      child->close_stdin();
      child->wait();
      return std::unexpected("Failed to write to clip.exe: " + why);
    }
    off += static_cast<std::size_t>(n);
  }
  // Must come before the wait: clip.exe reads until end of input, so with the pipe still open both
  // sides would wait for each other.
  child->close_stdin();
  int status = child->wait();
  if (status < 0)
    return std::unexpected(std::string("Failed to wait for clip.exe: ") + std::strerror(errno));
  if (status != 0)
    return std::unexpected("clip.exe exited with status: " + describe_status(status));
  log::info(kLogTarget, "📋 Copied to Windows clipboard via clip.exe");
  return nlohmann::json(nullptr);
}

}  // namespace murmurline::audio::system_info
