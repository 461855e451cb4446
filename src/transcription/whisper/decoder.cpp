/*
 * Decodes one audio window into text, token by token. Building a decoder looks up the special
 * token ids and prepares a mask of forbidden ids; each pass then encodes the window, feeds the
 * growing token list to the network and picks the next id from the masked logits. The pick is the
 * largest logit at temperature 0 and a random draw above it. The random generator lives in the
 * decoder and moves on from pass to pass, so results above 0 depend on the draws made before.
 */
#include "transcription/whisper/decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/numfmt.hpp"
#include "murmur_base/text.hpp"
#include "tensor/kernels.hpp"

namespace murmurline::transcription::whisper {
namespace {

std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
// One ChaCha quarter round on four words of the state. Each line uses the result of the line
// before, so the order is fixed.
void quarter(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

// Maps a float to an integer that sorts in the total order of floats. For a negative value the
// shifts give 0x7fffffff, which flips all bits but the sign, so a larger magnitude gets a smaller
// key. -0.0 becomes -1, just below the 0 of +0.0, and a NaN with a clear sign bit sorts above
// infinity.
std::int32_t total_order_key(float f) {
  std::int32_t k;
  std::memcpy(&k, &f, 4);
  k ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(k >> 31) >> 1);
  return k;
}

}  // namespace

const std::array<std::uint8_t, 32> kWhisperSeed = {
    0x6d, 0x75, 0x72, 0x6d, 0x75, 0x72, 0x6c, 0x69, 0x6e, 0x65, 0x2d, 0x77, 0x68, 0x69, 0x73, 0x70,
    0x65, 0x72, 0x2d, 0x64, 0x65, 0x63, 0x6f, 0x64, 0x65, 0x72, 0x2d, 0x73, 0x65, 0x65, 0x64, 0x21};

ChaCha12::ChaCha12(const std::array<std::uint8_t, 32>& seed, int rounds) : rounds_(rounds) {
  state_[0] = 0x61707865;
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  // Seed bytes fill words 4 to 11 in little-endian order on any host: bytes 1, 2, 3, 4 give
  // 0x04030201.
  for (int i = 0; i < 8; ++i)
    state_[4 + i] = static_cast<std::uint32_t>(seed[4 * i]) |
                    (static_cast<std::uint32_t>(seed[4 * i + 1]) << 8) |
                    (static_cast<std::uint32_t>(seed[4 * i + 2]) << 16) |
                    (static_cast<std::uint32_t>(seed[4 * i + 3]) << 24);
  // Words 12-13: block counter; 14-15: stream, both from 0.
}

void ChaCha12::refill() {
  auto x = state_;
  // Each pass is two rounds, four columns and then four diagonals, so 12 rounds take six passes
  // and the round count must be even.
  for (int r = 0; r < rounds_ / 2; ++r) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) block_[i] = x[i] + state_[i];
  // The block counter spans two words: when the low one wraps to 0, the carry goes into the high
  // one.
  if (++state_[12] == 0) ++state_[13];
  index_ = 0;
}

std::uint32_t ChaCha12::next_u32() {
  // The index starts at 16, so the first call generates a block; each block then serves sixteen
  // words.
  if (index_ >= 16) refill();
  return block_[index_++];
}

float ChaCha12::next_unit_f32() {
  // The top 23 bits become the mantissa of a float with the exponent of 1.0. For example
  // 0x80000000 gives 0x3fc00000, which is 1.5, and the result is 0.5.
  const std::uint32_t bits = (next_u32() >> 9) | 0x3f800000u;  // [1, 2)
  float f;
  std::memcpy(&f, &bits, 4);
  return f - 1.0f;
}

std::expected<std::size_t, WhisperError> weighted_sample(const std::vector<float>& weights,
                                                         ChaCha12& rng) {
  if (weights.empty()) return std::unexpected(WhisperError("No weights provided in distribution"));
  std::vector<float> cumulative(weights.size());
  float total = 0.0f;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // Written as a negation so that NaN is rejected along with negative weights.
    if (!(weights[i] >= 0.0f))
      return std::unexpected(WhisperError("A weight is invalid in distribution"));
    total += weights[i];
    cumulative[i] = total;
  }
  if (total == 0.0f) return std::unexpected(WhisperError("All weights are zero in distribution"));
  // Weights 1, 0, 3 give the sums 1, 1, 4. A unit draw of 0.25 becomes 1.0, and the first sum
  // above it is at index 2. The strict comparison keeps an id of weight zero from being picked.
  const float draw = rng.next_unit_f32() * total;
  for (std::size_t i = 0; i < cumulative.size(); ++i)
    if (cumulative[i] > draw) return i;
  // Rounding put the draw on the total: the last id with weight.
  for (std::size_t i = weights.size(); i-- > 0;)
    if (weights[i] > 0.0f) return i;
  return weights.size() - 1;
}

