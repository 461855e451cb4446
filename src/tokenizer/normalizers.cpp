// Normalisers of tokenizer.json files.
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstring>

#include "murmur_base/base64.hpp"
#include "tokenizer/pipeline.hpp"
#include "tokenizer/stage_util.hpp"

namespace murmurline::tokenizer::detail {

namespace {

// Runs the steps in list order, each on the output of the one before; an empty list leaves the
// text as it was.
struct Sequence final : Normalizer {
  std::vector<std::unique_ptr<Normalizer>> items;
  std::string apply(std::string s) const override {
    for (const auto& n : items) s = n->apply(std::move(s));
    return s;
  }
};

struct UnicodeForm final : Normalizer {
  unicode::Form form;
  explicit UnicodeForm(unicode::Form f) : form(f) {}
  std::string apply(std::string s) const override { return unicode::normalize(s, form); }
};

struct Lowercase final : Normalizer {
  std::string apply(std::string s) const override { return unicode::to_lower(s); }
};

struct Strip final : Normalizer {
  bool left = true, right = true;
  std::string apply(std::string s) const override {
    // The character lengths let the right-hand scan step back over whole UTF-8 characters.
    const auto lens = unicode::char_lengths(s);
    std::size_t b = 0, e = s.size();
    if (left) {
      std::size_t i = 0, pos = 0;
      while (i < lens.size()) {
        std::size_t p = pos;
        if (!unicode::is_whitespace(unicode::next(s, p))) break;
        pos = p, ++i;
      }
      b = pos;
    }
    if (right) {
      std::size_t pos = s.size();
      // Stopping at b keeps the two scans from crossing. For three spaces the left scan sets b to
      // 3, this loop does not run, and the result is empty.
      for (std::size_t i = lens.size(); i > 0 && pos > b; --i) {
        std::size_t p = pos - lens[i - 1];
        std::size_t q = p;
        if (!unicode::is_whitespace(unicode::next(s, q))) break;
        pos = p;
      }
      e = pos;
    }
    return s.substr(b, e - b);
  }
};

// Drops combining marks that stand as code points of their own. A precomposed "é" is a single
// letter and passes unchanged, so a decomposing form has to run before this.
struct StripAccents final : Normalizer {
  std::string apply(std::string s) const override {
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
      const char32_t c = unicode::next(s, pos);
      if (!unicode::is_combining_mark(c)) unicode::append(out, c);
    }
    return out;
  }
};

struct ReplaceN final : Normalizer {
  Pattern pattern;
  std::string content;
  std::string apply(std::string s) const override {
    return replace_matches(pattern, std::move(s), content);
  }
};

struct Prepend final : Normalizer {
  std::string prefix;
  // Empty text stays empty, so it does not turn into a lone prefix.
  std::string apply(std::string s) const override { return s.empty() ? s : prefix + s; }
};

// The steps run in a fixed order: cleaning and spacing character by character, then accents, then
// lowercasing of the whole result.
struct BertNormalizer final : Normalizer {
  bool clean_text = true, chinese = true, strip_accents = false, lowercase = true;
  std::string apply(std::string s) const override {
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
      const char32_t c = unicode::next(s, pos);
      if (clean_text) {
        // This test comes before the whitespace one, so a character that satisfies both is dropped
        // and not replaced by a space.
        if (c == 0 || c == 0xFFFD || unicode::is_control(c)) continue;
        if (unicode::is_whitespace(c)) {
          out.push_back(' ');
          continue;
        }
      }
      if (chinese && unicode::is_cjk(c)) {
        // Spaces on both sides let a later split on whitespace isolate each such character. Two in
        // a row end up with two spaces between them.
        out.push_back(' ');
        unicode::append(out, c);
        out.push_back(' ');
        continue;
      }
      unicode::append(out, c);
    }
    if (strip_accents) {
      // Decomposition separates the accents from their letters; without it StripAccents would miss
      // precomposed ones. The text is not composed again afterwards.
      out = unicode::normalize(out, unicode::Form::NFD);
      out = StripAccents{}.apply(std::move(out));
    }
    if (lowercase) out = unicode::to_lower(out);
    return out;
  }
};

// SentencePiece's compiled normalisation rules: a double-array trie from byte strings to
// offsets into a table of replacement strings.
struct Precompiled final : Normalizer {
  std::vector<std::uint32_t> trie;
  // Replacement strings laid end to end, each running up to a zero byte; the trie's values are
  // positions in here.
  std::string normalized;

  static bool has_leaf(std::uint32_t u) { return ((u >> 8) & 1) == 1; }
  static std::uint32_t value(std::uint32_t u) { return u & ((1U << 31) - 1); }
  // The top bit is kept along with the low byte, so a unit that has it set can't equal a byte and
  // is not taken for a child.
  static std::uint32_t label(std::uint32_t u) { return u & ((1U << 31) | 0xFF); }
  // Bit 9 selects a wider step by shifting 8 more places: 0xC00 gives 3, and 0xE00, the same with
  // bit 9 set, gives 768.
  static std::uint32_t offset(std::uint32_t u) { return (u >> 10) << ((u & (1U << 9)) >> 6); }

