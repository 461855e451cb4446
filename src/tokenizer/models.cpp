// Tokenizer models: BPE, Unigram, WordPiece, WordLevel.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <queue>

#include "tokenizer/pipeline.hpp"
#include "tokenizer/unicode.hpp"

namespace murmurline::tokenizer::detail {

// An unknown token gives nullopt, so callers can tell it from a token whose id is 0.
std::optional<std::uint32_t> Model::token_to_id(std::string_view token) const {
  const auto it = by_token.find(token);
  if (it == by_token.end()) return std::nullopt;
  return it->second;
}

// Looks in the dense table first, then in the map of far-off ids. The returned view points into
// the model's own strings, so an add that resizes the table can leave it dangling.
std::optional<std::string_view> Model::id_to_token(std::uint32_t id) const {
  // Entries come in any order, so the table can grow over an id that was kept aside.
  if (id >= by_id.size() || by_id[id].empty()) {
    if (const auto it = sparse_by_id.find(id); it != sparse_by_id.end())
      return std::string_view(it->second);
    if (id >= by_id.size()) return std::nullopt;
  }
  // An id that no entry names has no token (its slot is empty and not in the map).
  if (by_id[id].empty()) {
    // An empty slot is ambiguous: the id may be unused, or its token may really be the empty
    // string. The reverse map settles it.
    const auto it = by_token.find(std::string());
    if (it == by_token.end() || it->second != id) return std::nullopt;
  }
  return by_id[id];
}

// Keeps both directions in step. If a token comes again with another id, the later id wins for
// token_to_id, while the earlier id still maps back to the token.
void Model::add(std::string token, std::uint32_t id) {
  // Dense ids (every real vocabulary) go to the table; a gap larger than the entries so far
  // plus some slack does not.
  constexpr std::size_t kSlack = 1 << 16;
  // The size test comes first because the subtraction is unsigned and would wrap for an id already
  // inside the table. In an empty model id 65536 still goes to the table (gap 65536, not above the
  // slack), while 65537 goes to the map.
  if (id >= by_id.size() && id - by_id.size() > by_token.size() + kSlack) {
    sparse_by_id[id] = token;
  } else {
    if (id >= by_id.size()) by_id.resize(static_cast<std::size_t>(id) + 1);
    by_id[id] = token;
  }
  // The token is moved here and not earlier, since both branches above still copy from it.
  by_token[std::move(token)] = id;
}

namespace {

constexpr std::uint32_t kMaxId = 1U << 26;  // guards against absurd ids in outside files

// Forwards every event to the document builder except those of model.vocab (an object) and
// model.merges (a list), which it collects into a BulkModel. Returning false ends the parse:
// the caller then reads the file the ordinary way.
class BulkSax {
 public:
  // The false turns off exceptions in the document builder, so failures come back as return values
  // like those of this class.
  BulkSax(json& root, BulkModel& bulk) : dom_(root, false), bulk_(bulk) {}

