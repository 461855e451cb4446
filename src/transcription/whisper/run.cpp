/*
 * Turns a sample buffer into text. The samples are peak-scaled in a copy, converted to a log-mel
 * spectrogram and cut into windows of at most 3000 frames, which are decoded in order through the
 * temperature fallback. A window is either dropped as no speech or kept as a segment, and the
 * returned text is joined from the kept segments once the loop has ended. The cached model moves
 * into the decoder for the loop and is moved back out before a decoding failure is returned or the
 * final event is sent.
 */
#include "transcription/whisper/run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "core/events.hpp"
#include "core/log.hpp"
#include "murmur_base/text.hpp"
#include "transcription/whisper/cache.hpp"
#include "transcription/whisper/location.hpp"
#include "transcription/whisper/mel.hpp"

namespace murmurline::transcription::whisper {
namespace log = core::log;
namespace {
constexpr const char* kTag = "[Whisper]";

using murmur::base::trim_ascii;

// The spectrogram lies band after band, each `frames` long, so a time window is not contiguous and
// each band is copied by itself. With frames 4000, seek 3000 and size 1000, band 2 is read from
// 2*4000+3000 = 11000 and written at 2*1000 = 2000. Requires seek + size <= frames; nothing is
// padded.
tensor::Tensor window_of(const tensor::Tensor& mel, std::size_t seek, std::size_t size) {
  const std::size_t bands = mel.shape[1], frames = mel.shape[2];
  tensor::Tensor w{{1, bands, size}, std::vector<float>(bands * size)};
  for (std::size_t m = 0; m < bands; ++m)
    std::copy_n(mel.data.begin() + static_cast<std::ptrdiff_t>(m * frames + seek), size,
                w.data.begin() + static_cast<std::ptrdiff_t>(m * size));
  return w;
}
}  // namespace

std::vector<float> normalize_peak_for_whisper(std::span<const float> samples) {
  std::vector<float> out(samples.begin(), samples.end());
  float peak = 0.0f;
  for (float s : samples)
    if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
  // Also the exit for an empty or all-NaN buffer, whose peak stays 0. Dividing by such a peak
  // would give an infinite or enormous gain.
  if (peak < 1e-10f) return out;
  float gain = 1.0f;
  // A peak of 0.4 gets gain 2.0 and ends at 0.8; a peak of 1.98 gets gain 0.5 and ends at 0.99.
  // Peaks from 0.8 to 1.0 inclusive return the copy untouched.
  if (peak < 0.8f)
    gain = 0.8f / peak;
  else if (peak > 1.0f)
    gain = 0.99f / peak;
  else
    return out;
  for (auto& s : out) s *= gain;
  return out;
}

// The comparisons are negated so that a NaN ratio or log probability counts as acceptable. A high
// no-speech probability accepts even poor text: ratio 3.0 passes with no_speech_prob 0.7 but is
// retried with 0.1.
bool accept_result(const DecodingResult& r) {
  return (!(r.compression_ratio > COMPRESSION_RATIO_LIMIT) &&
          !(r.avg_logprob < AVG_LOGPROB_FLOOR)) ||
         r.no_speech_prob > NO_SPEECH_PROB_LIMIT;
}
// Needs both signs: no_speech_prob 0.7 with avg_logprob -1.2 is dropped, with -0.5 it is kept. The
// first case has already ended the fallback, because accept_result takes everything above the
// no-speech limit.
bool skip_as_no_speech(const DecodingResult& r) {
  return r.no_speech_prob > NO_SPEECH_PROB_LIMIT && r.avg_logprob < AVG_LOGPROB_FLOOR;
}

std::expected<DecodingResult, WhisperError> decode_window_with_fallback(const DecodingPass& pass) {
  for (std::size_t i = 0; i < FALLBACK_TEMPERATURES.size(); ++i) {
    const double t = FALLBACK_TEMPERATURES[i];
    auto r = pass(t);
    // Must come before the error and acceptance checks: the last outcome is returned as it is, so
    // an error reaches the caller only from the final temperature. Earlier errors just move on to
    // the next one.
    if (i + 1 == FALLBACK_TEMPERATURES.size()) return r;
    if (!r) {
      log::warn(kTarget, "Error running at {}: {}", t, r.error().message);
      continue;
    }
    if (accept_result(*r)) return r;
  }
  return std::unexpected(WhisperError("no temperature to decode at"));  // unreachable
}

std::expected<void, std::string> emit_transcription_segment(
    const TranscriptionSegmentEvent& payload) {
  try {
    core::events::emit("transcription-segment", nlohmann::json(payload.to_json()));
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, WhisperError> transcribe_with_whisper(std::span<const float> samples,
                                                                 bool with_app) {
  log::debug(kTarget, "🎤 {} Processing {:.1f}s of audio ({} samples)", kTag,
             static_cast<float>(samples.size()) / 16000.0f, samples.size());
  auto device = whisper_device();
  if (!device) return std::unexpected(whisper_device_error(device.error()));
  auto dir = whisper_model_path();
  if (!dir) return std::unexpected(whisper_model_path_error(dir.error()));
  // The clock starts before the cache take, so the time logged at the end includes obtaining the
  // model.
  const auto started = std::chrono::steady_clock::now();
  auto taken = whisper_model_cache_take(*device, *dir);
  if (!taken) return std::unexpected(taken.error());

  const std::vector<float> pcm = normalize_peak_for_whisper(samples);
  log::debug(kTarget, "🎵 {} Converting audio to mel spectrogram...", kTag);
  // Usable only while `taken` still owns the model, that is, before the move into
  // whisper_decoder_new.
  auto pre_decoder_failure = [&](WhisperError e) -> std::expected<std::string, WhisperError> {
    whisper_model_cache_return(std::move(*taken));
    log::warn(kTarget, "🛡️ {} Model returned to cache after pre-decoder error", kTag);
    return std::unexpected(std::move(e));
  };
  auto mel = compute_log_mel(pcm, taken->model.config.num_mel_bins, *device);
  if (!mel) return pre_decoder_failure(mel.error());
  log::debug(kTarget, "✅ {} Mel spectrogram created: shape {}", kTag, mel->shape_text());

  auto language = taken->model.tokenizer.token_to_id("<|en|>");
  if (!language) return pre_decoder_failure(WhisperError("no token-id for <|en|>"));
  auto decoder = whisper_decoder_new(std::move(*taken), *language, *device);
  if (!decoder) return std::unexpected(decoder.error());

  std::vector<Segment> segments;
  std::string preview;
  std::optional<WhisperError> failure;
  const std::size_t content = mel->shape[2];
  for (std::size_t seek = 0; seek < content;) {
    // A frame is 160 samples at 16 kHz, or 10 ms, so seek 3000 starts at 30.0 s.
    const double start = static_cast<double>(seek) * 160.0 / 16000.0;
    // 7000 frames give windows of 3000, 3000 and 1000.
    const std::size_t size = std::min(content - seek, WINDOW_FRAMES);
    const tensor::Tensor window = window_of(*mel, seek, size);
    const double duration = static_cast<double>(size) * 160.0 / 16000.0;
    auto dr =
        decode_window_with_fallback([&](double t) { return whisper_decode(*decoder, window, t); });
    // One failed window fails the whole run: segments already collected are not returned.
    if (!dr) {
      failure = dr.error();
      break;
    }
    // Advances before the no-speech `continue`, without which a silent window would be decoded
    // forever.
    seek += size;
    if (skip_as_no_speech(*dr)) {
      log::info(kTarget, "no speech detected, skipping {} {}", seek, debug_form(*dr));
      continue;
    }
    Segment seg{start, duration, std::move(*dr)};
    log::info(kTarget, "{:.1f}s -- {:.1f}s: {}", start, start + duration, seg.dr.text);
    // Each preview event carries the whole text so far, not just the new segment: "Hello", then
    // "Hello world". Tokens that cannot be turned into text are treated as blank here, while the
    // final join below reports them as a failure.
    if (with_app) {
      auto text = whisper_decode_text_tokens(*decoder, seg.dr.tokens);
      const std::string clean(trim_ascii(text ? *text : std::string()));
      log::info(kTarget, "📢 Segment clean_text: '{}'", clean);
      if (!clean.empty()) {
        if (!preview.empty()) preview += ' ';
        preview += clean;
        log::info(kTarget, "📢 Emitting transcription-segment event: '{}'", preview);
        if (auto sent = emit_transcription_segment({preview, false}); !sent)
          log::error(kTarget, "❌ Failed to emit event: {}", sent.error());
        else
          log::info(kTarget, "✅ Event emitted successfully");
      }
    } else {
      log::info(kTarget, "⚠️ No app_handle provided for preview events");
    }
    segments.push_back(std::move(seg));
  }

  std::string final_text;
  if (!failure) {
    bool first = true;
    for (const auto& seg : segments) {
      auto text = whisper_decode_text_tokens(*decoder, seg.dr.tokens);
      if (!text) {
        failure = text.error();
        break;
      }
      // The trim only tests for blank segments; the text is appended as decoded.
      if (trim_ascii(*text).empty()) continue;
      if (!first) final_text += ' ';
      final_text += *text;
      first = false;
    }
  }
  // Runs for success and failure alike, and after the last use of the decoder, which is moved from
  // here.
  whisper_model_cache_return(std::move(*decoder).into_model());
  if (failure) return std::unexpected(std::move(*failure));

  if (with_app) {
    log::info(kTarget, "📢 Emitting FINAL transcription-segment event: '{}'", final_text);
    if (auto sent = emit_transcription_segment({final_text, true}); !sent)
      log::error(kTarget, "❌ Failed to emit final event: {}", sent.error());
    else
      log::info(kTarget, "✅ Final event emitted successfully");
  } else {
    log::info(kTarget, "⚠️ No app_handle for final preview event");
  }
  const float secs =
      std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
  log::debug(kTarget, "✅ {} Buffer transcription completed in {:.2f}s", kTag, secs);
  return final_text;
}

}  // namespace murmurline::transcription::whisper
