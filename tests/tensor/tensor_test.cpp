// Weight file readers and kernels: every block type against values decoded independently by
// the test-model script, and malformed files that must fail cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "support/testing.hpp"
#include "tensor/dot.hpp"
#include "tensor/kernels.hpp"
#include "tensor/step_buffer.hpp"
#include "tensor/weights.hpp"

namespace {
namespace t = murmurline::tensor;
namespace mt = murmurline::testing;

TEST(WeightFiles, EveryBlockTypeDecodesAsTheFormatDefines) {
  const auto dir = mt::test_models_dir("whisper");
  auto src = t::open_gguf(dir / "dtypes.gguf");
  ASSERT_TRUE(src) << src.error();
  EXPECT_EQ(src->metadata().at("general.architecture"), "whisper");
  const auto expect = nlohmann::json::parse(mt::read_text(dir / "dtypes.json"));
  std::size_t tensors = 0;
  for (auto& [name, values] : expect.items()) {
    if (name.starts_with("q8.")) continue;  // the 8-bit products' case, below
    ++tensors;
    SCOPED_TRACE(name);
    const t::TensorInfo* info = src->find(name);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->shape, (std::vector<std::uint64_t>{2, 256}));
    auto got = src->to_f32(*info);
    ASSERT_EQ(got.size(), values.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], values[i].get<double>(), 1e-6 * (1 + std::fabs(values[i].get<double>())))
          << "element " << i;
  }
  EXPECT_EQ(tensors, 11u);
}

constexpr t::KernelPath kPaths[] = {t::KernelPath::Portable, t::KernelPath::Avx2,
                                    t::KernelPath::Avx512};

// The 8-bit activation products on every path this processor runs, against numpy's: the same
// activation rows quantised the same way (per block of 32 or 256, ties to even) times the
// decoded weights. Only the order of the float sums differs, so the tolerance is that of
// float rounding (1e-5 of the sum of the terms' magnitudes): a wrong bit of a weight or an
// activation, or a misplaced block or scale, moves a result far more.
TEST(Kernels, Int8ProductsMatchNumpyOnEveryPath) {
  const auto dir = mt::test_models_dir("whisper");
  auto src = t::open_gguf(dir / "dtypes.gguf");
  ASSERT_TRUE(src) << src.error();
  const auto expect = nlohmann::json::parse(mt::read_text(dir / "dtypes.json"));
  const auto x = expect.at("q8.x").get<std::vector<float>>();
  ASSERT_EQ(x.size(), 3u * 256);
  std::size_t types = 0;
  for (auto type :
       {t::DType::Q8_0, t::DType::Q4_0, t::DType::Q5_0, t::DType::Q4_K, t::DType::Q6_K}) {
    const std::string name = t::type_info(type).name;
    SCOPED_TRACE(name);
    ASSERT_TRUE(t::int8_dot_type(type));
    const auto want =
        expect.at("q8." + name).get<std::vector<double>>();  // [activation row][weight row]
    const t::TensorInfo* info = src->find("t." + name);
    ASSERT_NE(info, nullptr);
    const auto dec = src->to_f32(*info);
    const std::size_t row = info->nbytes / 2, stride = t::q8_row_bytes(type, 256);
    for (auto path : kPaths) {
      if (!t::kernel_path_available(path)) continue;
      SCOPED_TRACE(t::kernel_path_name(path));
      std::vector<std::uint8_t> xq(3 * stride);
      for (std::size_t i = 0; i < 3; ++i)
        t::quantize_activations(path, type, x.data() + 256 * i, 256, xq.data() + i * stride);
      for (std::size_t r = 0; r < 2; ++r) {
        float got[3];
        t::dot_rows_q8(path, type, info->data + r * row, 256, xq.data(), 3, got);
        for (std::size_t i = 0; i < 3; ++i) {
          double size = 0;
          for (std::size_t j = 0; j < 256; ++j)
            size += std::fabs(double(dec[r * 256 + j]) * x[256 * i + j]);
          EXPECT_NEAR(got[i], want[2 * i + r], 1e-5 * size + 1e-30)
              << "weight row " << r << ", input " << i;
        }
      }
      // The same sums from the product with many inputs (a tiled kernel for Q4_K), with a bias.
      float y[3 * 2];
      const float bias[2] = {0.5f, -2.0f};
      t::gemm_q8(path, type, info->data, row, 2, 256, xq.data(), 3, bias, y, 2);
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t r = 0; r < 2; ++r) {
          double size = 0;
          for (std::size_t j = 0; j < 256; ++j)
            size += std::fabs(double(dec[r * 256 + j]) * x[256 * i + j]);
          EXPECT_NEAR(y[2 * i + r] - bias[r], want[2 * i + r], 1e-5 * size + 1e-5)
              << "many inputs: weight row " << r << ", input " << i;
        }
    }
    ++types;
  }
  EXPECT_EQ(types, 5u);
}

