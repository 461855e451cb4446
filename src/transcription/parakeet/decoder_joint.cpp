/*
 * Runs one step of the decoder-joint network: it wraps the last token and the two states as
 * tensors, runs the session and hands the outputs back unread, leaving the caller to check their
 * shapes and to decide whether the new states are kept.
 */
#include "transcription/parakeet/decoder_joint.hpp"

namespace murmurline::transcription::parakeet {

// The abnormal and out-of-memory flags travel with the message, so a caller can still tell these
// failures apart.
ParakeetError from_onnx(const onnx::Error& e) {
  return ParakeetError::ort(e.message, e.abnormal, e.out_of_memory);
}

ParakeetResult<onnx::Outputs> run_decoder_joint(const onnx::Session& decoder_joint,
                                                const onnx::Tensor& frame, std::int32_t last_token,
                                                const JointState& h, const JointState& c) {
  const std::int32_t target_length = 1;
  auto targets = onnx::Tensor::i32(std::span(&last_token, 1), {1, 1});
  auto tlen = onnx::Tensor::i32(std::span(&target_length, 1), {1});
  auto sh = onnx::Tensor::f32(h.values, h.shape);
  auto sc = onnx::Tensor::f32(c.values, c.shape);
  // Each tensor is checked before the run, because the inputs below dereference them.
  for (const auto* t : {&targets, &tlen, &sh, &sc})
    if (!*t) return std::unexpected(from_onnx(t->error()));
  auto out = decoder_joint.run({{"encoder_outputs", &frame},
                                {"targets", &*targets},
                                {"target_length", &*tlen},
                                {"input_states_1", &*sh},
                                {"input_states_2", &*sc}},
                               {"outputs", "output_states_1", "output_states_2"});
  if (!out) return std::unexpected(from_onnx(out.error()));
  return std::move(*out);
}

}  // namespace murmurline::transcription::parakeet
