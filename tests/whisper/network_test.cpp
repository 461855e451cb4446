// The network on our kernels against a numpy forward pass on the same weights: every weight
// file variant, encoder output and the first decoder logits.
#include <gtest/gtest.h>

#include <cmath>

#include "fixture.hpp"
#include "transcription/whisper/model.hpp"

namespace {
namespace w = murmurline::transcription::whisper;
namespace t = murmurline::tensor;
using whisper_test::models;
using whisper_test::read_f32;

double worst_relative(const std::vector<float>& got, const std::vector<float>& want) {
  double scale = 0, worst = 0;
  for (float v : want) scale = std::max(scale, double(std::fabs(v)));
  for (std::size_t i = 0; i < want.size(); ++i)
    worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
  return worst / (1 + scale);
}

std::vector<float> logits_of(w::WhisperNetwork& net, const t::Tensor& feats) {
  const std::vector<std::uint32_t> prompt = {49, 50, 53, 57};
  auto hidden = net.decode(prompt, feats, true);
  EXPECT_TRUE(hidden) << hidden.error();
  std::vector<float> all;
  for (std::size_t p = 0; p < prompt.size(); ++p) {
    auto l = net.project(*hidden, p);
    all.insert(all.end(), l->begin(), l->end());
  }
  return all;
}

class Network : public ::testing::TestWithParam<std::string> {};

TEST_P(Network, EncoderAndFirstLogitsMatchNumpy) {
  const std::string variant = GetParam();
  auto model = w::load_whisper_model(models() / "random" / variant, t::cpu_device());
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_EQ(model->network.kind(), variant.starts_with("gguf") ? w::WhisperNetwork::Kind::Quantized
                                                               : w::WhisperNetwork::Kind::Full);
  const t::Tensor mel{{1, 80, 3000}, read_f32(models() / "ref/mel.f32")};
  auto feats = model->network.encode(mel);
  ASSERT_TRUE(feats) << feats.error();
  ASSERT_EQ(feats->shape_text(), "[1, 1500, 64]");
  // Q4_K's products multiply 8-bit activations in the encoder too (so does the reference), with
  // the same rounding flips as the decoder's below: 5e-3 there as well.
  EXPECT_LT(worst_relative(feats->data, read_f32(models() / ("ref/" + variant + ".encoder.f32"))),
            variant == "gguf-q4_k" ? 5e-3 : 1e-4);
  // The quantised variants' decoders multiply 8-bit activations (the reference quantises them
  // the same way, and rounds the keys and values to half precision as the engine keeps them).
  // Their activations are rounded from our float32 states, numpy's from float64 ones: a value
  // that lands within float32 rounding of a half step rounds the other way in one of them, and
  // one such activation moves these logits by up to 2.6e-3 (the reference itself moves that much
  // when its activations are scaled by 1 + 3e-7). So 5e-3 there; the bits and blocks of the
  // 8-bit products are held to float rounding by the kernel tests against numpy (tensor_test).
  const bool int8 = variant == "gguf-q8_0" || variant == "gguf-q4_0" || variant == "gguf-q4_k";
  EXPECT_LT(worst_relative(logits_of(model->network, *feats),
                           read_f32(models() / ("ref/" + variant + ".logits.f32"))),
            int8 ? 5e-3 : 1e-4);

  // The decoder reuses the cross-attention state unless told to flush it.
  const t::Tensor other{{1, 1500, 64}, std::vector<float>(1500 * 64, 0.5f)};
  auto stale = model->network.decode({49, 50}, other, false);
  auto fresh = model->network.decode({49, 50}, *feats, true);
  auto again = model->network.decode({49, 50}, other, false);
  ASSERT_TRUE(stale && fresh && again);
  EXPECT_LT(worst_relative(again->data, fresh->data), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Weights, Network,
                         ::testing::Values("st-f32", "st-f16", "st-bf16", "gguf-f32", "gguf-f16",
                                           "gguf-q8_0", "gguf-q4_0", "gguf-q4_k"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// Decoding one token per call over the kept self-attention keys and values gives the states
// of running the whole sequence at once (the steps into one reused tensor, as the decoder runs
// them: it must come out with every position, whatever it held before).
TEST(Network, IncrementalDecodingMatchesTheWholeSequence) {
  for (const char* variant : {"st-f32", "gguf-q8_0"}) {
    SCOPED_TRACE(variant);
    auto model = w::load_whisper_model(models() / "random" / variant, t::cpu_device());
    ASSERT_TRUE(model);
    auto feats = model->network.encode({{1, 80, 3000}, read_f32(models() / "ref/mel.f32")});
    ASSERT_TRUE(feats);
    const std::vector<std::uint32_t> tokens = {49, 50, 53, 57, 3, 14, 15, 9};
    t::Tensor stepwise{{1, 1, 1}, std::vector<float>(10000, 7.0f)};
    for (std::size_t n = 4; n <= tokens.size(); ++n) {
      auto ok =
          model->network.decode({tokens.begin(), tokens.begin() + n}, *feats, n == 4, stepwise);
      ASSERT_TRUE(ok) << ok.error();
    }
    auto whole = model->network.decode(tokens, *feats, true);
    ASSERT_TRUE(whole);
    EXPECT_EQ(stepwise.shape, whole->shape);
    ASSERT_EQ(stepwise.data.size(), whole->data.size());
    EXPECT_LT(worst_relative(stepwise.data, whole->data), 1e-5);
  }
}

TEST(Network, ShortWindowAndBounds) {
  auto model = w::load_whisper_model(models() / "random/st-f32", t::cpu_device());
  ASSERT_TRUE(model);
  auto full = read_f32(models() / "ref/mel.f32");
  std::vector<float> half;
  for (std::size_t m = 0; m < 80; ++m)
    half.insert(half.end(), full.begin() + m * 3000, full.begin() + m * 3000 + 1500);
  auto feats = model->network.encode({{1, 80, 1500}, half});
  ASSERT_TRUE(feats) << feats.error();
  EXPECT_EQ(feats->shape_text(), "[1, 750, 64]");
  EXPECT_LT(worst_relative(feats->data, read_f32(models() / "ref/st-f32.encoder1500.f32")), 1e-4);

  EXPECT_FALSE(
      model->network.encode({{1, 80, 3002}, std::vector<float>(80 * 3002)}));  // 1501 positions
  EXPECT_FALSE(model->network.encode({{1, 128, 3000}, std::vector<float>(128 * 3000)}));
  EXPECT_FALSE(model->network.decode(std::vector<std::uint32_t>(449, 1), *feats, true));
  EXPECT_FALSE(model->network.decode({64}, *feats, true));  // outside the vocabulary
}

}  // namespace
