#pragma once
// The custom-model commands as the dispatcher calls them. Each replies JSON, or as its error
// the wire text of CustomModelError ({"code":"...","message":"..."}); the one exception is a
// meta.json that exists but cannot be read in get_custom_model_info (plain text).
//
//   import_custom_model_from_file  sourcePath, companionDataPath (optional), displayName
//   import_custom_model_from_url   url, filePath
//   list_hf_onnx_files             url
//   select_custom_model            path
//   list_custom_models             —
//   get_custom_model_info          —
//   remove_custom_model            path
//   get_custom_model_dir_path      modelDirName
//   delete_custom_model_partial_download  modelDirName
//   check_custom_model_partial_download   modelDirName
//
// The imports block for their whole run (the dispatcher runs them as tasks).
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/command_error.hpp"

namespace murmurline::custom_models::commands {

using Reply = std::expected<nlohmann::ordered_json, std::string>;

Reply import_custom_model_from_file(const std::string& source_path,
                                    const std::optional<std::string>& companion_data_path,
                                    const std::string& display_name);
// A cancelled download's error is of kind "cancelled" (its text the CustomModelError's).
std::expected<nlohmann::ordered_json, core::CommandError> import_custom_model_from_url(
    const std::string& url, const std::string& file_path);
Reply list_hf_onnx_files(const std::string& url);
Reply select_custom_model(const std::string& path);
Reply list_custom_models();
Reply get_custom_model_info();
Reply remove_custom_model(const std::string& path);
Reply get_custom_model_dir_path(const std::string& model_dir_name);
Reply delete_custom_model_partial_download(const std::string& model_dir_name);
Reply check_custom_model_partial_download(const std::string& model_dir_name);

}  // namespace murmurline::custom_models::commands
