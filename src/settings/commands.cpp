/*
 * Carries out the settings commands: reading, replacing the whole record, patching single fields,
 * and switching the MCP server or the interface language. Input is parsed first, then compared
 * with the stored record to decide which telemetry to send, and written through persist_settings
 * or update_settings. The patch command and the MCP switch also start or stop the IPC server and
 * emit `settings-changed` with a null payload, so listeners have to read the new values
 * themselves. Commands without data to return answer with JSON null.
 */
#include "settings/commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/events.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "settings/hooks.hpp"
#include "settings/json_form.hpp"
#include "settings/settings.hpp"
#include "settings/text.hpp"

namespace murmurline::settings {

namespace {
using core::json_read::invalid_args;

constexpr const char* kLog = "murmurline_lib::settings";

void emit_settings_changed() {
  try {
    core::events::emit("settings-changed", nullptr);
  } catch (...) {
    // A failure to tell the windows does not undo a stored change.
  }
}

// Two unset modes are equal, while an unset mode and an empty string differ.
bool same_recording_mode(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

// "telemetry_disabled" goes straight to the queue (the settings gate is already off), but it
// is still usage data: the environment opt-out keeps it from being queued.
void queue_telemetry_disabled() {
  if (hooks::call::telemetry_client_set() && !hooks::call::telemetry_opted_out())
    hooks::call::enqueue_telemetry_event("telemetry_disabled");
}

}  // namespace

// Uses load_settings rather than the cached variant, so an unreadable file is reported as an error
// instead of being shown as defaults.
std::expected<std::string, std::string> get_settings() {
  auto s = load_settings();
  if (!s) return std::unexpected(s.error());
  return serialize_app_settings(*s);
}

std::expected<nlohmann::json, std::string> save_settings(const nlohmann::json& settings) {
  auto incoming = deserialize_app_settings(settings);
  if (!incoming)
    return std::unexpected(invalid_args("settings", "save_settings", incoming.error()));
  AppSettings next = std::move(*incoming);

  // The comparison has to come before persist_settings, which replaces the cached record;
  // afterwards no difference would be left to find. If the stored record cannot be loaded, the
  // change events are skipped and the save goes on.
  if (auto stored = load_settings()) {
    if (stored->model != next.model) hooks::call::track_model_changed(next.model);
    if (stored->telemetry_enabled && !next.telemetry_enabled) queue_telemetry_disabled();
    bool watched = stored->output_to != next.output_to ||
                   !same_recording_mode(stored->recording_mode, next.recording_mode) ||
                   stored->remove_filler_words != next.remove_filler_words ||
                   stored->use_numeric_digits != next.use_numeric_digits ||
                   stored->append_space_incomplete != next.append_space_incomplete ||
                   stored->transform_enabled != next.transform_enabled ||
                   stored->language != next.language;
    if (watched) hooks::call::track_settings_saved(next);
  }
  if (hooks::call::telemetry_client_set()) hooks::call::flush_telemetry_queue();

  next.hotkey = text::to_lower(next.hotkey);
  next.hotkey_aliases = normalize_hotkey_aliases(std::move(next.hotkey_aliases));
  // Out-of-range numbers are pulled to the nearest limit, not refused: a threshold of 180 is
  // stored as 100, a scale of 3.0 as 2.0 and one of 0.2 as 0.5.
  next.voice_threshold = std::min<std::uint8_t>(next.voice_threshold, 100);
  next.ui_scale_manual = std::clamp(next.ui_scale_manual, 0.5, 2.0);
  // Whatever is not exactly `manual` is stored as `auto`.
  if (next.ui_scale_mode != "manual") next.ui_scale_mode = "auto";

  if (auto r = persist_settings(next); !r) return std::unexpected(r.error());
  return nullptr;
}

std::expected<std::string, std::string> update_settings_patch(const nlohmann::json& patch_json) {
  auto patch = read_settings_patch(patch_json);
  if (!patch) return std::unexpected(invalid_args("patch", "update_settings_patch", patch.error()));

  // A copy, because update_settings changes the cached record in place. When loading fails, the
  // defaults serve as the previous values.
  const AppSettings previous = load_settings_cached();
  // A field missing from the patch never counts as changed, nor does one sent with its current
  // value. These flags and new_model are worked out now because the update below moves the patch's
  // contents away.
  const bool model_changed = patch->model && *patch->model != previous.model;
  const std::string new_model = patch->model.value_or("");
  const bool telemetry_off =
      patch->telemetry_enabled && !*patch->telemetry_enabled && previous.telemetry_enabled;
  const bool watched =
      (patch->output_to && *patch->output_to != previous.output_to) ||
      (patch->recording_mode && *patch->recording_mode != previous.recording_mode) ||
      (patch->language && *patch->language != previous.language) ||
      (patch->remove_filler_words && *patch->remove_filler_words != previous.remove_filler_words) ||
      (patch->use_numeric_digits && *patch->use_numeric_digits != previous.use_numeric_digits) ||
      (patch->append_space_incomplete &&
       *patch->append_space_incomplete != previous.append_space_incomplete) ||
      (patch->transform_enabled && *patch->transform_enabled != previous.transform_enabled);
  const bool ipc_changed =
      patch->mcp_server_enabled && *patch->mcp_server_enabled != previous.mcp_server_enabled;

  // The callback runs under the cache's write lock, which is not recursive: calling load_settings
  // or persist_settings inside it would deadlock. The hooks therefore run after it returns, and a
  // failed save triggers none of them.
  auto applied = update_settings(
      [&](AppSettings& cached) { apply_patch_to_settings_cache(std::move(*patch), cached); });
  if (!applied) return std::unexpected(applied.error());

  // Read back instead of reusing the patch, so that the hooks, the log and the reply get the
  // record as it was stored.
  const AppSettings result = load_settings_cached();
  if (ipc_changed) {
    if (result.mcp_server_enabled) {
      // The patch is already saved, so a server that fails to start is only logged and the command
      // still succeeds.
      if (auto started = hooks::call::start_ipc_server(); !started)
        core::log::error(kLog, "ipc: failed to start after settings patch: {}", started.error());
    } else {
      hooks::call::stop_ipc_server();
    }
  }
  if (model_changed) hooks::call::track_model_changed(new_model);
  if (telemetry_off) queue_telemetry_disabled();
  if (watched) hooks::call::track_settings_saved(result);
  // Flushed last, so that a `telemetry_disabled` event queued just above is already in the queue.
  if (hooks::call::telemetry_client_set()) hooks::call::flush_telemetry_queue();
  emit_settings_changed();
  core::log::info(kLog, "[settings] patch applied: model={} language={} ui_locale={}", result.model,
                  result.language, result.ui_locale);
  return serialize_app_settings(result);
}

std::expected<nlohmann::json, std::string> set_mcp_server_enabled(bool enabled) {
  auto saved = update_settings([&](AppSettings& s) { s.mcp_server_enabled = enabled; });
  if (!saved)
    return std::unexpected(fmt::format("Failed to save mcp_server_enabled: {}", saved.error()));
  if (enabled) {
    // Unlike in the patch command, a failed start is returned to the caller. The flag is already
    // stored by then, and no change event is emitted.
    if (auto started = hooks::call::start_ipc_server(); !started)
      return std::unexpected(started.error());
  } else {
    hooks::call::stop_ipc_server();
  }
  emit_settings_changed();
  return nullptr;
}

std::expected<nlohmann::json, std::string> get_language_setting() {
  auto s = load_settings();
  if (!s) return std::unexpected(s.error());
  // English is reported as null, so a caller must read null as `en` and not as a missing setting.
  if (s->ui_locale == "en") return nullptr;
  return s->ui_locale;
}

std::expected<nlohmann::json, std::string> save_language_setting(const std::string& language) {
  // The text is stored as given, without a check against known locales.
  auto saved = update_settings([&](AppSettings& s) { s.ui_locale = language; });
  if (!saved) return std::unexpected(saved.error());
  return nullptr;
}

}  // namespace murmurline::settings
