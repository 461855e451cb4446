// Weight file readers and kernels: every block type against values decoded independently by
// the test-model script, and malformed files that must fail cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/testing.hpp"
#include "tensor/kernels.hpp"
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
  ASSERT_EQ(expect.size(), 11u);
  for (auto& [name, values] : expect.items()) {
    SCOPED_TRACE(name);
    const t::TensorInfo* info = src->find(name);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->shape, (std::vector<std::uint64_t>{2, 256}));
    auto got = src->to_f32(*info);
    ASSERT_EQ(got.size(), values.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], values[i].get<double>(), 1e-6 * (1 + std::fabs(values[i].get<double>()))) << "element " << i;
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
  const std::string one_tensor =
      R"({"w":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})";
  const Case cases[] = {
      {"empty gguf", true, "", "too small"},
      {"wrong magic", true, "GGML\3\0\0\0", "invalid GGUF magic"},
      {"version 1", true, gguf_header(1, 0, 0), "unsupported GGUF version 1"},
      {"count beyond the file", true, gguf_header(3, 1ull << 60, 0), "truncated"},
      {"tensor past the end", true,
       gguf_header(3, 1, 0) + std::string("\1\0\0\0\0\0\0\0w\1\0\0\0", 13) + std::string("\x40\0\0\0\0\0\0\0", 8) +
           std::string(4, '\0') + std::string(8, '\0'),
       "outside the file"},
      {"safetensors of 7 bytes", false, std::string(7, '\0'), "too small"},
      {"header longer than the file", false, std::string("\xff\0\0\0\0\0\0\0{}", 10), "past the end"},
      {"header not JSON", false, safetensors("{nope", 0), "not a JSON object"},
      {"data outside", false, safetensors(one_tensor, 8), "outside the file"},
      {"size does not match shape", false,
       safetensors(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8), "need 12"},
      {"unsupported dtype", false, safetensors(R"({"w":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})", 8),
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

// A quantised matrix multiplies like its decoded floats, whichever path the input count takes
// (one row at a time, or converted whole across threads).
TEST(Kernels, QuantisedLinearMatchesDecodedWeights) {
  auto src = t::open_gguf(mt::test_models_dir("whisper") / "dtypes.gguf");
  ASSERT_TRUE(src);
  constexpr std::size_t kRows = 1024;
  for (const char* name : {"t.Q4_K", "t.Q8_0", "t.Q6_K", "t.F16"}) {
    SCOPED_TRACE(name);
    const auto* info = src->find(name);
    // The tensor's two rows, repeated.
    std::vector<std::uint8_t> bytes;
    for (std::size_t r = 0; r < kRows / 2; ++r) bytes.insert(bytes.end(), info->data, info->data + info->nbytes);
    t::Matrix q{.rows = kRows, .cols = 256, .type = info->type, .f32 = {}, .data = bytes.data(), .row_bytes = info->nbytes / 2};
    t::Matrix f{.rows = kRows, .cols = 256, .type = t::DType::F32};
    const auto two = src->to_f32(*info);
    for (std::size_t r = 0; r < kRows / 2; ++r) f.f32.insert(f.f32.end(), two.begin(), two.end());
    for (std::size_t n : {1u, 7u}) {
      std::vector<float> x(n * 256), yq(n * kRows), yf(n * kRows), bias(kRows);
      for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i));
      for (std::size_t i = 0; i < kRows; ++i) bias[i] = static_cast<float>(i % 3) - 1.0f;
      t::linear(x.data(), n, q, bias.data(), yq.data());
      t::linear(x.data(), n, f, bias.data(), yf.data());
      for (std::size_t i = 0; i < yq.size(); ++i) ASSERT_NEAR(yq[i], yf[i], 1e-3 * (1 + std::fabs(yf[i]))) << i;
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
            t::parallel_for(100, 1, [&](std::size_t bb, std::size_t ee) { total += static_cast<long>(ee - bb); });
        });
    });
  for (auto& th : callers) th.join();
  EXPECT_EQ(total.load(), 4L * 20 * 64 * 100);
}
}  // namespace
