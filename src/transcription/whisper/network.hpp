#pragma once
// The standard Whisper encoder-decoder on our CPU kernels: conv1/conv2 + GELU, learned
// position tables, pre-LayerNorm transformer blocks, cross-attention over the audio features
// and the output projection tied to the token embedding.
//
// Two variants share one set of operations: Full (every weight converted to 32-bit floats,
// from model.safetensors) and Quantized (matrices keep the block types of the GGUF file;
// vectors and convolution kernels are converted to 32-bit floats).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "tensor/kernels.hpp"
#include "tensor/step_buffer.hpp"
#include "tensor/tensor.hpp"
#include "tensor/weights.hpp"
#include "transcription/whisper/config.hpp"

namespace murmurline::transcription::whisper {

class WhisperNetwork {
 public:
  enum class Kind { Full, Quantized };

  // Fails when a tensor is missing or has the wrong shape (or an unusable type).
  static std::expected<WhisperNetwork, std::string> build(const tensor::WeightSource& source,
                                                          const WhisperConfig& config, Kind kind);

  Kind kind() const { return kind_; }
  const WhisperConfig& config() const { return config_; }

  // Audio features (frames/2 x d_model) of a window (1, mel bands, frames); drops the
  // cross-attention state of the previous window.
  std::expected<tensor::Tensor, std::string> encode(const tensor::Tensor& mel);
  // Hidden states (1, n, d_model) of the token sequence. With `flush` the cross-attention keys
  // and values are computed anew from `features`, otherwise those of the previous call are used.
  // Attention is causal, so positions that a previous call (since the last flush) already
  // computed for the same leading tokens keep their states; only the new positions are run.
  std::expected<tensor::Tensor, std::string> decode(const std::vector<std::uint32_t>& tokens,
                                                    const tensor::Tensor& features, bool flush);
  // The same into `hidden`, whose storage is reused (a step then allocates nothing).
  std::expected<void, std::string> decode(const std::vector<std::uint32_t>& tokens,
                                          const tensor::Tensor& features, bool flush,
                                          tensor::Tensor& hidden);
  // One logit per vocabulary id for position `pos` of the hidden states.
  std::expected<std::vector<float>, std::string> project(const tensor::Tensor& hidden,
                                                         std::size_t pos) const;
  // The same into `logits` (resized to the vocabulary, its storage reused).
  std::expected<void, std::string> project(const tensor::Tensor& hidden, std::size_t pos,
                                           std::vector<float>& logits) const;

 private:
  struct Norm {
    std::vector<float> w, b;
  };
  struct Linear {
    tensor::Matrix w;
    std::vector<float> b;  // empty: no bias
  };
  struct Attention {
    Linear q, k, v, o;
  };
  struct Block {
    Norm attn_ln;
    Attention attn;
    Norm cross_ln;  // decoder only
    Attention cross;
    Norm mlp_ln;
    Linear fc1, fc2;
  };

  // Keys and values as 32-bit floats, or (a quantised network's decoder) as half precision,
  // the latter in rows of all heads or (`head_major`, the cross-attention's) head after head.
  template <typename KV>
  void attend(const Attention& a, const float* x, std::size_t n, const KV* kv_k, const KV* kv_v,
              std::size_t m, std::size_t heads, bool causal, float* out, bool head_major = false);
  void run_mlp(const Block& blk, std::vector<float>& x, std::size_t n);
  // The steps of decode: the cross-attention keys and values of a window's features (and empty
  // self-attention caches); one decoder layer over the new positions p..n-1 of scratch_.x.
  void start_window(const tensor::Tensor& features);
  void decoder_layer(std::size_t l, std::size_t p, std::size_t n, std::size_t m);
  void linear(const Linear& l, const float* x, std::size_t n, float* y) const;

  Kind kind_ = Kind::Full;
  WhisperConfig config_;
  std::vector<float> conv1_w, conv1_b, conv2_w, conv2_b;
  std::vector<float> enc_pos;  // max_source_positions x d
  std::vector<Block> enc_blocks;
  Norm enc_ln;
  tensor::Matrix embed_tokens;  // vocab x d, also the output projection
  std::vector<float> dec_pos;   // max_target_positions x d
  std::vector<Block> dec_blocks;
  Norm dec_ln;

  // Buffers of the layers' intermediate values, reused from call to call so that a decoder step
  // allocates nothing: attention queries and context, the MLP's input, middle and output, and
  // the decoder's states, normalised states (or new keys and values) and attention output.
  struct Scratch {
    std::vector<float> q, ctx, h, mid, out, x, kv, y;
  } scratch_;

  // A quantised network's decoder (matrices not stored as F32) keeps its keys and values in
  // half precision (half_kv_); the full-precision one keeps 32-bit floats.
  bool half_kv_ = false;
  // Cross-attention keys and values per decoder layer (frames x d each).
  std::vector<std::vector<float>> cross_k_, cross_v_;
  // Half precision: per layer the keys then the values (frames x d each, head after head), in
  // memory that a step streams through quickly (tensor::StepBuffer).
  std::vector<tensor::StepBuffer> cross_kv16_;
  std::size_t cross_frames_ = 0;
  bool cross_valid_ = false;
  // Self-attention keys and values per decoder layer and the final hidden states of the
  // tokens decoded since the last flush.
  std::vector<std::uint32_t> self_tokens_;
  std::vector<std::vector<float>> self_k_, self_v_;
  std::vector<std::vector<std::uint16_t>> self_k16_, self_v16_;
  std::vector<float> self_hidden_;
};

}  // namespace murmurline::transcription::whisper
