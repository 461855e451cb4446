// settings.yaml: location, the exact text written, and the strict reader.
#include <fmt/format.h>
#include <sys/stat.h>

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

// Gives writers an error text they can pass on, while remove_stale_temp_files calls settings_path
// directly because a missing folder simply leaves it nothing to do.
std::expected<std::filesystem::path, std::string> settings_file_path() {
  auto p = settings_path();
  if (!p) return std::unexpected("Could not find config directory");
  return *p;
}

// ---- model ids ---------------------------------------------------------------------------

std::string normalize_model_id(std::string id) {
  // The lower-cased copy serves only the comparisons; an accepted id is returned with its own
  // letter case. "Whisper-Small" comes back unchanged, while "Whisper-Medium" is recognised as
  // retired and becomes the default.
  const std::string low = text::to_lower(id);
  // Must be tested before the prefixes below, because "whisper-medium", "whisper-large-v3-turbo"
  // and "distil-large-v3" would otherwise be kept by them.
  static constexpr std::string_view kRetired[] = {"large", "medium", "whisper-medium",
                                                  "distil-large-v3", "whisper-large-v3-turbo"};
  for (auto r : kRetired)
    if (low == r) return kDefaultModel;
  if (low == "custom") return id;
  // A prefix match is all that is asked, so an id that passes may still name no existing model.
  static constexpr std::string_view kKept[] = {"distil-", "whisper-", "parakeet-", "qwen3-",
                                               "hosted-"};
  for (auto k : kKept)
    if (low.starts_with(k)) return id;
  return kDefaultModel;
}

std::string normalize_transform_model_id(std::string id) {
  // Unlike the speech ids, these are compared with exact case, and an id outside the list passes
  // through unchanged instead of falling back to a default.
  if (id == "t5-tiny-grammar" || id == "t5-base-grammar" || id == "coedit-large-grammar" ||
      id == "t5-efficient-tiny-grammar")
    return "t5-mini-grammar";
  return id;
}

// ---- writing -----------------------------------------------------------------------------

