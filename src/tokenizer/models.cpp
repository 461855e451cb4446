// Tokenizer models: BPE, Unigram, WordPiece, WordLevel.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <queue>

#include "tokenizer/pipeline.hpp"
#include "tokenizer/unicode.hpp"

namespace murmurline::tokenizer::detail {

std::optional<std::uint32_t> Model::token_to_id(std::string_view token) const {
  const auto it = by_token.find(std::string(token));
  if (it == by_token.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> Model::id_to_token(std::uint32_t id) const {
  // Entries come in any order, so the table can grow over an id that was kept aside.
  if (id >= by_id.size() || by_id[id].empty()) {
    if (const auto it = sparse_by_id.find(id); it != sparse_by_id.end())
      return std::string_view(it->second);
    if (id >= by_id.size()) return std::nullopt;
  }
  // An id that no entry names has no token (its slot is empty and not in the map).
  if (by_id[id].empty()) {
    const auto it = by_token.find(std::string());
    if (it == by_token.end() || it->second != id) return std::nullopt;
  }
  return by_id[id];
}

void Model::add(std::string token, std::uint32_t id) {
  // Dense ids (every real vocabulary) go to the table; a gap larger than the entries so far
  // plus some slack does not.
  constexpr std::size_t kSlack = 1 << 16;
  if (id >= by_id.size() && id - by_id.size() > by_token.size() + kSlack) {
    sparse_by_id[id] = token;
  } else {
    if (id >= by_id.size()) by_id.resize(static_cast<std::size_t>(id) + 1);
    by_id[id] = token;
  }
  by_token[std::move(token)] = id;
}

namespace {

constexpr std::uint32_t kMaxId = 1U << 26;  // guards against absurd ids in outside files

std::string str_or(const json& j, const char* key, std::string fallback) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool bool_or(const json& j, const char* key, bool fallback) {
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string byte_token_name(unsigned char b) { return fmt::format("<0x{:02X}>", b); }

std::expected<void, std::string> read_vocab_object(const json& vocab, Model& m) {
  if (!vocab.is_object()) return std::unexpected("model vocab must be an object");
  m.by_token.reserve(vocab.size());
  for (auto it = vocab.begin(); it != vocab.end(); ++it) {
    if (!it.value().is_number_unsigned() || it.value().get<std::uint64_t>() >= kMaxId)
      return std::unexpected("bad id for vocab entry " + it.key());
    m.add(it.key(), it.value().get<std::uint32_t>());
  }
  return {};
}

// ---------------------------------------------------------------- BPE

struct Bpe final : Model {
  struct Merge {
    std::uint32_t rank;
    std::uint32_t id;
  };
  std::unordered_map<std::uint64_t, Merge> merges;
  std::optional<std::uint32_t> unk;
  bool fuse_unk = false, byte_fallback = false, ignore_merges = false;
  std::string prefix, suffix;
  std::uint32_t byte_ids[256] = {};
  bool have_byte_ids = false;

  mutable std::mutex cache_mutex;
  mutable std::unordered_map<std::string, std::vector<std::uint32_t>> cache;
  static constexpr std::size_t kCacheCap = 20000;

  static std::uint64_t key(std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
  }

  void initial_symbols(std::string_view word, std::vector<std::uint32_t>& syms) const {
    const auto lens = unicode::char_lengths(word);
    std::size_t pos = 0;
    bool last_unk = false;
    for (std::size_t i = 0; i < lens.size(); ++i) {
      std::string piece(word.substr(pos, lens[i]));
      pos += lens[i];
      if (!prefix.empty() && i > 0) piece.insert(0, prefix);
      if (!suffix.empty() && i + 1 == lens.size()) piece += suffix;
      if (const auto id = token_to_id(piece)) {
        syms.push_back(*id);
        last_unk = false;
        continue;
      }
      if (byte_fallback && have_byte_ids) {
        const std::string_view raw = word.substr(pos - lens[i], lens[i]);
        for (char c : raw) syms.push_back(byte_ids[static_cast<unsigned char>(c)]);
        last_unk = false;
        continue;
      }
      if (unk) {
        if (!(fuse_unk && last_unk)) syms.push_back(*unk);
        last_unk = true;
      }
    }
  }

  void merge(std::vector<std::uint32_t>& ids) const {
    const std::size_t n = ids.size();
    if (n < 2) return;
    std::vector<int> prev(n), next(n);
    std::vector<bool> alive(n, true);
    for (std::size_t i = 0; i < n; ++i) {
      prev[i] = static_cast<int>(i) - 1;
      next[i] = i + 1 < n ? static_cast<int>(i + 1) : -1;
    }
    struct Cand {
      std::uint32_t rank;
      int pos;
      std::uint32_t left, right, id;
      bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::priority_queue<Cand, std::vector<Cand>, std::greater<>> heap;
    auto push = [&](int l) {
      const int r = next[l];
      if (l < 0 || r < 0) return;
      const auto it = merges.find(key(ids[l], ids[r]));
      if (it != merges.end()) heap.push(Cand{it->second.rank, l, ids[l], ids[r], it->second.id});
    };
    for (std::size_t i = 0; i + 1 < n; ++i) push(static_cast<int>(i));
    while (!heap.empty()) {
      const Cand c = heap.top();
      heap.pop();
      const int l = c.pos;
      if (!alive[l] || ids[l] != c.left) continue;
      const int r = next[l];
      if (r < 0 || ids[r] != c.right) continue;
      ids[l] = c.id;
      alive[r] = false;
      next[l] = next[r];
      if (next[r] >= 0) prev[next[r]] = l;
      if (prev[l] >= 0) push(prev[l]);
      push(l);
    }
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (alive[i]) ids[w++] = ids[i];
    ids.resize(w);
  }

  void tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    if (word.empty()) return;
    if (ignore_merges) {
      if (const auto id = token_to_id(word)) {
        out.push_back(*id);
        return;
      }
    }
    const bool cacheable = word.size() < 256;
    if (cacheable) {
      std::lock_guard lock(cache_mutex);
      const auto it = cache.find(std::string(word));
      if (it != cache.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
        return;
      }
    }
    std::vector<std::uint32_t> syms;
    initial_symbols(word, syms);
    merge(syms);
    out.insert(out.end(), syms.begin(), syms.end());
    if (cacheable) {
      std::lock_guard lock(cache_mutex);
      if (cache.size() >= kCacheCap) cache.clear();
      cache.emplace(std::string(word), std::move(syms));
    }
  }
};

std::expected<std::pair<std::string, std::string>, std::string> merge_pair(const json& m) {
  if (m.is_string()) {
    const auto s = m.get<std::string>();
    const auto space = s.find(' ');
    if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos)
      return std::unexpected("bad merge entry: " + s);
    return std::pair{s.substr(0, space), s.substr(space + 1)};
  }
  if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string())
    return std::pair{m[0].get<std::string>(), m[1].get<std::string>()};
  return std::unexpected("bad merge entry");
}

Made<Model> make_bpe(const json& j) {
  auto b = std::make_unique<Bpe>();
  if (auto r = read_vocab_object(j.value("vocab", json()), *b); !r)
    return std::unexpected(r.error());
  b->prefix = str_or(j, "continuing_subword_prefix", "");
  b->suffix = str_or(j, "end_of_word_suffix", "");
  b->fuse_unk = bool_or(j, "fuse_unk", false);
  b->byte_fallback = bool_or(j, "byte_fallback", false);
  b->ignore_merges = bool_or(j, "ignore_merges", false);
  if (const auto unk = str_or(j, "unk_token", ""); !unk.empty()) b->unk = b->token_to_id(unk);
  if (b->byte_fallback) {
    b->have_byte_ids = true;
    for (int i = 0; i < 256; ++i) {
      const auto id = b->token_to_id(byte_token_name(static_cast<unsigned char>(i)));
      if (!id) {
        b->have_byte_ids = false;
        break;
      }
      b->byte_ids[i] = *id;
    }
  }
  const json merges = j.value("merges", json::array());
  if (!merges.is_array()) return std::unexpected("BPE merges must be a list");
  b->merges.reserve(merges.size());
  const std::size_t prefix_len = b->prefix.size();
  std::uint32_t rank = 0;
  for (const auto& m : merges) {
    auto pair = merge_pair(m);
    if (!pair) return std::unexpected(pair.error());
    const auto a = b->token_to_id(pair->first);
    const auto c = b->token_to_id(pair->second);
    if (!a || !c)
      return std::unexpected("merge uses a token missing from the vocab: " + pair->first + " " +
                             pair->second);
    std::string merged = pair->first;
    merged += prefix_len > 0 && pair->second.starts_with(b->prefix)
                  ? pair->second.substr(prefix_len)
                  : pair->second;
    const auto id = b->token_to_id(merged);
    if (!id) return std::unexpected("merge result missing from the vocab: " + merged);
    b->merges.try_emplace(Bpe::key(*a, *c), Bpe::Merge{rank, *id});
    ++rank;
  }
  return b;
}

// ---------------------------------------------------------------- Unigram

struct Unigram final : Model {
  std::vector<double> scores;
  std::uint32_t unk_id = 0;
  bool has_unk = false, byte_fallback = false;
  double unk_score = 0;
  std::size_t max_piece_bytes = 0;
  std::uint32_t byte_ids[256] = {};
  bool have_byte_ids = false;

  void tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    if (word.empty()) return;
    const std::size_t n = word.size();
    struct Node {
      double score = 0;
      std::size_t start = 0;
      std::uint32_t id = 0;
      bool set = false;
    };
    std::vector<Node> best(n + 1);
    best[0].set = true;
    std::size_t pos = 0;
    while (pos < n) {
      std::size_t after = pos;
      unicode::next(word, after);
      const std::size_t char_len = after - pos;
      if (!best[pos].set) {
        pos = after;
        continue;
      }
      const double here = best[pos].score;
      bool single = false;
      for (std::size_t len = 1; len <= max_piece_bytes && pos + len <= n; ++len) {
        const auto it = by_token.find(std::string(word.substr(pos, len)));
        if (it == by_token.end()) continue;
        const double cand = here + scores[it->second];
        Node& t = best[pos + len];
        if (!t.set || cand > t.score) t = Node{cand, pos, it->second, true};
        if (len == char_len) single = true;
      }
      if (!single) {
        const double cand = here + unk_score;
        Node& t = best[after];
        if (!t.set || cand > t.score) t = Node{cand, pos, unk_id, true};
      }
      pos = after;
    }
    // Walk back from the end, then emit in order, fusing runs of unknown pieces.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::vector<std::uint32_t> ids;
    for (std::size_t end = n; end > 0;) {
      const Node& node = best[end];
      if (!node.set) break;
      spans.emplace_back(node.start, end);
      ids.push_back(node.id);
      end = node.start;
    }
    bool last_unk = false;
    for (std::size_t k = ids.size(); k > 0; --k) {
      const std::uint32_t id = ids[k - 1];
      const bool is_unk = has_unk && id == unk_id;
      if (is_unk && byte_fallback && have_byte_ids) {
        const auto [b, e] = spans[k - 1];
        for (std::size_t i = b; i < e; ++i)
          out.push_back(byte_ids[static_cast<unsigned char>(word[i])]);
        last_unk = false;
        continue;
      }
      if (is_unk && last_unk) continue;  // fused
      out.push_back(id);
      last_unk = is_unk;
    }
  }
};

Made<Model> make_unigram(const json& j) {
  auto u = std::make_unique<Unigram>();
  const json vocab = j.value("vocab", json());
  if (!vocab.is_array()) return std::unexpected("Unigram vocab must be a list");
  double min_score = std::numeric_limits<double>::infinity();
  std::uint32_t id = 0;
  for (const auto& entry : vocab) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
      return std::unexpected("bad Unigram vocab entry");
    const auto piece = entry[0].get<std::string>();
    const double score = entry[1].get<double>();
    u->max_piece_bytes = std::max(u->max_piece_bytes, piece.size());
    u->scores.push_back(score);
    if (!u->by_token.contains(piece)) {
      u->by_id.push_back(piece);
      u->by_token.emplace(piece, id);
    } else {
      u->by_id.push_back(piece);
    }
    if (std::isfinite(score)) min_score = std::min(min_score, score);
    ++id;
  }
  if (!std::isfinite(min_score)) min_score = 0;
  u->unk_score = min_score - 10.0;
  const json unk = j.value("unk_id", json());
  if (unk.is_number_unsigned()) {
    if (unk.get<std::uint64_t>() >= u->by_id.size())
      return std::unexpected("Unigram unk_id out of range");
    u->unk_id = unk.get<std::uint32_t>();
    u->has_unk = true;
  }
  u->byte_fallback = bool_or(j, "byte_fallback", false);
  if (u->byte_fallback) {
    u->have_byte_ids = true;
    for (int i = 0; i < 256; ++i) {
      const auto bid = u->token_to_id(byte_token_name(static_cast<unsigned char>(i)));
      if (!bid) {
        u->have_byte_ids = false;
        break;
      }
      u->byte_ids[i] = *bid;
    }
  }
  return u;
}

// ---------------------------------------------------------------- WordPiece / WordLevel

struct WordPiece final : Model {
  std::optional<std::uint32_t> unk;
  std::string prefix = "##";
  std::size_t max_chars = 100;