std::size_t argmax_total_order(const std::vector<float>& v) {
  // The largest key, then the last index that holds it: the answer of one pass that keeps the
  // last maximum, without that pass's wait on the load of the best so far at every one of a
  // vocabulary's 51 866 logits (about 0.17 ms a step, against 0.03).
  std::int32_t top = std::numeric_limits<std::int32_t>::min();
  for (const float f : v) top = std::max(top, total_order_key(f));
  for (std::size_t i = v.size(); i-- > 0;)
    if (total_order_key(v[i]) == top) return i;
  // Reached only for an empty list.
  return 0;
}

std::string debug_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  // The digits read as a fraction times ten to the power of point: 1234.5 is "12345" with point 4,
  // 0.05 is "5" with point -1, and 100 is "1" with point 3, which prints as 100.0. The exponent
  // form puts one digit before the dot, hence point - 1.
  const auto d = core::numfmt::shortest(v);
  std::string out = d.negative ? "-" : "";
  const double mag = std::fabs(v);
  const int len = static_cast<int>(d.digits.size());
  if (mag < 1e-4 || mag >= 1e16) {
    out += d.digits.substr(0, 1);
    if (len > 1) out += "." + d.digits.substr(1);
    return out + fmt::format("e{}", d.point - 1);
  }
  if (d.point <= 0)
    return out + "0." + std::string(static_cast<std::size_t>(-d.point), '0') + d.digits;
  if (d.point >= len)
    return out + d.digits + std::string(static_cast<std::size_t>(d.point - len), '0') + ".0";
  return out + d.digits.substr(0, static_cast<std::size_t>(d.point)) + "." +
         d.digits.substr(static_cast<std::size_t>(d.point));
}

std::string debug_form(const DecodingResult& r) {
  std::string toks;
  for (std::size_t i = 0; i < r.tokens.size(); ++i)
    toks += (i ? ", " : "") + std::to_string(r.tokens[i]);
  return fmt::format(
      "DecodingResult {{ tokens: [{}], text: {}, avg_logprob: {}, no_speech_prob: {}, temperature: "
      "{}, "
      "compression_ratio: {} }}",
      toks, murmur::base::debug_quote(r.text), debug_f64(r.avg_logprob),
      debug_f64(r.no_speech_prob), debug_f64(r.temperature), debug_f64(r.compression_ratio));
}

WhisperError whisper_error_from_display(const std::string& error) { return WhisperError(error); }

std::expected<WhisperDecoder, WhisperError> whisper_decoder_new(TakenModel model,
                                                                std::uint32_t language_id,
                                                                const tensor::Device&) {
  const auto& tok = model.model.tokenizer;
  auto id = [&](const char* text) -> std::expected<std::uint32_t, WhisperError> {
    if (auto v = tok.token_to_id(text)) return *v;
    return std::unexpected(WhisperError(fmt::format("no token-id for {}", text)));
  };
  auto no_ts = id("<|notimestamps|>");
  if (!no_ts) return std::unexpected(no_ts.error());
  const auto& cfg = model.model.config;
  // The mask is added to the logits, so minus infinity gives an id probability zero. Every id
  // above <|notimestamps|> is barred: with that id at 5 and a vocabulary of 8, ids 6 and 7 are.
  std::vector<float> mask(cfg.vocab_size, 0.0f);
  for (std::uint64_t i = 0; i < cfg.vocab_size; ++i)
    if (i > *no_ts) mask[i] = -std::numeric_limits<float>::infinity();
  // Ids outside the vocabulary are skipped, as they would write past the mask.
  for (auto s : cfg.suppress_tokens)
    if (s < mask.size()) mask[s] = -std::numeric_limits<float>::infinity();
  std::uint32_t ids[4];
  const char* names[4] = {"<|startoftranscript|>", "<|transcribe|>", "<|translate|>",
                          "<|endoftext|>"};
  for (int i = 0; i < 4; ++i) {
    auto v = id(names[i]);
    if (!v) return std::unexpected(v.error());
    ids[i] = *v;
  }
  std::optional<std::uint32_t> nsp = tok.token_to_id("<|nocaptions|>");
  if (!nsp) nsp = tok.token_to_id("<|nospeech|>");
  if (!nsp) return std::unexpected(WhisperError("unable to find any non-speech token"));

  // From here on tok and cfg refer to a moved-from model, so everything read through them must be
  // fetched above.
  WhisperDecoder d(std::move(model));
  d.mask_ = std::move(mask);
  d.sot = ids[0];
  d.language = language_id;
  d.transcribe = ids[1];
  d.translate = ids[2];
  d.eot = ids[3];
  d.no_speech = *nsp;
  d.no_timestamps = *no_ts;
  return d;
}