namespace {

// Each overload of put writes one value and ends its line. The string form adds no newline of its
// own, so append_string has to supply it.
void put(std::string& out, const std::string& v) { yaml::append_string(out, v, 2); }
void put(std::string& out, const std::optional<std::string>& v) {
  // The reader takes only an unquoted null word as "no value", so a set string that spells null
  // survives a round trip only if append_string quotes it.
  if (v)
    put(out, *v);
  else
    out += "null\n";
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
  // The generic lambda is compiled once for each member type, and the constexpr tests pick the
  // layout. Lists and maps are laid out here; other types need a matching put overload or the
  // build fails.
  detail::visit_fields(s, [&](std::string_view name, const auto& v) {
    out += name;
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (v.empty()) {
        out += ": []\n";
        // Leaves the lambda only, so the visit goes on with the next field.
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
          // append_string ends the key's line, so the colon that follows starts a new line at the
          // same two-space indent as the question mark.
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
  // The error_code form does not throw, and a folder that already exists is not an error, so only
  // a real failure ends the save.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(detail::os_message(ec.value()));
  // The text is complete before the file is touched.
  std::string text = settings_yaml_text(s);
  // A settings.yaml that links elsewhere (a dotfiles folder) stays a link: the file it
  // points at is the one replaced, by a temporary file beside it.
  const std::filesystem::path target = core::fs::link_target(*path);
  if (target != *path) {
    // A link may point into a folder that does not exist yet, and the temporary file needs that
    // folder first.
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(detail::os_message(ec.value()));
  }
  // Has to run before the replacement, while the old content is still in place. An error here ends
  // the save with the target not replaced.
  if (auto kept = detail::keep_unreadable_file(target); !kept) return kept;
  // The mode gives access to the owner alone; the record includes hosted_api_key.
  if (auto r = core::fs::write_atomic(target, text, 0600); !r) return std::unexpected(r.error());
  return {};
}

void remove_stale_temp_files() {
  auto path = settings_path();
  if (!path) return;
  std::size_t removed = core::fs::remove_stale_temps(*path);
  // With a linked settings.yaml the temporary files lie beside the target, so that place is swept
  // as well. When both paths are equal the second sweep is skipped.
  const auto target = core::fs::link_target(*path);
  if (target != *path) removed += core::fs::remove_stale_temps(target);
  if (removed > 0)
    core::log::info(kLog, "[settings] removed {} temporary file(s) left by an interrupted save",
                    removed);
}

// ---- reading -----------------------------------------------------------------------------

namespace {

using yaml::Event;
using Kind = Event::Kind;

// Names the value found, for the error texts. Only unquoted scalars are tested for a type: a plain
// 12 is described as integer `12`, a quoted one as string "12". Integers are tried before floats
// so that a whole number is not called a floating point.
std::string describe(const Event& n) {
  switch (n.kind) {
    case Kind::SequenceStart:
      return "sequence";
    case Kind::MappingStart:
      return "map";
    default:
      break;
  }
  if (n.plain) {
    if (yaml::is_null_word(n.text)) return "unit value";
    if (auto b = yaml::bool_word(n.text)) return fmt::format("boolean `{}`", *b ? "true" : "false");
    // The sign is dropped for zero, so -0 reads as `0`. An integer that overflows the parser goes
    // on to the float test and, failing that, is shown as a string.
    if (auto i = yaml::int_word(n.text); i && !i->overflow)
      return fmt::format("integer `{}{}`", i->negative && i->magnitude ? "-" : "", i->magnitude);
    if (auto f = yaml::float_word(n.text))
      return fmt::format("floating point `{}`", core::numfmt::yaml_f64(*f));
  }
  std::string q = "\"";
  // Quotes, backslashes and newlines are escaped so that a multi-line value does not break up the
  // message.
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

std::string at(const yaml::Mark& m) {
  return fmt::format(" at line {} column {}", m.line, m.column);
}

// Builds texts such as "transform_enabled: invalid type: integer `12`, expected a boolean",
// followed by the position. An empty path, used for the document itself and its keys, drops the
// prefix.
std::string invalid_type(std::string_view path, const Event& n, std::string_view expected) {
  std::string prefix = path.empty() ? "" : std::string(path) + ": ";
  return fmt::format("{}invalid type: {}, expected {}{}", prefix, describe(n), expected,
                     at(n.mark));
}
// For a value of the right type but outside the range of the field; read_unsigned is its one
// caller.
std::string invalid_value(std::string_view path, const Event& n, std::string_view expected) {
  std::string prefix = path.empty() ? "" : std::string(path) + ": ";
  return fmt::format("{}invalid value: {}, expected {}{}", prefix, describe(n), expected,
                     at(n.mark));
}

using Result = std::expected<void, std::string>;

bool scalar(const Event& n) { return n.kind == Kind::Scalar; }

// Each reader gets the first event of the value; collections are read to their end.
Result read(yaml::Reader&, const std::string& path, const Event& n, std::string& out) {
  if (!scalar(n)) return std::unexpected(invalid_type(path, n, "a string"));
  // The text is taken whatever it spells, so an unquoted true, 12 or null is accepted as a string.
  // A model of null is read as the text "null", which normalize_model_id then turns into the
  // default.
  out = n.text;
  return {};
}

Result read(yaml::Reader&, const std::string& path, const Event& n,
            std::optional<std::string>& out) {
  if (!scalar(n)) return std::unexpected(invalid_type(path, n, "a string"));
  if (n.plain && yaml::is_null_word(n.text))
    out.reset();
  else
    out = n.text;
  return {};
}

Result read(yaml::Reader&, const std::string& path, const Event& n, bool& out) {
  // A quoted "true" is text, not a boolean, and is refused.
  auto b = scalar(n) && n.plain ? yaml::bool_word(n.text) : std::nullopt;
  if (!b) return std::unexpected(invalid_type(path, n, "a boolean"));
  out = *b;
  return {};
}

// Separates a wrong type from a number out of range. For a u8, 1.5 is an invalid type, while 300
// and -1 are invalid values; -0 is accepted as 0.
template <class U>
Result read_unsigned(const std::string& path, const Event& n, U& out, std::string_view name) {
  auto i = scalar(n) && n.plain ? yaml::int_word(n.text) : std::nullopt;
  if (!i) return std::unexpected(invalid_type(path, n, name));
  // The range must be checked before the cast below, which would silently wrap: 300 would become
  // 44 in a u8.
  if (i->overflow || (i->negative && i->magnitude != 0) ||
      i->magnitude > std::numeric_limits<U>::max())
    return std::unexpected(invalid_value(path, n, name));
  out = static_cast<U>(i->magnitude);
  return {};
}

Result read(yaml::Reader&, const std::string& path, const Event& n, std::uint8_t& out) {
  return read_unsigned(path, n, out, "u8");
}

Result read(yaml::Reader&, const std::string& path, const Event& n,
            std::optional<std::uint32_t>& out) {
  if (scalar(n) && n.plain && yaml::is_null_word(n.text)) {
    out.reset();
    return {};
  }
  // Read into a local first, so that the field keeps its old value when the number is refused.
  std::uint32_t v = 0;
  if (auto r = read_unsigned(path, n, v, "u32"); !r) return r;
  out = v;
  return {};
}

Result read(yaml::Reader&, const std::string& path, const Event& n, double& out) {
  // Non-finite numbers that the parser accepts pass here; parse_settings_yaml deals with them once
  // the record is complete.
  auto f = scalar(n) && n.plain ? yaml::float_word(n.text) : std::nullopt;
  if (!f) return std::unexpected(invalid_type(path, n, "f64"));
  out = *f;
  return {};
}

Result read(yaml::Reader& r, const std::string& path, const Event& n,
            std::vector<std::string>& out) {
  constexpr std::string_view kExpect = "a string or array of strings";
  // A single scalar stands for a list of one. Unquoted nulls, booleans and numbers are refused,
  // but a quoted "12" is kept as text.
  if (scalar(n)) {
    if (n.plain &&
        (yaml::is_null_word(n.text) || yaml::bool_word(n.text) || yaml::float_word(n.text)))
      return std::unexpected(invalid_type(path, n, kExpect));
    if (n.text.empty() || n.text == "none")
      out = {"paste_at_cursor"};
    else
      out = {n.text};
    return {};
  }
  if (n.kind != Kind::SequenceStart) return std::unexpected(invalid_type(path, n, kExpect));
  std::vector<std::string> items;
  for (std::size_t k = 0;; ++k) {
    auto item = r.next();
    if (!item) return std::unexpected(item.error());
    if (item->kind == Kind::SequenceEnd) break;
    // Items are less strict than the single scalar above: an unquoted 12 in a sequence becomes the
    // text "12". The index counts from 0, so an error in the second item is reported at path[1].
    if (!scalar(*item))
      return std::unexpected(invalid_type(fmt::format("{}[{}]", path, k), *item, "a string"));
    items.push_back(std::move(item->text));
  }
  // Together with the scalar case this means that a list that was read successfully is never
  // empty, even when the file holds [].
  if (items.empty()) items = {"paste_at_cursor"};
  out = std::move(items);
  return {};
}

Result read(yaml::Reader& r, const std::string& path, const Event& n,
            std::map<std::string, std::string>& out) {
  // A key with nothing after it is an empty map. A spelled-out null has text, so it goes on to the
  // type error.
  if (scalar(n) && n.plain && n.text.empty()) {
    out.clear();
    return {};
  }
  if (n.kind != Kind::MappingStart) return std::unexpected(invalid_type(path, n, "a map"));
  std::map<std::string, std::string> m;
  for (;;) {
    auto k = r.next();
    if (!k) return std::unexpected(k.error());
    if (k->kind == Kind::MappingEnd) break;
    if (!scalar(*k)) return std::unexpected(invalid_type(path, *k, "a string"));
    auto v = r.next();
    if (!v) return std::unexpected(v.error());
    if (!scalar(*v)) return std::unexpected(invalid_type(path + "." + k->text, *v, "a string"));
    // A repeated key inside the map replaces the earlier value, unlike a repeated top-level field,
    // which is an error. The key is moved only here because the error path above still needs its
    // text.
    m.insert_or_assign(std::move(k->text), std::move(v->text));
  }
  out = std::move(m);
  return {};
}

std::expected<AppSettings, std::string> read_document(yaml::Reader& r) {
  // Starting from the defaults means that a key missing from the file keeps its default value.
  AppSettings s = default_settings();
  s.transform_model.reset();  // absent from a file reads as null
  auto root = r.next();
  if (!root) return std::unexpected(root.error());
  if (root->kind == Kind::DocumentEnd) return s;  // an empty stream
  if (!(scalar(*root) && root->plain && root->text.empty())) {
    if (root->kind != Kind::MappingStart)
      return std::unexpected(invalid_type("", *root, "struct AppSettings"));
    // One flag for each field, in the order visit_fields walks them; it catches a key given twice.
    std::vector<bool> seen(detail::kFieldCount, false);
    for (;;) {
      auto key = r.next();
      if (!key) return std::unexpected(key.error());
      if (key->kind == Kind::MappingEnd) break;
      if (!scalar(*key)) return std::unexpected(invalid_type("", *key, "field identifier"));
      std::size_t index = 0;
      bool known = false;
      Result result;
      // Finds the member by name. The visit cannot be stopped early, so once a field matches,
      // known makes the remaining calls do nothing. A match on the third field comes after two
      // misses, with index at 2.
      detail::visit_fields(s, [&](std::string_view name, auto& member) {
        if (known || name != key->text) {
          ++index;
          return;
        }
        known = true;
        if (seen[index]) {
          result = std::unexpected(fmt::format("duplicate field `{}`{}", name, at(key->mark)));
          return;
        }
        seen[index] = true;
        // The value is taken from the reader only after the key has matched, and the member's type
        // selects the read overload. For an unknown key it stays unread, which is what skip()
        // below relies on.
        auto value = r.next();
        if (!value) {
          result = std::unexpected(value.error());
          return;
        }
        result = read(r, std::string(name), *value, member);
      });
      // Returning from the lambda ends just one visit, so errors are carried out through result
      // and checked here before the next key is read.
      if (!result) return std::unexpected(result.error());
      if (!known) {
        // Unrecognised keys are passed over whatever their value holds, at any depth.
        if (auto skipped = r.skip(); !skipped) return std::unexpected(skipped.error());
      }
    }
  }
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return s;
}

std::expected<AppSettings, std::string> read_text(std::string_view text) {
  // Deep flow collections cost libyaml time in proportion to their depth for every token;
  // those it would only skip are blanked out first, and the reader confirms each one.
  auto cuts = yaml::deep_flow_cuts(text);
  if (!cuts.empty()) {
    std::string blanked = yaml::blank_cuts(text, cuts);
    yaml::Reader r(blanked);
    std::vector<yaml::Reader::Blanked> expected;
    for (const auto& c : cuts) expected.push_back({c.char_begin, c.char_end});
    r.expect_blanked(std::move(expected));
    auto s = read_document(r);
    // On a mismatch the first answer, record or error, is dropped and the untouched text is read
    // in full. A wrong cut therefore costs time but does not change the result.
    if (!r.blanked_mismatch()) return s;
  }
  yaml::Reader r(text);
  return read_document(r);
}

}  // namespace

std::expected<AppSettings, std::string> parse_settings_yaml(std::string_view text_in) {
  auto read = read_text(text_in);
  if (!read) return read;
  AppSettings s = std::move(*read);
  // The fix-ups work on the finished record, so they also cover values that came from the
  // defaults.
  s.model = normalize_model_id(std::move(s.model));
  if (s.transform_model)
    s.transform_model = normalize_transform_model_id(std::move(*s.transform_model));
  if (!std::isfinite(s.ui_scale_manual)) {
    // Sent to the pages as null, it would make every later save from the pages fail.
    core::log::warn(
        kLog, "[settings] ui_scale_manual in settings.yaml is not a finite number; using 1.0");
    s.ui_scale_manual = 1.0;
  }
  return s;
}

}  // namespace murmurline::settings
