#pragma once
// YAML pieces of settings.yaml: scalar classification, the string emitter and a small
// document tree read with libyaml (which keeps scalar styles and positions).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmurline::settings::yaml {

// ---- classification of plain scalars --------------------------------------------------
bool is_null_word(std::string_view s);  // "", "~", "null", "Null", "NULL"
std::optional<bool> bool_word(std::string_view s);
// Integer forms: optional sign, then decimal digits, or 0x / 0o / 0b digits.
struct Int {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;
};
std::optional<Int> int_word(std::string_view s);
std::optional<double> float_word(std::string_view s);  // also accepts the integer forms

// ---- writing ---------------------------------------------------------------------------
// Appends `s` as a value whose block content (when it needs a literal block) is indented by
// `indent` blanks. Keys go through append_key (never a block scalar).
void append_string(std::string& out, std::string_view s, int indent);
void append_key(std::string& out, std::string_view s);

// ---- reading ---------------------------------------------------------------------------
struct Mark {
  std::size_t line = 0, column = 0;  // from 1
};

struct Node {
  enum class Kind { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  std::string text;    // scalars
  bool plain = false;  // scalar written without quotes or block indicator
  Mark mark;
  std::vector<std::shared_ptr<const Node>> items;
  std::vector<std::pair<std::shared_ptr<const Node>, std::shared_ptr<const Node>>> pairs;
};

struct Document {
  std::shared_ptr<const Node> root;  // null for an empty stream
};

// Parses a whole stream; more than one document is an error, and so is an undefined alias.
std::expected<Document, std::string> parse(std::string_view text);

}  // namespace murmurline::settings::yaml
