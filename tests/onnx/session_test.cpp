/*
 * Runs small test models through sessions and tensors and compares the results with values worked
 * out by hand. The usual path is open, then a tensor built from a vector and a shape, then run
 * with named inputs, then outputs read by index or name. Load, shape, type and run failures come
 * back as error values, and a session stays usable after a failed run. Further tests cover session
 * options, giving the library's memory pages back, and several threads sharing one session.
 */
#include "onnx/session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "onnx/runtime.hpp"
#include "support/testing.hpp"

namespace onnx = murmurline::onnx;
namespace mt = murmurline::testing;

namespace {

std::filesystem::path model(const char* name) { return mt::test_models_dir("onnx") / name; }

// Turns a load error into an exception, so tests get a session directly and GoogleTest reports the
// throw as a failure. The move is needed because the session sits inside the result object and
// would otherwise be copied.
onnx::Session open(const char* name, const onnx::SessionConfig& config = {.intra_op_threads = 1}) {
  auto s = onnx::Session::from_file(model(name), config);
  if (!s) throw std::runtime_error(s.error().message);
  return std::move(*s);
}

TEST(Session, RunsByNameAndReportsMetadata) {
  auto s = open("affine.onnx");
  EXPECT_EQ(s.input_names(), std::vector<std::string>{"x"});
  EXPECT_EQ(s.output_names(), std::vector<std::string>{"y"});
  EXPECT_EQ(s.inputs()[0].type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  // A dimension of -1 is one the model leaves open; the run below fills it with 3.
  EXPECT_EQ(s.inputs()[0].shape, std::vector<std::int64_t>{-1});

  std::vector<float> x{0.f, 1.f, 2.5f};
  auto in = onnx::Tensor::f32(x, {3});
  ASSERT_TRUE(in);
  // Inputs are passed as pointers, so the tensor has to outlive the call.
  auto out = s.run({{"x", &*in}}, {"y"});
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->name(0), "y");
  EXPECT_EQ(out->at(0).shape(), std::vector<std::int64_t>{3});
  // The model computes 2x + 1: 0 gives 1, 1 gives 3 and 2.5 gives 6.
  EXPECT_EQ(*out->at(0).to_f32(), (std::vector<float>{1.f, 3.f, 6.f}));
}

TEST(Session, DynamicShapesAndEveryOutputByDefault) {
  auto s = open("features.onnx");
  EXPECT_EQ(s.inputs()[0].shape, (std::vector<std::int64_t>{1, -1, 80}));
  const int T = 3;
  std::vector<float> f(T * 80);
  // The index restarts every 80 values, so each of the three frames holds 0/80 to 79/80.
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(i % 80) / 80.f;
  auto in = onnx::Tensor::f32(f, {1, T, 80});
  auto out = s.run({{"features", &*in}});
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(out->find("logits")->shape(), (std::vector<std::int64_t>{1, T, 4}));
  // logits[0][t][j] = sum_k (k/80) * (4k + j)/1000, the same for every t.
  auto logits = *out->find("logits")->f32_view();
  for (int j = 0; j < 4; ++j) {
    double expect = 0;
    for (int k = 0; k < 80; ++k) expect += (k / 80.0) * (4 * k + j) / 1000.0;
    // Reads the last frame, t = 2, from the flat array. For j = 0 the sum is 4 * 167480 / 80000 =
    // 8.374, and each step of j adds 3160 / 80000 = 0.0395.
    EXPECT_NEAR(logits[2 * 4 + j], expect, 1e-4);
  }
  auto energy = *out->find("energy")->to_f32();
  ASSERT_EQ(energy.size(), 3u);
  // The expected energy equals the mean of a frame: 3160 / 80 / 80 = 79/160.
  EXPECT_NEAR(energy[1], 79.0 / 160.0, 1e-5);
  EXPECT_EQ(out->find("nope"), nullptr);
}

TEST(Tensor, ReadsEachElementTypeAndRefusesMismatches) {
  auto s = open("mixed.onnx");
  std::vector<float> a{0.5f, -1.25f, 2.f};
  std::vector<std::int64_t> b{41, -7};
  std::vector<std::int32_t> c{1, 2, 3, 4};
  auto ta = onnx::Tensor::f32(a, {1, 3});
  auto tb = onnx::Tensor::i64(b, {2});
  auto tc = onnx::Tensor::i32(c, {2, 2});
  // The order of the requested names fixes the indices used below: half is at(0) and total is
  // at(3).
  auto out = s.run({{"a", &*ta}, {"b", &*tb}, {"c", &*tc}}, {"half", "b_next", "c_twice", "total"});
  ASSERT_TRUE(out) << out.error().message;

  EXPECT_EQ(out->at(0).element_type(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16);
  EXPECT_EQ(*out->at(0).to_f32(), a);  // exactly representable in half precision
  EXPECT_EQ(*out->at(1).to_i64(), (std::vector<std::int64_t>{42, -6}));
  EXPECT_EQ(*out->at(2).to_i32(), (std::vector<std::int32_t>{2, 4, 6, 8}));
  // A scalar has an empty shape but still holds one element, here 0.5 - 1.25 + 2 = 1.25.
  EXPECT_TRUE(out->at(3).shape().empty());
  EXPECT_FLOAT_EQ(out->at(3).to_f32()->at(0), 1.25f);

  // to_f32 widens half precision but refuses integers. f32_view refuses half precision as well,
  // since a view cannot convert.
  auto wrong = out->at(1).to_f32();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "tensor holds int64, not float32");
  EXPECT_EQ(out->at(0).to_i64().error().message, "tensor holds float16, not int64");
  EXPECT_FALSE(out->at(0).f32_view());

  auto taken = out->take("b_next");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken->to_i64(), (std::vector<std::int64_t>{42, -6}));
}