  bool null() { return scalar() && dom_.null(); }
  bool boolean(bool v) { return scalar() && dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return scalar() && dom_.number_integer(v); }
  // In the vocabulary the key has arrived just before its id, so the two form one entry. The range
  // is tested on the wide value, before the cast to 32 bits could cut it. Repeated tokens are
  // stored as they come and are found later by read_bulk_vocab.
  bool number_unsigned(json::number_unsigned_t v) {
    if (mode_ == Mode::Vocab) {
      if (v >= kMaxId) return false;
      bulk_.vocab.emplace_back(std::move(key_), static_cast<std::uint32_t>(v));
      return true;
    }
    return scalar() && dom_.number_unsigned(v);
  }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return scalar() && dom_.number_float(v, s);
  }
  bool binary(json::binary_t& v) { return scalar() && dom_.binary(v); }
  bool string(json::string_t& v) {
    if (mode_ == Mode::Merges) {
      const auto space = v.find(' ');
      // Exactly one space must split the entry: "a b" gives "a" and "b", while "ab" and "a b c"
      // end the fast parse. merge_pair applies the same rule to the document's entries.
      if (space == std::string::npos || v.find(' ', space + 1) != std::string::npos) return false;
      bulk_.merges.emplace_back(v.substr(0, space), v.substr(space + 1));
      return true;
    }
    // In the list form the first string opens a new pair and the second completes it; a third ends
    // the parse.
    if (mode_ == Mode::MergePair) {
      if (pair_size_ == 0)
        bulk_.merges.emplace_back(std::move(v), std::string());
      else if (pair_size_ == 1)
        bulk_.merges.back().second = std::move(v);
      else
        return false;
      ++pair_size_;
      return true;
    }
    return scalar() && dom_.string(v);
  }
  bool start_object(std::size_t n) {
    if (mode_ != Mode::Dom) return false;
    ++depth_;
    // Depth 1 is the root, so this matches just an object that is the direct value of the root's
    // "model" key. Comparing key_depth_ as well keeps out objects nested in lists, where key_
    // still holds an older key.
    if (depth_ == 2 && key_depth_ == 1 && key_ == "model") {
      if (seen_model_) return false;
      seen_model_ = true;
      model_depth_ = depth_;
    } else if (depth_ == model_depth_ + 1 && key_depth_ == model_depth_ && key_ == "vocab") {
      if (bulk_.has_vocab) return false;
      bulk_.has_vocab = true;
      mode_ = Mode::Vocab;
      // The document gets an empty object in place of the entries, so make_model still sees that a
      // vocab is there. It is closed at once because the matching end_object is not forwarded.
      return dom_.start_object(0) && dom_.end_object();
    }
    return dom_.start_object(n);
  }
  bool key(json::string_t& k) {
    if (mode_ == Mode::Vocab) {
      key_ = std::move(k);
      return true;
    }
    // A key is copied, not moved, on the way to the document, because start_object and start_array
    // compare key_ afterwards.
    if (mode_ != Mode::Dom) return false;
    // A second vocab or merges would replace the first in the document.
    if (depth_ == model_depth_ &&
        ((k == "vocab" && bulk_.has_vocab) || (k == "merges" && bulk_.has_merges)))
      return false;
    key_ = k;
    key_depth_ = depth_;
    return dom_.key(k);
  }
  bool end_object() {
    // The document's empty object was already closed in start_object, so just the depth is taken
    // back here.
    if (mode_ == Mode::Vocab) {
      mode_ = Mode::Dom;
      --depth_;
      return true;
    }
    if (mode_ != Mode::Dom) return false;
    if (depth_ == model_depth_) model_depth_ = -1;
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    // An inner list is one merge pair. It leaves depth_ alone on opening, and end_array does the
    // same on closing, so the count stays balanced.
    if (mode_ == Mode::Merges) {
      mode_ = Mode::MergePair;
      pair_size_ = 0;
      return true;
    }
    if (mode_ != Mode::Dom) return false;
    ++depth_;
    if (depth_ == model_depth_ + 1 && key_depth_ == model_depth_ && key_ == "merges") {
      if (bulk_.has_merges) return false;
      bulk_.has_merges = true;
      mode_ = Mode::Merges;
      // As with the vocabulary, the document keeps an empty list, which is enough for make_model
      // to recognise BPE by its merges.
      return dom_.start_array(0) && dom_.end_array();
    }
    return dom_.start_array(n);
  }
  bool end_array() {
    if (mode_ == Mode::MergePair) {
      // A pair cut short, such as ["a"], would leave an empty second half behind, so it ends the
      // fast parse.
      if (pair_size_ != 2) return false;
      mode_ = Mode::Merges;
      return true;
    }
    if (mode_ == Mode::Merges) {
      mode_ = Mode::Dom;
      --depth_;
      return true;
    }
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Dom forwards events. Vocab lasts from the opening to the closing of model.vocab; Merges does
  // the same for model.merges, switching to MergePair inside each inner list and back. Objects are
  // refused outside Dom, so the modes need no stack.
  enum class Mode { Dom, Vocab, Merges, MergePair };
  // A value the bulk parts do not take ends the fast reading; elsewhere it goes to the document.
  bool scalar() const { return mode_ == Mode::Dom; }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  BulkModel& bulk_;
  Mode mode_ = Mode::Dom;
  // depth_ counts open objects and lists, key_depth_ is the depth at which the last forwarded key
  // stood, and model_depth_ is that of the model object while it is open. -1 means none, which no
  // open container can equal.
  int depth_ = 0, key_depth_ = -1, model_depth_ = -1;
  bool seen_model_ = false;
  std::size_t pair_size_ = 0;
  std::string key_;
};

// A value of another type counts as missing, so an explicit null also gives the fallback.
std::string str_or(const json& j, const char* key, std::string fallback) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool bool_or(const json& j, const char* key, bool fallback) {
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Two uppercase hex digits, zero-padded: byte 10 becomes "<0x0A>". The vocabulary must spell its
// byte tokens exactly so for the lookup to succeed.
std::string byte_token_name(unsigned char b) { return fmt::format("<0x{:02X}>", b); }

std::expected<void, std::string> read_vocab_object(const json& vocab, Model& m) {
  if (!vocab.is_object()) return std::unexpected("model vocab must be an object");
  m.by_token.reserve(vocab.size());
  for (auto it = vocab.begin(); it != vocab.end(); ++it) {
    // Negative and fractional ids fail the type test, and the limit is checked at 64 bits so that
    // the later narrowing loses nothing.
    if (!it.value().is_number_unsigned() || it.value().get<std::uint64_t>() >= kMaxId)
      return std::unexpected("bad id for vocab entry " + it.key());
    m.add(it.key(), it.value().get<std::uint32_t>());
  }
  return {};
}

// The bulk vocabulary into `m`; sets bulk.irregular (and fails) where the document's reading
// could differ: a repeated token or id, an empty token, or ids too sparse for one table.
std::expected<void, std::string> read_bulk_vocab(BulkModel& bulk, Model& m) {
  constexpr std::size_t kSlack = 1 << 16;
  std::uint32_t top = 0;
  for (const auto& [token, id] : bulk.vocab) top = std::max(top, id);
  // With 1000 entries a highest id of 66535 is still accepted and 66536 is not. The table is sized
  // after this test, so one huge id cannot force a huge allocation.
  if (!bulk.vocab.empty() && top >= bulk.vocab.size() + kSlack) bulk.irregular = true;
  if (!bulk.vocab.empty() && !bulk.irregular) m.by_id.resize(static_cast<std::size_t>(top) + 1);
  m.by_token.reserve(bulk.vocab.size());
  for (auto& [token, id] : bulk.vocab) {
    // A filled slot means that the id came twice. An empty token has to be refused too, because
    // its slot would go on looking free and hide a later repeat.
    if (bulk.irregular || token.empty() || !m.by_id[id].empty()) {
      bulk.irregular = true;
      return std::unexpected("irregular vocabulary");
    }
    m.by_id[id] = token;
    // A failed emplace means that the token already has an id. The table entry is written first
    // because this call moves the string away.
    if (!m.by_token.emplace(std::move(token), id).second) {
      bulk.irregular = true;
      return std::unexpected("irregular vocabulary");
    }
  }
  // Swapping with a temporary releases the buffer, which clear() would keep. has_vocab stays set,
  // but the entries can't be read a second time.
  std::vector<std::pair<std::string, std::uint32_t>>().swap(bulk.vocab);
  return {};
}

// When the bulk parse took the vocabulary, the document holds just an empty object in its place,
// so the bulk entries must be preferred.
std::expected<void, std::string> read_vocab(const json& j, BulkModel* bulk, Model& m) {
  if (bulk != nullptr && bulk->has_vocab) return read_bulk_vocab(*bulk, m);
  return read_vocab_object(member(j, "vocab"), m);
}

// ---------------------------------------------------------------- BPE

struct Bpe final : Model {
  // rank is the position in the merge list, and the lowest is applied first; id is the token that
  // replaces the pair.
  struct Merge {
    std::uint32_t rank;
    std::uint32_t id;
  };
  // Keyed by the left and right ids packed by key().
  std::unordered_map<std::uint64_t, Merge> merges;
  std::optional<std::uint32_t> unk;
  bool fuse_unk = false, byte_fallback = false, ignore_merges = false;
  std::string prefix, suffix;
  // Filled completely or not to be used: have_byte_ids is true only if all 256 byte tokens were
  // found.
  std::uint32_t byte_ids[256] = {};
  bool have_byte_ids = false;

  // tokenize is const yet fills the cache, hence mutable; the mutex covers each lookup and each
  // insertion.
  mutable std::mutex cache_mutex;
  mutable std::unordered_map<std::string, std::vector<std::uint32_t>> cache;
  static constexpr std::size_t kCacheCap = 20000;

  // The left id takes the high half, so order counts: (1, 2) packs to 4294967298 and (2, 1) to
  // 8589934593.
  static std::uint64_t key(std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
  }

  // Turns each character into its starting symbol, trying in turn the vocabulary, the byte tokens
  // and the unknown token. With none of them the character yields no symbol.
  void initial_symbols(std::string_view word, std::vector<std::uint32_t>& syms) const {
    const auto lens = unicode::char_lengths(word);
    std::size_t pos = 0;
    bool last_unk = false;
    for (std::size_t i = 0; i < lens.size(); ++i) {
      std::string piece(word.substr(pos, lens[i]));
      pos += lens[i];
      // The prefix marks characters after the first and the suffix marks the last one. With suffix
      // "</w>" the word "ab" is looked up as "a" and "b</w>", and a one-character word gets the
      // suffix as well.
      if (!prefix.empty() && i > 0) piece.insert(0, prefix);
      if (!suffix.empty() && i + 1 == lens.size()) piece += suffix;
      if (const auto id = token_to_id(piece)) {
        syms.push_back(*id);
        last_unk = false;
        continue;
      }
      if (byte_fallback && have_byte_ids) {
        // Falls back on the bytes of the character itself, without prefix or suffix. pos has
        // already moved past it, hence the step back. A two-byte character gives two symbols.
        const std::string_view raw = word.substr(pos - lens[i], lens[i]);
        for (char c : raw) syms.push_back(byte_ids[static_cast<unsigned char>(c)]);
        last_unk = false;
        continue;
      }
      if (unk) {
        // With fuse_unk a run of unknown characters gives one symbol; a known character or a byte
        // fallback in between starts a new run.
        if (!(fuse_unk && last_unk)) syms.push_back(*unk);
        last_unk = true;
      }
    }
  }

  // Applies the best-ranked merge until none is left. The symbols form a linked list over fixed
  // positions, so a merge costs no shifting, and outdated heap entries are skipped when popped
  // instead of being searched for and removed.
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
      // With std::greater this makes the queue give the lowest rank first and, within a rank, the
      // leftmost pair. For "aaa" and the merge "a a" the result is therefore "aa", "a".
      bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::priority_queue<Cand, std::vector<Cand>, std::greater<>> heap;
    // Queues the pair starting at l if a merge exists for it. The two ids are stored along with it
    // so that a later change of either symbol can be noticed.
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
      // The left symbol may have been absorbed or replaced since this was queued; below, the right
      // neighbour is checked likewise. If both ids still match, the merge holds, whichever push
      // queued it.
      if (!alive[l] || ids[l] != c.left) continue;
      const int r = next[l];
      if (r < 0 || ids[r] != c.right) continue;
      // The merged symbol stays at the left position and the right one is unlinked. Only the pairs
      // on either side of it are new, so just those two are queued.
      ids[l] = c.id;
      alive[r] = false;
      next[l] = next[r];
      if (next[r] >= 0) prev[next[r]] = l;
      if (prev[l] >= 0) push(prev[l]);
      push(l);
    }
    // Packs the survivors to the front in place; w never passes i, so no unread symbol is
    // overwritten.
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (alive[i]) ids[w++] = ids[i];
    ids.resize(w);
  }

