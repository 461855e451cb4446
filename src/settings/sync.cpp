/*
 * Reduces the app settings to the keys that travel between devices, hashes them, and merges a
 * received record back in. On the way out, a copy of the cached settings becomes a
 * SyncableSettings, then canonical JSON, then a SHA-256 hash, so equal synced values give equal
 * hashes. On the way in, a record is checked, turned into a patch and applied through
 * update_settings, and the hashes before and after tell whether anything changed. A model id that
 * cannot be used here is parked in a pending field of the settings, from which a later command
 * applies or dismisses it. The settings cache holds all the lasting state.
 */
#include "settings/sync.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cmath>

#include "core/json_read.hpp"
#include "core/numfmt.hpp"
#include "models/catalogue.hpp"
#include "settings/commands.hpp"
#include "settings/json_form.hpp"

namespace murmurline::settings::sync {

namespace jr = core::json_read;

// ---- the record and its hash ---------------------------------------------------------

SyncableSettings syncable_settings_from_app_settings(const AppSettings& a) {
  SyncableSettings s;
// The field table is expanded with one copy statement per key, which the SYNC column keeps or
// drops. The same table drives the merge below, so both directions cover the same keys.
#define MURMURLINE_SETTINGS_TO_SYNC(KEY, TYPE, INIT, SYNC, PATCH) \
  MURMURLINE_SETTINGS_IF_SYNC_##SYNC(s.KEY = a.KEY;)
  MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_TO_SYNC)
#undef MURMURLINE_SETTINGS_TO_SYNC
  return s;
}

nlohmann::json syncable_settings_to_json_map(const SyncableSettings& s) {
  auto out = nlohmann::json::object();
  visit_syncable_fields(s, [&](const char* name, const auto& v) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    if (!v) {
      out[name] = nullptr;
    } else if constexpr (std::is_same_v<T, double>) {
      // A non-finite number has to become a real null here: the canonical writer leaves out null
      // members, but would write a non-finite float as a member with the text null, giving another
      // hash.
      out[name] = std::isfinite(*v) ? nlohmann::json(*v) : nlohmann::json(nullptr);
    } else {
      out[name] = *v;
    }
  });
  return out;
}

// Calls itself for nested values and appends to out. Any change to the text it produces changes
// the hash, so devices running different forms of it would no longer agree.
void write_canonical_json(const nlohmann::json& v, std::string& out) {
  using V = nlohmann::json::value_t;
  switch (v.type()) {
    case V::null:
    case V::discarded:
      out += "null";
      break;
    case V::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case V::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case V::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case V::number_float: {
      double d = v.get<double>();
      out += std::isfinite(d) ? core::numfmt::plain_f64(d) : "null";
      break;
    }
    case V::string:
      append_json_string(out, v.get_ref<const std::string&>());
      break;
    case V::array:
    case V::binary: {
      out += '[';
      bool first = true;
      // A binary value shares this case but has no elements to walk, so it comes out as [].
      if (v.is_array())
        for (const auto& e : v) {
          if (!first) out += ',';
          first = false;
          write_canonical_json(e, out);
        }
      out += ']';
      break;
    }
    case V::object: {
      // std::map keeps keys in byte order (char_traits compares as unsigned char).
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // A key set to null and a key left out give the same text: {"a":null,"b":1} becomes
        // {"b":1}. Nulls inside an array are kept, since dropping them would shift the other
        // elements.
        if (it.value().is_null()) continue;
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        write_canonical_json(it.value(), out);
      }
      out += '}';
      break;
    }
  }
}

std::expected<std::string, std::string> hash_syncable_settings(const SyncableSettings& s) {
  std::string text;
  // Building the text can throw, for instance when memory runs out; callers get an error text
  // instead.
  try {
    write_canonical_json(syncable_settings_to_json_map(s), text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr))
    return std::unexpected("SHA-256 failed");
  std::string hex;
  hex.reserve(len * 2);
  // Two digits per byte keep the leading zero, so a byte of 10 is written "0a" and the 32 bytes
  // always fill 64 digits.
  for (unsigned int k = 0; k < len; ++k) hex += fmt::format("{:02x}", digest[k]);
  return hex;
}

// ---- reading the service's record ----------------------------------------------------

namespace {

// Built once, on the first call. The names are collected by visiting an empty record, so a field's
// number in the shape is its place in the visiting order, which read_syncable_settings depends on.
// Unknown fields are refused.
const jr::RecordShape& syncable_shape() {
  static const jr::RecordShape shape = [] {
    jr::RecordShape r{"struct SyncableSettings", {}, jr::UnknownFields::Refuse, true};
    SyncableSettings dummy;
    visit_syncable_fields(dummy, [&](const char* name, auto&) { r.fields.push_back(name); });
    return r;
  }();
  return shape;
}

}  // namespace

