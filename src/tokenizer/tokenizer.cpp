/*
 * Loads a tokenizer.json and turns text into token ids and back. Loading builds the model and the
 * added tokens first, then the optional stages around them. Encoding cuts out added tokens,
 * normalises the text between them, cuts again, pre-tokenises what is left and gives the pieces to
 * the model; the post-processor runs last, over the ids of the whole input. Decoding looks up the
 * token texts and joins them, through the decoder if there is one. After loading, the methods here
 * just read the shared state.
 */
#include "tokenizer/tokenizer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/fs.hpp"
#include "tokenizer/pipeline.hpp"
#include "tokenizer/unicode.hpp"

namespace murmurline::tokenizer {

using detail::json;

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  // `lstrip` and `rstrip` make a match swallow the whitespace on that side, `single_word` refuses
  // a match that touches a word character, and `normalized` selects the text it is searched in:
  // after the normaliser if true, before it if false.
  bool special = false, lstrip = false, rstrip = false, single_word = false, normalized = false;
};

// build() sets `model` in every Impl it returns. The other four stages may be null, which means
// the file has none: encode() skips the missing ones, and decode() then joins tokens with spaces.
struct Tokenizer::Impl {
  std::vector<AddedToken> added;  // in file order
  std::unordered_map<std::string, std::uint32_t> added_by_token;
  std::unordered_map<std::uint32_t, std::size_t> added_by_id;  // index into `added`
  std::set<std::uint32_t> special_ids;
  // Added tokens by first byte, longest first: matched on raw text, or on normalised text.
  std::vector<std::vector<std::size_t>> raw_index, norm_index;
  bool has_raw = false, has_norm = false;

  std::unique_ptr<detail::Normalizer> normalizer;
  std::unique_ptr<detail::PreTokenizer> pre_tokenizer;
  std::unique_ptr<detail::Model> model;
  std::unique_ptr<detail::PostProcessor> post_processor;
  std::unique_ptr<detail::Decoder> decoder;
  std::size_t vocab_with_added = 0;

  // With `id` set, the segment is finished and encode() takes the id as it is; without it, `text`
  // still has to go through the later stages.
  struct Segment {
    std::string text;
    std::optional<std::uint32_t> id;  // an added token
    bool at_start = false;
  };

  // Steps back over UTF-8 continuation bytes to the lead byte, so that a whole character is
  // tested. The start of the text counts as no word character.
  static bool word_char_before(std::string_view s, std::size_t pos) {
    if (pos == 0) return false;
    std::size_t b = pos - 1;
    while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    return unicode::is_alnum_or_underscore(unicode::next(s, b));
  }
  static bool word_char_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return false;
    return unicode::is_alnum_or_underscore(unicode::next(s, pos));
  }

  // Splits `text` around the added tokens of `index` (leftmost, then longest match).
  void split_added(const Segment& seg, const std::vector<std::vector<std::size_t>>& index,
                   std::vector<Segment>& out) const {
    // `emitted` marks the end of what is already in `out` and `pos` the place being tested; the
    // bytes between them are plain text waiting for the next hit or the end.
    const std::string& s = seg.text;
    std::size_t emitted = 0;  // start of text not yet emitted
    std::size_t pos = 0;
    bool first = seg.at_start;
    auto emit_text = [&](std::size_t b, std::size_t e) {
      if (e > b) out.push_back(Segment{s.substr(b, e - b), std::nullopt, first && b == 0});
      first = false;
    };
    while (pos < s.size()) {
      const auto& cands = index[static_cast<unsigned char>(s[pos])];
      const AddedToken* hit = nullptr;
      // build() sorted the candidates longest first, so the first that fits is the longest. One
      // refused by `single_word` still leaves shorter ones a chance.
      for (std::size_t k : cands) {
        const AddedToken& t = added[k];
        if (s.compare(pos, t.content.size(), t.content) != 0) continue;
        if (t.single_word && (word_char_before(s, pos) || word_char_at(s, pos + t.content.size())))
          continue;
        hit = &t;
        break;
      }
      if (hit == nullptr) {
        ++pos;
        continue;
      }
      std::size_t b = pos, e = pos + hit->content.size();
      // Goes back no further than `emitted`, since earlier text already belongs to other segments.
      // With both strips set, "a [M] b" gives "a", the token [M] and "b", without the spaces.
      if (hit->lstrip) {
        while (b > emitted &&
               (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r'))
          --b;
      }
      if (hit->rstrip) {
        while (e < s.size() && (s[e] == ' ' || s[e] == '\t' || s[e] == '\n' || s[e] == '\r')) ++e;
      }
      emit_text(emitted, b);
      out.push_back(Segment{hit->content, hit->id, false});
      // Text after a token is not the start of the input, even when the token stood at byte 0.
      first = false;
      emitted = e;
      pos = e;
    }
    emit_text(emitted, s.size());
  }

  std::vector<std::uint32_t> encode(std::string_view input, bool add_special) const {
    const std::string text = unicode::sanitize(input);
    std::vector<Segment> raw;
    const Segment whole{text, std::nullopt, true};
    // Tokens that are not `normalized` are cut out first, so the normaliser cannot change them or
    // the ids they stand for.
    if (has_raw) {
      split_added(whole, raw_index, raw);
    } else {
      raw.push_back(whole);
    }
    std::vector<std::uint32_t> ids;
    std::vector<Segment> norm;
    std::vector<detail::Pre> pieces;
    for (auto& seg : raw) {
      if (seg.id) {
        ids.push_back(*seg.id);
        continue;
      }
      // Runs on each stretch of text by itself, so a normaliser does not see across an added
      // token.
      if (normalizer) seg.text = normalizer->apply(std::move(seg.text));
      norm.clear();
      if (has_norm) {
        split_added(seg, norm_index, norm);
      } else {
        norm.push_back(std::move(seg));
      }
      for (auto& part : norm) {
        if (part.id) {
          ids.push_back(*part.id);
          continue;
        }
        pieces.clear();
        // `at_start` travels from the whole input through both splits to the pre-tokeniser, where
        // Metaspace's First scheme depends on it.
        pieces.push_back(detail::Pre{std::move(part.text), part.at_start});
        if (pre_tokenizer) pre_tokenizer->apply(pieces);
        for (const auto& p : pieces) model->tokenize(p.text, ids);
      }
    }
    // Runs once, after the loop, so that ids such as a begin or end marker surround the whole
    // input and not each segment.
    if (add_special && post_processor) post_processor->apply(ids);
    return ids;
  }

  // Added tokens win over model entries with the same id. The view points into this Impl and must
  // not outlive it.
  std::optional<std::string_view> token_of(std::uint32_t id) const {
    if (const auto it = added_by_id.find(id); it != added_by_id.end())
      return added[it->second].content;
    return model->id_to_token(id);
  }

  std::string decode(std::span<const std::uint32_t> ids, bool skip_special) const {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (std::uint32_t id : ids) {
      if (skip_special && special_ids.contains(id)) continue;
      // An id that names no token is dropped without an error, so the output may hold fewer tokens
      // than there were ids.
      if (const auto t = token_of(id)) tokens.emplace_back(*t);
    }
    if (!decoder) {
      std::string out;
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += tokens[i];
      }
      return out;
    }
    // The decoder may rewrite the tokens, spacing included, so they are joined below with nothing
    // in between.
    decoder->apply(tokens);
    std::string out;
    for (const auto& t : tokens) out += t;
    return out;
  }
};

