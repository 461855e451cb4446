/*
 * Loads the voice-activity network from the built-in bytes or an override file, and scores audio
 * with it one chunk at a time. Each run feeds the state left by the previous one back in, so the
 * chunks of a stream must pass through one session in order. Sessions have no lock of their own;
 * the mutex here covers just the override path.
 */
#include "vad/vad_model.hpp"

#include <mutex>

#include "core/fs.hpp"
#include "core/log.hpp"

namespace murmurline::vad {
namespace log = core::log;

namespace {
// Must equal the product of zero_shape(), 2 * 1 * 128 = 256, because the values and the shape go
// into one tensor together.
constexpr std::size_t kStateSize = 2 * 1 * 128;

std::mutex g_override_mutex;
std::optional<std::filesystem::path> g_override;

std::vector<std::int64_t> zero_shape() { return {2, 1, 128}; }
}  // namespace

namespace testing {
void set_model_file(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(g_override_mutex);
  g_override = std::move(path);
}
}  // namespace testing

std::expected<VadSession, std::string> create_vad_session() {
  if (!onnx::ort_available()) return std::unexpected(std::string(kOrtMissing));
  std::optional<std::filesystem::path> override_path;
  {
    // The path is copied under the lock, so reading and loading the model happen without it.
    std::lock_guard lock(g_override_mutex);
    override_path = g_override;
  }
  onnx::SessionConfig config;
  config.optimization_level = ORT_ENABLE_ALL;  // level 3
  onnx::Result<onnx::Session> session = std::unexpected(onnx::Error{});
  if (override_path) {
    auto bytes = core::fs::read_file(*override_path);
    if (!bytes) return std::unexpected("Failed to create VAD session: " + bytes.error());
    std::span<const std::byte> view(reinterpret_cast<const std::byte*>(bytes->data()),
                                    bytes->size());
    session = onnx::Session::from_bytes(view, config);
  } else {
    session = onnx::Session::from_bytes(builtin_model(), config);
  }
  if (!session) return std::unexpected("Failed to create VAD session: " + session.error().message);
  VadSession out{
      std::move(*session), std::vector<float>(kStateSize, 0.0f), zero_shape(), {kSampleRate}};
  return out;
}

void reset_vad_state(VadSession& s) {
  s.state.assign(kStateSize, 0.0f);
  s.state_shape = zero_shape();
}

float vad_infer_chunk(VadSession& s, std::span<const float> chunk) {
  // A failure scores 0, which counts as no speech for any threshold above 0, and leaves the
  // session's state as it was.
  auto fail = [](const std::string& message) {
    log::error(kLogTarget, "[VAD] Inference error: {}", message);
    return 0.0f;
  };
  auto input = onnx::Tensor::f32(chunk, {1, static_cast<std::int64_t>(chunk.size())});
  if (!input) return fail(input.error().message);
  auto sr = onnx::Tensor::i64(s.sample_rate, {1});
  if (!sr) return fail(sr.error().message);
  auto state = onnx::Tensor::f32(s.state, s.state_shape);
  if (!state) return fail(state.error().message);

  auto outputs =
      s.session.run({{"input", &*input}, {"state", &*state}, {"sr", &*sr}}, {"output", "stateN"});
  if (!outputs) return fail(outputs.error().message);

  if (const auto* next = outputs->find("stateN")) {
    auto data = next->to_f32();
    auto shape = next->shape();
    // Unreadable data or a shape without three dimensions keeps the previous state.
    if (data && shape.size() == 3) {
      std::size_t expected = 1;
      bool valid = true;
      for (auto d : shape) {
        if (d < 0)
          valid = false;
        else
          expected *= static_cast<std::size_t>(d);
      }
      // The value count must match the shape, as 256 does for {2, 1, 128}; a mismatch, or a zero
      // or negative dimension, restarts from zeros.
      if (valid && data->size() == expected && expected > 0) {
        s.state = std::move(*data);
        s.state_shape = std::move(shape);
      } else {
        reset_vad_state(s);
      }
    }
  }
  const auto* out = outputs->find("output");
  // By now the state may have advanced, even though a missing output scores 0.
  if (!out) return 0.0f;
  auto probs = out->to_f32();
  if (!probs || probs->empty()) return 0.0f;
  return probs->front();
}

}  // namespace murmurline::vad
