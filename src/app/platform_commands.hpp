#pragma once
// Commands answered by the application itself (no other module owns them).
//
//   is_wsl()                          -> bool      (sync)
//   open_url(url: string)             -> null      (sync; xdg-open, one argv entry)
//   get_system_locale()               -> string | null (sync)
//   check_ort_available()             -> bool      (sync)
//   set_dictation_key_remap(enabled)  -> null      (sync; nothing to do on Linux)
//   get_cuda_plugin_status()          -> {installed: false, reason}
//   install_cuda_plugin / cancel_cuda_plugin_install / uninstall_cuda_plugin -> error
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace murmurline::app {

using Reply = std::expected<nlohmann::json, std::string>;

Reply is_wsl();
Reply open_url(const std::string& url);
Reply get_system_locale();
Reply check_ort_available();
Reply set_dictation_key_remap(bool enabled);
std::expected<nlohmann::ordered_json, std::string> get_cuda_plugin_status();
Reply install_cuda_plugin();
Reply cancel_cuda_plugin_install();
Reply uninstall_cuda_plugin();

// LANGUAGE entries, then LC_ALL, LC_MESSAGES, LANG; cut at '.'/'@', '_' -> '-', no repeats.
std::vector<std::string> user_locales();

// The launcher open_url starts; tests point it at a recorder.
void set_url_launcher_for_tests(std::string program);

}  // namespace murmurline::app