  void tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    const auto lens = unicode::char_lengths(word);
    if (lens.size() > max_chars) {
      if (unk) out.push_back(*unk);
      return;
    }
    std::vector<std::uint32_t> pieces;
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t end = word.size();
      std::optional<std::uint32_t> found;
      while (start < end) {
        std::string sub(word.substr(start, end - start));
        if (start > 0) sub.insert(0, prefix);
        if (const auto id = token_to_id(sub)) {
          found = id;
          break;
        }
        // Step back one code point.
        do {
          --end;
        } while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
      }
      if (!found) {
        if (unk) out.push_back(*unk);
        return;
      }
      pieces.push_back(*found);
      start = end;
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
};

struct WordLevel final : Model {
  std::optional<std::uint32_t> unk;
  void tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    if (const auto id = token_to_id(word)) {
      out.push_back(*id);
    } else if (unk) {
      out.push_back(*unk);
    }
  }
};

}  // namespace

Made<Model> make_model(const json& j) {
  if (!j.is_object()) return std::unexpected("tokenizer.json has no model");
  std::string type = str_or(j, "type", "");
  if (type.empty()) {
    // Old files leave the type out; the shape of the vocab tells.
    if (j.contains("merges"))
      type = "BPE";
    else if (j.contains("vocab") && j["vocab"].is_array())
      type = "Unigram";
    else if (j.contains("continuing_subword_prefix"))
      type = "WordPiece";
  }
  if (type == "BPE") return make_bpe(j);
  if (type == "Unigram") return make_unigram(j);
  if (type == "WordPiece") {
    auto w = std::make_unique<WordPiece>();
    if (auto r = read_vocab_object(j.value("vocab", json()), *w); !r)
      return std::unexpected(r.error());
    w->prefix = str_or(j, "continuing_subword_prefix", "##");
    if (j.contains("max_input_chars_per_word") &&
        j["max_input_chars_per_word"].is_number_unsigned())
      w->max_chars = j["max_input_chars_per_word"].get<std::size_t>();
    w->unk = w->token_to_id(str_or(j, "unk_token", "[UNK]"));
    return w;
  }
  if (type == "WordLevel") {
    auto w = std::make_unique<WordLevel>();
    if (auto r = read_vocab_object(j.value("vocab", json()), *w); !r)
      return std::unexpected(r.error());
    w->unk = w->token_to_id(str_or(j, "unk_token", "<unk>"));
    return w;
  }
  return std::unexpected("Unsupported model type: " +
                         (type.empty() ? std::string("(none)") : type));
}

}  // namespace murmurline::tokenizer::detail
