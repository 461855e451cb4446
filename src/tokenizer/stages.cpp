// Normalisers, pre-tokenisers, post-processors and decoders of tokenizer.json files.
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>

#include "murmur_base/base64.hpp"
#include "tokenizer/pipeline.hpp"
#include "tokenizer/unicode.hpp"

namespace murmurline::tokenizer::detail {

namespace {

std::string type_of(const json& j) {
  if (!j.is_object()) return {};
  const auto it = j.find("type");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::string str_or(const json& j, const char* key, std::string fallback) {
  if (!j.is_object()) return fallback;
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool bool_or(const json& j, const char* key, bool fallback) {
  if (!j.is_object()) return fallback;
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

template <class Pred>
Ranges char_matches(std::string_view s, Pred pred) {
  Ranges out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::next(s, pos);
    if (pred(c)) out.emplace_back(start, pos);
  }
  return out;
}

// ---------------------------------------------------------------- normalisers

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
    const auto hits = pattern.find(s);
    if (hits.empty()) return s;
    std::string out;
    std::size_t pos = 0;
    for (const auto& [b, e] : hits) {
      out.append(s, pos, b - pos);
      out.append(content);
      pos = e;
    }
    out.append(s, pos);
    return out;
  }
};

struct Prepend final : Normalizer {
  std::string prefix;
  std::string apply(std::string s) const override { return s.empty() ? s : prefix + s; }
};

struct BertNormalizer final : Normalizer {
  bool clean_text = true, chinese = true, strip_accents = false, lowercase = true;
  std::string apply(std::string s) const override {
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
      const char32_t c = unicode::next(s, pos);
      if (clean_text) {
        if (c == 0 || c == 0xFFFD || unicode::is_control(c)) continue;
        if (unicode::is_whitespace(c)) {
          out.push_back(' ');
          continue;
        }
      }
      if (chinese && unicode::is_cjk(c)) {
        out.push_back(' ');
        unicode::append(out, c);
        out.push_back(' ');
        continue;
      }
      unicode::append(out, c);
    }
    if (strip_accents) {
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
  std::string normalized;

  static bool has_leaf(std::uint32_t u) { return ((u >> 8) & 1) == 1; }
  static std::uint32_t value(std::uint32_t u) { return u & ((1U << 31) - 1); }
  static std::uint32_t label(std::uint32_t u) { return u & ((1U << 31) | 0xFF); }
  static std::uint32_t offset(std::uint32_t u) { return (u >> 10) << ((u & (1U << 9)) >> 6); }

  // The replacement of the shortest prefix of `chunk` that has one.
  std::optional<std::string_view> transform(std::string_view chunk) const {
    if (trie.empty()) return std::nullopt;
    std::size_t node = 0;
    std::uint32_t unit = trie[0];
    node ^= offset(unit);
    for (char ch : chunk) {
      const auto c = static_cast<unsigned char>(ch);
      node ^= c;
      if (node >= trie.size()) return std::nullopt;
      unit = trie[node];
      if (label(unit) != c) return std::nullopt;
      node ^= offset(unit);
      if (node >= trie.size()) return std::nullopt;
      if (has_leaf(unit)) {
        const std::size_t at = value(trie[node]);
        if (at >= normalized.size()) return std::nullopt;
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
    if (U_FAILURE(status) || !it) return s;
    it->setText(u);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
      std::string grapheme;
      u.tempSubStringBetween(start, end).toUTF8String(grapheme);
      if (grapheme.size() < 6) {
        if (auto norm = transform(grapheme)) {
          out.append(*norm);
          continue;
        }
      }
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

// ---------------------------------------------------------------- pre-tokenisers

struct PreSequence final : PreTokenizer {
  std::vector<std::unique_ptr<PreTokenizer>> items;
  void apply(std::vector<Pre>& pieces) const override {
    for (const auto& p : items) p->apply(pieces);
  }
};

const Regex& gpt2_regex() {
  static const Regex re = *Regex::compile(
      R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
  return re;
}

struct ByteLevelPre final : PreTokenizer {
  bool add_prefix_space = true, use_regex = true;
  void apply(std::vector<Pre>& pieces) const override {
    std::vector<Pre> out;
    for (auto& p : pieces) {
      if (add_prefix_space && (p.text.empty() || p.text[0] != ' ')) p.text.insert(0, " ");
      if (use_regex) {
        split_piece(p, gpt2_regex().find_all(p.text), Behavior::Isolated, false, out);
      } else {
        out.push_back(std::move(p));
      }
    }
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

enum class PrependScheme { Always, First, Never };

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
      if (prepend && !p.text.starts_with(replacement)) p.text.insert(0, replacement);
      if (split) {
        Ranges hits;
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
template <class Pred>
std::unique_ptr<PreTokenizer> char_split(Pred p, Behavior b) {
  return std::make_unique<CharSplitPre<Pred>>(p, b);
}

struct WhitespacePre final : PreTokenizer {
  void apply(std::vector<Pre>& pieces) const override {
    static const Regex re = *Regex::compile(R"(\w+|[^\w\s]+)");
    std::vector<Pre> out;
    for (const auto& p : pieces) split_piece(p, re.find_all(p.text), Behavior::Removed, true, out);
    pieces = std::move(out);
  }
};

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

// ---------------------------------------------------------------- post-processors

struct PostSequence final : PostProcessor {
  std::vector<std::unique_ptr<PostProcessor>> items;
  void apply(std::vector<std::uint32_t>& ids) const override {
    for (const auto& p : items) p->apply(ids);
  }
};

struct NoPost final : PostProcessor {
  void apply(std::vector<std::uint32_t>&) const override {}
};

struct Wrap final : PostProcessor {
  std::vector<std::uint32_t> before, after;
  void apply(std::vector<std::uint32_t>& ids) const override {
    ids.insert(ids.begin(), before.begin(), before.end());
    ids.insert(ids.end(), after.begin(), after.end());
  }
};

// ---------------------------------------------------------------- decoders

struct DecSequence final : Decoder {
  std::vector<std::unique_ptr<Decoder>> items;
  void apply(std::vector<std::string>& tokens) const override {
    for (const auto& d : items) d->apply(tokens);
  }
};

struct ByteLevelDec final : Decoder {
  void apply(std::vector<std::string>& tokens) const override {
    std::string bytes;
    for (const auto& t : tokens) {
      std::size_t pos = 0;
      while (pos < t.size()) {
        const std::size_t b = pos;
        const char32_t c = unicode::next(t, pos);
        const int byte = unicode::char_to_byte(c);
        if (byte >= 0) {
          bytes.push_back(static_cast<char>(byte));
        } else {
          bytes.append(t, b, pos - b);
        }
      }
    }
    tokens.assign(1, unicode::sanitize(bytes));
  }
};

struct ReplaceDec final : Decoder {
  Pattern pattern;
  std::string content;
  void apply(std::vector<std::string>& tokens) const override {
    ReplaceN r;
    r.pattern = pattern;
    r.content = content;
    for (auto& t : tokens) t = r.apply(std::move(t));
  }
};

std::optional<unsigned char> byte_token(std::string_view t) {
  if (t.size() != 6 || !t.starts_with("<0x") || t[5] != '>') return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  const int hi = hex(t[3]), lo = hex(t[4]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<unsigned char>(hi * 16 + lo);
}

struct ByteFallbackDec final : Decoder {
  void apply(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    std::string pending;
    std::size_t pending_count = 0;
    auto flush = [&] {
      if (pending_count == 0) return;
      if (unicode::is_valid(pending)) {
        out.push_back(pending);
      } else {
        for (std::size_t i = 0; i < pending_count; ++i) out.emplace_back("\xEF\xBF\xBD");
      }
      pending.clear();
      pending_count = 0;
    };
    for (auto& t : tokens) {
      if (const auto b = byte_token(t)) {
        pending.push_back(static_cast<char>(*b));
        ++pending_count;
      } else {
        flush();
        out.push_back(std::move(t));
      }
    }
    flush();
    tokens = std::move(out);
  }
};

struct FuseDec final : Decoder {
  void apply(std::vector<std::string>& tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    tokens.assign(1, std::move(all));
  }
};

struct StripDec final : Decoder {
  std::string content = " ";
  std::size_t start = 0, stop = 0;
  void apply(std::vector<std::string>& tokens) const override {
    if (content.empty()) return;
    for (auto& t : tokens) {
      std::size_t b = 0, e = t.size();
      for (std::size_t i = 0; i < start && t.compare(b, content.size(), content) == 0 && b < e; ++i)
        b += content.size();
      for (std::size_t i = 0; i < stop && e >= b + content.size() &&
                              t.compare(e - content.size(), content.size(), content) == 0;
           ++i)
        e -= content.size();
      t = t.substr(b, e - b);
    }
  }
};

struct MetaspaceDec final : Decoder {
  std::string replacement = "\xE2\x96\x81";
  PrependScheme scheme = PrependScheme::Always;
  void apply(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string t = replace_all(tokens[i], replacement, " ");
      if (i == 0 && scheme != PrependScheme::Never && t.starts_with(' ')) t.erase(0, 1);
      tokens[i] = std::move(t);
    }
  }
};

std::string cleanup_spaces(std::string s) {
  static const std::pair<const char*, const char*> rules[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},    {" ,", ","},
      {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},  {" do not", " don't"},
      {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  for (const auto& [from, to] : rules) s = replace_all(s, from, to);
  return s;
}

struct WordPieceDec final : Decoder {
  std::string prefix = "##";
  bool cleanup = true;
  void apply(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto& t = tokens[i];
      if (i != 0) {
        if (t.starts_with(prefix)) {
          t.erase(0, prefix.size());
        } else {
          t.insert(0, " ");
        }
      }
      if (cleanup) t = cleanup_spaces(std::move(t));
    }
  }
};

struct BpeDec final : Decoder {
  std::string suffix = "</w>";
  void apply(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i)
      tokens[i] = replace_all(tokens[i], suffix, i + 1 == tokens.size() ? "" : " ");
  }
};

struct CtcDec final : Decoder {
  std::string pad = "<pad>", delimiter = "|";
  bool cleanup = true;
  void apply(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0 && tokens[i] == tokens[i - 1]) continue;
      if (tokens[i] == pad) continue;
      std::string t = replace_all(tokens[i], delimiter, " ");
      if (cleanup) t = cleanup_spaces(std::move(t));
      if (!t.empty()) out.push_back(std::move(t));
    }
    tokens = std::move(out);
  }
};

std::expected<PrependScheme, std::string> prepend_scheme(const json& j) {
  if (j.contains("prepend_scheme") && j["prepend_scheme"].is_string()) {
    const auto s = j["prepend_scheme"].get<std::string>();
    if (s == "always") return PrependScheme::Always;
    if (s == "first") return PrependScheme::First;
    if (s == "never") return PrependScheme::Never;
    return std::unexpected("Unsupported prepend_scheme: " + s);
  }
  return bool_or(j, "add_prefix_space", true) ? PrependScheme::Always : PrependScheme::Never;
}

std::expected<std::string, std::string> replacement_of(const json& j) {
  std::string r = str_or(j, "replacement", "\xE2\x96\x81");
  if (r.empty() || unicode::char_lengths(r).size() != 1)
    return std::unexpected("Metaspace replacement must be one character");
  return r;
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

std::optional<Behavior> parse_behavior(const json& j) {
  if (!j.is_string()) return std::nullopt;
  const auto s = j.get<std::string>();
  if (s == "Removed") return Behavior::Removed;
  if (s == "Isolated") return Behavior::Isolated;
  if (s == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (s == "MergedWithNext") return Behavior::MergedWithNext;
  if (s == "Contiguous") return Behavior::Contiguous;
  return std::nullopt;
}

void split_piece(const Pre& piece, const Ranges& matches, Behavior behavior, bool invert,
                 std::vector<Pre>& out) {
  const std::string& s = piece.text;
  // (range, is_match) covering the whole text.
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, bool>> parts;
  std::size_t prev = 0;
  for (const auto& [b, e] : matches) {
    if (b < prev || e > s.size()) continue;
    if (prev != b) parts.push_back({{prev, b}, invert});
    parts.push_back({{b, e}, !invert});
    prev = e;
  }
  if (prev != s.size()) parts.push_back({{prev, s.size()}, invert});

  std::vector<std::pair<std::size_t, std::size_t>> kept;
  switch (behavior) {
    case Behavior::Removed:
      for (const auto& [r, m] : parts)
        if (!m) kept.push_back(r);
      break;
    case Behavior::Isolated:
      for (const auto& [r, m] : parts) kept.push_back(r);
      break;
    case Behavior::MergedWithPrevious: {
      bool previous_match = false;
      for (const auto& [r, m] : parts) {
        if (m && !previous_match && !kept.empty()) {
          kept.back().second = r.second;
        } else {
          kept.push_back(r);
        }
        previous_match = m;
      }
      break;
    }
    case Behavior::MergedWithNext: {
      bool previous_match = false;
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->second && !previous_match && !kept.empty()) {
          kept.back().first = it->first.first;
        } else {
          kept.push_back(it->first);
        }
        previous_match = it->second;
      }
      std::reverse(kept.begin(), kept.end());
      break;
    }
    case Behavior::Contiguous: {
      bool previous_match = false;
      bool first = true;
      for (const auto& [r, m] : parts) {
        if (!first && m == previous_match) {
          kept.back().second = r.second;
        } else {
          kept.push_back(r);
        }
        previous_match = m;
        first = false;
      }
      break;
    }
  }
  bool at_start = piece.at_start;
  for (const auto& [b, e] : kept) {
    if (b == e) continue;
    out.push_back(Pre{s.substr(b, e - b), at_start && b == 0});
    at_start = false;
  }
}

Ranges Pattern::find(std::string_view text) const {
  if (regex) return regex->find_all(text);
  Ranges out;
  if (literal.empty()) return out;
  for (std::size_t pos = text.find(literal); pos != std::string_view::npos;
       pos = text.find(literal, pos + literal.size()))
    out.emplace_back(pos, pos + literal.size());
  return out;
}

std::expected<Pattern, std::string> make_pattern(const json& j) {
  Pattern p;
  if (j.is_object() && j.contains("String") && j["String"].is_string()) {
    p.literal = j["String"].get<std::string>();
    return p;
  }
  if (j.is_object() && j.contains("Regex") && j["Regex"].is_string()) {
    auto re = Regex::compile(j["Regex"].get<std::string>());
    if (!re) return std::unexpected(re.error());
    p.regex = std::move(*re);
    return p;
  }
  return std::unexpected("pattern must be {\"String\": …} or {\"Regex\": …}");
}

// ---------------------------------------------------------------- factories

Made<Normalizer> make_normalizer(const json& j) {
  const std::string type = type_of(j);
  if (type == "Sequence") {
    auto seq = std::make_unique<Sequence>();
    if (!j.contains("normalizers") || !j["normalizers"].is_array())
      return std::unexpected("Sequence normalizer without normalizers");
    for (const auto& item : j["normalizers"]) {
      auto n = make_normalizer(item);
      if (!n) return std::unexpected(n.error());
      seq->items.push_back(std::move(*n));
    }
    return seq;
  }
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
    std::memcpy(&trie_bytes, raw->data(), 4);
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

Made<PreTokenizer> make_pre_tokenizer(const json& j) {
  const std::string type = type_of(j);
  if (type == "Sequence") {
    auto seq = std::make_unique<PreSequence>();
    if (!j.contains("pretokenizers") || !j["pretokenizers"].is_array())
      return std::unexpected("Sequence pre-tokenizer without pretokenizers");
    for (const auto& item : j["pretokenizers"]) {
      auto p = make_pre_tokenizer(item);
      if (!p) return std::unexpected(p.error());
      seq->items.push_back(std::move(*p));
    }
    return seq;
  }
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
    const auto b = parse_behavior(j.value("behavior", json()));
    if (!b) return std::unexpected("Split pre-tokenizer: unknown behavior");
    s->behavior = *b;
    s->invert = bool_or(j, "invert", false);
    return s;
  }
  if (type == "Metaspace") {
    auto m = std::make_unique<MetaspacePre>();
    auto r = replacement_of(j);
    if (!r) return std::unexpected(r.error());
    m->replacement = *r;
    auto s = prepend_scheme(j);
    if (!s) return std::unexpected(s.error());
    m->scheme = *s;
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
    return char_split(unicode::is_numeric, bool_or(j, "individual_digits", false)
                                               ? Behavior::Isolated
                                               : Behavior::Contiguous);
  }
  if (type == "CharDelimiterSplit") {
    const std::string d = str_or(j, "delimiter", "");
    std::size_t pos = 0;
    const char32_t c = d.empty() ? 0 : unicode::next(d, pos);
    if (d.empty() || pos != d.size())
      return std::unexpected("CharDelimiterSplit needs a one-character delimiter");
    return char_split([c](char32_t x) { return x == c; }, Behavior::Removed);
  }
  return std::unexpected("Unsupported pre_tokenizer type: " +
                         (type.empty() ? std::string("(none)") : type));
}

Made<PostProcessor> make_post_processor(
    const json& j, const Model& model,
    const std::unordered_map<std::string, std::uint32_t>& added) {
  const std::string type = type_of(j);
  auto id_of = [&](const std::string& token) -> std::optional<std::uint32_t> {
    if (const auto it = added.find(token); it != added.end()) return it->second;
    return model.token_to_id(token);
  };
  if (type == "Sequence") {
    auto seq = std::make_unique<PostSequence>();
    if (!j.contains("processors") || !j["processors"].is_array())
      return std::unexpected("Sequence post-processor without processors");
    for (const auto& item : j["processors"]) {
      auto p = make_post_processor(item, model, added);
      if (!p) return std::unexpected(p.error());
      seq->items.push_back(std::move(*p));
    }
    return seq;
  }
  if (type == "ByteLevel") return std::make_unique<NoPost>();
  if (type == "TemplateProcessing") {
    auto w = std::make_unique<Wrap>();
    const json single = j.value("single", json::array());
    const json specials = j.value("special_tokens", json::object());
    if (!single.is_array() || !specials.is_object())
      return std::unexpected("TemplateProcessing: malformed template");
    bool seen_sequence = false;
    for (const auto& item : single) {
      if (item.is_object() && item.contains("Sequence")) {
        seen_sequence = true;
        continue;
      }
      if (!item.is_object() || !item.contains("SpecialToken") || !item["SpecialToken"].is_object())
        return std::unexpected("TemplateProcessing: malformed template piece");
      const std::string name = str_or(item["SpecialToken"], "id", "");
      std::vector<std::uint32_t> ids;
      if (specials.contains(name) && specials[name].is_object() && specials[name].contains("ids") &&
          specials[name]["ids"].is_array()) {
        for (const auto& id : specials[name]["ids"]) {
          if (!id.is_number_unsigned())
            return std::unexpected("TemplateProcessing: bad id for " + name);
          ids.push_back(id.get<std::uint32_t>());
        }
      } else if (const auto id = id_of(name)) {
        ids.push_back(*id);
      } else {
        return std::unexpected("TemplateProcessing: unknown special token " + name);
      }
      auto& dst = seen_sequence ? w->after : w->before;
      dst.insert(dst.end(), ids.begin(), ids.end());
    }
    return w;
  }
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    auto w = std::make_unique<Wrap>();
    for (const char* key : {"cls", "sep"}) {
      const json pair = j.value(key, json());
      if (!pair.is_array() || pair.size() != 2 || !pair[1].is_number_unsigned())
        return std::unexpected(type + ": malformed " + key);
      (std::string(key) == "cls" ? w->before : w->after).push_back(pair[1].get<std::uint32_t>());
    }
    return w;
  }
  return std::unexpected("Unsupported post_processor type: " +
                         (type.empty() ? std::string("(none)") : type));
}

Made<Decoder> make_decoder(const json& j) {
  const std::string type = type_of(j);
  if (type == "Sequence") {
    auto seq = std::make_unique<DecSequence>();
    if (!j.contains("decoders") || !j["decoders"].is_array())
      return std::unexpected("Sequence decoder without decoders");
    for (const auto& item : j["decoders"]) {
      auto d = make_decoder(item);
      if (!d) return std::unexpected(d.error());
      seq->items.push_back(std::move(*d));
    }
    return seq;
  }
  if (type == "ByteLevel") return std::make_unique<ByteLevelDec>();
  if (type == "Replace") {
    auto r = std::make_unique<ReplaceDec>();
    auto p = make_pattern(j.value("pattern", json()));
    if (!p) return std::unexpected("Replace decoder: " + p.error());
    r->pattern = std::move(*p);
    r->content = str_or(j, "content", "");
    return r;
  }
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDec>();
  if (type == "Fuse") return std::make_unique<FuseDec>();
  if (type == "Strip") {
    auto s = std::make_unique<StripDec>();
    s->content = str_or(j, "content", " ");
    s->start = j.value("start", json(0)).is_number_unsigned() ? j["start"].get<std::size_t>() : 0;
    s->stop = j.value("stop", json(0)).is_number_unsigned() ? j["stop"].get<std::size_t>() : 0;
    return s;
  }
  if (type == "Metaspace") {
    auto m = std::make_unique<MetaspaceDec>();
    auto r = replacement_of(j);
    if (!r) return std::unexpected(r.error());
    m->replacement = *r;
    auto s = prepend_scheme(j);
    if (!s) return std::unexpected(s.error());
    m->scheme = *s;
    return m;
  }
  if (type == "WordPiece") {
    auto w = std::make_unique<WordPieceDec>();
    w->prefix = str_or(j, "prefix", "##");
    w->cleanup = bool_or(j, "cleanup", true);
    return w;
  }
  if (type == "BPEDecoder") {
    auto b = std::make_unique<BpeDec>();
    b->suffix = str_or(j, "suffix", "</w>");
    return b;
  }
  if (type == "CTC") {
    auto c = std::make_unique<CtcDec>();
    c->pad = str_or(j, "pad_token", "<pad>");
    c->delimiter = str_or(j, "word_delimiter_token", "|");
    c->cleanup = bool_or(j, "cleanup", true);
    return c;
  }
  return std::unexpected("Unsupported decoder type: " +
                         (type.empty() ? std::string("(none)") : type));
}

}  // namespace murmurline::tokenizer::detail
