/*
 * Runs the Whisper encoder and decoder over plain buffers. build() fills the weights; encode()
 * turns a mel window into audio features and marks the cached cross-attention as stale; decode()
 * computes just the tokens that differ from its last call and reuses cached keys, values and
 * hidden states for the rest; project() turns one hidden row into vocabulary scores. The caches
 * and scratch_ belong to the network and are changed without a lock, so calls of encode() and
 * decode() must not overlap on one object.
 */
#include "transcription/whisper/network.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "tensor/dot.hpp"

namespace murmurline::transcription::whisper {
namespace t = tensor;
namespace {

// Looks weights up by name and refuses a missing tensor or an unexpected shape, so the arithmetic
// later can rely on the sizes without checking them again. It refers to the source and must not
// outlive it.
class Builder {
 public:
  Builder(const t::WeightSource& src, WhisperNetwork::Kind kind) : src_(src), kind_(kind) {}

  std::expected<const t::TensorInfo*, std::string> get(const std::string& name,
                                                       std::vector<std::uint64_t> shape) const {
    const t::TensorInfo* info = src_.find(name);
    if (!info) return std::unexpected(fmt::format("cannot find tensor {}", name));
    if (info->shape != shape)
      return std::unexpected(fmt::format("shape mismatch for {}, expected [{}], got [{}]", name,
                                         fmt::join(shape, ", "), fmt::join(info->shape, ", ")));
    return info;
  }
  std::expected<std::vector<float>, std::string> f32(const std::string& name,
                                                     std::vector<std::uint64_t> shape) const {
    auto info = get(name, std::move(shape));
    if (!info) return std::unexpected(info.error());
    return src_.to_f32(**info);
  }
  // Rows are the output width and columns the input width of the multiplication.
  std::expected<t::Matrix, std::string> matrix(const std::string& name, std::uint64_t rows,
                                               std::uint64_t cols) const {
    auto info = get(name, {rows, cols});
    if (!info) return std::unexpected(info.error());
    t::Matrix m;
    m.rows = rows;
    m.cols = cols;
    // For the Full kind, and for tensors already stored as 32-bit floats, the matrix gets its own
    // float values.
    if (kind_ == WhisperNetwork::Kind::Full || (*info)->type == t::DType::F32) {
      m.type = t::DType::F32;
      m.f32 = src_.to_f32(**info);
    } else {
      // Otherwise the stored bytes are used as they are, without decoding. keep holds the file
      // they come from, so that they stay readable after the source is gone.
      m.type = (*info)->type;
      m.data = (*info)->data;
      m.row_bytes = *t::row_bytes(m.type, cols);
      m.keep = src_.file();
    }
    return m;
  }

