/*
 * Picks a speech model from the GPU memory size, ONNX Runtime availability and the user's locale,
 * and can store the choice in the settings. The facts are gathered first and handed to
 * recommend_model_for_vram, which decides from its arguments alone. One command only reports the
 * result, two save it, and the reset puts back the state in which automatic detection runs again.
 * The stored auto-detected flag and model name together decide whether a later automatic run may
 * replace the model.
 */
#include "transcription/model_detection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "core/log.hpp"
#include "gpu_probe/gpu_probe.hpp"
#include "models/catalogue.hpp"
#include "murmur_base/text.hpp"
#include "onnx/runtime.hpp"
#include "settings/settings.hpp"
#include "transcription/settings_access.hpp"

namespace murmurline::transcription {
namespace {

constexpr const char* kTarget = "murmurline_lib::commands::model_detection";
constexpr const char* kEou = "parakeet-eou-120m";
constexpr const char* kTdt = "parakeet-tdt-0.6b-v3";
constexpr const char* kQwen = "qwen3-asr-0.6b";

using murmur::base::ascii_lower;

// The template arrives at run time, so fmt cannot check it while compiling: it must hold one plain
// {} for the number. A missing size prints as 0, but the callers below reach this only in tiers
// that have a size.
std::string with_mb(const char* tmpl, std::optional<std::uint32_t> mb) {
  return fmt::format(fmt::runtime(tmpl), mb.value_or(0));
}

struct SystemFacts {
  std::optional<std::string> gpu_name;
  std::optional<std::uint32_t> vram_mb;
};

// Both fields stay empty when the cached probe has no GPU to report; an empty vram_mb later
// becomes VramTier::None.
SystemFacts collect_system_facts() {
  SystemFacts f;
  if (auto g = gpu_probe::gpu_probe_cached()) {
    f.gpu_name = g->name;
    // Clamped before narrowing, since a bare cast would wrap: 4294967297 MB would turn into 1 and
    // land in the lowest tier instead of the top one.
    f.vram_mb = static_cast<std::uint32_t>(std::min<std::uint64_t>(g->vram_mb, UINT32_MAX));
  }
  return f;
}

// Quotes and backslashes are escaped so the logged value stays unambiguous: a"b prints as
// Some("a\"b").
std::string debug_opt_str(const std::optional<std::string>& s) {
  if (!s) return "None";
  std::string out = "Some(\"";
  for (char c : *s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

// Gathers, decides and logs, but saves nothing. The callers store the choice and set
// was_auto_detected themselves once the write has succeeded.
ModelRecommendation detect() {
  auto facts = collect_system_facts();
  bool ort = onnx::ort_available();
  core::log::info(
      kTarget, "Model auto-detection: GPU={}, VRAM={}MB, ORT={}", debug_opt_str(facts.gpu_name),
      facts.vram_mb ? fmt::format("Some({})", *facts.vram_mb) : std::string("None"), ort);
  auto rec = recommend_model_for_vram(facts.vram_mb, ort, is_non_english_locale());
  core::log::info(kTarget, "Model auto-detection: selected {} (tier: {}, reason: {})", rec.model_id,
                  vram_tier_log_name(rec.vram_tier), rec.reason);
  return rec;
}

}  // namespace

// Each bound belongs to the tier above it: 1999 is Insufficient, 2000 is Low, 5999 is Medium, 6000
// is High and 8000 is Premium. A reading of 0 is Insufficient; None is kept for a missing reading.
VramTier vram_tier(std::optional<std::uint32_t> mb) {
  if (!mb) return VramTier::None;
  if (*mb < 2000) return VramTier::Insufficient;
  if (*mb < 4000) return VramTier::Low;
  if (*mb < 6000) return VramTier::Medium;
  if (*mb < 8000) return VramTier::High;
  return VramTier::Premium;
}

// The enumerator's value indexes the table, so both name tables must follow the order of VramTier.
// A new tier without a name at its position would shift the names or read past the end.
const char* vram_tier_name(VramTier t) {
  static constexpr const char* names[] = {"none",   "insufficient", "low",
                                          "medium", "high",         "premium"};
  return names[static_cast<int>(t)];
}
const char* vram_tier_log_name(VramTier t) {
  static constexpr const char* names[] = {"None",   "Insufficient", "Low",
                                          "Medium", "High",         "Premium"};
  return names[static_cast<int>(t)];
}

nlohmann::ordered_json ModelRecommendation::to_json() const {
  nlohmann::ordered_json j;
  j["model_id"] = model_id;
  // The key is present even without a reading, as an explicit null.
  j["vram_mb"] = vram_mb ? nlohmann::ordered_json(*vram_mb) : nlohmann::ordered_json(nullptr);
  j["vram_tier"] = vram_tier_name(vram_tier);
  j["reason"] = reason;
  j["was_auto_detected"] = was_auto_detected;
  return j;
}

// The locale matters only with ONNX Runtime present and at least the Medium tier. With it, 5000 MB
// gives the Qwen model for a non-English system and the 120M Parakeet for an English one; 7000 MB
// gives Qwen or Parakeet TDT. Without it, the tier alone decides.
ModelRecommendation recommend_model_for_vram(std::optional<std::uint32_t> mb, bool ort,
                                             bool non_english) {
  ModelRecommendation r;
  r.vram_mb = mb;
  r.vram_tier = vram_tier(mb);
  if (ort) {
    constexpr const char* kQwenReason =
        "{} MB VRAM + non-English system - Qwen3-ASR 0.6B (52 languages incl. Chinese)";
    switch (r.vram_tier) {
      case VramTier::None:
        r.model_id = kEou, r.reason = "No GPU detected - using Parakeet Lite 120M (runs on CPU)";
        break;
      case VramTier::Insufficient:
        r.model_id = kEou,
        r.reason = with_mb("Limited VRAM ({} MB) - using Parakeet Lite 120M", mb);
        break;
      case VramTier::Low:
        r.model_id = kEou,
        r.reason = with_mb("{} MB VRAM - Parakeet Lite 120M for stable performance", mb);
        break;
      case VramTier::Medium:
        if (non_english) {
          r.model_id = kQwen, r.reason = with_mb(kQwenReason, mb);
        } else {
          r.model_id = kEou,
          r.reason = with_mb("{} MB VRAM - Parakeet Lite 120M (Parakeet TDT needs 6GB+)", mb);
        }
        break;
      case VramTier::High:
      case VramTier::Premium:
        if (non_english) {
          r.model_id = kQwen, r.reason = with_mb(kQwenReason, mb);
        } else {
          r.model_id = kTdt,
          r.reason = with_mb("{} MB VRAM - Parakeet TDT 0.6B (25 languages, highest accuracy)", mb);
        }
        break;
    }
    return r;
  }
  // Set ahead of the switch as the answer for each tier but Premium, which overrides it.
  r.model_id = "distil-large-v3";
  switch (r.vram_tier) {
    case VramTier::None:
      r.reason = "No GPU detected - using distil-large-v3 (smallest available model)";
      break;
    case VramTier::Insufficient:
      r.reason = with_mb("Limited VRAM ({} MB) - using distil-large-v3", mb);
      break;
    case VramTier::Low:
      r.reason = with_mb("{} MB VRAM detected - distil-large-v3 for stable performance", mb);
      break;
    case VramTier::Medium:
      r.reason =
          with_mb("{} MB VRAM detected - distil-large-v3 offers best speed/quality balance", mb);
      break;
    case VramTier::High:
      r.reason = with_mb(
          "{} MB VRAM detected - distil-large-v3 recommended (turbo available in settings)", mb);
      break;
    case VramTier::Premium:
      r.model_id = "whisper-large-v3-turbo";
      r.reason = with_mb("{} MB VRAM detected - whisper-large-v3-turbo for maximum quality", mb);
      break;
  }
  return r;
}

std::optional<std::string> user_locale() {
  std::optional<std::string> raw;
  if (const char* l = std::getenv("LANGUAGE"); l && *l) {
    std::string first(l);
    // With no colon, find gives npos and the whole value is kept; "de:en" gives "de". A leading
    // colon leaves an empty first entry, and the search moves on to the next variables.
    first = first.substr(0, first.find(':'));
    if (!first.empty()) raw = first;
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (raw) break;
    if (const char* v = std::getenv(var); v && *v) raw = v;
  }
  if (!raw) return std::nullopt;
  // Example: "zh_CN.UTF-8" becomes "zh-CN", the form the locale tests below expect.
  std::string s = raw->substr(0, raw->find_first_of(".@"));
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// An unknown locale counts as English, so a missing setting does not steer the choice to the
// multilingual model. The "c." and "en_" forms cover callers that pass a raw value not shaped by
// user_locale.
bool is_non_english_locale(const std::optional<std::string>& locale) {
  if (!locale) return false;
  std::string l = ascii_lower(*locale);
  bool english = l == "posix" || l == "c" || l.starts_with("c.") || l == "en" ||
                 l.starts_with("en-") || l.starts_with("en_");
  return !english;
}

bool is_non_english_locale() { return is_non_english_locale(user_locale()); }

bool is_simplified_chinese_locale(const std::optional<std::string>& locale) {
  if (!locale || locale->empty()) return false;
  std::string l = ascii_lower(*locale);
  if (l.size() == 1 || !l.starts_with("zh")) return false;
  // The script tag is tested before the region because it outranks it: "zh-Hans-TW" is simplified
  // and "zh-Hant-CN" is not. A bare "zh" matches neither and yields false.
  if (l.find("hans") != std::string::npos) return true;
  if (l.find("hant") != std::string::npos) return false;
  for (const char* region : {"cn", "sg", "my"}) {
    if (l.starts_with(fmt::format("zh-{}", region)) || l.starts_with(fmt::format("zh_{}", region)))
      return true;
  }
  return false;
}

std::expected<nlohmann::ordered_json, std::string> get_model_recommendation() {
  auto facts = collect_system_facts();
  return recommend_model_for_vram(facts.vram_mb, onnx::ort_available(), is_non_english_locale())
      .to_json();
}

std::expected<nlohmann::ordered_json, std::string> maybe_auto_detect_model() {
  auto s = settings_access().load();
  if (!s) return std::unexpected(s.error());
  // A stored model that cannot run without the missing runtime overrides both skip rules below,
  // even if the user picked it.
  bool force = models::catalogue_model_needs_ort(s->model) && !onnx::ort_available();
  if (force) {
    core::log::warn(
        kTarget,
        "Model auto-detection: current model '{}' requires ONNX Runtime which is unavailable - "
        "forcing re-detection",
        s->model);
  }
  if (s->auto_detected_model && !force) {
    core::log::info(kTarget, "Model auto-detection: skipping (already auto-detected)");
    return nullptr;
  }
  // A model other than the default is taken as the user's own choice and left alone.
  if (s->model != settings::kDefaultModel && !force) {
    core::log::info(kTarget, "Model auto-detection: skipping (user selected {} manually)",
                    s->model);
    return nullptr;
  }
  core::log::info(kTarget, "Model auto-detection: running detection (force_ort_redetect={})",
                  force);
  auto rec = detect();
  bool simplified = is_simplified_chinese_locale(user_locale());
  if (simplified) {
    core::log::info(
        kTarget,
        "Model auto-detection: Simplified-Chinese locale - defaulting script to Simplified");
  }
  // Only these fields are assigned; chinese_script keeps its value on other locales.
  auto w = settings_access().update([&](settings::AppSettings& a) {
    a.model = rec.model_id;
    a.auto_detected_model = true;
    if (simplified) a.chinese_script = "simplified";
  });
  if (!w) return std::unexpected(w.error());
  rec.was_auto_detected = true;
  return rec.to_json();
}

// Ignores the flag and any manual choice, and unlike maybe_auto_detect_model leaves chinese_script
// alone.
std::expected<nlohmann::ordered_json, std::string> force_auto_detect_model() {
  core::log::info(kTarget, "Model auto-detection: forced re-detection");
  auto rec = detect();
  auto w = settings_access().update([&](settings::AppSettings& a) {
    a.model = rec.model_id;
    a.auto_detected_model = true;
  });
  if (!w) return std::unexpected(w.error());
  rec.was_auto_detected = true;
  return rec.to_json();
}

std::expected<nlohmann::ordered_json, std::string> reset_model_detection() {
  // Both fields must go back together: a set flag or a non-default model would each make the next
  // maybe_auto_detect_model skip.
  auto w = settings_access().update([](settings::AppSettings& a) {
    a.auto_detected_model = false;
    a.model = settings::kDefaultModel;
  });
  if (!w) return std::unexpected(w.error());
  core::log::info(kTarget, "Model auto-detection: reset to defaults");
  return nullptr;
}

}  // namespace murmurline::transcription