// Half-precision keys and values: the attention kernel on every path against the same
// attention over the keys and values rounded to half precision, in doubles; causal rows see
// only their keys. Three shapes: heads of 20 (not whole vectors of 8; Avx512 leaves them to
// Avx2), of 16 (whole vectors: the kernels then take eight or sixteen keys at a time, and 37
// keys leave a remainder) and of 64 (Avx512 takes two keys at a time for the values, 37 leaves
// one).
void half_precision_attention(std::size_t d);
TEST(Kernels, HalfPrecisionAttentionMatchesTheRoundedValues) {
  // Heads of 20 values (no sixteen-wide path), 16 and 64, and 96 and 160 (the wider heads'
  // passes over the values, and over the keys too at 160).
  for (const std::size_t d : {40u, 32u, 128u, 192u, 320u}) {
    SCOPED_TRACE(d);
    half_precision_attention(d);
  }
}

void half_precision_attention(std::size_t d) {
  constexpr std::size_t n = 3, m = 37, heads = 2;
  const std::size_t dh = d / heads;
  std::mt19937 rng(11);
  std::vector<float> q(n * d), k(m * d), v(m * d);
  for (auto* a : {&q, &k, &v})
    for (auto& e : *a) e = std::uniform_real_distribution<float>(-1, 1)(rng);
  std::vector<std::uint16_t> k16(m * d), v16(m * d);
  t::to_f16(t::KernelPath::Portable, k.data(), k.size(), k16.data());
  t::to_f16(t::KernelPath::Portable, v.data(), v.size(), v16.data());
  for (std::size_t i = 0; i < k.size(); ++i) {
    // Half precision keeps 11 significant bits: rounding to nearest is within 2^-12 relative.
    ASSERT_NEAR(t::f16_to_f32(k16[i]), k[i], std::ldexp(std::fabs(k[i]), -11)) << i;
  }
  for (bool causal : {false, true}) {
    SCOPED_TRACE(causal ? "causal" : "all keys");
    std::vector<double> want(n * d);
    for (std::size_t h = 0; h < heads; ++h)
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t keys = causal ? m - n + i + 1 : m;
        std::vector<double> s(keys);
        double mx = -1e300, sum = 0;
        for (std::size_t j = 0; j < keys; ++j) {
          for (std::size_t c = 0; c < dh; ++c)
            s[j] += double(q[i * d + h * dh + c]) * t::f16_to_f32(k16[j * d + h * dh + c]);
          mx = std::max(mx, s[j]);
        }
        for (auto& e : s) sum += (e = std::exp(e - mx));
        for (std::size_t j = 0; j < keys; ++j)
          for (std::size_t c = 0; c < dh; ++c)
            want[i * d + h * dh + c] += s[j] / sum * t::f16_to_f32(v16[j * d + h * dh + c]);
      }
    for (auto path : kPaths) {
      if (!t::kernel_path_available(path)) continue;
      SCOPED_TRACE(t::kernel_path_name(path));
      std::vector<std::uint16_t> k2(m * d);
      t::to_f16(path, k.data(), k.size(), k2.data());
      EXPECT_EQ(k2, k16);
      std::vector<float> got(n * d);
      std::vector<float> scores(m);
      for (std::size_t h = 0; h < heads; ++h) {
        std::size_t len[n];
        for (std::size_t i = 0; i < n; ++i) len[i] = causal ? m - n + i + 1 : m;
        t::attention_f16(path, q.data() + h * dh, n, d, k16.data() + h * dh, v16.data() + h * dh, m,
                         d, dh, len, scores.data(), got.data() + h * dh, d);
      }
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;
      if (path == t::best_kernel_path()) {
        std::vector<float> whole(n * d);
        t::attention(q.data(), n, k16.data(), v16.data(), m, d, heads, causal, whole.data());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(whole[i], want[i], 1e-5) << i;
        // The same keys and values head after head.
        std::vector<std::uint16_t> kh(m * d), vh(m * d);
        t::to_f16_head_major(k.data(), m, d, heads, kh.data());
        t::to_f16_head_major(v.data(), m, d, heads, vh.data());
        for (std::size_t h = 0; h < heads; ++h)
          for (std::size_t j = 0; j < m; ++j)
            for (std::size_t c = 0; c < dh; ++c)
              ASSERT_EQ(kh[(h * m + j) * dh + c], k16[j * d + h * dh + c]) << h << " " << j;
        t::attention(q.data(), n, kh.data(), vh.data(), m, d, heads, causal, whole.data(), true);
        for (std::size_t i = 0; i < got.size(); ++i)
          EXPECT_NEAR(whole[i], want[i], 1e-5) << "head major " << i;
      }
    }
  }
}

