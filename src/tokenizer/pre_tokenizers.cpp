// Pre-tokenisers of tokenizer.json files.
#include "tokenizer/pipeline.hpp"
#include "tokenizer/stage_util.hpp"

namespace murmurline::tokenizer::detail {

namespace {

// Items run in list order, each splitting the pieces left by the one before, so reordering them
// changes the result.
struct PreSequence final : PreTokenizer {
  std::vector<std::unique_ptr<PreTokenizer>> items;
  void apply(std::vector<Pre>& pieces) const override {
    for (const auto& p : items) p->apply(pieces);
  }
};

// Compiled on the first call and then shared. The alternative with (?!\S) gives back the last
// space of a run, so that it can join the word after it: "a", two spaces, "b" splits into "a", "
// ", " b".
const Regex& gpt2_regex() {
  static const Regex re = *Regex::compile(
      R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
  return re;
}

// Splits first and maps bytes to characters second: the regex has to see the real letters and
// spaces, which the mapping replaces.
struct ByteLevelPre final : PreTokenizer {
  bool add_prefix_space = true, use_regex = true;
  void apply(std::vector<Pre>& pieces) const override {
    std::vector<Pre> out;
    for (auto& p : pieces) {
      // Applies to each incoming piece, not just the one with `at_start`. An empty piece becomes a
      // single space, and a piece that already begins with a space is left as it is.
      if (add_prefix_space && (p.text.empty() || p.text[0] != ' ')) p.text.insert(0, " ");
      if (use_regex) {
        split_piece(p, gpt2_regex().find_all(p.text), Behavior::Isolated, false, out);
      } else {
        out.push_back(std::move(p));
      }
    }
    // One input byte becomes one mapped character, so a three-byte UTF-8 character turns into
    // three characters. The cast to unsigned char keeps bytes from 0x80 up from becoming negative
    // indexes.
    const auto& map = unicode::byte_to_char();
    for (auto& p : out) {
      std::string mapped;
      mapped.reserve(p.text.size() * 2);
      for (char c : p.text) unicode::append(mapped, map[static_cast<unsigned char>(c)]);
      p.text = std::move(mapped);
    }
    pieces = std::move(out);
  }
};

// The matches come from `pattern`; `behavior` decides what happens to them, and `invert` swaps the
// roles of matches and gaps.
struct SplitPre final : PreTokenizer {
  Pattern pattern;
  Behavior behavior = Behavior::Isolated;
  bool invert = false;
  void apply(std::vector<Pre>& pieces) const override {
    std::vector<Pre> out;
    for (const auto& p : pieces) split_piece(p, pattern.find(p.text), behavior, invert, out);
    pieces = std::move(out);
  }
};

// With the defaults, "a b" becomes the marker, "a", the marker, "b", and is then cut before each
// marker into two pieces that both begin with one.
struct MetaspacePre final : PreTokenizer {
  std::string replacement = "\xE2\x96\x81";
  PrependScheme scheme = PrependScheme::Always;
  bool split = true;
  void apply(std::vector<Pre>& pieces) const override {
    std::vector<Pre> out;
    for (auto& p : pieces) {
      p.text = replace_all(p.text, " ", replacement);
      const bool prepend =
          scheme == PrependScheme::Always || (scheme == PrependScheme::First && p.at_start);
      // Tested after the spaces were replaced, so text that began with a space already has its
      // marker and does not get a second one.
      if (prepend && !p.text.starts_with(replacement)) p.text.insert(0, replacement);
      if (split) {
        Ranges hits;
        // Moving on by replacement.size() needs a non-empty replacement, or the loop would not
        // end; metaspace_options() rejects an empty one.
        for (std::size_t pos = p.text.find(replacement); pos != std::string::npos;
             pos = p.text.find(replacement, pos + replacement.size()))
          hits.emplace_back(pos, pos + replacement.size());
        split_piece(p, hits, Behavior::MergedWithNext, false, out);
      } else {
        out.push_back(std::move(p));
      }
    }
    pieces = std::move(out);
  }
};

// Splits on single characters picked by `pred`. Each accepted character is a match of its own, so
// a run of them stays together only under a behavior that joins matches.
template <class Pred>
struct CharSplitPre final : PreTokenizer {
  Pred pred;
  Behavior behavior;
  CharSplitPre(Pred p, Behavior b) : pred(p), behavior(b) {}
  void apply(std::vector<Pre>& pieces) const override {
    std::vector<Pre> out;
    for (const auto& p : pieces) split_piece(p, char_matches(p.text, pred), behavior, false, out);
    pieces = std::move(out);
  }
};
// Deduces `Pred`, so that a lambda, whose type has no name, can be passed as well as a function.
template <class Pred>
std::unique_ptr<PreTokenizer> char_split(Pred p, Behavior b) {
  return std::make_unique<CharSplitPre<Pred>>(p, b);
}

// The regex describes the pieces to keep, so `invert` is true: the gaps count as matches and
// Removed drops them. "hi, you" gives "hi", ",", "you".
struct WhitespacePre final : PreTokenizer {
  void apply(std::vector<Pre>& pieces) const override {
    static const Regex re = *Regex::compile(R"(\w+|[^\w\s]+)");
    std::vector<Pre> out;
    for (const auto& p : pieces) split_piece(p, re.find_all(p.text), Behavior::Removed, true, out);
    pieces = std::move(out);
  }
};

// Two passes: whitespace is dropped, then punctuation is cut out but kept. "a, b!" gives "a,",
// "b!" after the first and "a", ",", "b", "!" after the second.
struct BertPre final : PreTokenizer {
  void apply(std::vector<Pre>& pieces) const override {
    std::vector<Pre> mid, out;
    for (const auto& p : pieces)
      split_piece(p, char_matches(p.text, unicode::is_whitespace), Behavior::Removed, false, mid);
    for (const auto& p : mid)
      split_piece(p, char_matches(p.text, unicode::is_punctuation), Behavior::Isolated, false, out);
    pieces = std::move(out);
  }
};

}  // namespace

// A recognised type proves that `j` is an object, so the j.value() and j.contains() calls below
// can rely on it. A "Sequence" passes this function itself as the item maker, which lets sequences
// nest.
Made<PreTokenizer> make_pre_tokenizer(const json& j) {
  const std::string type = type_of(j);
  if (type == "Sequence")
    return make_sequence<PreSequence>(j, "pretokenizers", "pre-tokenizer", make_pre_tokenizer);
  if (type == "ByteLevel") {
    auto b = std::make_unique<ByteLevelPre>();
    b->add_prefix_space = bool_or(j, "add_prefix_space", true);
    b->use_regex = bool_or(j, "use_regex", true);
    return b;
  }
  if (type == "Split") {
    auto s = std::make_unique<SplitPre>();
    auto p = make_pattern(j.value("pattern", json()));
    if (!p) return std::unexpected("Split pre-tokenizer: " + p.error());
    s->pattern = std::move(*p);
    // Required here: a missing behavior arrives as null and is an error, whereas Punctuation below
    // falls back to Isolated when the key is absent.
    const auto b = parse_behavior(j.value("behavior", json()));
    if (!b) return std::unexpected("Split pre-tokenizer: unknown behavior");
    s->behavior = *b;
    s->invert = bool_or(j, "invert", false);
    return s;
  }
  if (type == "Metaspace") {
    auto m = std::make_unique<MetaspacePre>();
    auto o = metaspace_options(j);
    if (!o) return std::unexpected(o.error());
    m->replacement = std::move(o->replacement);
    m->scheme = o->scheme;
    m->split = bool_or(j, "split", true);
    return m;
  }
  if (type == "Whitespace") return std::make_unique<WhitespacePre>();
  if (type == "WhitespaceSplit") return char_split(unicode::is_whitespace, Behavior::Removed);
  if (type == "BertPreTokenizer") return std::make_unique<BertPre>();
  if (type == "Punctuation") {
    const auto b = j.contains("behavior") ? parse_behavior(j["behavior"])
                                          : std::optional<Behavior>(Behavior::Isolated);
    if (!b) return std::unexpected("Punctuation pre-tokenizer: unknown behavior");
    return char_split(unicode::is_punctuation, *b);
  }
  if (type == "Digits") {
    // For "a123", Isolated gives "a", "1", "2", "3" and Contiguous gives "a", "123".
    return char_split(unicode::is_numeric, bool_or(j, "individual_digits", false)
                                               ? Behavior::Isolated
                                               : Behavior::Contiguous);
  }
  if (type == "CharDelimiterSplit") {
    const std::string d = str_or(j, "delimiter", "");
    std::size_t pos = 0;
    // next() moves `pos` past the first character, so a `pos` short of the end means the delimiter
    // has more than one. Characters are compared, not bytes, so a multi-byte delimiter works.
    const char32_t c = d.empty() ? 0 : unicode::next(d, pos);
    if (d.empty() || pos != d.size())
      return std::unexpected("CharDelimiterSplit needs a one-character delimiter");
    return char_split([c](char32_t x) { return x == c; }, Behavior::Removed);
  }
  return std::unexpected("Unsupported pre_tokenizer type: " +
                         (type.empty() ? std::string("(none)") : type));
}

}  // namespace murmurline::tokenizer::detail
