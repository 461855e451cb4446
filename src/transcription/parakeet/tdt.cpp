/*
 * Loads a TDT model from a directory and turns audio samples into timed words. Loading reads the
 * vocabulary, finds the encoder and decoder files and opens a session for each. Transcription
 * computes features, runs the encoder once over the whole recording, then steps through its frames
 * with the decoder to collect pairs of token and frame. Those pairs become timed text pieces, the
 * pieces are grouped into words, and the words are joined into the final text. The vocabulary size
 * ties the halves together: it fixes the blank id and where the duration scores begin in the
 * decoder's logits.
 */
#include "transcription/parakeet/tdt.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tokenizer/unicode.hpp"
#include "transcription/parakeet/decoder_joint.hpp"

namespace murmurline::transcription::parakeet {

namespace fs = std::filesystem;
namespace uni = tokenizer::unicode;

namespace {

// Ids above this are refused: growing the list to an absurd id would exhaust memory.
constexpr std::uint64_t kMaxVocabId = 10'000'000;

// The error-code overload does not throw for a path that cannot be examined; such a path counts as
// absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The standard parse of an unsigned decimal: optional "+", digits only.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected("invalid digit found in string");
  }
  std::uint64_t v = 0;
  // Overflow is only noted, so the scan goes on and a bad character later in the string is
  // reported in preference to the size.
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    // Tests v * 10 + digit against the maximum without computing it, since the unsigned product
    // would wrap silently.
    if (v > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) overflow = true;
    if (!overflow) v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return v;
}

}  // namespace

onnx::SessionConfig parakeet_build_session(const ParakeetSessionConfig& config) {
  onnx::SessionConfig s;
  s.optimization_level = static_cast<GraphOptimizationLevel>(3);
  s.intra_op_threads = static_cast<int>(config.intra_threads);
  s.inter_op_threads = static_cast<int>(config.inter_threads);
  s.configure = config.configure;
  return s;
}

ParakeetResult<onnx::Session> parakeet_open_session(const fs::path& file,
                                                    const ParakeetSessionConfig& config) {
  auto s = onnx::Session::from_file(file, parakeet_build_session(config));
  if (!s) return std::unexpected(from_onnx(s.error()));
  return std::move(*s);
}

// The fixed names are tried in order, so encoder-model.onnx wins over the int8 file when both are
// present. Only if none exists is the directory scanned for another encoder*.onnx, and the first
// match in listing order, which the standard leaves unspecified, is taken.
ParakeetResult<fs::path> find_parakeet_encoder_file(const fs::path& dir) {
  for (const char* name : {"encoder-model.onnx", "encoder.onnx", "encoder-model.int8.onnx"})
    if (path_exists(dir / name)) return dir / name;
  std::error_code ec;
  // A listing error ends the loop quietly and is reported as a missing encoder.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (uni::is_valid(name) && name.starts_with("encoder") && name.ends_with(".onnx"))
      return it->path();
  }
  return std::unexpected(ParakeetError::missing("No encoder model found in " + dir.string()));
}

// Unlike the encoder search this has no directory scan: a decoder under another name is not found.
ParakeetResult<fs::path> find_parakeet_decoder_file(const fs::path& dir) {
  for (const char* name : {"decoder_joint-model.onnx", "decoder_joint-model.int8.onnx",
                           "decoder_joint.onnx", "decoder-model.onnx"})
    if (path_exists(dir / name)) return dir / name;
  return std::unexpected(ParakeetError::missing("No decoder_joint model found in " + dir.string()));
}

ParakeetResult<std::vector<std::string>> read_parakeet_vocab(const fs::path& dir) {
  const fs::path path = dir / "vocab.txt";
  if (!path_exists(path))
    return std::unexpected(ParakeetError::missing("vocab.txt not found in " + dir.string()));
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(
        ParakeetError::config(std::string("Failed to open vocab file: ") + std::strerror(errno)));
  std::vector<std::string> vocab;
  std::string line;
  while (std::getline(in, line)) {
    // The file is opened in binary, so a CRLF ending leaves the carriage return in place; kept, it
    // would make the id "42\r" fail as an invalid digit.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!uni::is_valid(line))
      return std::unexpected(
          ParakeetError::config("Failed to read vocab file: stream did not contain valid UTF-8"));
    const auto space = line.find(' ');
    // A line counts only with exactly one space: "▁the 42" stores "▁the" at index 42, while lines
    // with no space or with two are skipped. A line ending in its only space is not skipped; its
    // empty id is an error.
    if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) continue;
    auto id = parse_unsigned(std::string_view(line).substr(space + 1));
    if (!id)
      return std::unexpected(ParakeetError::config("Invalid token ID in vocab: " + id.error()));
    if (*id > kMaxVocabId)
      return std::unexpected(ParakeetError::config(fmt::format(
          "Invalid token ID in vocab: {} is above the largest supported id {}", *id, kMaxVocabId)));
    // Ids may come in any order. Gaps are filled with empty strings, a repeated id keeps the last
    // piece, and the final size is the highest id plus one.
    if (*id >= vocab.size()) vocab.resize(*id + 1);
    vocab[*id] = line.substr(0, space);
  }
  // getline stops the same way at the end of the file and on a read error; bad() tells the two
  // apart, so a partly read vocabulary is not returned.
  if (in.bad())
    return std::unexpected(
        ParakeetError::config(std::string("Failed to read vocab file: ") + std::strerror(errno)));
  return vocab;
}