std::expected<SyncableSettings, std::string> read_syncable_settings(const nlohmann::json& json) {
  SyncableSettings s;
  jr::Value value = jr::from_json(json);
  auto seen = jr::read_record(syncable_shape(), value, [&](std::size_t field, const jr::Value& v) {
    std::size_t index = 0;
    std::expected<void, jr::Error> r;
    // The members differ in type and cannot be indexed, so the whole record is walked and the
    // member whose position equals the field number is read. The counter has to advance on every
    // member, matched or not.
    visit_syncable_fields(s, [&](const char*, auto& member) {
      if (index++ == field) r = jr::read(v, member);
    });
    return r;
  });
  if (!seen) return std::unexpected(seen.error().text());
  return s;
}

// ---- merge ---------------------------------------------------------------------------

bool is_model_installed(const std::string& id) {
  if (id == "custom") return true;
  if (id == "parakeet-tdt-0.6b-v3" || id == "parakeet-eou-120m" || id == "qwen3-asr-0.6b" ||
      id == "t5-mini-grammar")
    return models::catalogue_model_complete(id);
  // A hosted model runs with this device's own key, which never syncs: without one it cannot run.
  if (id.starts_with("hosted-")) {
    // A missing key and an empty one both count as no key. This reads the settings cache, so the
    // callers here run the check before update_settings, whose change function runs under the
    // write lock.
    const auto key = load_settings_cached().hosted_api_key;
    return key && !key->empty();
  }
  // Every other id, the Whisper ones among them, never counts as installed. No check of the
  // Whisper files can answer for one id: the engine takes whatever Whisper model it finds, and a
  // Whisper id in the settings file is read back as the default model at the next start.
  return false;
}

std::expected<CloudApplyResult, std::string> merge_settings_snapshot(
    std::uint32_t schema_version, const nlohmann::json& settings) {
  // Only newer versions are refused. With kSchemaVersion at 1, version 2 stops here, while 0 and 1
  // go on to the same strict reader.
  if (schema_version > kSchemaVersion)
    return std::unexpected(
        fmt::format("Cloud settings use schema version {}, but this version of Murmurline only "
                    "understands up to {}. Update "
                    "the app to sync these settings.",
                    schema_version, kSchemaVersion));
  auto incoming = read_syncable_settings(settings);
  if (!incoming) return std::unexpected(incoming.error());

  const AppSettings current = load_settings_cached();
  auto before = hash_syncable_settings(syncable_settings_from_app_settings(current));
  if (!before) return std::unexpected(before.error());

  std::optional<std::string> pending_model, pending_transform;
  // An id equal to the current one never becomes pending, even if it does not count as installed.
  // Otherwise receiving back a Whisper id already in use here would park it.
  if (incoming->model && *incoming->model != current.model && !is_model_installed(*incoming->model))
    pending_model = incoming->model;
  if (incoming->transform_model && current.transform_model != incoming->transform_model &&
      !is_model_installed(*incoming->transform_model))
    pending_transform = incoming->transform_model;

  // Every key received goes into the patch; an optional key is set, never cleared.
  SettingsPatch patch;
  // An empty source leaves the patch entry unset, so a key that is null or absent in the received
  // record keeps its local value.
  auto set = [](auto& target, const auto& source) {
    if (!source) return;
    if constexpr (is_tri<std::decay_t<decltype(target)>>::value)
      target.emplace(*source);
    else
      target = *source;
  };
#define MURMURLINE_SETTINGS_FROM_SYNC(KEY, TYPE, INIT, SYNC, PATCH) \
  MURMURLINE_SETTINGS_IF_SYNC_##SYNC(set(patch.KEY, incoming->KEY);)
  MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_FROM_SYNC)
#undef MURMURLINE_SETTINGS_FROM_SYNC
  // A model that is not installed here waits as pending, and so does the transform's switch
  // with its model: switching the transform off needs no model.
  if (pending_model) patch.model.reset();
  if (pending_transform) {
    patch.transform_model.reset();
    // Comparing with true matches only a switch that was received as on; a received off, or no
    // value, is left as it is.
    if (patch.transform_enabled == true) patch.transform_enabled.reset();
  }
  // Both entries are filled even when there is nothing to wait for: an empty inner value clears an
  // id that an earlier merge left pending.
  patch.pending_cloud_model.emplace(pending_model);
  patch.pending_cloud_transform_model.emplace(pending_transform);

  auto applied = update_settings(
      [&](AppSettings& cached) { apply_patch_to_settings_cache(std::move(patch), cached); });
  if (!applied) return std::unexpected(applied.error());

  // Read back from the cache instead of hashing the received record, because the two can differ: a
  // parked model or an absent key leaves the local value in place. If the merge changes no synced
  // value, both hashes match and changed is false.
  auto after = hash_syncable_settings(syncable_settings_from_app_settings(load_settings_cached()));
  if (!after) return std::unexpected(after.error());
  return CloudApplyResult{*after, *after != *before, pending_model, pending_transform};
}

// ---- commands ------------------------------------------------------------------------

