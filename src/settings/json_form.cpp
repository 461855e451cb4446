#include "settings/json_form.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/json_read.hpp"
#include "core/numfmt.hpp"
#include "settings/fields.hpp"
#include "settings/text.hpp"

namespace murmurline::settings {

namespace jr = core::json_read;

// ---- writing -------------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
          out += ch;
    }
  }
  out += '"';
}

namespace {

void put_string(std::string& out, std::string_view s) { append_json_string(out, s); }

void put(std::string& out, const std::string& v) { put_string(out, v); }
void put(std::string& out, const std::optional<std::string>& v) {
  if (v)
    put_string(out, *v);
  else
    out += "null";
}
void put(std::string& out, bool v) { out += v ? "true" : "false"; }
void put(std::string& out, std::uint8_t v) { out += std::to_string(static_cast<unsigned>(v)); }
void put(std::string& out, const std::optional<std::uint32_t>& v) {
  out += v ? std::to_string(*v) : "null";
}
void put(std::string& out, double v) {
  out += std::isfinite(v) ? core::numfmt::json_f64(v) : "null";
}
void put(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k) out += ',';
    put_string(out, v[k]);
  }
  out += ']';
}
void put(std::string& out, const std::map<std::string, std::string>& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    put_string(out, k);
    out += ':';
    put_string(out, v);
  }
  out += '}';
}

}  // namespace

std::string serialize_app_settings(const AppSettings& s) {
  std::string out;
  out.reserve(1800);
  out += '{';
  bool first = true;
  detail::visit_fields(s, [&](std::string_view name, const auto& v) {
    if (!first) out += ',';
    first = false;
    put_string(out, name);
    out += ':';
    put(out, v);
  });
  out += '}';
  return out;
}

// ---- reading the whole record --------------------------------------------------------

namespace {

std::expected<void, jr::Error> read_output_to(const jr::Value& v, std::vector<std::string>& out) {
  if (v.kind == jr::Value::Kind::String) {
    if (v.str.empty() || v.str == "none")
      out = {"paste_at_cursor"};
    else
      out = {v.str};
    return {};
  }
  if (v.kind != jr::Value::Kind::Array)
    return std::unexpected(jr::invalid_type(v, "a string or array of strings"));
  std::vector<std::string> items;
  if (auto r = jr::read(v, items); !r) return r;
  if (items.empty()) items = {"paste_at_cursor"};
  out = std::move(items);
  return {};
}

const jr::RecordShape& app_settings_shape() {
  static const jr::RecordShape shape = [] {
    jr::RecordShape s{"struct AppSettings", {}, jr::UnknownFields::Skip, true};
    AppSettings dummy;
    detail::visit_fields(dummy, [&](std::string_view name, auto&) { s.fields.push_back(name); });
    return s;
  }();
  return shape;
}

}  // namespace

std::expected<AppSettings, std::string> deserialize_app_settings(const nlohmann::json& json) {
  AppSettings s = default_settings();
  s.transform_model.reset();  // absent reads as null
  jr::Value value = jr::from_json(json);
  auto seen =
      jr::read_record(app_settings_shape(), value, [&](std::size_t field, const jr::Value& v) {
        std::size_t index = 0;
        std::expected<void, jr::Error> r;
        detail::visit_fields(s, [&](std::string_view name, auto& member) {
          if (index++ != field) return;
          using T = std::decay_t<decltype(member)>;
          if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            r = read_output_to(v, member);
          } else {
            (void)name;
            r = jr::read(v, member);
          }
        });
        return r;
      });
  if (!seen) return std::unexpected(seen.error().text());
  s.model = normalize_model_id(std::move(s.model));
  if (s.transform_model)
    s.transform_model = normalize_transform_model_id(std::move(*s.transform_model));
  return s;
}

std::map<std::string, std::string> normalize_hotkey_aliases(
    std::map<std::string, std::string> aliases) {
  std::map<std::string, std::string> out;
  for (auto& [key, value] : aliases) {
    std::string_view label = text::trim(value);
    if (label.empty()) continue;
    out.insert_or_assign(text::to_lower(text::trim(key)),
                         std::string(text::first_chars(label, 12)));
  }
  return out;
}

// ---- patches -------------------------------------------------------------------------

namespace {

const jr::RecordShape& patch_shape() {
  static const jr::RecordShape shape = [] {
    jr::RecordShape s{"struct SettingsPatch", {}, jr::UnknownFields::Refuse, true};
    SettingsPatch dummy;
    visit_patch_fields(dummy, [&](std::string_view name, auto&) { s.fields.push_back(name); });
    return s;
  }();
  return shape;
}

template <class T>
struct is_tri : std::false_type {};
template <class T>
struct is_tri<std::optional<std::optional<T>>> : std::true_type {};

}  // namespace

