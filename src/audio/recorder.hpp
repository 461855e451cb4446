#pragma once
// The recorder: the one piece of state every microphone recording passes through.
//
// Commands (plain functions; the dispatcher passes the managed RecorderState):
//   start_audio_recording()                 -> null            | "Already recording",
//                                                                "Failed to start audio capture:
//                                                                {}"
//   stop_audio_recording_and_transcribe()   -> transcript (string) | "Not recording",
//                                                                "Transcription failed: {}"
//                                              (with the failure's class as its kind, when it
//                                              is one of the named causes: "model_not_found" …)
//   reset_recording_state()                 -> null
//
// Locks: RecorderState::outer() serialises the recorder commands; the inner lock
// (RecorderInner::mutex) guards the AudioRecorder and is the only one background tasks take.
// Order is always outer, then inner. The capture thread may be joined under the inner lock
// (it never takes it).
//
// For the open-mic monitor built on top of this (kept public on purpose):
//   - start_recorder_capture(chunk_size): opens the input device from the settings;
//   - AudioRecorder::generation: bumped by every start (begin_recording) and every
//     recorder_reset. A background task remembers the generation it was started for and
//     touches the record only while it is still current, so a task of an earlier recording
//     can never append to a newer one;
//   - recorder_reset(recorder): back to idle, caller holds the inner lock;
//   - drain_chunks(chunks, samples): takes what is queued without waiting, drops errors;
//   - note_recording_activity(): the telemetry activity mark every recording start sets.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/command_error.hpp"
#include "murmur_audio/capture.hpp"
#include "runtime/runtime.hpp"

namespace murmurline::audio::recorder {

inline constexpr const char* kLogTarget = "murmurline_lib::audio::recorder";
inline constexpr std::size_t kPushToTalkChunk = 1024;
inline constexpr std::size_t kOpenMicChunk = 256;
inline constexpr std::size_t kMaxPendingSegments = 5;
inline constexpr std::chrono::milliseconds kCollectPoll{100};

enum class OpenMicPhase : std::uint8_t { Listening = 0, Speech = 1, Silence = 2 };

using Clock = std::chrono::steady_clock;
using DoneSender = runtime::Sender<std::monostate>;
using DoneReceiver = runtime::Receiver<std::monostate>;

struct AudioRecorder {
  // Completion signal of the current background task: the task holds the sender and
  // releases it when it ends.
  std::optional<DoneReceiver> task_done;
  std::vector<float> samples;                       // mono 16 kHz
  std::deque<std::vector<float>> pending_segments;  // open mic: finished utterances
  std::optional<Clock::time_point> silence_started;
  std::optional<Clock::time_point> speech_started;
  std::optional<murmur_audio::capture::CaptureHandle> capture;
  std::uint64_t silence_timeout_ms = 5000;
  std::size_t speech_start_index = 0;
  float vad_threshold = 0.5f;
  bool is_recording = false;
  bool open_mic = false;
  bool silence_notified = false;
  OpenMicPhase open_mic_phase = OpenMicPhase::Listening;
  std::uint64_t generation = 0;
};

struct RecorderInner {
  std::mutex mutex;
  AudioRecorder recorder;
};

class RecorderState {
 public:
  RecorderState() : inner_(std::make_shared<RecorderInner>()) {}
  std::mutex& outer() { return outer_; }
  const std::shared_ptr<RecorderInner>& inner() const { return inner_; }

 private:
  std::mutex outer_;
  std::shared_ptr<RecorderInner> inner_;
};

// ---- Commands ---------------------------------------------------------------------------
std::expected<nlohmann::json, std::string> start_audio_recording(RecorderState& state);
std::expected<nlohmann::json, core::CommandError> stop_audio_recording_and_transcribe(
    RecorderState& state);
std::expected<nlohmann::json, std::string> reset_recording_state(RecorderState& state);

// ---- Internals shared with the open-mic monitor ------------------------------------------
// The device is the settings' input_device; absent, "" and "default" mean the default
// device, and unreadable settings mean the default device too.
std::expected<murmur_audio::capture::CaptureSession, std::string> start_recorder_capture(
    std::size_t chunk_size);

// Idle again: flags off, capture stopped and joined, task signal closed, samples emptied
// (storage kept), queue and open-mic fields cleared, generation bumped.
// silence_timeout_ms and vad_threshold keep their values. Caller holds the inner lock.
void recorder_reset(AudioRecorder& recorder);

// Marks a new recording: returns its generation. Utterances still queued by an earlier
// open-mic session are dropped (with a warning). Caller holds the inner lock.
std::uint64_t begin_recording(AudioRecorder& recorder);

// Appends every queued chunk to `samples` in order without waiting; drops error items.
void drain_chunks(murmur_audio::capture::ChunkReceiver& chunks, std::vector<float>& samples);

// The push-to-talk background task (blocking pool). Ends within one poll of is_recording
// being cleared, when the stream closes, on a fatal stream error (automatic reset, tray
// Idle), or as soon as its generation is no longer current.
void recorder_collect_task(murmur_audio::capture::ChunkReceiver chunks,
                           std::shared_ptr<RecorderInner> inner, std::uint64_t generation,
                           DoneSender done);

// Telemetry's last-activity mark; a no-op until the telemetry client installs its hook.
void set_recording_activity_hook(std::function<void()> hook);
void note_recording_activity();

}  // namespace murmurline::audio::recorder
