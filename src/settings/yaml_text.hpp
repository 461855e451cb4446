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

// One node event of the document. Readers get aliases already replaced by the events of
// the node they name.
struct Event {
  enum class Kind {
    Scalar,
    SequenceStart,
    SequenceEnd,
    MappingStart,
    MappingEnd,
    Alias,
    DocumentEnd
  };
  Kind kind = Kind::Scalar;
  std::string text;    // scalars; the anchor name of an alias
  bool plain = false;  // scalar written without quotes or block indicator
  Mark mark;
  // Alias: the recorded events of the node it names.
  std::size_t ref_begin = 0, ref_end = 0;
};

// Pulls the events of a one-document stream from libyaml, one at a time: no tree is built,
// nothing recurses, and reading can stop at the first event that does not fit. Events of
// anchored nodes are kept so that aliases can be replayed.
class Reader {
 public:
  // Nesting limit for what is read through next(); skip() has none.
  static constexpr std::size_t kNestingLimit = 128;

  explicit Reader(std::string_view text);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next event, aliases expanded. The root node comes first; an empty stream gives
  // DocumentEnd at once. Mappings and sequences nested deeper than kNestingLimit fail with
  // "recursion limit exceeded".
  std::expected<Event, std::string> next();
  // Consumes one whole node without expanding aliases and without a nesting limit.
  std::expected<void, std::string> skip();
  // After the root node: the document must end and no second document may follow.
  std::expected<void, std::string> finish();

  // Stretches of the text that were blanked out before reading (see parse_settings_yaml):
  // each must come out as a flow collection that is skipped, or the reading is not valid.
  struct Blanked {
    std::size_t begin = 0, end = 0;  // character offsets, as libyaml counts them
  };
  void expect_blanked(std::vector<Blanked> stretches) { blanked_ = std::move(stretches); }
  // True when a blanked stretch was met where it did not fit; the result then does not
  // stand for the original text.
  bool blanked_mismatch() const { return blanked_mismatch_; }

 private:
  std::expected<Event, std::string> raw();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<Blanked> blanked_;
  std::size_t next_blanked_ = 0;
  bool blanked_mismatch_ = false;
};

// Where flow collections nest so deeply that libyaml (whose scanner does work in proportion
// to the flow depth for every token) would take quadratic time, returns stretches that can
// be blanked out: flow collections that begin kCutDepth levels down and hold more than
// kCutHeight further levels. Only they are returned, so the text keeps its meaning for
// every key that is read; the reader confirms each stretch (Reader::expect_blanked).
inline constexpr std::size_t kCutDepth = 8;
inline constexpr std::size_t kCutHeight = 64;
struct Cut {
  std::size_t byte_begin = 0, byte_end = 0;
  std::size_t char_begin = 0, char_end = 0;
};
std::vector<Cut> deep_flow_cuts(std::string_view text);
// The text with every cut's inside turned to blanks, its brackets and line breaks kept, so
// that every later line and column stays where it was.
std::string blank_cuts(std::string_view text, const std::vector<Cut>& cuts);

}  // namespace murmurline::settings::yaml
