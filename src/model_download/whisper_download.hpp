#pragma once
// Downloads of the quantized Whisper models of the available-model list: one GGUF weights
// file plus side files, into the hub cache layout.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace murmurline::model_download {

struct AvailableModelEntry {
  std::string size;  // "medium" or "large"
  std::string display_name;
  std::string description;
  std::string model_name;    // hub repository id
  std::string download_url;  // hub address, "/", repository id
  std::string model_filename;
  std::uint64_t expected_size_mb = 0;
  std::string parameters;
  std::string relative_speed;
  std::string quality;
  float min_gpu_vram_gb = 0;
  std::string recommended_gpu;
  std::string compute_type;

  nlohmann::ordered_json to_json() const;  // the thirteen keys in this order
};

enum class WhisperSize { Medium, Large };
AvailableModelEntry available_model_entry(WhisperSize size);
// "large", "distil-large-v3" -> large; "medium", "whisper-medium" -> medium.
std::optional<AvailableModelEntry> available_model_entry_for_id(std::string_view id);

// The address files are fetched from, derived from an entry's download_url.
std::string whisper_file_base(std::string_view download_url);

void emit_model_now_exists();

// Downloads the entry for `id` (or the settings' model when none is given). The caller holds
// the download lock.
std::expected<void, std::string> download_whisper_model_files(const std::optional<std::string>& id);

}  // namespace murmurline::model_download