std::string gguf_header(std::uint32_t version, std::uint64_t tensors, std::uint64_t kvs) {
  std::string s = "GGUF";
  s.append(reinterpret_cast<const char*>(&version), 4);
  s.append(reinterpret_cast<const char*>(&tensors), 8);
  s.append(reinterpret_cast<const char*>(&kvs), 8);
  return s;
}

std::string safetensors(const std::string& header, std::size_t data_bytes) {
  std::uint64_t n = header.size();
  std::string s(reinterpret_cast<const char*>(&n), 8);
  return s + header + std::string(data_bytes, '\0');
}

TEST(WeightFiles, MalformedFilesGiveErrorsNotCrashes) {
  struct Case {
    const char* what;
    bool gguf;
    std::string bytes;
    const char* error_part;
  };
  const std::string one_tensor = R"({"w":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})";
  const Case cases[] = {
      {"empty gguf", true, "", "too small"},
      {"wrong magic", true, "GGML\3\0\0\0", "invalid GGUF magic"},
      {"version 1", true, gguf_header(1, 0, 0), "unsupported GGUF version 1"},
      {"count beyond the file", true, gguf_header(3, 1ull << 60, 0), "truncated"},
      {"tensor past the end", true,
       gguf_header(3, 1, 0) + std::string("\1\0\0\0\0\0\0\0w\1\0\0\0", 13) +
           std::string("\x40\0\0\0\0\0\0\0", 8) + std::string(4, '\0') + std::string(8, '\0') +
           std::string(7, '\0'),  // padded to the data start
       "outside the file"},
      {"safetensors of 7 bytes", false, std::string(7, '\0'), "too small"},
      {"header longer than the file", false, std::string("\xff\0\0\0\0\0\0\0{}", 10),
       "past the end"},
      {"header not JSON", false, safetensors("{nope", 0), "not a JSON object"},
      {"data outside", false, safetensors(one_tensor, 8), "outside the file"},
      {"size does not match shape", false,
       safetensors(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8), "need 12"},
      {"unsupported dtype", false,
       safetensors(R"({"w":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})", 8),
       "unsupported dtype I64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    auto file = t::MappedFile::borrow(bytes);
    auto r = c.gguf ? t::parse_gguf(std::move(file)) : t::parse_safetensors(std::move(file));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  std::vector<std::uint8_t> ok_bytes;
  const std::string ok = safetensors(one_tensor, 16);
  ok_bytes.assign(ok.begin(), ok.end());
  EXPECT_TRUE(t::parse_safetensors(t::MappedFile::borrow(ok_bytes)));
  EXPECT_FALSE(t::open_gguf("/nonexistent/model.gguf"));
}

// Every tensor handed out lies inside the file, whatever its size: an empty tensor too, and
// however far the alignment pushes the start of the data section.
TEST(WeightFiles, NoTensorPointsOutsideTheFile) {
  const auto read = [](const std::filesystem::path& p) {
    const std::string s = mt::read_text(p);
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  // A 151-byte file whose two tensors hold no element; aligned to 32 bytes, its data would start at
  // 160.
  const auto past_end = read(
      mt::source_dir() / "tests/fuzz/corpus/weights/zero-element-tensor-data-start-past-end.gguf");
  auto g = t::parse_gguf(t::MappedFile::borrow(past_end));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(),
            "GGUF tensor data would start at byte 160, past the end of the 151-byte file");

  // Empty tensors that end exactly at the end of the file are fine, and point at most to its end.
  const std::string empty_last =
      safetensors(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                  R"("e":{"dtype":"F16","shape":[0,3],"data_offsets":[8,8]}})",
                  8);
  const std::vector<std::uint8_t> st(empty_last.begin(), empty_last.end());
  auto s = t::parse_safetensors(t::MappedFile::borrow(st));
  ASSERT_TRUE(s) << s.error();
  for (const auto& [name, info] : s->tensors()) {
    SCOPED_TRACE(name);
    EXPECT_GE(info.data, st.data());
    EXPECT_LE(info.data + info.nbytes, st.data() + st.size());
  }
  EXPECT_EQ(s->find("e")->nbytes, 0u);
}

// Activation rows (of `cols`) as the 8-bit products see them: each block's scale times its
// integers.
std::vector<float> as_quantised(t::DType type, const std::vector<float>& x, std::size_t cols) {
  const std::size_t stride = t::q8_row_bytes(type, cols);
  const bool k = type == t::DType::Q4_K || type == t::DType::Q6_K;
  std::vector<std::uint8_t> xq(stride);
  std::vector<float> out(x.size());
  for (std::size_t i = 0; i < x.size() / cols; ++i) {
    t::quantize_activations(t::KernelPath::Portable, type, x.data() + cols * i, cols, xq.data());
    for (std::size_t j = 0; j < cols; ++j) {
      if (k) {
        const auto& blk = reinterpret_cast<const t::Q8KBlock*>(xq.data())[j / 256];
        out[cols * i + j] = blk.d * blk.q[j % 256];
      } else {
        const auto& blk = reinterpret_cast<const t::Q8Block*>(xq.data())[j / 32];
        out[cols * i + j] = blk.d * blk.q[j % 32];
      }
    }
  }
  return out;
}

// A quantised matrix multiplies like its decoded floats, whichever path the input count takes
// (fused dot products for few inputs, on 8-bit activations for the types that have them;
// unpacked tiles and sgemm for many, except Q4_K's tiled 8-bit kernel).
TEST(Kernels, QuantisedLinearMatchesDecodedWeights) {
  auto src = t::open_gguf(mt::test_models_dir("whisper") / "dtypes.gguf");
  ASSERT_TRUE(src);
  // Not a multiple of 16 or 64: the Q4_K kernel's last group of rows is partly empty.
  constexpr std::size_t kRows = 1000;
  for (const char* name : {"t.Q4_K", "t.Q8_0", "t.Q5_0", "t.Q6_K", "t.F16"}) {
    SCOPED_TRACE(name);
    const auto* info = src->find(name);
    // The tensor's two rows, repeated.
    std::vector<std::uint8_t> bytes;
    for (std::size_t r = 0; r < kRows / 2; ++r)
      bytes.insert(bytes.end(), info->data, info->data + info->nbytes);
    t::Matrix q{.rows = kRows,
                .cols = 256,
                .type = info->type,
                .f32 = {},
                .data = bytes.data(),
                .row_bytes = info->nbytes / 2};
    t::Matrix f{.rows = kRows, .cols = 256, .type = t::DType::F32};
    const auto two = src->to_f32(*info);
    for (std::size_t r = 0; r < kRows / 2; ++r) f.f32.insert(f.f32.end(), two.begin(), two.end());
    for (std::size_t n : {1u, 7u, 40u, 71u}) {
      std::vector<float> x(n * 256), yq(n * kRows), yf(n * kRows), bias(kRows);
      for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i));
      for (std::size_t i = 0; i < kRows; ++i) bias[i] = static_cast<float>(i % 3) - 1.0f;
      t::linear(x.data(), n, q, bias.data(), yq.data());
      // Few inputs meet the 8-bit types as quantised activations (checked against numpy above):
      // the float product is then taken of those activations, decoded.
      const std::vector<float> xf =
          t::int8_product(info->type, n) ? as_quantised(info->type, x, 256) : x;
      t::linear(xf.data(), n, f, bias.data(), yf.data());
      for (std::size_t i = 0; i < yq.size(); ++i)
        ASSERT_NEAR(yq[i], yf[i], 1e-3 * (1 + std::fabs(yf[i]))) << i;
    }
  }
}

}  // namespace

