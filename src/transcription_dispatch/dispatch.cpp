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
#include "murmur_base/text.hpp"
#include "runtime/runtime.hpp"
#include "transcription/settings_access.hpp"
#include "transcription_dispatch/commands.hpp"
#include "transcription_dispatch/debug_log.hpp"
#include "transcription_dispatch/engines.hpp"
#include "transcription_dispatch/text_filters.hpp"

namespace murmurline::transcription {
namespace {
constexpr const char* kTarget = "murmurline_lib::transcription";

// The input's 16 kHz samples as a buffer the engine owns: a recording at 16 kHz is moved
// out of the input (it was handed over), anything else is read into a buffer of its own.
std::expected<std::vector<float>, TranscriptionError> take_samples(AudioInput& input) {
  if (auto* s = std::get_if<Samples>(&input); s && s->sample_rate == audio::samples::kTargetRate)
    return std::exchange(s->samples, {});
  auto read = audio::samples::read_wav_mono_16k(input);
  if (!read) return std::unexpected(audio_read_failure(input, read.error()));
  return std::move(*read).take();
}
}  // namespace

float peak_of(std::span<const float> samples) {
  float peak = 0.0f;
  for (float s : samples) {
    const float a = std::fabs(s);
    if (a > peak) peak = a;  // NaN compares false and is skipped
  }
  return peak;
}

TranscribeResult run_engine(Engine& engine, AudioInput& input, const TranscribeOptions& options) {
  if (auto ok = engine.available(); !ok) return std::unexpected(ok.error());
  if (const std::string line = engine.backend_line(options); !line.empty())
    core::log::info(kTarget, "Using backend: {}", line);
  auto samples = take_samples(input);
  if (!samples) return std::unexpected(samples.error());
  if (engine.wants_peak_normalised()) audio::samples::normalize_peak_in_place(*samples);
  if (auto loaded = engine.load(); !loaded) return std::unexpected(loaded.error());
  return engine.transcribe(std::move(*samples), options);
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

  const auto engine = make_engine(settings->model, *settings);
  TranscribeResult text = run_engine(*engine, input, {.with_app = with_app});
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
