#pragma once
// The voice-threshold meter: a test run that opens the microphone on its own (apart from the
// recorder), runs the voice-activity model on every 256-sample chunk and emits one
// `vad-level` event per chunk: {probability, is_speech, peak_amplitude, rms_level}.
// It never touches the tray or the recorder.
//
// Commands (plain functions; the dispatcher passes the managed VadState):
//   start_vad_test(state, deviceId: optional string) -> null
//       | "VAD test already running", "Failed to create VAD: {}",
//         "Failed to start audio capture: {}"
//   stop_vad_test(state)                   -> null
//   set_vad_threshold(state, threshold: u8) -> null   (stored as min(threshold, 100))
//   is_vad_test_running(state)             -> bool
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "murmur_audio/capture.hpp"
#include "vad/vad_model.hpp"

namespace murmurline::vad {

inline constexpr const char* kVadLevelEvent = "vad-level";
inline constexpr std::size_t kTestChunk = 256;

class VadState {
 public:
  bool running() const { return running_.load(); }
  std::uint8_t threshold_percent() const { return threshold_percent_.load(); }
  // Meter loops not yet ended, an earlier run's included, and capture errors the loops have
  // read: what a test waits on instead of the clock.
  std::size_t loops() const { return loops_.load(); }
  std::uint64_t capture_errors_read() const { return capture_errors_read_.load(); }

 private:
  friend std::expected<nlohmann::json, std::string> start_vad_test(
      VadState&, const std::optional<std::string>&);
  friend std::expected<nlohmann::json, std::string> stop_vad_test(VadState&);
  friend std::expected<nlohmann::json, std::string> set_vad_threshold(VadState&, std::uint8_t);
  friend void vad_test_loop(murmur_audio::capture::ChunkReceiver, VadSession, VadState&,
                            std::uint64_t);

  // Serialises start, stop and a loop's ending, so two starts cannot both succeed and a loop
  // of an earlier run never clears the flag of a newer one.
  std::mutex control_;
  std::optional<murmur_audio::capture::CaptureHandle> test_capture_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> run_id_{0};
  std::atomic<std::uint8_t> threshold_percent_{50};
  std::atomic<std::size_t> loops_{0};
  std::atomic<std::uint64_t> capture_errors_read_{0};
};

std::expected<nlohmann::json, std::string> start_vad_test(
    VadState& state, const std::optional<std::string>& device_id);
std::expected<nlohmann::json, std::string> stop_vad_test(VadState& state);
std::expected<nlohmann::json, std::string> set_vad_threshold(VadState& state,
                                                             std::uint8_t threshold);
std::expected<nlohmann::json, std::string> is_vad_test_running(VadState& state);

// The `vad-level` payload of one chunk (non-finite values are null). The emitter takes
// plain JSON objects, so the key order on the wire is the emitter's.
nlohmann::json vad_level_payload(float probability, bool is_speech, float peak, float rms);

// The blocking-pool task of run `run_id`: ends when the run is no longer current, the
// stream closes or a capture error arrives.
void vad_test_loop(murmur_audio::capture::ChunkReceiver chunks, VadSession session, VadState& state,
                   std::uint64_t run_id);

}  // namespace murmurline::vad