TEST(Tensor, ShapeMustMatchTheData) {
  std::vector<float> x{1.f, 2.f, 3.f};
  // The product of the dimensions has to equal the three values given. {2, 2} asks for four, an
  // empty shape means one, and -1 is refused here although models report it for open dimensions.
  struct Case {
    std::vector<std::int64_t> shape;
    bool ok;
  } cases[] = {{{3}, true}, {{1, 3}, true}, {{2, 2}, false}, {{-1, 3}, false}, {{}, false}};
  for (const auto& c : cases) {
    auto t = onnx::Tensor::f32(x, c.shape);
    EXPECT_EQ(t.has_value(), c.ok) << ::testing::PrintToString(c.shape);
    if (!t) {
      EXPECT_EQ(t.error().code, ORT_INVALID_ARGUMENT);
    }
  }
  // A zero dimension is valid when there is no data: 1 * 0 = 0 elements.
  auto empty = onnx::Tensor::f32({}, {1, 0});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->element_count(), 0u);
  EXPECT_TRUE(empty->to_f32()->empty());
}

TEST(Session, FailuresAreValuesAndNotAbnormal) {
  auto missing = onnx::Session::from_file(model("absent.onnx"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ORT_NO_SUCHFILE);
  EXPECT_FALSE(missing.error().abnormal);

  auto junk = onnx::Session::from_file(model("junk.onnx"));
  ASSERT_FALSE(junk);
  EXPECT_FALSE(junk.error().abnormal);

  auto s = open("affine.onnx");
  std::vector<float> x{1.f};
  auto in = onnx::Tensor::f32(x, {1});
  auto bad_name = s.run({{"speech", &*in}}, {"y"});
  ASSERT_FALSE(bad_name);
  EXPECT_NE(bad_name.error().message.find("speech"), std::string::npos) << bad_name.error().message;
  EXPECT_FALSE(bad_name.error().abnormal);

  // A kernel that fails its own check is an error of this model only; the runtime works on.
  auto reshape = open("reshape3.onnx");
  std::vector<float> four{1.f, 2.f, 3.f, 4.f};
  auto in4 = onnx::Tensor::f32(four, {4});
  auto failed = reshape.run({{"x", &*in4}}, {"y"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("cannot be reshaped"), std::string::npos)
      << failed.error().message;
  EXPECT_FALSE(failed.error().abnormal);
  EXPECT_TRUE(onnx::ort_available());
  std::vector<float> three{1.f, 2.f, 3.f};
  auto in3 = onnx::Tensor::f32(three, {3});
  EXPECT_TRUE(reshape.run({{"x", &*in3}}, {"y"}));

  std::vector<std::int64_t> xi{1};
  auto wrong_type = onnx::Tensor::i64(xi, {1});
  // A wrong element type, a null tensor pointer and an unknown output name each have to come back
  // as an error, not as a crash or an escaping exception.
  EXPECT_FALSE(s.run({{"x", &*wrong_type}}, {"y"}));
  EXPECT_FALSE(s.run({{"x", nullptr}}, {"y"}));
  EXPECT_FALSE(s.run({{"x", &*in}}, {"z"}));
}

TEST(Session, FromBytesAndPolicies) {
  std::ifstream f(model("affine.onnx"), std::ios::binary);
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The span only refers to bytes, which therefore has to live until the last session is built
  // from it.
  auto span = std::as_bytes(std::span(bytes));
  // The common policy, the generic builders' automatic choice, and the layout level.
  const onnx::SessionConfig configs[] = {
      {},
      {.ep_policy = OrtExecutionProviderDevicePolicy_MAX_PERFORMANCE},
      {.optimization_level = ORT_ENABLE_LAYOUT, .intra_op_threads = 4, .inter_op_threads = 1},
  };
  for (const auto& config : configs) {
    auto s = onnx::Session::from_bytes(span, config);
    ASSERT_TRUE(s) << s.error().message;
    std::vector<float> x{4.f};
    auto in = onnx::Tensor::f32(x, {1});
    // Every configuration has to give the same result, 2 * 4 + 1 = 9.
    EXPECT_EQ(s->run({{"x", &*in}})->at(0).to_f32()->at(0), 9.f);
  }
  std::vector<char> junk{'n', 'o'};
  EXPECT_FALSE(onnx::Session::from_bytes(std::as_bytes(std::span(junk))));
}

TEST(SessionOptions, IntraOpThreadsDoNotSpin) {
  auto o = onnx::make_session_options({});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->GetConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning), "0");
  // The configure hook runs on the options being built, so its entry can be read back. If it
  // throws, the message arrives as the error instead of the exception.
  auto configured = onnx::make_session_options(
      {.configure = [](Ort::SessionOptions& so) { so.AddConfigEntry("session.custom", "x"); }});
  EXPECT_EQ(configured->GetConfigEntry("session.custom"), "x");
  auto throwing = onnx::make_session_options(
      {.configure = [](Ort::SessionOptions&) { throw Ort::Exception("nope", ORT_FAIL); }});
  ASSERT_FALSE(throwing);
  EXPECT_EQ(throwing.error().message, "nope");
}

