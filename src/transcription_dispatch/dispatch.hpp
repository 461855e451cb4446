#pragma once
// The real transcribe_source: the settings, the length check, the silence gate, the engine
// made from the model id (engines.hpp) and run the one way every engine runs, then the
// hallucination filter and Chinese script conversion. install_transcription() puts it behind
// transcription::transcribe_source (the application calls it at start-up) and hands the
// model downloads this module's debug ring.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "murmur_audio/error.hpp"
#include "transcription/engine.hpp"
#include "transcription/transcribe.hpp"

namespace murmurline::transcription {

inline constexpr float kSilencePeakThreshold = 0.001f;

// The largest absolute sample value, NaN ignored; 0 for no samples.
float peak_of(std::span<const float> samples);
// The silence gate's peak of an input's 16 kHz samples, read block by block; it may stop at
// the first block that reaches kSilencePeakThreshold (the gate then passes whatever follows).
std::expected<float, std::string> gate_peak(const AudioInput& input);

// How long a WAV file may be. Every engine holds the file's 16 kHz float samples (64 000
// bytes per second) and buffers of its own that grow with them (a front end's features, the
// encoder's input), up to about as much again: 1.5 x the samples at the peak, with room to
// spare. A quarter of the machine's memory may go to that; the rest stays for the model, the
// desktop and whatever else runs. On 24 GiB that is 67 108 s, about 18.6 hours.
inline constexpr std::uint64_t kPeakBytesPerAudioSecond = 16000 * sizeof(float) * 3 / 2;
// The machine's physical memory (tests may fix it; 0 goes back to the real figure).
std::uint64_t machine_memory_bytes();
void set_machine_memory_for_tests(std::uint64_t bytes);
std::uint64_t max_audio_seconds();
// A WAV file longer than max_audio_seconds() is refused from its header, before any sample is
// read; samples already in memory pass.
std::expected<void, std::string> check_audio_length(const AudioInput& input);

// A failed read of the input, with the reader's message: a WAV file that is not there is a file
// not found, any other failure the engine side's (Backend).
TranscriptionError audio_read_failure(const AudioInput& input, const murmur_audio::AudioError& e);

// One engine over the input, as engine.hpp describes: available, the log line, the samples
// (a recording at 16 kHz is taken out of `input`), load, transcribe.
TranscribeResult run_engine(Engine& engine, AudioInput& input, const TranscribeOptions& options);

// `input` is handed over: a recording's samples move on into the engine.
TranscribeResult transcribe_source_impl(AudioInput&& input, bool with_app);

void install_transcription();

}  // namespace murmurline::transcription
