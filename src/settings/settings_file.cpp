// settings.yaml: location, the exact text written, and the strict reader.
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "core/paths.hpp"
#include "settings/fields.hpp"
#include "settings/internal.hpp"
#include "settings/settings.hpp"
#include "settings/text.hpp"
#include "settings/yaml_text.hpp"

namespace murmurline::settings {

namespace {
constexpr const char* kLog = "murmurline_lib::settings";
}

AppSettings default_settings() { return AppSettings{}; }

std::optional<std::filesystem::path> settings_path() {
  auto dir = core::paths::config_dir();
  if (!dir) return std::nullopt;
  return *dir / "murmurline" / "settings.yaml";
}

std::expected<std::filesystem::path, std::string> settings_file_path() {
  auto p = settings_path();
  if (!p) return std::unexpected("Could not find config directory");
  return *p;
}

// ---- model ids ---------------------------------------------------------------------------

std::string normalize_model_id(std::string id) {
  const std::string low = text::to_lower(id);
  static constexpr std::string_view kRetired[] = {"large", "medium", "whisper-medium", "distil-large-v3",
                                                  "whisper-large-v3-turbo"};
  for (auto r : kRetired)
    if (low == r) return kDefaultModel;
  if (low == "custom") return id;
  static constexpr std::string_view kKept[] = {"distil-", "whisper-", "parakeet-", "qwen3-", "hosted-"};
  for (auto k : kKept)
    if (low.starts_with(k)) return id;
  return kDefaultModel;
}

std::string normalize_transform_model_id(std::string id) {
  if (id == "t5-tiny-grammar" || id == "t5-base-grammar" || id == "coedit-large-grammar" ||
      id == "t5-efficient-tiny-grammar")
    return "t5-mini-grammar";
  return id;
}

// ---- writing -----------------------------------------------------------------------------

namespace {

void put(std::string& out, const std::string& v) { yaml::append_string(out, v, 2); }
void put(std::string& out, const std::optional<std::string>& v) {
  if (v) put(out, *v);
  else out += "null\n";
}
void put(std::string& out, bool v) { out += v ? "true\n" : "false\n"; }
void put(std::string& out, std::uint8_t v) { out += fmt::format("{}\n", static_cast<unsigned>(v)); }
void put(std::string& out, const std::optional<std::uint32_t>& v) {
  out += v ? fmt::format("{}\n", *v) : std::string("null\n");
}
void put(std::string& out, double v) { out += core::numfmt::yaml_f64(v) + "\n"; }

}  // namespace

std::string settings_yaml_text(const AppSettings& s) {
  std::string out;
  out.reserve(1600);
  detail::visit_fields(s, [&](std::string_view name, const auto& v) {
    out += name;
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (v.empty()) {
        out += ": []\n";
        return;
      }
      out += ":\n";
      for (const auto& item : v) {
        out += "- ";
        yaml::append_string(out, item, 2);
      }
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
      if (v.empty()) {
        out += ": {}\n";
        return;
      }
      out += ":\n";
      for (const auto& [key, value] : v) {
        // Very long keys cannot be implicit keys; the explicit form reads back the same.
        if (key.size() > 128) {
          out += "  ? ";
          yaml::append_string(out, key, 4);
          out += "  : ";
        } else {
          out += "  ";
          yaml::append_key(out, key);
          out += ": ";
        }
        yaml::append_string(out, value, 4);
      }
    } else {
      out += ": ";
      put(out, v);
    }
  });
  return out;
}

std::expected<void, std::string> write_settings_yaml(const AppSettings& s) {
  auto path = settings_file_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(detail::os_message(ec.value()));
  // The text is complete before the file is touched.
  std::string text = settings_yaml_text(s);
  if (auto kept = detail::keep_unreadable_file(*path); !kept) return kept;
  if (auto r = core::fs::write_atomic(*path, text, 0600); !r) return std::unexpected(r.error());
  return {};
}

// ---- reading -----------------------------------------------------------------------------

namespace {

using yaml::Node;
using NodePtr = std::shared_ptr<const Node>;

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Sequence: return "sequence";
    case Node::Kind::Mapping: return "map";
    case Node::Kind::Scalar: break;
  }
  if (n.plain) {
    if (yaml::is_null_word(n.text)) return "unit value";
    if (auto b = yaml::bool_word(n.text)) return fmt::format("boolean `{}`", *b ? "true" : "false");
    if (auto i = yaml::int_word(n.text); i && !i->overflow)
      return fmt::format("integer `{}{}`", i->negative && i->magnitude ? "-" : "", i->magnitude);
    if (auto f = yaml::float_word(n.text)) return fmt::format("floating point `{}`", core::numfmt::yaml_f64(*f));
  }
  std::string q = "\"";
  for (char c : n.text) {
    if (c == '"' || c == '\\') q += '\\';
    if (c == '\n') {
      q += "\\n";
      continue;
    }
    q += c;
  }
  return "string " + q + "\"";
}

std::string at(const yaml::Mark& m) { return fmt::format(" at line {} column {}", m.line, m.column); }

struct Failure {
  std::string text;
};

Failure invalid_type(std::string_view path, const Node& n, std::string_view expected) {
  std::string prefix = path.empty() ? "" : std::string(path) + ": ";
  return {fmt::format("{}invalid type: {}, expected {}{}", prefix, describe(n), expected, at(n.mark))};
}
Failure invalid_value(std::string_view path, const Node& n, std::string_view expected) {
  std::string prefix = path.empty() ? "" : std::string(path) + ": ";
  return {fmt::format("{}invalid value: {}, expected {}{}", prefix, describe(n), expected, at(n.mark))};
}

using Result = std::expected<void, Failure>;

