#pragma once
// The one entry to speech recognition: the recorder, open mic, file transcription and the
// IPC server all call transcribe_source().
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "transcription/error.hpp"

namespace murmurline::transcription {

// What is to be transcribed: samples with their rate, or a WAV file.
struct Samples {
  std::vector<float> samples;
  std::uint32_t sample_rate = 16000;
};
struct WavFile {
  std::filesystem::path path;
};
using AudioInput = std::variant<Samples, WavFile>;

// The text, or the failure with its kind (error.hpp).
using TranscribeResult = std::expected<std::string, TranscriptionError>;

// `with_app` is false when there is no application (the IPC server): no events are sent.
// The input is handed over, so that a long recording reaches the engine without a copy.
TranscribeResult transcribe_source(AudioInput&& input, bool with_app);
// For a caller that keeps its input: works on a copy.
TranscribeResult transcribe_source(const AudioInput& input, bool with_app);

// The implementation behind transcribe_source(); tests install doubles here (a double may
// take the input as `const AudioInput&`).
using TranscribeFn = std::function<TranscribeResult(AudioInput&&, bool)>;
void set_transcribe_impl(TranscribeFn fn);

}  // namespace murmurline::transcription
