#pragma once
// What the two Parakeet decoders (TDT and end-of-utterance) share: the step each takes per
// symbol, one call of the decoder-joint network, and how an ONNX Runtime failure becomes a
// ParakeetError.
#include <cstdint>
#include <span>
#include <vector>

#include "onnx/session.hpp"
#include "transcription/parakeet/error.hpp"

namespace murmurline::transcription::parakeet {

ParakeetError from_onnx(const onnx::Error& e);

// One LSTM state of the prediction network, as fed back into the next step.
struct JointState {
  std::span<const float> values;
  std::vector<std::int64_t> shape;
};

// The decoder-joint network on one encoder frame after `last_token`: the outputs "outputs"
// (logits), "output_states_1" and "output_states_2" (the new states h and c), in that order.
ParakeetResult<onnx::Outputs> run_decoder_joint(const onnx::Session& decoder_joint,
                                                const onnx::Tensor& frame, std::int32_t last_token,
                                                const JointState& h, const JointState& c);

}  // namespace murmurline::transcription::parakeet