Result read(const std::string& path, const Node& n, std::string& out) {
  if (n.kind != Node::Kind::Scalar) return std::unexpected(invalid_type(path, n, "a string"));
  out = n.text;
  return {};
}

Result read(const std::string& path, const Node& n, std::optional<std::string>& out) {
  if (n.kind != Node::Kind::Scalar) return std::unexpected(invalid_type(path, n, "a string"));
  if (n.plain && yaml::is_null_word(n.text)) out.reset();
  else out = n.text;
  return {};
}

Result read(const std::string& path, const Node& n, bool& out) {
  auto b = n.kind == Node::Kind::Scalar && n.plain ? yaml::bool_word(n.text) : std::nullopt;
  if (!b) return std::unexpected(invalid_type(path, n, "a boolean"));
  out = *b;
  return {};
}

template <class U>
Result read_unsigned(const std::string& path, const Node& n, U& out, std::string_view name) {
  auto i = n.kind == Node::Kind::Scalar && n.plain ? yaml::int_word(n.text) : std::nullopt;
  if (!i) return std::unexpected(invalid_type(path, n, name));
  if (i->overflow || (i->negative && i->magnitude != 0) || i->magnitude > std::numeric_limits<U>::max())
    return std::unexpected(invalid_value(path, n, name));
  out = static_cast<U>(i->magnitude);
  return {};
}

Result read(const std::string& path, const Node& n, std::uint8_t& out) { return read_unsigned(path, n, out, "u8"); }

Result read(const std::string& path, const Node& n, std::optional<std::uint32_t>& out) {
  if (n.kind == Node::Kind::Scalar && n.plain && yaml::is_null_word(n.text)) {
    out.reset();
    return {};
  }
  std::uint32_t v = 0;
  if (auto r = read_unsigned(path, n, v, "u32"); !r) return r;
  out = v;
  return {};
}

Result read(const std::string& path, const Node& n, double& out) {
  auto f = n.kind == Node::Kind::Scalar && n.plain ? yaml::float_word(n.text) : std::nullopt;
  if (!f) return std::unexpected(invalid_type(path, n, "f64"));
  out = *f;
  return {};
}

Result read(const std::string& path, const Node& n, std::vector<std::string>& out) {
  constexpr std::string_view kExpect = "a string or array of strings";
  if (n.kind == Node::Kind::Scalar) {
    if (n.plain && (yaml::is_null_word(n.text) || yaml::bool_word(n.text) || yaml::float_word(n.text)))
      return std::unexpected(invalid_type(path, n, kExpect));
    if (n.text.empty() || n.text == "none") out = {"paste_at_cursor"};
    else out = {n.text};
    return {};
  }
  if (n.kind == Node::Kind::Mapping) return std::unexpected(invalid_type(path, n, kExpect));
  std::vector<std::string> items;
  for (std::size_t k = 0; k < n.items.size(); ++k) {
    const Node& item = *n.items[k];
    if (item.kind != Node::Kind::Scalar) return std::unexpected(invalid_type(fmt::format("{}[{}]", path, k), item, "a string"));
    items.push_back(item.text);
  }
  if (items.empty()) items = {"paste_at_cursor"};
  out = std::move(items);
  return {};
}

Result read(const std::string& path, const Node& n, std::map<std::string, std::string>& out) {
  if (n.kind == Node::Kind::Scalar && n.plain && n.text.empty()) {
    out.clear();
    return {};
  }
  if (n.kind != Node::Kind::Mapping) return std::unexpected(invalid_type(path, n, "a map"));
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : n.pairs) {
    if (k->kind != Node::Kind::Scalar) return std::unexpected(invalid_type(path, *k, "a string"));
    if (v->kind != Node::Kind::Scalar) return std::unexpected(invalid_type(path + "." + k->text, *v, "a string"));
    m.insert_or_assign(k->text, v->text);
  }
  out = std::move(m);
  return {};
}

}  // namespace

std::expected<AppSettings, std::string> parse_settings_yaml(std::string_view text_in) {
  auto doc = yaml::parse(text_in);
  if (!doc) return std::unexpected(doc.error());
  AppSettings s = default_settings();
  s.transform_model.reset();  // absent from a file reads as null
  const Node* root = doc->root.get();
  if (root && !(root->kind == Node::Kind::Scalar && root->plain && root->text.empty())) {
    if (root->kind != Node::Kind::Mapping)
      return std::unexpected(invalid_type("", *root, "struct AppSettings").text);
    std::vector<bool> seen(detail::kFieldCount, false);
    for (const auto& [key, value] : root->pairs) {
      if (key->kind != Node::Kind::Scalar) return std::unexpected(invalid_type("", *key, "field identifier").text);
      std::size_t index = 0;
      bool known = false;
      Result r;
      detail::visit_fields(s, [&](std::string_view name, auto& member) {
        if (known || name != key->text) {
          ++index;
          return;
        }
        known = true;
        if (seen[index]) {
          r = std::unexpected(Failure{fmt::format("duplicate field `{}`{}", name, at(key->mark))});
          return;
        }
        seen[index] = true;
        r = read(std::string(name), *value, member);
      });
      if (!r) return std::unexpected(r.error().text);
    }
  }
  s.model = normalize_model_id(std::move(s.model));
  if (s.transform_model) s.transform_model = normalize_transform_model_id(std::move(*s.transform_model));
  if (!std::isfinite(s.ui_scale_manual)) {
    // Sent to the pages as null, it would make every later save from the pages fail.
    core::log::warn(kLog, "[settings] ui_scale_manual in settings.yaml is not a finite number; using 1.0");
    s.ui_scale_manual = 1.0;
  }
  return s;
}

}  // namespace murmurline::settings
