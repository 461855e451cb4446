/*
 * Answers small platform questions from the environment and file system, and hands URLs to an
 * external launcher program. Results travel as JSON values, with failures as plain strings in the
 * error side of the reply. The launcher name is the only mutable shared state and is read and
 * replaced under a mutex.
 */
#include "app/platform_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "audio/system_info.hpp"
#include "core/process.hpp"
#include "onnx/runtime.hpp"

namespace murmurline::app {
namespace {
std::mutex g_launcher_mutex;
std::string g_launcher = "xdg-open";

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// "de_DE.UTF-8@euro" becomes "de-DE". Without '.' or '@' the search gives npos and substr keeps
// the whole value.
std::string to_tag(const std::string& value) {
  std::string out = value.substr(0, value.find_first_of(".@"));
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}
}  // namespace

Reply is_wsl() {
  if (env_set("WSL_DISTRO_NAME") || env_set("WSL_INTEROP")) return true;
  // Covers a process whose environment lacks both variables: the path only has to exist, its file
  // type is not checked.
  struct stat st {};
  return ::stat("/mnt/wslg/PulseServer", &st) == 0;
}

Reply open_url(const std::string& url) {
  // The scheme is checked before anything is started, so a rejected URL never reaches the
  // launcher.
  if (auto ok = audio::system_info::validate_url_scheme(url); !ok)
    return std::unexpected(ok.error());
  core::process::SpawnOptions options;
  {
    // Held only while the name is copied, so starting the process does not block a change of
    // launcher.
    std::lock_guard lock(g_launcher_mutex);
    options.argv = {g_launcher, url};
  }
  options.null_stdin = false;
  auto child = core::process::spawn(options);
  if (!child) return std::unexpected("Failed to open URL: " + child.error());
  child->detach_reaped();
  return nullptr;
}

std::vector<std::string> user_locales() {
  std::vector<std::string> out;
  auto add = [&](const std::string& raw) {
    if (raw.empty()) return;
    std::string tag = to_tag(raw);
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  };
  if (const char* language = std::getenv("LANGUAGE"); language && *language) {
    std::string all = language;
    std::size_t start = 0;
    // For "de:en" the pieces start at 0 and 3, then start becomes 6, past the size of 5, and the
    // loop ends. Empty pieces, as in "de::en", are dropped by add.
    while (start <= all.size()) {
      auto end = all.find(':', start);
      if (end == std::string::npos) end = all.size();
      add(all.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(name); v && *v) add(v);
  }
  return out;
}

Reply get_system_locale() {
  auto list = user_locales();
  // No usable variable is a successful null reply, not an error.
  if (list.empty()) return nullptr;
  return list.front();
}

Reply check_ort_available() { return onnx::ort_available(); }

Reply set_dictation_key_remap(bool) { return nullptr; }

std::expected<nlohmann::ordered_json, std::string> get_cuda_plugin_status() {
  nlohmann::ordered_json out;
  out["installed"] = false;
  out["reason"] = "CUDA support disabled at compile time";
  return out;
}

Reply install_cuda_plugin() {
  return std::unexpected(std::string("CUDA support is disabled at compile time"));
}
Reply cancel_cuda_plugin_install() { return install_cuda_plugin(); }
Reply uninstall_cuda_plugin() { return install_cuda_plugin(); }

void set_url_launcher_for_tests(std::string program) {
  std::lock_guard lock(g_launcher_mutex);
  g_launcher = std::move(program);
}

}  // namespace murmurline::app