  // The replacement of the shortest prefix of `chunk` that has one.
  std::optional<std::string_view> transform(std::string_view chunk) const {
    if (trie.empty()) return std::nullopt;
    std::size_t node = 0;
    std::uint32_t unit = trie[0];
    node ^= offset(unit);
    for (char ch : chunk) {
      const auto c = static_cast<unsigned char>(ch);
      // A child sits at its parent's base XOR the byte. The label then has to match the byte, as
      // the slot may belong to another node. The indexes come from file data, so they are checked
      // against the size before each read.
      node ^= c;
      if (node >= trie.size()) return std::nullopt;
      unit = trie[node];
      if (label(unit) != c) return std::nullopt;
      node ^= offset(unit);
      if (node >= trie.size()) return std::nullopt;
      if (has_leaf(unit)) {
        // After the offset is applied, node is the base of the children, and that slot holds the
        // value of the string read so far.
        const std::size_t at = value(trie[node]);
        if (at >= normalized.size()) return std::nullopt;
        // A value that points straight at a zero byte gives an empty replacement. That is a match
        // which deletes the text, unlike nullopt.
        const std::size_t end = normalized.find('\0', at);
        return std::string_view(normalized)
            .substr(at, end == std::string::npos ? std::string::npos : end - at);
      }
    }
    return std::nullopt;
  }

  std::string apply(std::string s) const override {
    if (trie.empty() || s.empty()) return s;
    std::string out;
    out.reserve(s.size());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // Without a break iterator the text is returned unchanged, since a normalizer has no way to
    // report an error.
    if (U_FAILURE(status) || !it) return s;
    it->setText(u);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
      std::string grapheme;
      u.tempSubStringBetween(start, end).toUTF8String(grapheme);
      // A cluster below 6 bytes is first tried as a whole, so that a letter and its combining mark
      // can be replaced together. A match on a prefix stands for the entire cluster.
      if (grapheme.size() < 6) {
        if (auto norm = transform(grapheme)) {
          out.append(*norm);
          continue;
        }
      }
      // Otherwise each code point is tried by itself, and those without a rule are copied as they
      // are.
      std::size_t pos = 0;
      while (pos < grapheme.size()) {
        const std::size_t b = pos;
        unicode::next(grapheme, pos);
        const std::string_view part = std::string_view(grapheme).substr(b, pos - b);
        if (auto norm = transform(part)) {
          out.append(*norm);
        } else {
          out.append(part);
        }
      }
    }
    return out;
  }
};

}  // namespace

// Builds the normalizer that the type names. A Sequence gets this same function for its items, so
// sequences can nest.
Made<Normalizer> make_normalizer(const json& j) {
  const std::string type = type_of(j);
  if (type == "Sequence")
    return make_sequence<Sequence>(j, "normalizers", "normalizer", make_normalizer);
  if (type == "NFC") return std::make_unique<UnicodeForm>(unicode::Form::NFC);
  if (type == "NFD") return std::make_unique<UnicodeForm>(unicode::Form::NFD);
  if (type == "NFKC") return std::make_unique<UnicodeForm>(unicode::Form::NFKC);
  if (type == "NFKD") return std::make_unique<UnicodeForm>(unicode::Form::NFKD);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Strip") {
    auto s = std::make_unique<Strip>();
    s->left = bool_or(j, "strip_left", true);
    s->right = bool_or(j, "strip_right", true);
    return s;
  }
  if (type == "Replace") {
    auto r = std::make_unique<ReplaceN>();
    auto p = make_pattern(j.value("pattern", json()));
    if (!p) return std::unexpected("Replace normalizer: " + p.error());
    r->pattern = std::move(*p);
    r->content = str_or(j, "content", "");
    return r;
  }
  if (type == "Prepend") {
    auto p = std::make_unique<Prepend>();
    p->prefix = str_or(j, "prepend", "");
    return p;
  }
  if (type == "BertNormalizer") {
    auto b = std::make_unique<BertNormalizer>();
    b->clean_text = bool_or(j, "clean_text", true);
    b->chinese = bool_or(j, "handle_chinese_chars", true);
    b->lowercase = bool_or(j, "lowercase", true);
    // Follows the lowercase setting when absent or null, so it has to be read after that one.
    b->strip_accents = bool_or(j, "strip_accents", b->lowercase);
    return b;
  }
  if (type == "Precompiled") {
    auto p = std::make_unique<Precompiled>();
    const std::string b64 = str_or(j, "precompiled_charsmap", "");
    if (b64.empty()) return p;  // nothing to apply
    auto raw = murmur::base::base64_decode_lenient(b64);
    if (!raw) return std::unexpected("invalid base64 in precompiled_charsmap");
    if (raw->size() < 4) return std::unexpected("precompiled_charsmap too short");
    std::uint32_t trie_bytes = 0;
    // The data is a 4-byte trie size, the trie, then the replacement strings. A size of 1024 means
    // 256 units, with the strings starting at byte 1028. memcpy is used because the buffer need
    // not be aligned for 32-bit reads.
    std::memcpy(&trie_bytes, raw->data(), 4);
    // The trie must consist of whole units and fit in the data. The length test above keeps the
    // subtraction from wrapping.
    if (trie_bytes % 4 != 0 || trie_bytes > raw->size() - 4)
      return std::unexpected("precompiled_charsmap is malformed");
    p->trie.resize(trie_bytes / 4);
    std::memcpy(p->trie.data(), raw->data() + 4, trie_bytes);
    p->normalized = raw->substr(4 + trie_bytes);
    return p;
  }
  return std::unexpected("Unsupported normalizer type: " +
                         (type.empty() ? std::string("(none)") : type));
}

}  // namespace murmurline::tokenizer::detail