namespace {

bool flag(const json& j, const char* key, bool fallback) {
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The order matters: the vocabulary count needs the model and the added tokens, and the
// post-processor resolves its special tokens against both.
std::expected<std::shared_ptr<Tokenizer::Impl>, std::string> build(
    const json& root, detail::BulkModel* bulk = nullptr) {
  if (!root.is_object()) return std::unexpected("tokenizer.json is not a JSON object");
  auto impl = std::make_shared<Tokenizer::Impl>();

  auto model = detail::make_model(detail::member(root, "model"), bulk);
  if (!model) return std::unexpected(model.error());
  impl->model = std::move(*model);

  const json& added = detail::member_or_empty_list(root, "added_tokens");
  if (!added.is_null() && !added.is_array()) return std::unexpected("added_tokens must be a list");
  if (added.is_array()) {
    for (const auto& a : added) {
      // The id is checked as 64 bits before it is read as 32; a larger one would otherwise be cut
      // down to some other token's id.
      if (!a.is_object() || !a.contains("content") || !a["content"].is_string() ||
          !a.contains("id") || !a["id"].is_number_unsigned() ||
          a["id"].get<std::uint64_t>() > 0xFFFFFFFFULL)
        return std::unexpected("malformed added token");
      AddedToken t;
      t.content = a["content"].get<std::string>();
      t.id = a["id"].get<std::uint32_t>();
      t.special = flag(a, "special", false);
      t.lstrip = flag(a, "lstrip", false);
      t.rstrip = flag(a, "rstrip", false);
      t.single_word = flag(a, "single_word", false);
      // Defaults to the opposite of `special`, which must therefore be read first.
      t.normalized = flag(a, "normalized", !t.special);
      // An empty token has no first byte to index, and a match of length 0 would keep
      // split_added() on the same spot.
      if (t.content.empty()) continue;
      impl->added_by_token[t.content] = t.id;
      // The size before push_back is the index this token is about to get.
      impl->added_by_id[t.id] = impl->added.size();
      if (t.special) impl->special_ids.insert(t.id);
      impl->added.push_back(std::move(t));
    }
  }
  // One list per possible byte value, so split_added() can index by a text byte without a range
  // check.
  impl->raw_index.assign(256, {});
  impl->norm_index.assign(256, {});
  for (std::size_t k = 0; k < impl->added.size(); ++k) {
    const auto& t = impl->added[k];
    auto& index = t.normalized ? impl->norm_index : impl->raw_index;
    index[static_cast<unsigned char>(t.content[0])].push_back(k);
    (t.normalized ? impl->has_norm : impl->has_raw) = true;
  }
  for (auto* index : {&impl->raw_index, &impl->norm_index}) {
    for (auto& list : *index) {
      // Gives split_added() its longest match: with "a" and "ab" both added, "ab" is tried first.
      // Tokens of equal length keep file order.
      std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
        return impl->added[a].content.size() > impl->added[b].content.size();
      });
    }
  }
  std::size_t extra = 0;
  // Goes through the map rather than the list, so a repeated token counts once. With 100 model
  // entries and 3 distinct added tokens, one of them in the model, the total is 102.
  for (const auto& [token, id] : impl->added_by_token)
    if (!impl->model->by_token.contains(token)) ++extra;
  impl->vocab_with_added = impl->model->size() + extra;