 private:
  const t::WeightSource& src_;
  WhisperNetwork::Kind kind_;
};

// Assigns the value of expr to lhs or returns its error from the enclosing function. Inside a
// lambda it leaves just the lambda, which is why calls of norm, lin, attn and block are wrapped in
// TRY again.
#define TRY(lhs, expr)                                   \
  do {                                                   \
    auto tried_ = (expr);                                \
    if (!tried_) return std::unexpected(tried_.error()); \
    lhs = std::move(*tried_);                            \
  } while (0)

}  // namespace

std::expected<WhisperNetwork, std::string> WhisperNetwork::build(const t::WeightSource& src,
                                                                 const WhisperConfig& cfg,
                                                                 Kind kind) {
  // The inner width of the feed-forward part is taken as 4 * d, not read from the config; a file
  // with another width fails as a shape mismatch at fc1.
  const std::uint64_t d = cfg.d_model, mels = cfg.num_mel_bins, ff = 4 * d;
  // Checked before the divisions by the head counts here and in attend(). With d_model 1280 and 20
  // heads each head gets 64 values; a remainder would leave values that belong to no head.
  if (d == 0 || cfg.encoder_attention_heads == 0 || cfg.decoder_attention_heads == 0 ||
      d % cfg.encoder_attention_heads != 0 || d % cfg.decoder_attention_heads != 0)
    return std::unexpected(
        fmt::format("d_model {} does not split into {} encoder and {} decoder attention heads", d,
                    cfg.encoder_attention_heads, cfg.decoder_attention_heads));
  Builder b(src, kind);
  WhisperNetwork net;
  net.kind_ = kind;
  net.config_ = cfg;
  TRY(net.conv1_w, b.f32("model.encoder.conv1.weight", {d, mels, 3}));
  TRY(net.conv1_b, b.f32("model.encoder.conv1.bias", {d}));
  TRY(net.conv2_w, b.f32("model.encoder.conv2.weight", {d, d, 3}));
  TRY(net.conv2_b, b.f32("model.encoder.conv2.bias", {d}));
  TRY(net.enc_pos, b.f32("model.encoder.embed_positions.weight", {cfg.max_source_positions, d}));

  auto norm = [&](const std::string& p) -> std::expected<Norm, std::string> {
    Norm n;
    TRY(n.w, b.f32(p + ".weight", {d}));
    TRY(n.b, b.f32(p + ".bias", {d}));
    return n;
  };
  // Without a bias l.b stays empty, and linear() then passes a null pointer. The key projections
  // are loaded this way.
  auto lin = [&](const std::string& p, std::uint64_t rows, std::uint64_t cols,
                 bool bias) -> std::expected<Linear, std::string> {
    Linear l;
    TRY(l.w, b.matrix(p + ".weight", rows, cols));
    if (bias) {
      TRY(l.b, b.f32(p + ".bias", {rows}));
    }
    return l;
  };
  auto attn = [&](const std::string& p) -> std::expected<Attention, std::string> {
    Attention a;
    TRY(a.q, lin(p + ".q_proj", d, d, true));
    TRY(a.k, lin(p + ".k_proj", d, d, false));
    TRY(a.v, lin(p + ".v_proj", d, d, true));
    TRY(a.o, lin(p + ".out_proj", d, d, true));
    return a;
  };
  auto block = [&](const std::string& p, bool decoder) -> std::expected<Block, std::string> {
    Block blk;
    TRY(blk.attn_ln, norm(p + ".self_attn_layer_norm"));
    TRY(blk.attn, attn(p + ".self_attn"));
    // Encoder blocks have no cross-attention, so cross_ln and cross stay empty there and must not
    // be used.
    if (decoder) {
      TRY(blk.cross_ln, norm(p + ".encoder_attn_layer_norm"));
      TRY(blk.cross, attn(p + ".encoder_attn"));
    }
    TRY(blk.mlp_ln, norm(p + ".final_layer_norm"));
    TRY(blk.fc1, lin(p + ".fc1", ff, d, true));
    TRY(blk.fc2, lin(p + ".fc2", d, ff, true));
    return blk;
  };
  for (std::uint64_t i = 0; i < cfg.encoder_layers; ++i) {
    Block blk;
    TRY(blk, block(fmt::format("model.encoder.layers.{}", i), false));
    net.enc_blocks.push_back(std::move(blk));
  }
  TRY(net.enc_ln, norm("model.encoder.layer_norm"));
  // Serves twice: decode() reads its rows as token embeddings, and project() multiplies with the
  // same matrix to score the vocabulary.
  TRY(net.embed_tokens, b.matrix("model.decoder.embed_tokens.weight", cfg.vocab_size, d));
  TRY(net.dec_pos, b.f32("model.decoder.embed_positions.weight", {cfg.max_target_positions, d}));
  for (std::uint64_t i = 0; i < cfg.decoder_layers; ++i) {
    Block blk;
    TRY(blk, block(fmt::format("model.decoder.layers.{}", i), true));
    net.dec_blocks.push_back(std::move(blk));
  }
  TRY(net.dec_ln, norm("model.decoder.layer_norm"));
  // The matrices that every decoder step multiplies with one row (the cross-attention's keys
  // and values are taken once per window, from every audio position), in the order a step
  // multiplies them (decoder_layer(), then project()).
  std::vector<t::Matrix*> steps;
  // Pointers into dec_blocks are taken only now, when it has stopped growing; an earlier push_back
  // could have moved the blocks. Keys and values stand before queries because decoder_layer()
  // computes them before it calls attend().
  for (Block& blk : net.dec_blocks)
    for (t::Matrix* m : {&blk.attn.k.w, &blk.attn.v.w, &blk.attn.q.w, &blk.attn.o.w, &blk.cross.q.w,
                         &blk.cross.o.w, &blk.fc1.w, &blk.fc2.w})
      steps.push_back(m);
  steps.push_back(&net.embed_tokens);
  t::interleave_for_steps(steps);
  // Decides the cache format for the network's life: 16-bit floats for a quantised model, 32-bit
  // ones otherwise. A quantised file whose embedding is stored as 32-bit floats also gets 32-bit
  // caches. start_window() and decoder_layer() must follow the same choice.
  net.half_kv_ = kind == Kind::Quantized && net.embed_tokens.type != t::DType::F32;
  return net;
}

void WhisperNetwork::linear(const Linear& l, const float* x, std::size_t n, float* y) const {
  t::linear(x, n, l.w, l.b.empty() ? nullptr : l.b.data(), y);
}

// Attention of n query positions over m key positions, with KV choosing between 16-bit and 32-bit
// caches. The caller supplies finished keys and values, so the same code serves the encoder, the
// growing self-attention caches and the fixed audio ones. It overwrites scratch_.q and
// scratch_.ctx, so neither may be passed in as x or out.
template <typename KV>
void WhisperNetwork::attend(const Attention& a, const float* x, std::size_t n, const KV* kv_k,
                            const KV* kv_v, std::size_t m, std::size_t heads, bool causal,
                            float* out, bool head_major) {
  const std::size_t d = config_.d_model;
  auto& q = scratch_.q;
  auto& ctx = scratch_.ctx;
  q.resize(n * d);
  ctx.resize(n * d);
  linear(a.q, x, n, q.data());
  // The usual division of the scores by the root of the head width is applied to the queries
  // beforehand, which costs one multiplication per query value instead of one per score. A head of
  // 64 values gives 1 / 8.
  const float scale = 1.0f / std::sqrt(static_cast<float>(d / heads));
  for (auto& v : q) v *= scale;
  // head_major describes the layout of the 16-bit caches; the 32-bit call does not take it, so
  // setting it there has no effect.
  if constexpr (std::is_same_v<KV, std::uint16_t>)
    t::attention(q.data(), n, kv_k, kv_v, m, d, heads, causal, ctx.data(), head_major);
  else
    t::attention(q.data(), n, kv_k, kv_v, m, d, heads, causal, ctx.data());
  linear(a.o, ctx.data(), n, out);
}

// Feed-forward part: normalise, widen to 4 * d, GELU, narrow back, add to x. x must hold n * d
// values. It overwrites scratch_.h, mid and out, so x must be none of these.
void WhisperNetwork::run_mlp(const Block& blk, std::vector<float>& x, std::size_t n) {
  const std::size_t d = config_.d_model;
  auto& h = scratch_.h;
  auto& mid = scratch_.mid;
  auto& out = scratch_.out;
  // The normalisation works in place, so it gets a copy; x itself is still needed for the addition
  // at the end.
  h.assign(x.begin(), x.end());
  mid.resize(n * 4 * d);
  out.resize(n * d);
  t::layer_norm(h.data(), n, d, blk.mlp_ln.w.data(), blk.mlp_ln.b.data());
  linear(blk.fc1, h.data(), n, mid.data());
  t::gelu(mid.data(), n * 4 * d);
  linear(blk.fc2, mid.data(), n, out.data());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += out[i];
}

std::expected<t::Tensor, std::string> WhisperNetwork::encode(const t::Tensor& mel) {
  // Cleared before the checks, so that even a failed call makes the next decode() start a new
  // window. Windows usually have equal frame counts, so the count alone would not reveal new
  // audio.
  cross_valid_ = false;
  const std::size_t d = config_.d_model;
  if (mel.shape.size() != 3 || mel.shape[0] != 1 || mel.shape[1] != config_.num_mel_bins)
    return std::unexpected(fmt::format("encoder input must have shape [1, {}, frames], got {}",
                                       config_.num_mel_bins, mel.shape_text()));
  const std::size_t frames = mel.shape[2];
  if (frames == 0) return std::unexpected(std::string("encoder input has no frames"));
  std::vector<float> c1, c2;
  std::size_t t1 = 0, t2 = 0;
  // The first convolution keeps the length and the second, with stride 2, halves it: 3000 mel
  // frames become 1500 audio positions.
  t::conv1d(mel.data.data(), config_.num_mel_bins, frames, conv1_w.data(), conv1_b.data(), d, 3, 1,
            1, c1, t1);
  t::gelu(c1.data(), c1.size());
  t::conv1d(c1.data(), d, t1, conv2_w.data(), conv2_b.data(), d, 3, 2, 1, c2, t2);
  t::gelu(c2.data(), c2.size());
  // The position table has max_source_positions rows, and the loop below would read past its end.
  if (t2 > config_.max_source_positions)
    return std::unexpected(fmt::format("{} audio positions exceed max_source_positions {}", t2,
                                       config_.max_source_positions));
  // (d x t2) -> (t2 x d), plus positions.
  std::vector<float> x(t2 * d);
  for (std::size_t c = 0; c < d; ++c)
    for (std::size_t i = 0; i < t2; ++i) x[i * d + c] = c2[c * t2 + i] + enc_pos[i * d + c];
  const std::size_t heads = config_.encoder_attention_heads;
  std::vector<float> h(t2 * d), k(t2 * d), v(t2 * d), out(t2 * d);
  for (const auto& blk : enc_blocks) {
    // The block's input stays in x for the addition after attention, while h takes the normalised
    // copy.
    h = x;
    t::layer_norm(h.data(), t2, d, blk.attn_ln.w.data(), blk.attn_ln.b.data());
    linear(blk.attn.k, h.data(), t2, k.data());
    linear(blk.attn.v, h.data(), t2, v.data());
    // Encoder keys and values are always 32-bit, whatever half_kv_ says, and not causal: each
    // audio position sees the whole window.
    attend(blk.attn, h.data(), t2, k.data(), v.data(), t2, heads, false, out.data());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += out[i];
    run_mlp(blk, x, t2);
  }
  t::layer_norm(x.data(), t2, d, enc_ln.w.data(), enc_ln.b.data());
  return t::Tensor{{1, t2, d}, std::move(x)};
}

std::expected<t::Tensor, std::string> WhisperNetwork::decode(
    const std::vector<std::uint32_t>& tokens, const t::Tensor& features, bool flush) {
  t::Tensor hidden;
  if (auto ok = decode(tokens, features, flush, hidden); !ok) return std::unexpected(ok.error());
  return hidden;
}

// Prepares the caches for one audio window. The cross-attention's keys and values depend on the
// audio alone, so they are computed here once per layer and then read by each step, while the
// self-attention caches start over.
void WhisperNetwork::start_window(const t::Tensor& features) {
  const std::size_t d = config_.d_model, m = features.shape[1];
  const std::size_t layers = dec_blocks.size();
  if (half_kv_) {
    auto& kv = scratch_.kv;
    kv.resize(m * d);
    cross_kv16_.resize(layers);
    for (std::size_t l = 0; l < layers; ++l) {
      // One buffer holds the keys followed by the values, m * d of each at two bytes. For 1500
      // positions and d = 1280 that is 7,680,000 bytes. It is reused as long as the size stays the
      // same.
      if (cross_kv16_[l].size() != 2 * m * d * sizeof(std::uint16_t))
        cross_kv16_[l] = t::StepBuffer(2 * m * d * sizeof(std::uint16_t));
      auto* keys = cross_kv16_[l].as<std::uint16_t>();
      // Head by head: each step's pass over one head's 1500 keys then reads one stretch.
      linear(dec_blocks[l].cross.k, features.data.data(), m, kv.data());
      t::to_f16_head_major(kv.data(), m, d, config_.decoder_attention_heads, keys);
      linear(dec_blocks[l].cross.v, features.data.data(), m, kv.data());
      t::to_f16_head_major(kv.data(), m, d, config_.decoder_attention_heads, keys + m * d);
    }
  } else {
    cross_k_.assign(layers, std::vector<float>(m * d));
    cross_v_.assign(layers, std::vector<float>(m * d));
    for (std::size_t l = 0; l < layers; ++l) {
      linear(dec_blocks[l].cross.k, features.data.data(), m, cross_k_[l].data());
      linear(dec_blocks[l].cross.v, features.data.data(), m, cross_v_[l].data());
    }
  }
  cross_frames_ = m;
  cross_valid_ = true;
  // Emptying the token list is what invalidates the self-attention caches: the next decode() finds
  // no common prefix and overwrites them from row 0, so their old contents need no clearing.
  self_tokens_.clear();
  self_k_.resize(layers);
  self_v_.resize(layers);
  self_k16_.resize(layers);
  self_v16_.resize(layers);
  self_hidden_.clear();
  // Room for every position, so that the steps never move the caches as they grow.
  const std::size_t most = config_.max_target_positions * d;
  for (std::size_t l = 0; l < layers; ++l) {
    if (half_kv_) {
      self_k16_[l].reserve(most);
      self_v16_[l].reserve(most);
    } else {
      self_k_[l].reserve(most);
      self_v_[l].reserve(most);
    }
  }
  self_hidden_.reserve(most);
}

// Runs decoder layer l on scratch_.x, which holds the r = n - p new positions, and leaves the
// result there. Rows 0 to p - 1 of the layer's caches must already belong to the same leading
// tokens; rows p to n - 1 are written here. The layer has three parts, self-attention,
// cross-attention and feed-forward, each added to x before the next one reads it.
void WhisperNetwork::decoder_layer(std::size_t l, std::size_t p, std::size_t n, std::size_t m) {
  const std::size_t d = config_.d_model, r = n - p;
  const std::size_t heads = config_.decoder_attention_heads;
  const Block& blk = dec_blocks[l];
  // The layers' own buffers (attend and run_mlp use the others).
  std::vector<float>& x = scratch_.x;
  std::vector<float>& h = scratch_.kv;
  std::vector<float>& out = scratch_.y;
  h.assign(x.begin(), x.end());
  t::layer_norm(h.data(), r, d, blk.attn_ln.w.data(), blk.attn_ln.b.data());
  if (half_kv_) {
    auto& k = self_k16_[l];
    auto& v = self_v16_[l];
    // Resizing also shortens. With 5 rows cached and 4 tokens of which 3 match, p is 3 and n is 4:
    // rows 0 to 2 stay, row 3 is rewritten and row 4 goes.
    k.resize(n * d);
    v.resize(n * d);
    // scratch_.out is free until run_mlp() fills it, so it can hold the 32-bit results until they
    // are converted.
    auto& tmp = scratch_.out;
    tmp.resize(r * d);
    linear(blk.attn.k, h.data(), r, tmp.data());
    t::to_f16(t::best_kernel_path(), tmp.data(), r * d, k.data() + p * d);
    linear(blk.attn.v, h.data(), r, tmp.data());
    t::to_f16(t::best_kernel_path(), tmp.data(), r * d, v.data() + p * d);
    // The r new positions ask over all n cached ones, so the caches have to be filled first. The
    // causal flag keeps a position from seeing later tokens when several are new.
    attend(blk.attn, h.data(), r, k.data(), v.data(), n, heads, true, out.data());
  } else {
    auto& k = self_k_[l];
    auto& v = self_v_[l];
    k.resize(n * d);
    v.resize(n * d);
    linear(blk.attn.k, h.data(), r, k.data() + p * d);
    linear(blk.attn.v, h.data(), r, v.data() + p * d);
    attend(blk.attn, h.data(), r, k.data(), v.data(), n, heads, true, out.data());
  }
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += out[i];
  h.assign(x.begin(), x.end());
  t::layer_norm(h.data(), r, d, blk.cross_ln.w.data(), blk.cross_ln.b.data());
  // The values start m * d after the keys and are laid out head by head, just as start_window()
  // wrote them, hence the final true. The self-attention caches are stored position by position
  // and are passed without it.
  if (half_kv_)
    attend(blk.cross, h.data(), r, cross_kv16_[l].as<const std::uint16_t>(),
           cross_kv16_[l].as<const std::uint16_t>() + m * d, m, heads, false, out.data(), true);
  else
    attend(blk.cross, h.data(), r, cross_k_[l].data(), cross_v_[l].data(), m, heads, false,
           out.data());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += out[i];
  run_mlp(blk, x, r);
}

// Gives the hidden states of all n tokens but computes just those after the longest prefix shared
// with the last call. Its checks come before any change to the caches, so a refused call leaves
// them usable. Without flush the caller must pass the features of the current window, because
// cached cross-attention is reused whenever the frame count matches.
std::expected<void, std::string> WhisperNetwork::decode(const std::vector<std::uint32_t>& tokens,
                                                        const t::Tensor& features, bool flush,
                                                        t::Tensor& hidden) {
  const std::size_t d = config_.d_model, n = tokens.size();
  if (n == 0) return std::unexpected(std::string("decoder input has no tokens"));
  if (n > config_.max_target_positions)
    return std::unexpected(
        fmt::format("{} tokens exceed max_target_positions {}", n, config_.max_target_positions));
  if (features.shape.size() != 3 || features.shape[0] != 1 || features.shape[2] != d)
    return std::unexpected(fmt::format("audio features must have shape [1, frames, {}], got {}", d,
                                       features.shape_text()));
  // An id becomes a row number of the embedding matrix, so it has to be in range before
  // row_to_f32() reads it.
  for (const std::uint32_t token : tokens)
    if (token >= config_.vocab_size)
      return std::unexpected(
          fmt::format("token id {} is outside the vocabulary of {}", token, config_.vocab_size));
  const std::size_t m = features.shape[1];
  if (flush || !cross_valid_ || cross_frames_ != m) start_window(features);
  // Positions already computed for the same leading tokens.
  std::size_t p = 0;
  while (p < n && p < self_tokens_.size() && self_tokens_[p] == tokens[p]) ++p;
  // With tokens 1, 2, 3 cached, the input 1, 2, 3, 4 gives p = 3 and one new position. The input
  // 1, 2, 3 again gives p = 3 = n, which is lowered to 2.
  if (p == n) p = n - 1;  // recompute the last position so that every call does some work
  const std::size_t r = n - p;
  // The new positions' token embeddings plus positions.
  auto& x = scratch_.x;
  x.resize(r * d);
  for (std::size_t i = 0; i < r; ++i) {
    embed_tokens.row_to_f32(tokens[p + i], x.data() + i * d);
    // Position rows count from the start of the sequence, so the new tokens begin at row p, not 0.
    for (std::size_t c = 0; c < d; ++c) x[i * d + c] += dec_pos[(p + i) * d + c];
  }
  scratch_.y.resize(r * d);
  for (std::size_t l = 0; l < dec_blocks.size(); ++l) decoder_layer(l, p, n, m);
  t::layer_norm(x.data(), r, d, dec_ln.w.data(), dec_ln.b.data());
  // Drops the states of replaced tokens, then appends the new ones. That leaves one row of d
  // values per token, matching self_tokens_, which is updated last to describe what the caches now
  // hold.
  self_hidden_.resize(p * d);
  self_hidden_.insert(self_hidden_.end(), x.begin(), x.end());
  self_tokens_ = tokens;
  hidden.shape.assign({1, n, d});
  // Grown geometrically, as the states grow by one position per step.
  if (hidden.data.capacity() < n * d)
    hidden.data.reserve(std::max(n * d, 2 * hidden.data.capacity()));
  // Copied whole, so the caller's tensor does not change when a later call rewrites the cache.
  hidden.data.assign(self_hidden_.begin(), self_hidden_.end());
  return {};
}

std::expected<std::vector<float>, std::string> WhisperNetwork::project(const t::Tensor& hidden,
                                                                       std::size_t pos) const {
  std::vector<float> logits;
  if (auto ok = project(hidden, pos, logits); !ok) return std::unexpected(ok.error());
  return logits;
}

// Scores one position against the whole vocabulary and leaves the raw values in logits, without a
// softmax. It uses neither the caches nor scratch_, and reusing one logits vector over the steps
// avoids a new allocation each time.
std::expected<void, std::string> WhisperNetwork::project(const t::Tensor& hidden, std::size_t pos,
                                                         std::vector<float>& logits) const {
  const std::size_t d = config_.d_model;
  // The stored size is compared as well as the shape, since the row is read straight from the data
  // at pos * d.
  if (hidden.shape.size() != 3 || hidden.shape[2] != d || pos >= hidden.shape[1] ||
      hidden.data.size() < hidden.shape[1] * d)
    return std::unexpected(
        fmt::format("cannot project position {} of hidden states {}", pos, hidden.shape_text()));
  logits.resize(config_.vocab_size);
  // One row times the embedding matrix, without bias: each score is the product of the hidden
  // state with one token's embedding.
  t::linear(hidden.data.data() + pos * d, 1, embed_tokens, nullptr, logits.data());
  return {};
}

}  // namespace murmurline::transcription::whisper