ParakeetResult<ParakeetTdtModel> ParakeetTdtModel::from_pretrained(
    const fs::path& dir, const ParakeetSessionConfig& config) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return std::unexpected(
        ParakeetError::config("TDT model path must be a directory: " + dir.string()));
  // The vocabulary and both file names are settled before a session is opened, so an incomplete
  // directory fails without the cost of loading the encoder.
  auto vocab = read_parakeet_vocab(dir);
  if (!vocab) return std::unexpected(vocab.error());
  auto encoder_file = find_parakeet_encoder_file(dir);
  if (!encoder_file) return std::unexpected(encoder_file.error());
  auto decoder_file = find_parakeet_decoder_file(dir);
  if (!decoder_file) return std::unexpected(decoder_file.error());
  auto encoder = parakeet_open_session(*encoder_file, config);
  if (!encoder) return std::unexpected(encoder.error());
  auto decoder = parakeet_open_session(*decoder_file, config);
  if (!decoder) return std::unexpected(decoder.error());
  // The size covers gaps in the ids as well, and the decoder loop takes the last id, size - 1, as
  // the blank. The highest id in vocab.txt must therefore be the blank token.
  const std::size_t size = vocab->size();
  return ParakeetTdtModel{std::move(*encoder), std::move(*decoder), size, std::move(*vocab),
                          ParakeetFeatureConfig{}};
}

