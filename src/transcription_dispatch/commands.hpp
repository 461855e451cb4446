#pragma once
// Transcription commands for the pages. Each returns the JSON reply or the error text.
//
//   get_debug_logs()                         (debug_log.hpp)
//   preload_whisper_model()                  -> null | error; events model-preload-*
//   transcribe_audio(filePath: string)       -> string | "Transcription failed: {}"
//   get_models_dir()                         -> string
//   check_partial_download(modelType)        -> bool
//   delete_partial_download(modelType)       -> null
//   delete_model(modelType)                  -> null
//   clear_whisper_model_cache()              -> null
//   unload_model()                           -> null
//   check_models_exist()                     -> [[id, bool], ..., ["custom", bool]] (presence.hpp)
//   check_selected_model_exists()            -> bool
//   check_whisper_model_exists()             -> bool | "Home directory not found"
//   check_ort_available()                    -> bool
//
// cancel_model_download, download_whisper_model and switch_model_download are the model
// download module's.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace murmurline::transcription {

inline constexpr std::chrono::milliseconds kPreloadTimeLimit = std::chrono::seconds(60);
void set_preload_time_limit(std::chrono::milliseconds limit);  // tests shorten it

std::expected<nlohmann::json, std::string> preload_whisper_model();
// The model whose preload last succeeded (hosted ids are never stored).
std::optional<std::string> last_preloaded_model();
void clear_last_preloaded_model();

// A failure replies "Transcription failed: {message}" and sends "transcription_failed" with the
// failure's class (error_class of its kind, transcription/error.hpp).
std::expected<nlohmann::json, std::string> transcribe_audio(const std::string& file_path);

// Name of a catalogue model's repository folder in the hub cache ("models--a--b").
std::optional<std::string> model_type_dir_name(const std::string& model_id);
// Bytes of unfinished downloads ("*.partial") below dir, each logged.
std::uint64_t dir_size_recursive(const std::filesystem::path& dir);

std::expected<nlohmann::json, std::string> get_models_dir();
std::expected<nlohmann::json, std::string> check_partial_download(const std::string& model_type);
std::expected<nlohmann::json, std::string> delete_partial_download(const std::string& model_type);
std::expected<nlohmann::json, std::string> delete_model(const std::string& model_type);
std::expected<nlohmann::json, std::string> clear_whisper_model_cache();
std::expected<nlohmann::json, std::string> unload_model();
std::expected<nlohmann::json, std::string> check_ort_available();

}  // namespace murmurline::transcription
