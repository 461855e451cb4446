#pragma once
// System information and the platform commands that reach the host system.
//
// Commands:
//   get_system_info()                    -> SystemInfo as ordered JSON (keys in field order)
//   is_wsl_environment()                 -> bool
//   open_url_linux(url), open_url_mac(url), open_url_wsl(url), open_url_windows(url) -> null
//   copy_to_windows_clipboard(text)      -> null
// Every program is started with an argv vector, never through a shell.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace murmurline::audio::system_info {

inline constexpr const char* kLogTarget = "murmurline_lib::commands::recording";

struct GpuInfo {
  std::string name;
  std::uint64_t vram_mb = 0;
};
// The GPU probe behind the system information: gpu_probe_cached() unless replaced (tests);
// an empty function means no GPU.
using GpuProbeFn = std::function<std::optional<GpuInfo>()>;
void set_gpu_probe(GpuProbeFn probe);

struct SystemInfo {
  std::string os;
  bool is_wsl = false;
  std::optional<std::string> gpu_name;
  std::optional<std::uint32_t> gpu_vram_mb;
  std::string build_date;
  std::string cpu_arch;
  std::optional<std::string> linux_distro;
  std::optional<std::string> linux_distro_version;
};
nlohmann::ordered_json to_json(const SystemInfo& info);

SystemInfo collect_system_info();
// WSL_DISTRO_NAME (valid UTF-8, empty counts), else WSL_INTEROP, else the WSLg socket.
bool wsl_test();

struct OsRelease {
  std::optional<std::string> name;
  std::optional<std::string> version_id;
};
OsRelease parse_os_release(std::string_view text);
std::optional<std::string> distro_display_name(const std::string& name);

std::expected<void, std::string> validate_url_scheme(std::string_view url);
// "&" -> "^&" and the like, with "^" itself escaped first.
std::string escape_for_cmd(std::string_view url);
// URLs that cmd.exe would re-interpret whatever the escaping (%, !, ", control characters).
bool needs_rundll32(std::string_view url);

// Ordered JSON: the keys keep the order of SystemInfo.
std::expected<nlohmann::ordered_json, std::string> get_system_info();
std::expected<nlohmann::json, std::string> is_wsl_environment();
std::expected<nlohmann::json, std::string> open_url_linux(const std::string& url);
std::expected<nlohmann::json, std::string> open_url_mac(const std::string& url);
std::expected<nlohmann::json, std::string> open_url_wsl(const std::string& url);
std::expected<nlohmann::json, std::string> open_url_windows(const std::string& url);
std::expected<nlohmann::json, std::string> copy_to_windows_clipboard(const std::string& text);

namespace testing {
void set_os_release_path(std::filesystem::path path);  // default /etc/os-release
void set_wsl_helper_cwd(std::filesystem::path path);   // default /mnt/c
}  // namespace testing

}  // namespace murmurline::audio::system_info