  // A missing member reads as null, so leaving a stage out and setting it to null both leave its
  // pointer empty. The same holds for the three stages below.
  if (const json& n = detail::member(root, "normalizer"); !n.is_null()) {
    auto made = detail::make_normalizer(n);
    if (!made) return std::unexpected(made.error());
    impl->normalizer = std::move(*made);
  }
  if (const json& p = detail::member(root, "pre_tokenizer"); !p.is_null()) {
    auto made = detail::make_pre_tokenizer(p);
    if (!made) return std::unexpected(made.error());
    impl->pre_tokenizer = std::move(*made);
  }
  if (const json& p = detail::member(root, "post_processor"); !p.is_null()) {
    auto made = detail::make_post_processor(p, *impl->model, impl->added_by_token);
    if (!made) return std::unexpected(made.error());
    impl->post_processor = std::move(*made);
  }
  if (const json& d = detail::member(root, "decoder"); !d.is_null()) {
    auto made = detail::make_decoder(d);
    if (!made) return std::unexpected(made.error());
    impl->decoder = std::move(*made);
  }
  return impl;
}

}  // namespace

// Tries the bulk parse first and falls back to an ordinary one. The inner block ends before the
// second parse, so the first document and its bulk data are freed by then.
std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view json_text) {
  try {
    {
      json root;
      detail::BulkModel bulk;
      if (detail::parse_with_bulk_model(json_text, root, bulk)) {
        auto impl = build(root, &bulk);
        // Tested before the result of build(): with `irregular` set, both a tokenizer and an error
        // from this attempt are thrown away, and the second attempt decides.
        if (!bulk.irregular) {
          if (!impl) return std::unexpected(impl.error());
          return Tokenizer(std::move(*impl));
        }
      }
    }
    const json root = json::parse(json_text);
    auto impl = build(root);
    if (!impl) return std::unexpected(impl.error());
    return Tokenizer(std::move(*impl));
  } catch (const json::exception& e) {
    return std::unexpected(std::string("invalid tokenizer.json: ") + e.what());
  } catch (const std::bad_alloc&) {
    return std::unexpected("invalid tokenizer.json: out of memory");
  }
}

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  // The file is read through a mapping: its pages come from the page cache, many per fault,
  // where a copy would fault in every page of an 11 MB buffer one by one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // An empty file is left to the fallback because mmap refuses a length of 0; pipes and devices go
  // there too, as their size is not that of their contents.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // The mapping stays valid once the descriptor is closed, but has to last until from_json() has
    // finished reading the text.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map != MAP_FAILED) {
      auto tok = from_json(std::string_view(static_cast<const char*>(map), size));
      ::munmap(map, size);
      return tok;
    }
  } else if (fd >= 0) {
    ::close(fd);
  }
  // Reached when the file could not be opened or mapped, or was not a regular, non-empty file.
  // read_file() then supplies the text or the error for the caller.
  auto text = core::fs::read_file(path);
  if (!text) return std::unexpected(text.error());
  return from_json(*text);
}

std::vector<std::uint32_t> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return impl_->encode(text, add_special_tokens);
}

std::string Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  return impl_->decode(ids, skip_special_tokens);
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // This map has no transparent hash, unlike TokenIds, so the lookup needs a std::string.
  if (const auto it = impl_->added_by_token.find(std::string(token));
      it != impl_->added_by_token.end())
    return it->second;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  const auto t = impl_->token_of(id);
  if (!t) return std::nullopt;
  // Copies the text, so the result does not depend on the lifetime of the tokenizer.
  return std::string(*t);
}

std::size_t Tokenizer::vocab_size(bool with_added_tokens) const {
  // The larger count was worked out in build(); a token that is both added and in the model counts
  // once.
  return with_added_tokens ? impl_->vocab_with_added : impl_->model->size();
}

bool Tokenizer::is_special(std::uint32_t id) const { return impl_->special_ids.contains(id); }

}  // namespace murmurline::tokenizer
