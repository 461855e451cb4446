/*
 * Runs a live microphone meter on a pool thread: a start opens a capture and a model session and
 * hands them to a loop, which turns chunks into level events until its run ends. The caller and
 * the loop share VadState, where control_ guards the capture handle and the start, stop and ending
 * steps, while atomics let the loop read the flag, run number and threshold without that lock. A
 * stop does not wait for the loop, so an older loop may still be finishing when the next start
 * succeeds.
 */
#include "vad/threshold_meter.hpp"

#include <algorithm>
#include <cmath>

#include "core/events.hpp"
#include "core/log.hpp"
#include "runtime/runtime.hpp"

namespace murmurline::vad {
namespace log = core::log;
using murmur_audio::RecvError;
using murmur_audio::capture::ChunkReceiver;

namespace {
constexpr std::chrono::milliseconds kPoll{100};

nlohmann::json finite_or_null(float v) {
  return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}
}  // namespace

nlohmann::json vad_level_payload(float probability, bool is_speech, float peak, float rms) {
  nlohmann::json j = nlohmann::json::object();
  j["probability"] = finite_or_null(probability);
  j["is_speech"] = is_speech;
  j["peak_amplitude"] = finite_or_null(peak);
  j["rms_level"] = finite_or_null(rms);
  return j;
}

void vad_test_loop(ChunkReceiver chunks, VadSession session, VadState& state,
                   std::uint64_t run_id) {
  // Both tests are needed: after a stop and a quick restart running_ is true again, and the
  // changed run number is what ends the old loop.
  auto current = [&] { return state.running_.load() && state.run_id_.load() == run_id; };
  while (current()) {
    // The timeout makes the loop recheck its run about every 100 ms when no audio arrives.
    auto item = chunks.recv_timeout(kPoll);
    if (!item) {
      if (item.error() == RecvError::Timeout) continue;
      break;  // closed
    }
    if (!*item) {
      ++state.capture_errors_read_;
      // A recovered overrun is only news: the capture goes on, and so does the meter.
      if (!(*item).error().fatal) continue;
      log::error(kLogTarget, "Error reading audio for VAD: {}", (*item).error().message);
      break;
    }
    const auto& chunk = **item;
    if (chunk.size() < kTestChunk) continue;
    float peak = 0.0f;
    float sum = 0.0f;
    for (float v : chunk) {
      const float a = std::fabs(v);
      if (a > peak) peak = a;
      sum += v * v;
    }
    const float p = vad_infer_chunk(session, chunk);
    // Read again for each chunk, so a new threshold applies during a run; 50 becomes 0.5.
    const float threshold = static_cast<float>(state.threshold_percent_.load()) / 100.0f;
    const bool is_speech = p >= threshold;
    const float rms = std::sqrt(sum / static_cast<float>(chunk.size()));
    // An exception leaving the loop would skip the bookkeeping at its end, so it is logged and
    // metering goes on.
    try {
      // std::min returns its first argument when that is NaN, so a NaN rms passes the cap and is
      // sent as null.
      core::events::emit(kVadLevelEvent, vad_level_payload(p, is_speech, std::min(peak, 1.0f),
                                                           std::min(rms, 1.0f)));
    } catch (const std::exception& e) {
      log::error(kLogTarget, "[VAD] Failed to emit event: {}", e.what());
    }
  }
  std::lock_guard lock(state.control_);
  if (state.run_id_.load() == run_id) state.running_.store(false);
  --state.loops_;
}

std::expected<nlohmann::json, std::string> start_vad_test(
    VadState& state, const std::optional<std::string>& device_id) {
  std::lock_guard lock(state.control_);
  if (state.running_.load()) return std::unexpected(std::string("VAD test already running"));
  // The steps that can fail come before any change to the state, so a failed start leaves it as it
  // was.
  auto session = create_vad_session();
  if (!session) return std::unexpected("Failed to create VAD: " + session.error());
  std::optional<std::string> device = device_id;
  if (device && (device->empty() || *device == "default")) device.reset();
  auto capture = murmur_audio::capture::start_capture({device, kTestChunk});
  if (!capture)
    return std::unexpected("Failed to start audio capture: " + capture.error().display());
  // A loop that ended by itself leaves its capture handle here.
  if (state.test_capture_) {
    murmur_audio::capture::stop_capture(*state.test_capture_);
    state.test_capture_.reset();
  }
  state.test_capture_.emplace(std::move(capture->handle));
  // The number moves on before running_ turns true; in the other order an old loop could still
  // take itself for the current run.
  const std::uint64_t run_id = state.run_id_.fetch_add(1) + 1;
  state.running_.store(true);
  ++state.loops_;
  // The task holds a reference to the state, which must therefore outlive the loop.
  runtime::spawn_blocking(
      [chunks = std::move(capture->chunks), vad = std::move(*session), &state, run_id]() mutable {
        vad_test_loop(std::move(chunks), std::move(vad), state, run_id);
      });
  return nlohmann::json(nullptr);
}

std::expected<nlohmann::json, std::string> stop_vad_test(VadState& state) {
  std::optional<murmur_audio::capture::CaptureHandle> handle;
  {
    std::lock_guard lock(state.control_);
    state.running_.store(false);
    // The handle is taken out so that the capture is stopped after control_ is released. A
    // moved-from optional still counts as holding a value, hence the reset.
    handle = std::move(state.test_capture_);
    state.test_capture_.reset();
  }
  if (handle) murmur_audio::capture::stop_capture(*handle);
  return nlohmann::json(nullptr);
}

std::expected<nlohmann::json, std::string> set_vad_threshold(VadState& state,
                                                             std::uint8_t threshold) {
  state.threshold_percent_.store(std::min<std::uint8_t>(threshold, 100));
  return nlohmann::json(nullptr);
}

std::expected<nlohmann::json, std::string> is_vad_test_running(VadState& state) {
  return nlohmann::json(state.running());
}

}  // namespace murmurline::vad