namespace {
// The kernels' worker pool is shared by concurrent runs and by parts that split again.
TEST(Kernels, ParallelPartsFromManyCallersAndNested) {
  std::vector<std::thread> callers;
  std::atomic<long> total{0};
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round)
        t::parallel_for(64, 1, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i)
            t::parallel_for(100, 1, [&](std::size_t bb, std::size_t ee) {
              total += static_cast<long>(ee - bb);
            });
        });
    });
  for (auto& th : callers) th.join();
  EXPECT_EQ(total.load(), 4L * 20 * 64 * 100);
}
}  // namespace

namespace {
// Rows of random blocks whose scales are ordinary numbers (random bytes there could be NaN).
std::vector<std::uint8_t> random_row(t::DType type, std::size_t cols, std::mt19937& rng) {
  const t::TypeInfo info = t::type_info(type);
  std::vector<std::uint8_t> row(*t::row_bytes(type, cols));
  for (auto& b : row) b = static_cast<std::uint8_t>(rng());
  auto put_half = [&](std::size_t at, float lo, float hi) {
    // Halves in [lo, hi): exponent bits kept small, any mantissa.
    const float v = std::uniform_real_distribution<float>(lo, hi)(rng);
    const std::uint16_t bits = static_cast<std::uint16_t>(
        (v < 0 ? 0x8000 : 0) |
        ((static_cast<int>(std::floor(std::log2(std::fabs(v)))) + 15) << 10) | (rng() & 0x3FF));
    std::memcpy(row.data() + at, &bits, 2);
  };
  std::vector<std::size_t> halves;  // offsets of the f16 scales within a block
  switch (type) {
    case t::DType::F16:
      for (std::size_t i = 0; i < cols; ++i) put_half(2 * i, -2.0f, 2.0f);
      return row;
    case t::DType::BF16:
      for (std::size_t i = 0; i < cols; ++i)
        row[2 * i + 1] = static_cast<std::uint8_t>(0x3C + (rng() % 4) + (rng() % 2) * 0x80);
      return row;
    case t::DType::Q4_1:
    case t::DType::Q5_1:
    case t::DType::Q4_K:
    case t::DType::Q5_K:
      halves = {0, 2};
      break;
    case t::DType::Q2_K:
      halves = {80, 82};
      break;
    case t::DType::Q6_K:
      halves = {208};
      break;
    default:
      halves = {0};
      break;
  }
  for (std::size_t b = 0; b < cols / info.block_elems; ++b)
    for (std::size_t h : halves) put_half(b * info.block_bytes + h, 0.01f, 0.5f);
  return row;
}

// Every stored type, on every kernel path this processor runs: the fused dot product of a row
// against several inputs and the unpacked row agree with the reference conversion.
TEST(Kernels, FusedDotProductsMatchTheReferenceConversionOnEveryType) {
  struct Case {
    t::DType type;
    std::size_t cols;  // a whole number of blocks, not always of 256-element chunks
  };
  const Case cases[] = {
      {t::DType::F32, 37},    {t::DType::F16, 1283}, {t::DType::BF16, 300},  {t::DType::Q8_0, 288},
      {t::DType::Q4_0, 1280}, {t::DType::Q4_1, 96},  {t::DType::Q5_0, 1280}, {t::DType::Q5_1, 160},
      {t::DType::Q2_K, 512},  {t::DType::Q4_K, 768}, {t::DType::Q5_K, 1280}, {t::DType::Q6_K, 512},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(t::type_info(c.type).name);
    std::vector<std::uint8_t> row;
    if (c.type == t::DType::F32) {
      std::vector<float> f(c.cols);
      for (auto& v : f) v = std::uniform_real_distribution<float>(-1, 1)(rng);
      row.resize(c.cols * 4);
      std::memcpy(row.data(), f.data(), row.size());
    } else {
      row = random_row(c.type, c.cols, rng);
    }
    std::vector<float> ref(c.cols);
    t::dequantize_row(c.type, row.data(), ref.data(), c.cols);
    constexpr std::size_t kInputs = 6, kStride = 1300;
    std::vector<float> x(kInputs * kStride);
    for (auto& v : x) v = std::uniform_real_distribution<float>(-1, 1)(rng);
    for (auto path : kPaths) {
      if (!t::kernel_path_available(path)) continue;
      SCOPED_TRACE(t::kernel_path_name(path));
      std::vector<float> unpacked(c.cols);
      t::unpack_row(path, c.type, row.data(), unpacked.data(), c.cols);
      for (std::size_t j = 0; j < c.cols; ++j) ASSERT_EQ(unpacked[j], ref[j]) << "element " << j;
      for (std::size_t nx : {1u, 3u, 6u}) {
        std::vector<float> got(nx);
        t::dot_rows(path, c.type, row.data(), c.cols, x.data(), kStride, nx, got.data());
        for (std::size_t i = 0; i < nx; ++i) {
          double want = 0, size = 0;
          for (std::size_t j = 0; j < c.cols; ++j) {
            want += double(ref[j]) * x[i * kStride + j];
            size += std::fabs(double(ref[j]) * x[i * kStride + j]);
          }
          ASSERT_GT(size, 0.0);
          EXPECT_NEAR(got[i], want, 1e-5 * size) << nx << " inputs, input " << i;
        }
      }
    }
  }
}
}  // namespace