std::expected<DecodingResult, WhisperError> whisper_decode(WhisperDecoder& dec,
                                                           const tensor::Tensor& window,
                                                           double temperature) {
  auto& net = dec.model_.model.network;
  const auto& cfg = dec.model_.model.config;
  auto features = net.encode(window);
  if (!features) return std::unexpected(WhisperError(features.error()));
  // Bounds the number of new tokens: 448 positions allow at most 224 steps.
  const std::uint64_t limit = cfg.max_target_positions / 2;
  std::vector<std::uint32_t> tokens{dec.sot, dec.language, dec.transcribe, dec.no_timestamps};
  double sum = 0.0;
  // Stays NaN when no step runs or the no-speech id lies outside the logits.
  double no_speech_prob = std::numeric_limits<double>::quiet_NaN();
  // Reused from step to step.
  tensor::Tensor hidden;
  std::vector<float> logits;
  for (std::uint64_t i = 0; i < limit; ++i) {
    if (auto ok = net.decode(tokens, *features, i == 0, hidden); !ok)
      return std::unexpected(WhisperError(ok.error()));
    if (i == 0) {
      // The no-speech score comes from position 0, the start-of-transcript token, and is read
      // without the mask.
      auto first = net.project(hidden, 0);
      if (!first) return std::unexpected(WhisperError(first.error()));
      tensor::softmax(first->data(), first->size());
      if (dec.no_speech < first->size())
        no_speech_prob = static_cast<double>((*first)[dec.no_speech]);
    }
    if (auto ok = net.project(hidden, tokens.size() - 1, logits); !ok)
      return std::unexpected(WhisperError(ok.error()));
    if (logits.size() != dec.mask_.size())
      return std::unexpected(WhisperError(fmt::format(
          "logits of {} ids do not match the mask of {}", logits.size(), dec.mask_.size())));
    for (std::size_t k = 0; k < logits.size(); ++k) logits[k] += dec.mask_[k];
    std::size_t next;
    if (temperature > 0.0) {
      // Scaled in a copy, because the unscaled logits are needed for the score below.
      std::vector<float> probs(logits);
      // A temperature of 0.5 doubles the logits and sharpens the choice; one above 1 flattens it.
      const float inv = static_cast<float>(1.0 / temperature);
      for (auto& v : probs) v *= inv;
      tensor::softmax(probs.data(), probs.size());
      auto drawn = weighted_sample(probs, dec.rng_);
      if (!drawn) return std::unexpected(drawn.error());
      next = *drawn;
    } else {
      next = argmax_total_order(logits);
    }
    tokens.push_back(static_cast<std::uint32_t>(next));
    // The score uses the masked logits without the temperature, so passes at different
    // temperatures are measured on the same scale.
    tensor::softmax(logits.data(), logits.size());
    const double p = static_cast<double>(logits[next]);
    // Leaves before the sum, so the probability of the closing token is not counted.
    if (next == dec.eot || tokens.size() > cfg.max_target_positions) break;
    sum += std::log(p);
  }
  DecodingResult r;
  r.text = dec.model_.model.tokenizer.decode(tokens, true);
  // Divides by the whole list, prompt and end token included: 4 prompt ids, 2 text ids and the end
  // token with a sum of -0.7 give -0.1.
  r.avg_logprob = sum / static_cast<double>(tokens.size());
  r.no_speech_prob = no_speech_prob;
  r.temperature = temperature;
  r.compression_ratio = std::numeric_limits<double>::quiet_NaN();
  r.tokens = std::move(tokens);
  return r;
}

std::expected<std::string, WhisperError> whisper_decode_text_tokens(
    const WhisperDecoder& dec, const std::vector<std::uint32_t>& tokens) {
  std::vector<std::uint32_t> kept;
  kept.reserve(tokens.size());
  // The bound drops the timestamp ids; no_timestamps itself passes and is left to the tokenizer.
  for (auto t : tokens)
    if (t != dec.sot && t != dec.eot && t <= dec.no_timestamps) kept.push_back(t);
  return dec.model_.model.tokenizer.decode(kept, true);
}

}  // namespace murmurline::transcription::whisper
