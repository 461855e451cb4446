#pragma once
// Which models are on disk. The checks only look: they never delete or change a file, also
// not one that looks truncated (the pages offer deletion as its own action).
//
//   check_models_exist()          -> [[id, bool], ..., ["custom", bool]]
//   check_selected_model_exists() -> bool
//   check_whisper_model_exists()  -> bool | "Home directory not found"
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace murmurline::transcription {

std::expected<nlohmann::json, std::string> check_models_exist();
std::expected<nlohmann::json, std::string> check_selected_model_exists();
std::expected<nlohmann::json, std::string> check_whisper_model_exists();

// A model file ("model.bin", "model.safetensors", "pytorch_model.bin", "model.gguf") without
// its ".partial" twin.
bool has_complete_model_file(const std::filesystem::path& dir);

}  // namespace murmurline::transcription