namespace {
// A decoder step's product (one input row, F16 weights) reads a run of rows as four streams
// far apart where the run is long enough: each row's sum is bit for bit the one-row fused dot
// product's, for every row of the run (the rows the four streams leave over included), with
// and without a bias, in runs too short for streams, and through linear() on the pool.
TEST(Kernels, F16StepRowsInStreamsGiveTheOneRowSums) {
  if (!t::kernel_path_available(t::KernelPath::Avx512)) GTEST_SKIP() << "no AVX-512";
  std::mt19937 rng(11);
  // 1283 columns: a masked tail after the last whole 64; 107 rows: four streams of 26 rows,
  // 166 kB apart, and three rows over.
  constexpr std::size_t kRows = 107, kCols = 1283, kRowBytes = 2 * kCols;
  std::vector<std::uint8_t> w;
  for (std::size_t r = 0; r < kRows; ++r) {
    const auto row = random_row(t::DType::F16, kCols, rng);
    w.insert(w.end(), row.begin(), row.end());
  }
  std::vector<float> x(kCols), bias(kRows), want(kRows);
  for (auto& v : x) v = std::uniform_real_distribution<float>(-1, 1)(rng);
  for (auto& v : bias) v = std::uniform_real_distribution<float>(-1, 1)(rng);
  for (std::size_t r = 0; r < kRows; ++r)
    t::dot_rows(t::KernelPath::Avx512, t::DType::F16, w.data() + r * kRowBytes, kCols, x.data(),
                kCols, 1, &want[r]);
  struct Run {
    std::size_t r0, r1;
    bool bias;
  };
  for (const Run run : {Run{0, kRows, false}, Run{0, kRows, true}, Run{5, 40, true}}) {
    SCOPED_TRACE(::testing::Message() << "rows " << run.r0 << ".." << run.r1);
    std::vector<float> got(kRows, NAN);
    t::avx512::linear_rows_f16(w.data(), kRowBytes, run.r0, run.r1, kCols, x.data(),
                               run.bias ? bias.data() : nullptr, got.data());
    for (std::size_t r = 0; r < kRows; ++r) {
      if (r < run.r0 || r >= run.r1) {
        EXPECT_TRUE(std::isnan(got[r])) << "row " << r << " is outside the run";
        continue;
      }
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[r]),
                std::bit_cast<std::uint32_t>(want[r] + (run.bias ? bias[r] : 0.0f)))
          << "row " << r;
    }
  }
  if (t::best_kernel_path() != t::KernelPath::Avx512) return;
  const t::Matrix m{.rows = kRows,
                    .cols = kCols,
                    .type = t::DType::F16,
                    .f32 = {},
                    .data = w.data(),
                    .row_bytes = kRowBytes};
  std::vector<float> got(kRows, NAN);
  t::linear(x.data(), 1, m, bias.data(), got.data());
  for (std::size_t r = 0; r < kRows; ++r)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[r]), std::bit_cast<std::uint32_t>(want[r] + bias[r]))
        << "linear, row " << r;
}
}  // namespace

