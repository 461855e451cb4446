// Decoders of tokenizer.json files.
#include "tokenizer/pipeline.hpp"
#include "tokenizer/stage_util.hpp"

namespace murmurline::tokenizer::detail {

namespace {

// Each decoder works on the tokens the one before it left, so the order of items matters.
struct DecSequence final : Decoder {
  std::vector<std::unique_ptr<Decoder>> items;
  void apply(std::vector<std::string>& tokens) const override {
    for (const auto& d : items) d->apply(tokens);
  }
};

// Maps each character back to the byte it stands for and joins all tokens into one. The bytes are
// gathered across token borders before sanitize() runs, because a multi-byte character may be
// split between tokens.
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
          // A character that stands for no byte is kept as its own UTF-8 bytes, from b up to where
          // next() moved pos.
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
    for (auto& t : tokens) t = replace_matches(pattern, std::move(t), content);
  }
};

// Reads a token of the exact form <0xHH>, with hex digits in either case: "<0xE4>" gives 14 * 16 +
// 4 = 228. Other text gives nullopt and is treated as an ordinary token.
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

// Gathers each run of byte tokens and judges it as a whole. The run E2 96 81 becomes one token
// holding U+2581, whereas E2 96 alone becomes two U+FFFD tokens, one per byte. A single bad byte
// therefore replaces its entire run.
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
        // The run must be written out before the ordinary token, or the output would change order.
        flush();
        out.push_back(std::move(t));
      }
    }
    // A run at the end has no ordinary token after it to trigger the flush.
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

// Removes up to `start` copies of content from the front of each token and up to `stop` from its
// end. With content " ", start 1 and stop 0, a token with two leading spaces keeps one.
struct StripDec final : Decoder {
  std::string content = " ";
  std::size_t start = 0, stop = 0;
  void apply(std::vector<std::string>& tokens) const override {
    if (content.empty()) return;
    for (auto& t : tokens) {
      std::size_t b = 0, e = t.size();
      for (std::size_t i = 0; i < start && t.compare(b, content.size(), content) == 0 && b < e; ++i)
        b += content.size();
      // Comparing against b keeps the two ends from overlapping: for the token " " with start and
      // stop both 1, the front takes the space, b = e = 1, and the end finds nothing left.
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
      // Only the first token loses a leading space, and only one: "▁Hello", "▁world" become
      // "Hello", " world". With the scheme Never the space stays.
      if (i == 0 && scheme != PrependScheme::Never && t.starts_with(' ')) t.erase(0, 1);
      tokens[i] = std::move(t);
    }
  }
};

// The rules run in order, each over the result of the one before. They see one token at a time, so
// a pattern spread over two tokens is not matched.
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
          // The space goes in before the cleanup below, which can take it out again: "," after a
          // word becomes " ," and then ",".
          t.insert(0, " ");
        }
      }
      if (cleanup) t = cleanup_spaces(std::move(t));
    }
  }
};

// The suffix marks the end of a word and turns into a space, except in the last token, where it is
// dropped: "hel", "lo</w>", "you</w>" become "hel", "lo ", "you".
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
      // Repeats are compared with the input before pads are dropped, so a pad between two equal
      // tokens keeps both: "l", "l", "<pad>", "l" gives "l", "l". For the same reason tokens must
      // stay unchanged until the loop ends.
      if (i > 0 && tokens[i] == tokens[i - 1]) continue;
      if (tokens[i] == pad) continue;
      std::string t = replace_all(tokens[i], delimiter, " ");
      if (cleanup) t = cleanup_spaces(std::move(t));
      if (!t.empty()) out.push_back(std::move(t));
    }
    tokens = std::move(out);
  }
};

}  // namespace

// Picks the decoder by the type name and fills its options, with defaults for absent ones. A
// Sequence passes this function on to build its items, so sequences can nest; an unknown type or a
// bad pattern gives an error text.
Made<Decoder> make_decoder(const json& j) {
  const std::string type = type_of(j);
  if (type == "Sequence") return make_sequence<DecSequence>(j, "decoders", "decoder", make_decoder);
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
    // json(0) holds a signed number, so an absent key fails the test and gives 0, as a negative or
    // non-numeric value does. j["start"] is thus read only when the key exists.
    s->start = j.value("start", json(0)).is_number_unsigned() ? j["start"].get<std::size_t>() : 0;
    s->stop = j.value("stop", json(0)).is_number_unsigned() ? j["stop"].get<std::size_t>() : 0;
    return s;
  }
  if (type == "Metaspace") {
    auto m = std::make_unique<MetaspaceDec>();
    auto o = metaspace_options(j);
    if (!o) return std::unexpected(o.error());
    m->replacement = std::move(o->replacement);
    m->scheme = o->scheme;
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
