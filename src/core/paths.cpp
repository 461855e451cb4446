/*
 * Resolves the home directory, the XDG base directories and the application's own folders. Each
 * result is built from the one below it, so a missing home travels up as nullopt unless an XDG
 * variable settles the path first. Nothing is created on disk.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace murmurline::core::paths {
namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home_dir() {
  if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
  // sysconf gives -1 when it has no fixed limit, hence the fallback size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // A user without an entry yields return code 0 and a null result, so both are checked.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      result->pw_dir[0] != '\0')
    return fs::path(result->pw_dir);
  return std::nullopt;
}

namespace {
// An empty or relative variable counts as unset.
std::optional<fs::path> xdg(const char* var, const char* fallback) {
  if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}
}  // namespace

std::optional<fs::path> config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> cache_dir() { return xdg("XDG_CACHE_HOME", ".cache"); }

std::optional<fs::path> app_local_data_dir() {
  auto d = data_dir();
  if (!d) return std::nullopt;
  return *d / kAppIdentifier;
}

std::optional<fs::path> app_log_dir() {
  auto d = app_local_data_dir();
  if (!d) return std::nullopt;
  return *d / "logs";
}

}  // namespace murmurline::core::paths