std::expected<PendingKind, std::string> read_pending_kind(const nlohmann::json& kind) {
  // Shared by the plain string form and the single key of the object form, so both accept the same
  // two names.
  auto from_name = [](const std::string& name) -> std::expected<PendingKind, std::string> {
    if (name == "transcription") return PendingKind::Transcription;
    if (name == "transform") return PendingKind::Transform;
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected `transcription` or `transform`", name));
  };
  if (kind.is_string()) return from_name(kind.get<std::string>());
  if (kind.is_object()) {
    // An empty object is refused as well as one with several members, so begin() below points at a
    // real member.
    if (kind.size() != 1)
      return std::unexpected("invalid value: map, expected map with a single key");
    auto it = kind.begin();
    auto k = from_name(it.key());
    if (!k) return k;
    // The one member may carry no data: {"transform": null} is accepted and {"transform": 1} is
    // refused.
    if (!it.value().is_null())
      return std::unexpected(jr::invalid_type(jr::from_json(it.value()), "unit variant").text());
    return k;
  }
  return std::unexpected(jr::invalid_type(jr::from_json(kind), "string or map").text());
}

std::expected<std::string, std::string> cloud_settings_snapshot() {
  const AppSettings current = load_settings_cached();
  const SyncableSettings s = syncable_settings_from_app_settings(current);
  auto hash = hash_syncable_settings(s);
  if (!hash) return std::unexpected(hash.error());
  // Doubled braces are the format string's escape for one brace. Two objects are opened here, and
  // the plain "}}" at the end closes both.
  std::string out =
      fmt::format("{{\"enabled\":{},\"schema_version\":{},\"hash\":\"{}\",\"settings\":{{",
                  current.cloud_sync_enabled ? "true" : "false", kSchemaVersion, *hash);
  bool first = true;
  visit_syncable_fields(s, [&](const char* name, const auto& v) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, name);
    out += ':';
    using T = typename std::decay_t<decltype(v)>::value_type;
    if (!v) {
      // Unset keys are shown as null here but are left out of the canonical text, and numbers use
      // another formatter, so hashing this settings text would not reproduce the hash beside it.
      out += "null";
    } else if constexpr (std::is_same_v<T, double>) {
      out += std::isfinite(*v) ? core::numfmt::json_f64(*v) : "null";
    } else if constexpr (std::is_same_v<T, std::string>) {
      append_json_string(out, *v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out += *v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      out += std::to_string(*v);
    } else {
      // The remaining type is a list of strings. A synced key of a new type needs its own branch
      // above.
      out += '[';
      for (std::size_t k = 0; k < v->size(); ++k) {
        if (k) out += ',';
        append_json_string(out, (*v)[k]);
      }
      out += ']';
    }
  });
  out += "}}";
  return out;
}

std::expected<std::string, std::string> cloud_settings_apply(std::uint32_t schema_version,
                                                             const nlohmann::json& settings) {
  auto r = merge_settings_snapshot(schema_version, settings);
  if (!r) return std::unexpected(r.error());
  std::string out = "{\"hash\":";
  append_json_string(out, r->hash);
  out += r->changed ? ",\"changed\":true" : ",\"changed\":false";
  out += ",\"pending_model\":";
  if (r->pending_model)
    append_json_string(out, *r->pending_model);
  else
    out += "null";
  out += ",\"pending_transform_model\":";
  if (r->pending_transform_model)
    append_json_string(out, *r->pending_transform_model);
  else
    out += "null";
  out += '}';
  return out;
}

std::expected<nlohmann::json, std::string> cloud_settings_apply_pending(
    const nlohmann::json& kind_json) {
  auto kind = read_pending_kind(kind_json);
  if (!kind)
    return std::unexpected(jr::invalid_args("kind", "cloud_settings_apply_pending", kind.error()));
  const bool speech = *kind == PendingKind::Transcription;
  const AppSettings current = load_settings_cached();
  const auto& pending =
      speech ? current.pending_cloud_model : current.pending_cloud_transform_model;
  // Answers null both when nothing is pending and when the model still cannot be used; in the
  // second case the id stays pending for a later call.
  if (!pending || pending->empty() || !is_model_installed(*pending)) return nullptr;
  const std::string id = *pending;
  // The id is put to use and removed from pending within one update, so other writers cannot come
  // between the two steps.
  auto applied = update_settings([&](AppSettings& s) {
    if (speech) {
      s.model = id;
      s.pending_cloud_model.reset();
    } else {
      s.transform_model = id;
      s.pending_cloud_transform_model.reset();
    }
  });
  if (!applied) return std::unexpected(applied.error());
  return id;
}

std::expected<nlohmann::json, std::string> cloud_settings_dismiss_pending(
    const nlohmann::json& kind_json) {
  auto kind = read_pending_kind(kind_json);
  if (!kind)
    return std::unexpected(
        jr::invalid_args("kind", "cloud_settings_dismiss_pending", kind.error()));
  // Drops the waiting id and leaves the model in use alone. Nothing checks whether an id was
  // pending, so a repeated dismissal also answers null, after another pass through
  // update_settings.
  auto cleared = update_settings([&](AppSettings& s) {
    if (*kind == PendingKind::Transcription)
      s.pending_cloud_model.reset();
    else
      s.pending_cloud_transform_model.reset();
  });
  if (!cleared) return std::unexpected(cleared.error());
  return nullptr;
}

}  // namespace murmurline::settings::sync
