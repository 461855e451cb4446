#pragma once
// Cloud settings sync: the keys that travel between devices, their canonical hashed text,
// the snapshot for the pages, and the merge of a record received from the sync service.
//
// clang-format off
//   command                         arguments                             reply
//   cloud_settings_snapshot         -                                     JSON text {enabled, schema_version, hash, settings}
//   cloud_settings_apply            schemaVersion: u32, settings: any     JSON text {hash, changed, pending_model, pending_transform_model}
//   cloud_settings_apply_pending    kind: "transcription" | "transform"   the applied id, or null
//   cloud_settings_dismiss_pending  kind                                  null
// clang-format on
//
// The two ordered replies are ready JSON text (member order is fixed); `kind` decoding errors
// are already in the dispatcher's form.
#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "settings/fields.hpp"
#include "settings/settings.hpp"

namespace murmurline::settings::sync {

inline constexpr std::uint32_t kSchemaVersion = 1;

// Calls f(name, member) for the synced keys in the sync record's order; S is SyncableSettings or
// const.
template <class S, class F>
void visit_syncable_fields(S& s, F&& f) {
  settings::detail::visit_in_order<detail::kSyncNames, detail::kSyncMembers, detail::kSyncOrder>(s,
                                                                                                 f);
}

SyncableSettings syncable_settings_from_app_settings(const AppSettings& settings);
// Every synced key; a key without a value (and a non-finite ui_scale_manual) is null.
nlohmann::json syncable_settings_to_json_map(const SyncableSettings& settings);
// Compact; object members sorted by key with null members left out; floats in plain
// shortest form ("1", "0.0000001"); strings escaped like the settings JSON form.
void write_canonical_json(const nlohmann::json& value, std::string& out);
// SHA-256 of the canonical text, 64 lower-case hex digits.
std::expected<std::string, std::string> hash_syncable_settings(const SyncableSettings& settings);

// Strict reader of the service's record: only the synced keys, null means no value.
std::expected<SyncableSettings, std::string> read_syncable_settings(const nlohmann::json& settings);

struct CloudApplyResult {
  std::string hash;
  bool changed = false;
  std::optional<std::string> pending_model;
  std::optional<std::string> pending_transform_model;
};

// Whether a model id can be used here without a download ("custom" always can; a catalogue
// model when its files are complete; a hosted id when this device has its hosted API key;
// a Whisper id never).
bool is_model_installed(const std::string& id);

std::expected<CloudApplyResult, std::string> merge_settings_snapshot(
    std::uint32_t schema_version, const nlohmann::json& settings);

enum class PendingKind { Transcription, Transform };
// "transcription" / "transform", or the one-member object form {"transform": null}.
std::expected<PendingKind, std::string> read_pending_kind(const nlohmann::json& kind);

std::expected<std::string, std::string> cloud_settings_snapshot();
std::expected<std::string, std::string> cloud_settings_apply(std::uint32_t schema_version,
                                                             const nlohmann::json& settings);
std::expected<nlohmann::json, std::string> cloud_settings_apply_pending(const nlohmann::json& kind);
std::expected<nlohmann::json, std::string> cloud_settings_dismiss_pending(
    const nlohmann::json& kind);

}  // namespace murmurline::settings::sync