std::expected<SettingsPatch, std::string> read_settings_patch(const nlohmann::json& json) {
  SettingsPatch p;
  jr::Value value = jr::from_json(json);
  auto seen = jr::read_record(patch_shape(), value, [&](std::size_t field, const jr::Value& v) {
    std::size_t index = 0;
    std::expected<void, jr::Error> r;
    visit_patch_fields(p, [&](std::string_view, auto& member) {
      if (index++ != field) return;
      using M = std::decay_t<decltype(member)>;
      if (v.is_null()) {
        if constexpr (is_tri<M>::value) member.emplace(std::nullopt);
        return;
      }
      typename M::value_type inner{};
      if constexpr (is_tri<M>::value) {
        typename M::value_type::value_type x{};
        r = jr::read(v, x);
        if (r) member.emplace(std::move(x));
      } else {
        r = jr::read(v, inner);
        if (r) member = std::move(inner);
      }
    });
    return r;
  });
  if (!seen) return std::unexpected(seen.error().text());
  return p;
}

void apply_patch_to_settings_cache(SettingsPatch p, AppSettings& s) {
  auto set = [](auto& target, auto& source) {
    if (source) target = std::move(*source);
  };
  set(s.model, p.model);
  set(s.language, p.language);
  set(s.theme, p.theme);
  set(s.output_format, p.output_format);
  if (p.hotkey) s.hotkey = text::to_lower(*p.hotkey);
  set(s.auto_copy, p.auto_copy);
  set(s.output_to, p.output_to);
  set(s.show_timestamps, p.show_timestamps);
  set(s.compute_type, p.compute_type);
  set(s.custom_model_name, p.custom_model_name);
  set(s.custom_model_url, p.custom_model_url);
  set(s.custom_model_path, p.custom_model_path);
  set(s.custom_model_format, p.custom_model_format);
  set(s.max_recording_time, p.max_recording_time);
  set(s.show_hotkey_changer, p.show_hotkey_changer);
  set(s.show_realtime_preview, p.show_realtime_preview);
  set(s.show_output_confirmations, p.show_output_confirmations);
  set(s.show_copy_last_button, p.show_copy_last_button);
  set(s.show_input_changer, p.show_input_changer);
  set(s.show_model_switcher, p.show_model_switcher);
  set(s.show_transcription_speed, p.show_transcription_speed);
  set(s.show_last_on_hover, p.show_last_on_hover);
  set(s.remove_filler_words, p.remove_filler_words);
  set(s.use_numeric_digits, p.use_numeric_digits);
  set(s.append_space_incomplete, p.append_space_incomplete);
  set(s.json_metadata_template, p.json_metadata_template);
  set(s.telemetry_enabled, p.telemetry_enabled);
  set(s.auto_detected_model, p.auto_detected_model);
  set(s.execution_provider, p.execution_provider);
  set(s.hosted_api_key, p.hosted_api_key);
  set(s.transform_enabled, p.transform_enabled);
  set(s.transform_model, p.transform_model);
  set(s.transform_rules, p.transform_rules);
  set(s.save_directory, p.save_directory);
  set(s.ui_locale, p.ui_locale);
  set(s.recording_mode, p.recording_mode);
  set(s.silence_timeout, p.silence_timeout);
  set(s.minimize_to_tray_on_close, p.minimize_to_tray_on_close);
  set(s.tray_close_notice_shown, p.tray_close_notice_shown);
  set(s.input_device, p.input_device);
  set(s.chinese_script, p.chinese_script);
  if (p.ui_scale_mode) s.ui_scale_mode = *p.ui_scale_mode == "manual" ? "manual" : "auto";
  if (p.ui_scale_manual) s.ui_scale_manual = std::clamp(*p.ui_scale_manual, 0.5, 2.0);
  set(s.ui_scale_with_window, p.ui_scale_with_window);
  if (p.voice_threshold) s.voice_threshold = std::min<std::uint8_t>(*p.voice_threshold, 100);
  set(s.cloud_sync_enabled, p.cloud_sync_enabled);
  set(s.pending_cloud_model, p.pending_cloud_model);
  set(s.pending_cloud_transform_model, p.pending_cloud_transform_model);
  set(s.mcp_server_enabled, p.mcp_server_enabled);
  if (p.hotkey_aliases) s.hotkey_aliases = normalize_hotkey_aliases(std::move(*p.hotkey_aliases));
}

}  // namespace murmurline::settings
