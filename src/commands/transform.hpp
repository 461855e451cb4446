#pragma once
// Grammar-model commands for the dispatcher (argument names as the pages send them):
//   transform_text(text, rules?)   -> corrected text | "Transform error: …" | "Task join error: …"
//   preload_transform_model()      -> null | "Preload error: …" | "Task join error: …"
//   is_transform_model_loaded()    -> true | false   (waits while a correction runs)
//   unload_transform_model()       -> null           (waits while a correction runs)
// transform_text and preload_transform_model run the model on the blocking pool.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace murmurline::commands::transform {

using Reply = std::expected<nlohmann::json, std::string>;

// `rules` is accepted and has no effect.
Reply transform_text(const std::string& text, const std::optional<std::string>& rules);
Reply preload_transform_model();
Reply is_transform_model_loaded();
Reply unload_transform_model();

}  // namespace murmurline::commands::transform
