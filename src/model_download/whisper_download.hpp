#pragma once
// Downloads of the quantized Whisper models of the available-model list: one GGUF weights
// file plus side files, into the hub cache layout.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "model_download/fetch_error.hpp"
#include "settings/available_models.hpp"

namespace murmurline::model_download {

// The start payload: the entry's thirteen fields in order.
nlohmann::ordered_json available_model_entry_json(const settings::AvailableModelEntry& entry);

// "large", "distil-large-v3" -> large; "medium", "whisper-medium" -> medium. The entry's
// download_url names the hub currently configured (hub_base()).
std::optional<settings::AvailableModelEntry> available_model_entry_for_id(std::string_view id);

// The address files are fetched from, derived from an entry's download_url.
std::string whisper_file_base(std::string_view download_url);

void emit_model_now_exists();

// Downloads the entry for `id` (or the settings' model when none is given). The caller holds
// the download lock.
// A cancel ends it without an error; every error is of kind Other.
std::expected<void, FetchError> download_whisper_model_files(const std::optional<std::string>& id);

}  // namespace murmurline::model_download
