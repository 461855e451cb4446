#pragma once
// Choosing a speech model that suits the machine: GPU memory tier, ONNX Runtime
// availability and whether the user's locale is English.
//
// Commands (dispatcher wiring; no arguments):
//   get_model_recommendation()  -> ModelRecommendation
//   maybe_auto_detect_model()   -> ModelRecommendation or null (skipped)
//   force_auto_detect_model()   -> ModelRecommendation
//   reset_model_detection()     -> null
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace murmurline::transcription {

enum class VramTier { None, Insufficient, Low, Medium, High, Premium };
VramTier vram_tier(std::optional<std::uint32_t> vram_mb);
const char* vram_tier_name(VramTier t);      // "none", "insufficient", ...
const char* vram_tier_log_name(VramTier t);  // "None", "Insufficient", ...

struct ModelRecommendation {
  std::string model_id;
  std::optional<std::uint32_t> vram_mb;
  VramTier vram_tier = VramTier::None;
  std::string reason;
  bool was_auto_detected = false;
  nlohmann::ordered_json to_json() const;
};

ModelRecommendation recommend_model_for_vram(std::optional<std::uint32_t> vram_mb,
                                             bool ort_available, bool non_english);

// The user's first preferred locale: first entry of LANGUAGE, else LC_ALL, LC_MESSAGES,
// LANG (empty values skipped), cut at '.' or '@', '_' turned into '-'. nullopt when none.
std::optional<std::string> user_locale();
bool is_non_english_locale(const std::optional<std::string>& locale);
bool is_non_english_locale();
bool is_simplified_chinese_locale(const std::optional<std::string>& locale);

std::expected<nlohmann::ordered_json, std::string> get_model_recommendation();
std::expected<nlohmann::ordered_json, std::string> maybe_auto_detect_model();
std::expected<nlohmann::ordered_json, std::string> force_auto_detect_model();
std::expected<nlohmann::ordered_json, std::string> reset_model_detection();

}  // namespace murmurline::transcription
