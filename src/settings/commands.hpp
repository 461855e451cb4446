#pragma once
// The settings commands of the pages, as plain functions for the dispatcher.
//
//   command                  arguments              reply
//   get_settings             -                      JSON text of the record (send as is)
//   save_settings            settings: any JSON     null
//   update_settings_patch    patch: any JSON        JSON text of the resulting record
//   set_mcp_server_enabled   enabled: bool          null
//   get_language_setting     -                      ui_locale string, or null for "en"
//   save_language_setting    language: string       null
//   get_available_models     -                      array of the two GGUF Whisper entries
//
// get_settings and update_settings_patch reply with ready JSON text because its number
// forms are fixed ("1.0", "1e16"); the dispatcher sends it unchanged. Argument-decoding
// errors of `settings` and `patch` are already in the dispatcher's form
// ("invalid args `patch` for command `update_settings_patch`: ...").
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace murmurline::settings {

std::expected<std::string, std::string> get_settings();
std::expected<nlohmann::json, std::string> save_settings(const nlohmann::json& settings);
std::expected<std::string, std::string> update_settings_patch(const nlohmann::json& patch);
std::expected<nlohmann::json, std::string> set_mcp_server_enabled(bool enabled);
std::expected<nlohmann::json, std::string> get_language_setting();
std::expected<nlohmann::json, std::string> save_language_setting(const std::string& language);
nlohmann::json get_available_models();

}  // namespace murmurline::settings