  void tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    if (word.empty()) return;
    if (ignore_merges) {
      // The word is looked up as it stands, without prefix or suffix. If it is not a token, the
      // usual merging follows.
      if (const auto id = token_to_id(word)) {
        out.push_back(*id);
        return;
      }
    }
    // Long words are unlikely to pay for their space, so the limit of 256 bytes keeps cache keys
    // short.
    const bool cacheable = word.size() < 256;
    if (cacheable) {
      std::lock_guard lock(cache_mutex);
      const auto it = cache.find(std::string(word));
      if (it != cache.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
        return;
      }
    }
    // The lock is not held while merging, so two threads may work out the same word at once. Both
    // get the same ids, and the second emplace changes nothing.
    std::vector<std::uint32_t> syms;
    initial_symbols(word, syms);
    merge(syms);
    out.insert(out.end(), syms.begin(), syms.end());
    if (cacheable) {
      std::lock_guard lock(cache_mutex);
      // A full cache is emptied as a whole, which needs no record of use. The ids were copied to
      // out before this point because the emplace moves them.
      if (cache.size() >= kCacheCap) cache.clear();
      cache.emplace(std::string(word), std::move(syms));
    }
  }
};

// Views into the document's strings.
std::expected<std::pair<std::string_view, std::string_view>, std::string> merge_pair(
    const json& m) {
  if (m.is_string()) {
    const std::string_view s = m.get_ref<const std::string&>();
    const auto space = s.find(' ');
    if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos)
      return std::unexpected("bad merge entry: " + std::string(s));
    return std::pair{s.substr(0, space), s.substr(space + 1)};
  }
  // The list form can hold tokens that contain spaces, which the string form cannot express.
  if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string())
    return std::pair{std::string_view(m[0].get_ref<const std::string&>()),
                     std::string_view(m[1].get_ref<const std::string&>())};
  return std::unexpected("bad merge entry");
}

