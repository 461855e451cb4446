#pragma once
// The streaming end-of-utterance Parakeet model (120M): a rolling audio buffer, a
// cache-aware encoder and a greedy transducer search, fed piece by piece.
//
//   auto model = ParakeetEouModel::from_pretrained(dir);  // tokenizer.json, encoder.onnx,
//   decoder_joint.onnx for (piece of at most 2560 samples) text +=
//   *parakeet_eou_transcribe_chunk(*model, piece, false); text +=
//   *parakeet_eou_transcribe_chunk(*model, {}, true);   // closing call
//
// Every closing call ends the recording: afterwards the whole streaming state (buffer,
// encoder caches, decoder state) is back to how the loader left it, so one recording never
// hears the end of the one before. Callers that abandon a recording without its closing
// call (an error in a piece) call parakeet_eou_reset_stream before the next one.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "onnx/session.hpp"
#include "tokenizer/tokenizer.hpp"
#include "transcription/parakeet/error.hpp"
#include "transcription/parakeet/features.hpp"
#include "transcription/parakeet/tdt.hpp"

namespace murmurline::transcription::parakeet {

inline constexpr std::size_t PARAKEET_MIN_BUFFER = 16000;
inline constexpr std::size_t EOU_MAX_BUFFER = 64000;
inline constexpr std::size_t EOU_FRAMES_PER_STEP = 25;
// Frames a step adds beyond those the step before saw (a 2560-sample piece is 16 frames).
inline constexpr std::size_t EOU_NEW_FRAMES_PER_STEP = 16;
inline constexpr int EOU_MAX_SYMBOLS_PER_FRAME = 5;
inline constexpr const char* EOU_MARKER = " [EOU]";

struct EouCaches {
  std::vector<float> last_channel;  // [17, 1, 70, 512]
  std::vector<std::int64_t> last_channel_shape;
  std::vector<float> last_time;  // [17, 1, 512, 8]
  std::vector<std::int64_t> last_time_shape;
  std::vector<std::int64_t> last_channel_len;  // [1]
  std::vector<std::int64_t> last_channel_len_shape;
};

struct ParakeetEouModel {
  tokenizer::Tokenizer tokenizer;
  onnx::Session encoder;
  onnx::Session decoder_joint;
  std::uint32_t blank_id = 1026;
  std::uint32_t eou_id = 1024;
  std::vector<float> hann_window;     // 400
  std::vector<float> mel_filterbank;  // 128 x 257
  std::deque<float> audio_buffer;
  std::size_t max_buffer_samples = EOU_MAX_BUFFER;
  EouCaches caches;
  std::vector<float> state_h, state_c;  // [1, 1, 640] each
  std::int32_t last_token = 0;
  // Samples appended since the encoder last ran, and whether it ran in this recording.
  std::size_t unfed_samples = 0;
  bool stream_started = false;

  static ParakeetResult<ParakeetEouModel> from_pretrained(const std::filesystem::path& dir,
                                                          const ParakeetSessionConfig& config = {});
};

// The text this piece adds (possibly empty), or an error. See the header comment.
ParakeetResult<std::string> parakeet_eou_transcribe_chunk(ParakeetEouModel& model,
                                                          std::span<const float> samples,
                                                          bool is_final);

// Decoder state only: zero states, last token the blank.
void parakeet_eou_reset_state(ParakeetEouModel& model);
// Everything that streams: buffer, encoder caches, decoder state.
void parakeet_eou_reset_stream(ParakeetEouModel& model);
std::string append_eou_marker(std::string text);

std::vector<float> parakeet_eou_hann_window();
std::vector<float> parakeet_eou_mel_filterbank();  // HTK mel scale, 128 x 257
EouCaches parakeet_eou_init_caches();

// Log-mel frames (128 rows, no normalisation) of the buffered samples.
ParakeetResult<FeatureMatrix> compute_eou_features(std::span<const float> hann_window,
                                                   std::span<const float> mel_filterbank,
                                                   const std::deque<float>& samples);

}  // namespace murmurline::transcription::parakeet
