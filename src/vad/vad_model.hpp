#pragma once
// The voice-activity model: speech probability of one short chunk of 16 kHz mono samples.
//
// The model is recurrent: each VadSession carries its own state from chunk to chunk, so every
// user (an open-mic session, a meter run) builds its own session and feeds it chunks in order.
// Sessions are never shared or cached.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "onnx/session.hpp"

namespace murmurline::vad {

inline constexpr const char* kLogTarget = "murmurline_lib::vad";
inline constexpr std::int64_t kSampleRate = 16000;
inline constexpr const char* kOrtMissing =
    "ONNX Runtime is not available on this system. VAD requires ONNX Runtime 1.23+ which "
    "needs macOS 13.3+.";

struct VadSession {
  onnx::Session session;
  std::vector<float> state;               // recurrent state, shape `state_shape`
  std::vector<std::int64_t> state_shape;  // [2, 1, 128] at the start
  std::vector<std::int64_t> sample_rate{kSampleRate};
};

// The model built into the program.
std::span<const std::byte> builtin_model();

// "ONNX Runtime is not available ..." when the runtime is marked unavailable, or
// "Failed to create VAD session: {}" with ONNX Runtime's text.
std::expected<VadSession, std::string> create_vad_session();

// Speech probability 0..1 of `chunk` (at least one sample). Never fails: a failed step logs
// "[VAD] Inference error: {}" and returns 0.0 with the state unchanged.
float vad_infer_chunk(VadSession& session, std::span<const float> chunk);

// Zeros of shape [2, 1, 128].
void reset_vad_state(VadSession& session);

namespace testing {
// Sessions are built from this file instead of the built-in model (nullopt: built-in again).
void set_model_file(std::optional<std::filesystem::path> path);
}  // namespace testing

}  // namespace murmurline::vad