Made<Model> make_bpe(const json& j, BulkModel* bulk) {
  auto b = std::make_unique<Bpe>();
  // The vocabulary comes first, since the unknown token, the byte tokens and the merges are all
  // looked up in it.
  if (auto r = read_vocab(j, bulk, *b); !r) return std::unexpected(r.error());
  b->prefix = str_or(j, "continuing_subword_prefix", "");
  b->suffix = str_or(j, "end_of_word_suffix", "");
  b->fuse_unk = bool_or(j, "fuse_unk", false);
  b->byte_fallback = bool_or(j, "byte_fallback", false);
  b->ignore_merges = bool_or(j, "ignore_merges", false);
  // An unknown token that is not in the vocabulary leaves unk unset, and is not an error.
  if (const auto unk = str_or(j, "unk_token", ""); !unk.empty()) b->unk = b->token_to_id(unk);
  if (b->byte_fallback) {
    b->have_byte_ids = true;
    for (int i = 0; i < 256; ++i) {
      const auto id = b->token_to_id(byte_token_name(static_cast<unsigned char>(i)));
      if (!id) {
        // One missing byte token turns the fallback off altogether, as a partial table would send
        // some bytes to id 0.
        b->have_byte_ids = false;
        break;
      }
      b->byte_ids[i] = *id;
    }
  }
  const std::size_t prefix_len = b->prefix.size();
  std::uint32_t rank = 0;
  std::string merged;
  // Resolves a merge to ids and records it with the next rank. Both halves and their joined form
  // must be in the vocabulary, or loading fails.
  auto add_merge = [&](std::string_view first,
                       std::string_view second) -> std::expected<void, std::string> {
    const auto a = b->token_to_id(first);
    const auto c = b->token_to_id(second);
    if (!a || !c)
      return std::unexpected("merge uses a token missing from the vocab: " + std::string(first) +
                             " " + std::string(second));
    merged.assign(first);
    // The second half loses its continuation prefix when joined: with "##", "un" and "##able" give
    // "unable". The first half keeps its own, so "##a" and "##b" give "##ab".
    merged += prefix_len > 0 && second.starts_with(b->prefix) ? second.substr(prefix_len) : second;
    const auto id = b->token_to_id(merged);
    if (!id) return std::unexpected("merge result missing from the vocab: " + merged);
    // If a pair is listed twice, the first entry and its better rank stay. The rank still
    // advances, so it matches the position in the list.
    b->merges.try_emplace(Bpe::key(*a, *c), Bpe::Merge{rank, *id});
    ++rank;
    return {};
  };
  if (bulk != nullptr && bulk->has_merges) {
    b->merges.reserve(bulk->merges.size());
    for (const auto& [first, second] : bulk->merges)
      if (auto r = add_merge(first, second); !r) return std::unexpected(r.error());
    return b;
  }
  const json& merges = member_or_empty_list(j, "merges");
  if (!merges.is_array()) return std::unexpected("BPE merges must be a list");
  b->merges.reserve(merges.size());
  for (const auto& m : merges) {
    auto pair = merge_pair(m);
    if (!pair) return std::unexpected(pair.error());
    if (auto r = add_merge(pair->first, pair->second); !r) return std::unexpected(r.error());
  }
  return b;
}

