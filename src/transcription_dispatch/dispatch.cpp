#include "transcription_dispatch/dispatch.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "audio/devices.hpp"
#include "audio/samples.hpp"
#include "audio/wav.hpp"
#include "core/log.hpp"
#include "model_download/downloader.hpp"
#include "models/catalogue.hpp"
#include "murmur_base/text.hpp"
#include "onnx/runtime.hpp"
#include "runtime/runtime.hpp"
#include "transcription/onnx_generic.hpp"
#include "transcription/parakeet/loader.hpp"
#include "transcription/preload.hpp"
#include "transcription/settings_access.hpp"
#include "transcription_dispatch/commands.hpp"
#include "transcription_dispatch/debug_log.hpp"
#include "transcription_dispatch/engines.hpp"
#include "transcription_dispatch/hosted.hpp"
#include "transcription_dispatch/text_filters.hpp"

namespace murmurline::transcription {
namespace {
constexpr const char* kTarget = "murmurline_lib::transcription";
constexpr const char* kOnnxTarget = "murmurline_lib::transcription::onnx_backend";
constexpr const char* kQwen3Label = "Qwen3-ASR 0.6B (ONNX)";

const char* kind_label(OnnxBackendKind k) {
  switch (k) {
    case OnnxBackendKind::ParakeetV3:
      return "Parakeet TDT v3 (quillon)";
    case OnnxBackendKind::ParakeetV2:
      return "Parakeet v2 (deprecated)";
    case OnnxBackendKind::ParakeetEOU:
      return "Parakeet EOU 120M (quillon)";
    case OnnxBackendKind::WhisperOnnx:
      return "Whisper ONNX";
    case OnnxBackendKind::Custom:
      return "Custom ONNX";
  }
  return "Custom ONNX";
}

// The fixed sentence, and when the library could not be loaded, what was tried and what the
// loader said.
TranscriptionError ort_unavailable() {
  const std::string sentence = kOrtUnavailableForPreload;
  const std::string cause = onnx::load_failure();
  if (cause.empty()) return TranscriptionError::runtime_unavailable(sentence);
  return TranscriptionError::runtime_unavailable(
      fmt::format("{} The runtime library could not be loaded: {}", sentence, cause));
}

// The input's 16 kHz samples as a buffer the engine owns: a recording at 16 kHz is moved
// out of the input (it was handed over), anything else is read into a buffer of its own.
std::expected<std::vector<float>, TranscriptionError> take_samples(AudioInput& input) {
  if (auto* s = std::get_if<Samples>(&input); s && s->sample_rate == audio::samples::kTargetRate)
    return std::exchange(s->samples, {});
  auto read = audio::samples::read_wav_mono_16k(input);
  if (!read) return std::unexpected(audio_read_failure(input, read.error()));
  return std::move(*read).take();
}

// Splits on white space, joins with one space.
std::string squeeze_spaces(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

TranscribeResult run_parakeet_v3(const std::string& model_id, std::vector<float> samples) {
  if (!onnx::ort_available())
    return std::unexpected(TranscriptionError::runtime_unavailable(kOrtUnavailableShort));
  auto handle = parakeet::tdt_model_cache().get_resident_model(model_id);
  if (!handle) return std::unexpected(handle.error());
  audio::samples::normalize_peak_in_place(samples);
  std::lock_guard lock((*handle)->mutex);
  auto r = parakeet::parakeet_tdt_transcribe((*handle)->model, std::move(samples), 16000);
  if (!r) return std::unexpected(parakeet::parakeet_failure("Transcription failed: ", r.error()));
  if (!r->words.empty() && core::log::enabled(core::log::Level::Debug)) {
    std::string list = "[";
    for (std::size_t i = 0; i < r->words.size(); ++i) {
      if (i) list += ", ";
      list += murmur::base::debug_quote(r->words[i].text);
    }
    core::log::debug(kOnnxTarget, "Parakeet tokens: {}", list + "]");
  }
  return std::move(r->text);
}

TranscribeResult run_parakeet_eou(const std::string& model_id, std::vector<float> samples) {
  if (!onnx::ort_available())
    return std::unexpected(TranscriptionError::runtime_unavailable(kOrtUnavailableShort));
  auto handle = parakeet::eou_model_cache().get_resident_model(model_id);
  if (!handle) return std::unexpected(handle.error());
  audio::samples::normalize_peak_in_place(samples);
  std::lock_guard lock((*handle)->mutex);
  auto raw = parakeet::parakeet_eou_transcribe_recording((*handle)->model, samples);
  if (!raw) return std::unexpected(raw.error());
  return clean_eou_text(*raw);
}

TranscribeResult run_generic(const std::string& model_id, OnnxBackendKind kind,
                             std::vector<float> samples) {
  if (kind == OnnxBackendKind::ParakeetV2)
    core::log::warn(kOnnxTarget, "⚠️ Using deprecated Parakeet v2 backend");
  if (auto r = create_onnx_session(model_id); !r) return std::unexpected(r.error());
  return with_onnx_session(
      [&](const OnnxSessionEntry& e) -> std::expected<std::string, std::string> {
        audio::samples::normalize_peak_in_place(samples);
        switch (kind) {
          case OnnxBackendKind::ParakeetV2:
            return run_onnx_encoder_audio_signal(e, samples);
          case OnnxBackendKind::WhisperOnnx:
            return run_onnx_mel_model(e, samples);
          default:
            return run_onnx_generic_model(e, samples);
        }
      });
}

TranscribeResult run_qwen3(const std::string& model_id, AudioInput& input) {
  if (!onnx::ort_available()) return std::unexpected(ort_unavailable());
  core::log::info(kTarget, "Using backend: {} (model: {})", kQwen3Label, model_id);
  auto samples = take_samples(input);
  if (!samples) return std::unexpected(samples.error());
  auto engine = qwen3_engine();
  if (auto loaded = engine.load(model_id); !loaded) return std::unexpected(loaded.error());
  auto joined = runtime::spawn_blocking([decode = engine.decode, model_id,
                                         s = std::move(*samples)]() mutable {
                  return decode(model_id, std::move(s));
                }).try_join();
  if (!joined)
    return std::unexpected(
        TranscriptionError("Qwen3-ASR task join error: " + joined.error().cause));
  return std::move(*joined);
}

TranscribeResult run_whisper(const AudioInput& input, bool with_app) {
  if (with_app)
    core::log::info(kTarget, "Using backend: {} with realtime preview", kWhisperBackendLabel);
  else
    core::log::info(kTarget, "Using backend: {}", kWhisperBackendLabel);
  // The engine reads the samples where they are.
  auto samples = audio::samples::read_wav_mono_16k(input);
  if (!samples) return std::unexpected(audio_read_failure(input, samples.error()));
  return whisper_engine().transcribe(samples->span(), with_app);
}
}  // namespace

Backend choose_backend(std::string_view model_id) {
  if (model_id.starts_with("hosted-")) return Backend::Hosted;
  if (model_id.starts_with("qwen3-asr")) return Backend::Qwen3;
  if (model_id == "custom") return Backend::Onnx;
  if (models::catalogue_model_needs_ort(model_id)) return Backend::Onnx;
  return Backend::Whisper;
}

float peak_of(std::span<const float> samples) {
  float peak = 0.0f;
  for (float s : samples) {
    const float a = std::fabs(s);
    if (a > peak) peak = a;  // NaN compares false and is skipped
  }
  return peak;
}

std::string clean_eou_text(std::string_view raw) {
  std::string s(raw);
  for (std::size_t p; (p = s.find("[EOU]")) != std::string::npos;) s.erase(p, 5);
  for (std::size_t p; (p = s.find("\u2581")) != std::string::npos;) s.replace(p, 3, " ");
  std::string out = squeeze_spaces(s);
  if (out.empty()) return out;
  // Upper-case the first character; the vocabulary's letters are ASCII or Latin-1 here.
  const auto c0 = static_cast<unsigned char>(out[0]);
  if (c0 < 0x80) {
    out[0] = static_cast<char>(std::toupper(c0));
  } else if (out.starts_with("\u00DF")) {
    out.replace(0, 2, "SS");
  } else if (c0 == 0xC3 && out.size() > 1) {
    const auto c1 = static_cast<unsigned char>(out[1]);
    if (c1 >= 0xA0 && c1 <= 0xBE && c1 != 0xB7) out[1] = static_cast<char>(c1 - 0x20);
  }
  const char last = out.back();
  if (last != '.' && last != '!' && last != '?') out += '.';
  return out;
}

TranscribeResult run_onnx_backend(const std::string& model_id, AudioInput& input) {
  if (!onnx::ort_available()) return std::unexpected(ort_unavailable());
  const OnnxBackendKind kind = classify_onnx_backend(model_id);
  core::log::info(kTarget, "Using backend: {} (model: {})", kind_label(kind), model_id);
  auto samples = take_samples(input);
  if (!samples) return std::unexpected(samples.error());
  switch (kind) {
    case OnnxBackendKind::ParakeetV3:
      return run_parakeet_v3(model_id, std::move(*samples));
    case OnnxBackendKind::ParakeetEOU:
      return run_parakeet_eou(model_id, std::move(*samples));
    default:
      return run_generic(model_id, kind, std::move(*samples));
  }
}

TranscriptionError audio_read_failure(const AudioInput& input, const murmur_audio::AudioError& e) {
  std::error_code ec;
  const auto* file = std::get_if<WavFile>(&input);
  if (file && !std::filesystem::exists(file->path, ec) && !ec)
    return TranscriptionError::file_not_found(e.display());
  return TranscriptionError(e.display());
}

std::expected<float, std::string> gate_peak(const AudioInput& input) {
  float peak = 0.0f;
  auto read = audio::samples::for_each_block_16k(input, [&](std::span<const float> block) {
    peak = std::max(peak, peak_of(block));
    return peak < kSilencePeakThreshold;  // one loud sample settles it
  });
  if (!read) return std::unexpected(read.error().display());
  return peak;
}

namespace {
std::atomic<std::uint64_t> g_memory_for_tests{0};
}  // namespace

std::uint64_t machine_memory_bytes() {
  if (const auto fixed = g_memory_for_tests.load()) return fixed;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0
             ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
             : 0;
}

void set_machine_memory_for_tests(std::uint64_t bytes) { g_memory_for_tests = bytes; }

std::uint64_t max_audio_seconds() { return machine_memory_bytes() / 4 / kPeakBytesPerAudioSecond; }

std::expected<void, std::string> check_audio_length(const AudioInput& input) {
  const auto* file = std::get_if<WavFile>(&input);
  if (!file) return {};
  // Only the header is read; a file that cannot be opened or read is left to the engine's
  // reader, which reports it as it always has.
  auto reader = audio::wav::WavBlockReader::open(file->path, /*mix_to_mono=*/true);
  if (!reader) return {};
  const std::uint64_t frames = reader->size_hint(), rate = reader->spec().sample_rate;
  const std::uint64_t limit = max_audio_seconds();
  if (rate == 0 || frames <= limit * rate) return {};
  const auto duration = [](double seconds) {
    return seconds >= 7200 ? fmt::format("{:.1f} hours", seconds / 3600)
                           : fmt::format("{:.1f} minutes", seconds / 60);
  };
  const double memory = static_cast<double>(machine_memory_bytes());
  const std::string limit_text =
      limit >= 7200
          ? fmt::format("{} ({} minutes)", duration(static_cast<double>(limit)), limit / 60)
          : duration(static_cast<double>(limit));
  return std::unexpected(
      fmt::format("The audio file is {} long, more than the {} this machine can transcribe at "
                  "once: the samples "
                  "and the engine's buffers may take at most a quarter of its {} of memory",
                  duration(static_cast<double>(frames) / static_cast<double>(rate)), limit_text,
                  memory >= 1073741824.0 ? fmt::format("{:.1f} GiB", memory / 1073741824.0)
                                         : fmt::format("{:.1f} MiB", memory / 1048576.0)));
}

TranscribeResult transcribe_source_impl(AudioInput&& input, bool with_app) {
  telemetry_hooks().mark_activity();
  auto settings = settings_access().load();
  if (!settings)
    return std::unexpected(TranscriptionError("Failed to load settings: " + settings.error()));
  if (auto fits = check_audio_length(input); !fits)
    return std::unexpected(TranscriptionError(fits.error()));

  // A file is read in blocks here, never whole; a failed read leaves the choice to the branch.
  if (auto peak = gate_peak(input); peak && *peak < kSilencePeakThreshold) {
    core::log::info(kTarget,
                    "transcribe_source: near-silent input (peak={:.6f} < {}), skipping ASR", *peak,
                    kSilencePeakThreshold);
    return std::string(kNoSpeechDetected);
  }

  const std::string& model = settings->model;
  TranscribeResult text;
  switch (choose_backend(model)) {
    case Backend::Hosted:
      text = transcribe_hosted(settings->hosted_api_key, input);
      break;
    case Backend::Qwen3:
      text = run_qwen3(model, input);
      break;
    case Backend::Onnx:
      text = run_onnx_backend(model, input);
      break;
    case Backend::Whisper:
      text = run_whisper(input, with_app);
      break;
  }
  if (!text) return text;
  if (is_silence_hallucination(*text)) {
    core::log::info(
        kTarget,
        "transcribe_source: ASR returned known silence hallucination ({}), treating as silence",
        murmur::base::debug_quote(*text));
    *text = kNoSpeechDetected;
  }
  return convert_chinese_script(*text, settings->chinese_script);
}

void install_transcription() {
  set_transcribe_impl([](AudioInput&& input, bool with_app) {
    auto text = transcribe_source_impl(std::move(input), with_app);
    // The recording, its features and the engine's scratch are freed by now, but the C
    // library keeps their pages in its arenas for the next dictation, which may be hours away.
    // Giving them back takes a few milliseconds of page-table work, off the reply's path.
    runtime::spawn_blocking([] { ::malloc_trim(0); });
    return text;
  });
  model_download::set_debug_sink([](const std::string& line) { log_transcription_debug(line); });
  audio::devices::set_debug_line_sink(
      [](std::string line) { log_transcription_debug(std::move(line)); });
}

}  // namespace murmurline::transcription