namespace {
// Q4_K rows interleaved eight at a time give the sums of the rows as stored, whatever the row
// count leaves in the last group (1 to 8 valid rows), for 1 to 15 inputs (runs of 4 and every
// remainder), over one or several super-blocks, split into runs of groups or not; and linear()
// takes that path for matrices whose interleaved copies share one buffer (as a network's
// step matrices do, with an F32 matrix among them left as it is and the rows of an F16 one
// moved into the same buffer), bias included.
TEST(Kernels, InterleavedQ4KRowsMatchThePlainProduct) {
  if (!t::kernel_path_available(t::KernelPath::Avx512)) GTEST_SKIP() << "no AVX-512 VNNI";
  struct Case {
    std::size_t rows, cols, nx;
  };
  const Case cases[] = {{1, 256, 1},   {7, 256, 3},  {8, 512, 4},   {9, 256, 5},
                        {17, 768, 15}, {23, 256, 2}, {64, 1280, 1}, {13, 512, 7}};
  struct Data {
    std::vector<std::uint8_t> w;
    std::vector<float> x, bias, want, size;
    t::Matrix m;
  };
  std::vector<Data> data;
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.rows << " rows of " << c.cols << ", " << c.nx << " inputs");
    Data& dt = data.emplace_back();
    std::vector<std::uint8_t>& w = dt.w;
    for (std::size_t r = 0; r < c.rows; ++r) {
      const auto row = random_row(t::DType::Q4_K, c.cols, rng);
      w.insert(w.end(), row.begin(), row.end());
    }
    const std::size_t row_bytes = w.size() / c.rows,
                      stride = t::q8_row_bytes(t::DType::Q4_K, c.cols);
    std::vector<float>&x = dt.x, &bias = dt.bias;
    x.resize(c.nx * c.cols);
    bias.resize(c.rows);
    for (auto& v : x) v = std::uniform_real_distribution<float>(-1, 1)(rng);
    for (auto& v : bias) v = std::uniform_real_distribution<float>(-1, 1)(rng);
    std::vector<std::uint8_t> xq(c.nx * stride);
    for (std::size_t i = 0; i < c.nx; ++i)
      t::quantize_activations(t::KernelPath::Avx512, t::DType::Q4_K, x.data() + i * c.cols, c.cols,
                              xq.data() + i * stride);
    std::vector<float>&want = dt.want, &size = dt.size;
    want.resize(c.nx * c.rows);
    size.resize(c.nx * c.rows);
    std::vector<float> dec(c.cols);
    for (std::size_t r = 0; r < c.rows; ++r) {
      float out[16];
      t::dot_rows_q8(t::KernelPath::Portable, t::DType::Q4_K, w.data() + r * row_bytes, c.cols,
                     xq.data(), c.nx, out);
      t::dequantize_row(t::DType::Q4_K, w.data() + r * row_bytes, dec.data(), c.cols);
      for (std::size_t i = 0; i < c.nx; ++i) {
        want[i * c.rows + r] = out[i] + bias[r];
        for (std::size_t j = 0; j < c.cols; ++j)
          size[i * c.rows + r] += std::fabs(dec[j] * x[i * c.cols + j]);
      }
    }
    const auto w8 = t::interleave_q4_k(w.data(), row_bytes, c.rows, c.cols);
    ASSERT_EQ(w8->groups(), (c.rows + 7) / 8);
    // Whole, and split after the first group (as the threads split it).
    std::vector<float> got(c.nx * c.rows, NAN), split(c.nx * c.rows, NAN);
    t::avx512::dot_rows8_q4_k(*w8, 0, w8->groups(), xq.data(), c.nx, bias.data(), got.data(),
                              c.rows);
    t::avx512::dot_rows8_q4_k(*w8, 0, 1, xq.data(), c.nx, bias.data(), split.data(), c.rows);
    t::avx512::dot_rows8_q4_k(*w8, 1, w8->groups(), xq.data(), c.nx, bias.data(), split.data(),
                              c.rows);
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_NEAR(got[i], want[i], 1e-5 * size[i] + 1e-6) << i;
      EXPECT_EQ(split[i], got[i]) << i;
    }
    dt.m = t::Matrix{.rows = c.rows,
                     .cols = c.cols,
                     .type = t::DType::Q4_K,
                     .f32 = {},
                     .data = dt.w.data(),
                     .row_bytes = row_bytes};
  }
  t::Matrix plain{.rows = 2, .cols = 256, .type = t::DType::F32, .f32 = std::vector<float>(512)};
  // Half-precision rows (over several pages, so that some of their old place is handed back)
  // are moved into the same buffer and multiply exactly as before; their old place keeps its
  // bytes, whatever memory it is.
  constexpr std::size_t kHalfRows = 37, kHalfCols = 320, kHalfInputs = 3;
  std::vector<std::uint8_t> halves;
  for (std::size_t r = 0; r < kHalfRows; ++r) {
    const auto row = random_row(t::DType::F16, kHalfCols, rng);
    halves.insert(halves.end(), row.begin(), row.end());
  }
  const std::vector<std::uint8_t> halves_before = halves;
  t::Matrix half{.rows = kHalfRows,
                 .cols = kHalfCols,
                 .type = t::DType::F16,
                 .f32 = {},
                 .data = halves.data(),
                 .row_bytes = 2 * kHalfCols};
  std::vector<float> half_x(kHalfInputs * kHalfCols), half_want(kHalfInputs * kHalfRows, NAN);
  for (auto& v : half_x) v = std::uniform_real_distribution<float>(-1, 1)(rng);
  t::linear(half_x.data(), kHalfInputs, half, nullptr, half_want.data());
  std::vector<t::Matrix*> all;
  for (auto& dt : data) {
    all.push_back(&dt.m);
    if (all.size() == 3) all.push_back(&plain);
    if (all.size() == 6) all.push_back(&half);
  }
  t::interleave_for_steps(all);
  EXPECT_EQ(plain.rows8, nullptr);
  EXPECT_EQ(half.rows8, nullptr);
  EXPECT_EQ(halves, halves_before);
  ASSERT_NE(half.data, halves.data());
  EXPECT_EQ(half.keep, std::static_pointer_cast<const void>(data[0].m.rows8->keep));
  EXPECT_EQ(std::memcmp(half.data, halves_before.data(), halves_before.size()), 0);
  std::vector<float> half_got(kHalfInputs * kHalfRows, NAN);
  t::linear(half_x.data(), kHalfInputs, half, nullptr, half_got.data());
  EXPECT_EQ(half_got, half_want);
  for (std::size_t k = 0; k < data.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(::testing::Message() << "shared buffer: " << c.rows << " rows of " << c.cols
                                      << ", " << c.nx << " inputs");
    const Data& dt = data[k];
    ASSERT_EQ(dt.m.rows8 != nullptr, t::best_kernel_path() == t::KernelPath::Avx512);
    if (dt.m.rows8) {
      EXPECT_EQ(dt.m.rows8->keep, data[0].m.rows8->keep);
    }
    std::vector<float> y(c.nx * c.rows, NAN);
    t::linear(dt.x.data(), c.nx, dt.m, dt.bias.data(), y.data());
    for (std::size_t i = 0; i < dt.want.size(); ++i)
      EXPECT_NEAR(y[i], dt.want[i], 1e-5 * dt.size[i] + 1e-6) << "linear " << i;
  }
}

