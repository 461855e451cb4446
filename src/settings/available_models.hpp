#pragma once
// The two quantized GGUF Whisper models the tensor-library engine runs.
#include <cstdint>
#include <string>

namespace murmurline::settings {

enum class WhisperModelSize { Medium, Large };

const char* whisper_model_size_name(WhisperModelSize size);  // "medium", "large"

struct AvailableModelEntry {
  WhisperModelSize size;
  std::string display_name;
  std::string description;
  std::string model_name;    // hub repository id
  std::string download_url;  // hub base address + "/" + model_name
  std::string model_filename;
  std::uint64_t expected_size_mb;
  std::string parameters;
  std::string relative_speed;
  std::string quality;
  float min_gpu_vram_gb;
  std::string recommended_gpu;
  std::string compute_type;
};

AvailableModelEntry available_model_entry(WhisperModelSize size);

}  // namespace murmurline::settings