namespace {

// Moves on unless the best so far is strictly greater: ties and NaN go to the later index.
std::size_t argmax_later(std::span<const float> v) {
  // An empty span also gives 0, so a caller that must tell the cases apart checks the length
  // first. For {1, 3, 3} the result is 2.
  std::size_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i)
    if (!(v[best] > v[i])) best = i;
  return best;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// A new decoder state from "output_states_N": the shape of its first three dimensions.
// nullopt when the output is not float32 (the state then stays as it was).
ParakeetResult<std::optional<std::pair<std::vector<float>, std::vector<std::int64_t>>>> read_state(
    const onnx::Outputs& out, const char* name, const char* which) {
  const onnx::Tensor* t = out.find(name);
  if (t == nullptr || t->element_type() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return std::nullopt;
  const auto shape = t->shape();
  if (shape.size() < 3)
    return std::unexpected(ParakeetError::model(
        fmt::format("Failed to update {}: expected at least 3 dimensions, got shape {}", which,
                    shape_text(shape))));
  std::vector<std::int64_t> dims(shape.begin(), shape.begin() + 3);
  // Dimensions past the third are left out of the product, so they are accepted only while they
  // add no values: [2, 1, 640] and [2, 1, 640, 1] both hold 1280.
  const auto want = static_cast<std::size_t>(dims[0] * dims[1] * dims[2]);
  auto view = t->f32_view();
  if (!view) return std::nullopt;
  if (view->size() != want)
    return std::unexpected(
        ParakeetError::model(fmt::format("Failed to update {}: {} values do not fit shape {}",
                                         which, view->size(), shape_text(dims))));
  return std::pair{std::vector<float>(view->begin(), view->end()), std::move(dims)};
}

// The four ranges are printable ASCII without the space, digits and letters. Non-ASCII punctuation
// is not matched, so group_tokens_into_words treats it like a letter.
bool is_ascii_punct(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

constexpr char32_t kWordMark = 0x2581;  // ▁

// Works by code point because the mark takes three bytes in UTF-8; everything else is copied byte
// for byte. "▁new" becomes " new".
std::string replace_word_marks(std::string_view piece) {
  std::string out;
  std::size_t pos = 0;
  while (pos < piece.size()) {
    const std::size_t b = pos;
    const char32_t c = uni::next(piece, pos);
    if (c == kWordMark) {
      out.push_back(' ');
    } else {
      out.append(piece.substr(b, pos - b));
    }
  }
  return out;
}

// Number of alphabetic characters at the end of `s`, and the last one.
std::pair<std::size_t, char32_t> trailing_alpha(std::string_view s) {
  // The decoder only moves forward, so the code points are collected first and then walked from
  // the back.
  std::vector<char32_t> cps;
  std::size_t pos = 0;
  while (pos < s.size()) cps.push_back(uni::next(s, pos));
  std::size_t n = 0;
  for (auto it = cps.rbegin(); it != cps.rend() && uni::is_alphabetic(*it); ++it) ++n;
  return {n, cps.empty() ? 0 : cps.back()};
}

// True for an empty string as well, so an empty piece takes the same path as digits in
// tdt_timed_tokens.
bool all_ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An empty string counts as blank, so an empty token ends the current word just as a space does.
bool is_blank(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size())
    if (!uni::is_whitespace(uni::next(s, pos))) return false;
  return true;
}

// The prediction network's LSTM state: layers and hidden size.
constexpr std::int64_t kStateLayers = 2, kStateSize = 640;
// Feature frames per encoder frame.
constexpr std::uint64_t kSubsampling = 8;

using Emitted = std::vector<std::pair<std::int32_t, std::size_t>>;  // (token, encoder frame)

// The greedy TDT loop over the encoder's frames: one decoder-joint run a step, a token and a
// duration from its logits; the LSTM state advances only on a non-blank token.
ParakeetResult<Emitted> tdt_greedy_decode(const ParakeetTdtModel& model,
                                          std::span<const float> enc_data, std::size_t d_ch,
                                          std::size_t f_frames) {
  const std::size_t vocab_size = model.vocab_size;
  const std::int32_t blank = static_cast<std::int32_t>(vocab_size) - 1;
  std::vector<float> state_h(kStateLayers * kStateSize, 0.0f),
      state_c(kStateLayers * kStateSize, 0.0f);
  std::vector<std::int64_t> shape_h = {kStateLayers, 1, kStateSize}, shape_c = shape_h;
  // Blank stands in for the previous token on the first step, alongside the all-zero state.
  std::int32_t last_token = blank;
  Emitted emitted;

  std::vector<float> frame(d_ch);
  std::size_t t = 0;
  int n = 0;
  while (t < f_frames) {
    // The encoder output is stored channel by channel, so the values of one frame lie f_frames
    // apart and are gathered into a contiguous buffer.
    for (std::size_t d = 0; d < d_ch; ++d) frame[d] = enc_data[d * f_frames + t];
    auto enc_frame = onnx::Tensor::f32(frame, {1, static_cast<std::int64_t>(d_ch), 1});
    if (!enc_frame)
      return std::unexpected(
          ParakeetError::model("Failed to reshape frame: " + enc_frame.error().message));
    auto out = run_decoder_joint(model.decoder_joint, *enc_frame, last_token, {state_h, shape_h},
                                 {state_c, shape_c});
    if (!out) return std::unexpected(out.error());
    auto logits = out->at(0).f32_view();
    if (!logits)
      return std::unexpected(
          ParakeetError::model("Failed to extract logits: " + logits.error().message));
    const std::size_t l = logits->size();
    // Only the first vocab_size logits score tokens. The minimum keeps the span inside a shorter
    // output, and with no logits the step counts as blank.
    const std::size_t n_tok = std::min(vocab_size, l);
    const std::int32_t token =
        n_tok == 0 ? blank : static_cast<std::int32_t>(argmax_later(logits->subspan(0, n_tok)));
    // Logits after the token scores rate durations, and the winning index is the number of frames
    // to move. With vocab_size 10 and 15 logits, entries 10 to 14 are compared, and a best entry
    // of 13 means 3 frames. A single duration score leaves no choice and counts as 0.
    const std::size_t duration = l > vocab_size + 1 ? argmax_later(logits->subspan(vocab_size)) : 0;

    if (token != blank) {
      auto h = read_state(*out, "output_states_1", "state_h");
      if (!h) return std::unexpected(h.error());
      auto c = read_state(*out, "output_states_2", "state_c");
      if (!c) return std::unexpected(c.error());
      if (*h) std::tie(state_h, shape_h) = std::move(**h);
      if (*c) std::tie(state_c, shape_c) = std::move(**c);
      emitted.emplace_back(token, t);
      ++n;
      last_token = token;
    }
    // Each step either moves t on or adds to n, which is what ends the loop. A token with duration
    // 0 stays on its frame so that another can follow, until n, the tokens since the last move,
    // reaches kTdtMaxSymbolsPerFrame. A blank with duration 0 moves one frame, or the same input
    // would be decoded again without end.
    if (duration > 0) {
      t += duration;
      n = 0;
    } else if (token == blank || n >= kTdtMaxSymbolsPerFrame) {
      t += 1;
      n = 0;
    }
  }

  return emitted;
}

// Tokens to timed pieces: word marks become spaces, special tokens drop out, a token ends
// where the next one starts.
std::vector<TimedToken> tdt_timed_tokens(const ParakeetTdtModel& model, const Emitted& emitted) {
  auto start_of = [&](std::size_t frame_index) {
    // With the default settings an encoder frame lasts 160 * 8 / 16000 = 0.08 s, so frame 25
    // starts at 32000 / 16000 = 2.0 s.
    const std::uint64_t ticks =
        static_cast<std::uint64_t>(frame_index) * model.features.hop_length * kSubsampling;
    return static_cast<float>(ticks) / static_cast<float>(model.features.sample_rate);
  };
  std::string running;
  std::vector<TimedToken> tokens;
  for (std::size_t i = 0; i < emitted.size(); ++i) {
    const auto [token, frame_index] = emitted[i];
    // An id outside the vocabulary reads as an empty piece; the const reference keeps the
    // temporary string alive.
    const std::string& piece =
        static_cast<std::size_t>(token) < model.vocab.size() ? model.vocab[token] : std::string();
    std::string text = replace_word_marks(piece);
    // Digits without a leading space are split from a preceding word: "top" then "10" gives "top
    // 10". After a single letter they stay attached, as in "B2", except after a lone lowercase
    // "a", which is taken as a word.
    if (!running.empty() && (text.empty() || text[0] != ' ') && all_ascii_digits(text)) {
      const auto [count, last] = trailing_alpha(running);
      if (count >= 2 || (count == 1 && last == U'a')) text.insert(0, " ");
    }
    // Skipped before running is extended, so a special token does not affect the digit spacing of
    // later pieces. Its frame still serves as the end time of the piece before it.
    if (!piece.empty() && piece.front() == '<' && piece.back() == '>' && piece != "<unk>") continue;
    running += text;
    const float start = start_of(frame_index);
    // Tokens emitted on the same frame share a start, so the earlier one gets zero length. The
    // last token has no successor and is given 0.01 s.
    const float end = i + 1 < emitted.size() ? start_of(emitted[i + 1].second) : start + 0.01f;
    tokens.push_back(TimedToken{std::move(text), start, end});
  }
  return tokens;
}

}  // namespace

ParakeetResult<TdtTranscript> parakeet_tdt_transcribe(const ParakeetTdtModel& model,
                                                      std::vector<float> samples,
                                                      unsigned sample_rate) {
  const auto& cfg = model.features;
  // Nothing is resampled here: the features and the time stamps both rely on the configured rate.
  if (sample_rate != cfg.sample_rate)
    return std::unexpected(ParakeetError::audio(fmt::format(
        "Audio sample rate {} doesn't match expected {}. Please resample your audio first.",
        sample_rate, cfg.sample_rate)));
  auto feats = compute_tdt_features(std::move(samples), cfg);
  if (!feats) return std::unexpected(feats.error());

  const auto t_frames = static_cast<std::int64_t>(feats->frames);
  // The features stay alive until the encoder has run: no copy of them for the tensor.
  auto audio = onnx::Tensor::f32_view_of(feats->data,
                                         {1, static_cast<std::int64_t>(feats->n_mels), t_frames});
  if (!audio)
    return std::unexpected(
        ParakeetError::model("Failed to reshape encoder input: " + audio.error().message));
  const std::int64_t len_value = t_frames;
  auto length = onnx::Tensor::i64(std::span(&len_value, 1), {1});
  if (!length) return std::unexpected(from_onnx(length.error()));
  auto enc = model.encoder.run({{"audio_signal", &*audio}, {"length", &*length}},
                               {"outputs", "encoded_lengths"});
  if (!enc) return std::unexpected(from_onnx(enc.error()));
  const onnx::Tensor& enc_out = enc->at(0);
  auto enc_view = enc_out.f32_view();
  if (!enc_view)
    return std::unexpected(
        ParakeetError::model("Failed to extract encoder output: " + enc_view.error().message));
  auto lens = enc->at(1).to_i64();
  if (!lens)
    return std::unexpected(
        ParakeetError::model("Failed to extract encoder lengths: " + lens.error().message));
  if (lens->empty())
    return std::unexpected(ParakeetError::model("Failed to extract encoder lengths: no value"));
  const auto shape = enc_out.shape();
  if (shape.size() != 3)
    return std::unexpected(
        ParakeetError::model("Expected 3D encoder output, got shape: " + shape_text(shape)));
  const auto d_ch = static_cast<std::size_t>(shape[1]);
  const auto f_frames = static_cast<std::size_t>(shape[2]);
  // The greedy loop indexes this data as d * f_frames + t without further checks, so the shape has
  // to account for exactly the values present.
  if (static_cast<std::size_t>(shape[0]) * d_ch * f_frames != enc_view->size())
    return std::unexpected(ParakeetError::model(
        "Failed to create encoder array: values do not fit shape " + shape_text(shape)));
  const std::span<const float> enc_data = *enc_view;

  auto emitted = tdt_greedy_decode(model, enc_data, d_ch, f_frames);
  if (!emitted) return std::unexpected(emitted.error());
  const std::vector<TimedToken> tokens = tdt_timed_tokens(model, *emitted);
  TdtTranscript result;
  result.words = group_tokens_into_words(tokens);
  result.text = join_words(result.words);
  return result;
}

// Builds words by deciding for each token whether it continues the word in progress or starts a
// new one. A leading space starts a word, and so does a token made only of ASCII punctuation,
// unless its first visible character is an apostrophe or hyphen. The pieces " don", "'", "t", "?"
// become "don't" and "?".
std::vector<TimedWord> group_tokens_into_words(const std::vector<TimedToken>& tokens) {
  std::vector<TimedWord> words;
  std::string current;
  float current_start = 0, last_end = 0;
  std::string last_lower;
  bool have_last = false;
  auto flush = [&] {
    if (current.empty()) return;
    std::string lower = uni::to_lower(current);
    // A word equal to the one kept before it, ignoring case, is dropped: "The the cat" gives
    // "The", "cat". The kept word's end time is not extended. Punctuation in between prevents
    // this, since "no", ",", "no" has no equal neighbours.
    if (!(have_last && lower == last_lower)) {
      words.push_back(TimedWord{current, current_start, last_end});
      last_lower = std::move(lower);
      have_last = true;
    }
    current.clear();
  };
  bool first = true;
  for (const auto& tok : tokens) {
    if (is_blank(tok.text)) {
      flush();
      continue;
    }
    // First character that is neither ▁ nor a space.
    std::size_t pos = 0;
    char32_t first_char = 0;
    while (pos < tok.text.size()) {
      const char32_t c = uni::next(tok.text, pos);
      if (c != kWordMark && c != ' ') {
        first_char = c;
        break;
      }
    }
    std::size_t p0 = 0;
    const char32_t lead = uni::next(tok.text, p0);
    // These two attach to the word before them even after a space, which keeps contractions and
    // hyphenated words whole.
    const bool joiner = first_char == U'\'' || first_char == U'-';
    bool continues;
    if (lead == ' ' || lead == kWordMark) {
      continues = joiner;
    } else {
      // One character outside ASCII punctuation is enough to continue the word: "ing" does, "..."
      // does not.
      bool non_punct = false;
      std::size_t q = 0;
      while (q < tok.text.size()) {
        if (!is_ascii_punct(uni::next(tok.text, q))) {
          non_punct = true;
          break;
        }
      }
      continues = joiner || non_punct;
    }
    if (first) continues = false;
    first = false;
    if (!continues) {
      flush();
      current_start = tok.start;
    } else if (current.empty()) {
      // A blank token has already flushed the previous word, so this piece opens a new one
      // although it looks like a continuation, and the start time must be its own.
      current_start = tok.start;
    }
    // Leading ▁ characters, then leading spaces, are not part of the word.
    std::size_t cut = 0;
    // Pieces from tdt_timed_tokens already carry spaces in place of ▁, so this loop matters only
    // for token lists built another way.
    while (cut < tok.text.size()) {
      std::size_t next = cut;
      if (uni::next(tok.text, next) != kWordMark) break;
      cut = next;
    }
    while (cut < tok.text.size() && tok.text[cut] == ' ') ++cut;
    current += tok.text.substr(cut);
    last_end = tok.end;
  }
  // Words are otherwise flushed by the token after them, so the last one needs this call.
  flush();
  return words;
}

std::string join_words(const std::vector<TimedWord>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    // Only a word that is exactly one of these characters goes without a space: "Hello", ",",
    // "world", "." joins to "Hello, world."
    const bool attach =
        w.size() == 1 && std::string_view("!),.:;?").find(w[0]) != std::string_view::npos;
    if (i > 0 && !attach) out.push_back(' ');
    out += w;
  }
  return out;
}

}  // namespace murmurline::transcription::parakeet