// Step buffers are zeroed, writable to their last byte, aligned (to 2 MiB from that size on,
// where they ask for huge pages), and move like the owners they are.
TEST(Kernels, StepBuffersAreZeroedAlignedAndMovable) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  for (const std::size_t bytes :
       {std::size_t{1}, std::size_t{4096}, kHuge - 1, kHuge, 5 * kHuge + 3}) {
    SCOPED_TRACE(bytes);
    t::StepBuffer b(bytes);
    ASSERT_NE(b.data(), nullptr);
    ASSERT_EQ(b.size(), bytes);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % (bytes >= kHuge ? kHuge : 4096), 0u);
    for (std::size_t i = 0; i < bytes; i += 509) ASSERT_EQ(b.data()[i], 0) << i;
    ASSERT_EQ(b.data()[bytes - 1], 0);
    b.data()[bytes - 1] = 2;
    std::uint8_t* const at = b.data();
    t::StepBuffer moved(std::move(b));
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
    t::StepBuffer other(64);
    other = std::move(moved);
    EXPECT_EQ(moved.data(), nullptr);
    ASSERT_EQ(other.data(), at);
    EXPECT_EQ(other.size(), bytes);
    EXPECT_EQ(other.data()[bytes - 1], 2);
  }
  EXPECT_EQ(t::StepBuffer(0).data(), nullptr);
}

