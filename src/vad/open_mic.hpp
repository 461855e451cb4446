#pragma once
// Open mic: hands-free recording on top of the recorder. The microphone stays open, the
// voice-activity model cuts each utterance out, utterances are queued (at most five, oldest
// dropped first) and announced to the pages, which fetch them one at a time.
//
// Commands (plain functions; the dispatcher passes the managed RecorderState):
//   start_audio_recording_with_vad(state, threshold: f32, silenceTimeoutMs: u64) -> null
//       | "Already recording", "Failed to create VAD: {}", "Failed to start audio capture: {}"
//   transcribe_open_mic_chunk(state) -> {"text", "audio_duration_ms"}
//       | "No pending buffer available", "Transcription failed: {}"
// A session ends with the recorder's stop_audio_recording_and_transcribe or
// reset_recording_state, or on a capture error.
//
// Events (payload null): open-mic-speech-started, open-mic-silence-started,
// open-mic-reset-to-listening, open-mic-chunk-ready.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "audio/recorder.hpp"
#include "vad/vad_model.hpp"

namespace murmurline::vad::open_mic {

inline constexpr const char* kRecordingLogTarget = "murmurline_lib::commands::recording";
inline constexpr float kPeakGate = 0.002f;
inline constexpr float kTargetPeak = 0.5f;
inline constexpr float kGainLimit = 100.0f;
inline constexpr unsigned kIdleLimit = 61;
inline constexpr std::size_t kListeningBufferMax = 6144;
inline constexpr std::size_t kListeningBufferKeep = 3072;
inline constexpr std::int64_t kMinUtteranceMs = 500;
inline constexpr float kQuietFloor = 0.003f;

inline constexpr const char* kSpeechStarted = "open-mic-speech-started";
inline constexpr const char* kSilenceStarted = "open-mic-silence-started";
inline constexpr const char* kResetToListening = "open-mic-reset-to-listening";
inline constexpr const char* kChunkReady = "open-mic-chunk-ready";

std::expected<nlohmann::json, std::string> start_audio_recording_with_vad(
    audio::recorder::RecorderState& state, float threshold, std::uint64_t silence_timeout_ms);
std::expected<nlohmann::ordered_json, std::string> transcribe_open_mic_chunk(
    audio::recorder::RecorderState& state);

// ---- Internals (exposed for tests) -------------------------------------------------------

// The copy of a chunk the model sees: scaled so its peak is 0.5 (gain at most 100) when the
// peak is above 0.002, otherwise unchanged. NaN samples do not count towards the peak.
std::vector<float> level_for_model(std::span<const float> chunk);

// Fills the open-mic fields of a fresh session; returns its generation. Inner lock held.
std::uint64_t begin_open_mic(audio::recorder::AudioRecorder& recorder, float threshold,
                             std::uint64_t silence_timeout_ms);

// The monitor (blocking pool). Works on the record only while `generation` is current.
void open_mic_monitor_task(murmur_audio::capture::ChunkReceiver chunks,
                           std::shared_ptr<audio::recorder::RecorderInner> inner,
                           std::uint64_t generation, VadSession session,
                           audio::recorder::DoneSender done);

namespace testing {
// The monitor reads the time once per chunk through this (nullptr: the session's audio clock,
// which starts at the steady clock's time when the monitor does and moves 1 ms per 16 samples).
void set_clock(std::function<audio::recorder::Clock::time_point()> clock);
}  // namespace testing

// Telemetry's once-per-process "gpu_backend" event, run when a chunk goes on to be
// transcribed; a no-op until the telemetry module installs it.
void set_gpu_telemetry_hook(std::function<void()> hook);

}  // namespace murmurline::vad::open_mic
