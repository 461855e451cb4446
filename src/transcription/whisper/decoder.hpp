#pragma once
// The Whisper decoding pass: English transcription without timestamps, greedy at
// temperature 0 and sampled above it, with the suppression mask and the no-speech score.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tensor/tensor.hpp"
#include "transcription/whisper/cache.hpp"
#include "transcription/whisper/error.hpp"

namespace murmurline::transcription::whisper {

// ChaCha with 12 rounds as a random generator: 32-byte seed, stream 0, 64-bit block counter.
// (`rounds` exists so that the block function can be checked against the 20-round vectors.)
class ChaCha12 {
 public:
  explicit ChaCha12(const std::array<std::uint8_t, 32>& seed, int rounds = 12);
  std::uint32_t next_u32();
  // Uniform in [0, 1): 23 random mantissa bits.
  float next_unit_f32();

 private:
  void refill();
  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint32_t, 16> block_{};
  std::size_t index_ = 16;
  int rounds_ = 12;
};

// The fixed seed every run starts from.
extern const std::array<std::uint8_t, 32> kWhisperSeed;

// Index drawn with probability proportional to its weight: a uniform draw in [0, total)
// located among the cumulative sums (32-bit floats, in index order).
std::expected<std::size_t, WhisperError> weighted_sample(const std::vector<float>& weights,
                                                         ChaCha12& rng);
// Index of the largest value in the total order of floats; the highest index wins a tie.
std::size_t argmax_total_order(const std::vector<float>& v);

struct DecodingResult {
  std::vector<std::uint32_t> tokens;
  std::string text;
  double avg_logprob = 0.0;
  double no_speech_prob = 0.0;
  double temperature = 0.0;
  double compression_ratio = 0.0;
};
// DecodingResult { tokens: [..], text: "..", avg_logprob: -0.25, no_speech_prob: NaN, ... }
std::string debug_form(const DecodingResult& r);
// Shortest exact decimal, at least one fractional digit, exponent form below 1e-4 or from 1e16.
std::string debug_f64(double v);

struct Segment {
  double start = 0.0;
  double duration = 0.0;
  DecodingResult dr;
};

class WhisperDecoder {
 public:
  WhisperDecoder(WhisperDecoder&&) = default;
  WhisperDecoder& operator=(WhisperDecoder&&) = default;

  // Gives the model back (the decoder is spent afterwards).
  TakenModel into_model() && { return std::move(model_); }
  const WhisperConfig& config() const { return model_.model.config; }

  std::uint32_t sot = 0, language = 0, transcribe = 0, translate = 0, eot = 0, no_speech = 0,
                no_timestamps = 0;

 private:
  friend std::expected<WhisperDecoder, WhisperError> whisper_decoder_new(TakenModel, std::uint32_t,
                                                                         const tensor::Device&);
  friend std::expected<DecodingResult, WhisperError> whisper_decode(WhisperDecoder&,
                                                                    const tensor::Tensor&, double);
  friend std::expected<std::string, WhisperError> whisper_decode_text_tokens(
      const WhisperDecoder&, const std::vector<std::uint32_t>&);
  explicit WhisperDecoder(TakenModel m) : model_(std::move(m)), rng_(kWhisperSeed) {}

  TakenModel model_;
  ChaCha12 rng_;
  std::vector<float> mask_;
};

// Takes the model over; on failure it is released with the error.
std::expected<WhisperDecoder, WhisperError> whisper_decoder_new(TakenModel model,
                                                                std::uint32_t language_id,
                                                                const tensor::Device& device);
// One pass over one window (1, mel bands, <= 3000 frames) at temperature t >= 0.
std::expected<DecodingResult, WhisperError> whisper_decode(WhisperDecoder& decoder,
                                                           const tensor::Tensor& window,
                                                           double temperature);
// Text of a token list without start-of-transcript, end-of-text and timestamp ids.
std::expected<std::string, WhisperError> whisper_decode_text_tokens(
    const WhisperDecoder& decoder, const std::vector<std::uint32_t>& tokens);
WhisperError whisper_error_from_display(const std::string& error);

}  // namespace murmurline::transcription::whisper