// KiB of the runtime library's clean pages that only this process maps (smaps' Private_Clean
// of its read-only and executable mappings): what giving the library's pages back can free.
long private_clean_kib_of_runtime() {
  std::ifstream smaps("/proc/self/smaps");
  // smaps lists resolved paths, so a symlink in the variable has to be resolved before comparing.
  const auto lib = std::filesystem::canonical(std::getenv("ORT_DYLIB_PATH")).string();
  long kib = 0;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    auto dash = line.find('-');
    // Tells a mapping's header from its attribute lines. A header starts with an address range, so
    // its dash comes before the first space, and its first colon, in the device number, comes
    // after it. In "Private_Clean: 12 kB" the colon comes before the space.
    if (dash != std::string::npos && dash < line.find(' ') && line.find(':') > line.find(' ')) {
      std::istringstream head(line);
      std::string range, perms, offset, dev, inode, path;
      head >> range >> perms >> offset >> dev >> inode >> path;
      // Holds for the attribute lines up to the next header. An anonymous mapping leaves path
      // empty and so never matches.
      inside = path == lib && perms.find('w') == std::string::npos;
    } else if (inside && line.starts_with("Private_Clean:")) {
      // The prefix is 14 characters long; stol skips the blanks after it and stops before the
      // unit.
      kib += std::stol(line.substr(14));
    }
  }
  return kib;
}

TEST(Session, TheRuntimesPagesGoBackAndRunsGoOn) {
  auto s = open("affine.onnx");
  std::vector<float> x{2.f};
  auto in = onnx::Tensor::f32(x, {1});
  ASSERT_TRUE(s.run({{"x", &*in}}, {"y"}));
  // Creating the session touched much of the library's code; another process that maps the
  // library at the same time (a test beside this one) shares its pages, which stay.
  std::size_t advised = onnx::release_library_pages();
  // The returned amount is in bytes, so the bound is 16 MiB, while the next line's count is in KiB
  // and allows less than 1 MiB to remain.
  EXPECT_GT(advised, 16u << 20);  // the code segment alone is over 30 MiB
  EXPECT_LT(private_clean_kib_of_runtime(), 1024);
  // What a run needs comes back from the file.
  auto out = s.run({{"x", &*in}}, {"y"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->at(0).to_f32()->at(0), 5.f);
  auto again = open("affine.onnx");
  EXPECT_TRUE(again.run({{"x", &*in}}, {"y"}));
}

TEST(Session, ConcurrentRunsShareOneSession) {
  auto s = open("affine.onnx");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while threads run. The session and the counter are
    // shared by reference, so both have to outlive the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::vector<float> x{static_cast<float>(t * 100 + i)};
        auto in = onnx::Tensor::f32(x, {1});
        auto out = s.run({{"x", &*in}}, {"y"});
        // Inputs run from 0 to 349 and differ between threads, so a mixed-up result would be
        // noticed. The values are small whole numbers, exact in float, which makes == valid; 4
        // threads times 50 runs give 200.
        if (out && out->at(0).to_f32()->at(0) == 2.f * x[0] + 1.f) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 200);
}

}  // namespace
