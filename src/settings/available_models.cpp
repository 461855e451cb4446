/*
 * Holds the fixed catalogue of two Whisper models and turns it into the JSON list offered for
 * selection. available_model_entry is the one source of the data; get_available_models copies a
 * subset of its fields and leaves out the repository, address, file name, parameters and compute
 * type.
 */
#include "settings/available_models.hpp"

#include <nlohmann/json.hpp>

#include "settings/commands.hpp"

#ifndef MURMURLINE_HUB_BASE
// The build may define these macros itself to point at another hub or repository; the values here
// apply only when it does not.
#define MURMURLINE_HUB_BASE "https://huggingface.co"
#endif
#ifndef MURMURLINE_REPO_WHISPER_MEDIUM
#define MURMURLINE_REPO_WHISPER_MEDIUM "brightfold/whisper-medium-GGUF"
#endif
#ifndef MURMURLINE_REPO_WHISPER_LARGE
#define MURMURLINE_REPO_WHISPER_LARGE "brightfold/whisper-large-v3-turbo-GGUF"
#endif

namespace murmurline::settings {

const char* whisper_model_size_name(WhisperModelSize size) {
  return size == WhisperModelSize::Medium ? "medium" : "large";
}

// The initialisers are matched to the struct's fields by position, and most are strings, so two
// swapped ones still compile: speed comes before quality. The size also appears in the label text,
// so 444 must be changed in both places.
AvailableModelEntry available_model_entry(WhisperModelSize size) {
  const std::string base = MURMURLINE_HUB_BASE;
  if (size == WhisperModelSize::Medium) {
    return {size,
            "Medium GGUF Quantized (~444MB)",
            "Quantized medium model for fast inference.",
            MURMURLINE_REPO_WHISPER_MEDIUM,
            base + "/" + MURMURLINE_REPO_WHISPER_MEDIUM,
            "model-q4k.gguf",
            444,
            "769M Quantized",
            "~12-18x realtime",
            "Good (quantized)",
            1.5f,
            "RTX 3050+",
            "gguf_quantized"};
  }
  return {size,
          "Large-v3-Turbo GGUF Quantized (476MB)",
          "Quantized GGUF model for the tensor library: the best quality at the fastest speed.",
          MURMURLINE_REPO_WHISPER_LARGE,
          base + "/" + MURMURLINE_REPO_WHISPER_LARGE,
          "model.gguf",
          476,
          "1.5B Quantized",
          "~10-15x realtime",
          "Excellent (quantized)",
          2.0f,
          "RTX 3060+",
          "gguf_quantized"};
}

nlohmann::json get_available_models() {
  auto list = nlohmann::json::array();
  // This order is the order of the reply. The VRAM figures 1.5 and 2.0 widen to double exactly; a
  // value like 1.6f would show up as 1.600000023841858.
  for (auto size : {WhisperModelSize::Medium, WhisperModelSize::Large}) {
    auto e = available_model_entry(size);
    // nlohmann::json keeps object keys sorted, the order the reply is written in.
    list.push_back({{"value", whisper_model_size_name(e.size)},
                    {"label", e.display_name},
                    {"description", e.description},
                    {"size_mb", e.expected_size_mb},
                    {"quality", e.quality},
                    {"speed", e.relative_speed},
                    {"min_vram", static_cast<double>(e.min_gpu_vram_gb)},
                    {"recommended_gpu", e.recommended_gpu}});
  }
  return list;
}

}  // namespace murmurline::settings
