/*
 * Turns the settings record into JSON text and back, and reads and applies partial patches.
 * Writing walks the members and picks a `put` overload by type. Reading gives the record reader a
 * shape listing the field names; the reader reports each field by index, and a second walk over
 * the members counts up to it, so both walks must use the same visitor. A patch is read into
 * optional members first and only then applied to a record.
 */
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
  // std::map iterates in key order, so equal maps give identical text.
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

// A lone string becomes a one-element list, with "" and "none" giving {"paste_at_cursor"}, as does
// an empty array. Array elements are kept as read, even "none". On an error `out` is left
// unchanged.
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
          // The count must advance on every call, matching or not: field 2 skips model and
          // language and lands on theme.
          if (index++ != field) return;
          using T = std::decay_t<decltype(member)>;
          // output_to is the only member of this type, so the type test singles it out. Another
          // string list added to the table would also accept the lone-string form.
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
    // Keys that differ only in case or outer spaces collapse into one, and the later in map order
    // wins: "Ctrl+A" sorts before "ctrl+a", so the label of "ctrl+a" is kept. A blank label was
    // skipped above and overwrites nothing.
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
    // The patch's order differs from the record's: index 5 is auto_copy here but hotkey_aliases in
    // the record. The lookup in read_settings_patch therefore has to use this visitor too.
    visit_patch_fields(dummy, [&](std::string_view name, auto&) { s.fields.push_back(name); });
    return s;
  }();
  return shape;
}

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
        // emplace engages the outer optional with an empty inner one, which means clear. Assigning
        // std::nullopt would reset the outer one, which means absent.
        if constexpr (is_tri<M>::value) member.emplace(std::nullopt);
        return;
      }
      typename M::value_type inner{};
      if constexpr (is_tri<M>::value) {
        // Null was handled above, so the bare value type is read here. The member is set only on
        // success.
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
  // The keys a patch cannot store as given.
  if (p.hotkey) p.hotkey = text::to_lower(*p.hotkey);
  if (p.ui_scale_mode) p.ui_scale_mode = *p.ui_scale_mode == "manual" ? "manual" : "auto";
  if (p.ui_scale_manual) p.ui_scale_manual = std::clamp(*p.ui_scale_manual, 0.5, 2.0);
  // The explicit type is needed because 100 is an int and std::min deduces a single type from both
  // arguments.
  if (p.voice_threshold) p.voice_threshold = std::min<std::uint8_t>(*p.voice_threshold, 100);
  if (p.hotkey_aliases) p.hotkey_aliases = normalize_hotkey_aliases(std::move(*p.hotkey_aliases));

  // Removes one optional layer: an absent key leaves the target alone, while a tri-state clear
  // assigns its empty inner optional and so nulls the record's member. Lists and maps are replaced
  // whole, not merged, so an empty hotkey_aliases removes every alias.
  auto set = [](auto& target, auto& source) {
    if (source) target = std::move(*source);
  };
// Members are paired by name, so the patch's own order plays no part here.
#define MURMURLINE_SETTINGS_APPLY(KEY, TYPE, INIT, SYNC, PATCH) set(s.KEY, p.KEY);
  MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_APPLY)
#undef MURMURLINE_SETTINGS_APPLY
}

}  // namespace murmurline::settings