// ---------------------------------------------------------------- Unigram

struct Unigram final : Model {
  // Indexed by token id, in step with by_id.
  std::vector<double> scores;
  std::uint32_t unk_id = 0;
  bool has_unk = false, byte_fallback = false;
  double unk_score = 0;
  // Length in bytes of the longest piece, which bounds the lookups made from each position.
  std::size_t max_piece_bytes = 0;
  std::uint32_t byte_ids[256] = {};
  bool have_byte_ids = false;

  // Finds the split with the highest total score. best[i] describes the best way to cover the
  // first i bytes: its score, and the start and id of its last piece. Working left to right, each
  // position is final before it is extended.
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
        const auto it = by_token.find(word.substr(pos, len));
        if (it == by_token.end()) continue;
        const double cand = here + scores[it->second];
        Node& t = best[pos + len];
        // With a = -1, b = -2 and ab = -2.5, the end of "ab" first gets -2.5; "a" then "b" reaches
        // -3 and does not replace it. On a tie the earlier candidate stays, which is the one with
        // the longer last piece.
        if (!t.set || cand > t.score) t = Node{cand, pos, it->second, true};
        if (len == char_len) single = true;
      }
      // If no piece covers exactly this character, an unknown piece does. The next character
      // boundary can thus be reached whatever the vocabulary holds.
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
    // The walk back collected the pieces last to first, so counting down gives them in text order.
    for (std::size_t k = ids.size(); k > 0; --k) {
      const std::uint32_t id = ids[k - 1];
      const bool is_unk = has_unk && id == unk_id;
      // The span gives back the bytes behind the unknown piece, and each is emitted as its own
      // token. Fusing does not apply to these.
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

// Ids are not written in the list: an entry's position is its id.
Made<Model> make_unigram(const json& j) {
  auto u = std::make_unique<Unigram>();
  const json& vocab = member(j, "vocab");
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
    // A repeated piece keeps its first id for lookups, but still takes a slot in by_id so that
    // later ids stay aligned with their positions.
    if (!u->by_token.contains(piece)) {
      u->by_id.push_back(piece);
      u->by_token.emplace(piece, id);
    } else {
      u->by_id.push_back(piece);
    }
    // Infinite scores are left out, or the unknown score derived from the minimum would be
    // infinite as well.
    if (std::isfinite(score)) min_score = std::min(min_score, score);
    ++id;
  }
  if (!std::isfinite(min_score)) min_score = 0;
  // An unknown piece scores 10 below the worst finite piece, so known pieces are preferred: a
  // minimum of -12.5 gives -22.5. With no finite score the base is 0.
  u->unk_score = min_score - 10.0;
  const json& unk = member(j, "unk_id");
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

  // Greedy longest match: from each start the longest piece in the vocabulary is taken, with the
  // prefix added to pieces after the first. With "un" and "##able" known, and no longer match,
  // "unable" gives those two.
  void tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    const auto lens = unicode::char_lengths(word);
    if (lens.size() > max_chars) {
      if (unk) out.push_back(*unk);
      return;
    }
    // Kept aside until the whole word is matched. If a later part fails, the word becomes a single
    // unknown token, or nothing without one, and no earlier piece leaks into out.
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

// Treats the word as one unit: its id, else the unknown token, else nothing.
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

// On false, root and bulk may hold part of the file, so neither is fit for use.
bool parse_with_bulk_model(std::string_view text, json& root, BulkModel& bulk) {
  BulkSax sax(root, bulk);
  return json::sax_parse(text, &sax) && !root.is_discarded();
}

Made<Model> make_model(const json& j, BulkModel* bulk) {
  if (!j.is_object()) return std::unexpected("tokenizer.json has no model");
  std::string type = str_or(j, "type", "");
  // The order of these tests matters, since merges decide for BPE before the other keys are looked
  // at. A model with none of these shapes, such as a plain vocab object, ends in the error below
  // as "(none)".
  if (type.empty()) {
    // Old files leave the type out; the shape of the vocab tells.
    if (j.contains("merges"))
      type = "BPE";
    else if (j.contains("vocab") && j["vocab"].is_array())
      type = "Unigram";
    else if (j.contains("continuing_subword_prefix"))
      type = "WordPiece";
  }
  if (bulk != nullptr && (bulk->has_vocab || bulk->has_merges) && type != "BPE" &&
      type != "WordPiece" && type != "WordLevel") {
    bulk->irregular = true;
    return std::unexpected("irregular model");
  }
  if (type == "BPE") return make_bpe(j, bulk);
  if (type == "Unigram") return make_unigram(j);
  if (type == "WordPiece") {
    auto w = std::make_unique<WordPiece>();
    if (auto r = read_vocab(j, bulk, *w); !r) return std::unexpected(r.error());
    w->prefix = str_or(j, "continuing_subword_prefix", "##");
    // contains must come first, because operator[] on a const object requires that the key exists.
    if (j.contains("max_input_chars_per_word") &&
        j["max_input_chars_per_word"].is_number_unsigned())
      w->max_chars = j["max_input_chars_per_word"].get<std::size_t>();
    w->unk = w->token_to_id(str_or(j, "unk_token", "[UNK]"));
    return w;
  }
  if (type == "WordLevel") {
    auto w = std::make_unique<WordLevel>();
    if (auto r = read_vocab(j, bulk, *w); !r) return std::unexpected(r.error());
    w->unk = w->token_to_id(str_or(j, "unk_token", "<unk>"));
    return w;
  }
  return std::unexpected("Unsupported model type: " +
                         (type.empty() ? std::string("(none)") : type));
}

}  // namespace murmurline::tokenizer::detail