// The attention softmax agrees with the plain one on both paths: masked (-inf) entries give 0,
// a row that is all -inf gives NaN, lengths need not be a multiple of the vector width.
TEST(Kernels, AttentionSoftmaxMatchesThePlainOne) {
  const float inf = std::numeric_limits<float>::infinity();
  std::mt19937 rng(5);
  auto random_row = [&](std::size_t n, float spread) {
    std::vector<float> r(n);
    for (auto& v : r) v = std::uniform_real_distribution<float>(-spread, spread)(rng);
    return r;
  };
  struct Case {
    const char* what;
    std::vector<float> row;
  };
  std::vector<Case> cases = {{"short", {0.5f, -1.0f, 2.0f}},
                             {"1500 scores", random_row(1500, 8.0f)},
                             {"wide range", random_row(37, 120.0f)},
                             {"all -inf", std::vector<float>(16, -inf)}};
  auto masked = random_row(448, 3.0f);
  std::fill(masked.begin() + 100, masked.end(), -inf);
  cases.push_back({"masked tail", masked});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto want = c.row;
    t::softmax(want.data(), want.size());
    for (auto path : kPaths) {
      if (!t::kernel_path_available(path)) continue;
      SCOPED_TRACE(t::kernel_path_name(path));
      auto got = c.row;
      t::attention_softmax(path, got.data(), got.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) {
          EXPECT_TRUE(std::isnan(got[i])) << i;
          continue;
        }
        EXPECT_NEAR(got[i], want[i], 1e-6f * want[i] + 1e-30f) << i;
        if (want[i] == 0.0f) {
          EXPECT_EQ(got[i], 0.0f) << i;
        }
      }
    }
  }
}
}  // namespace
