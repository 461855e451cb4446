#pragma once
// Sessions and tensors over the process-wide ONNX Runtime (onnx/runtime.hpp).
//
//   auto s = onnx::Session::from_file(path, {.optimization_level = ORT_ENABLE_LAYOUT});
//   auto x = onnx::Tensor::f32(samples, {1, n});
//   auto out = s->run({{"input", &*x}}, {"output"});
//   auto probs = out->at(0).to_f32();
//
// Every call returns an Error value instead of throwing; nothing here crashes when the
// library is missing (each entry checks runtime() first).
#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "onnx/runtime.hpp"

namespace murmurline::onnx {

// Selection policy every session starts from, right after its options are created.
inline constexpr OrtExecutionProviderDevicePolicy kCommonEpPolicy =
    OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY;  // value 5

// How a session is built. Anything left unset stays at ONNX Runtime's default, except
// the selection policy (kCommonEpPolicy unless `ep_policy` replaces it) and intra-op
// spinning, which is off so that idle sessions do not burn CPU.
struct SessionConfig {
  std::optional<OrtExecutionProviderDevicePolicy> ep_policy;
  std::optional<GraphOptimizationLevel> optimization_level;
  std::optional<int> intra_op_threads;
  std::optional<int> inter_op_threads;
  bool allow_spinning = false;
  // Last word on the options (extra config entries, providers); may throw Ort::Exception.
  std::function<void(Ort::SessionOptions&)> configure;
};

// Builds the options of SessionConfig (used by Session; exposed for diagnostics).
Result<Ort::SessionOptions> make_session_options(const SessionConfig& config);

// Human name of an element type: "float32", "float16", "int64", ...
std::string element_type_name(ONNXTensorElementDataType type);

// One ONNX value, owned. Tensors made here own a copy of their data.
class Tensor {
 public:
  Tensor() = default;
  explicit Tensor(Ort::Value value) : value_(std::move(value)) {}

  static Result<Tensor> f32(std::span<const float> data, std::vector<std::int64_t> shape);
  // A tensor over the caller's values, not a copy: for a large input that outlives the runs
  // it is given to. Never write to it (the values are the caller's).
  static Result<Tensor> f32_view_of(std::span<const float> data, std::vector<std::int64_t> shape);
  static Result<Tensor> i64(std::span<const std::int64_t> data, std::vector<std::int64_t> shape);
  static Result<Tensor> i32(std::span<const std::int32_t> data, std::vector<std::int64_t> shape);

  bool is_tensor() const;
  // UNDEFINED for an empty or non-tensor value.
  ONNXTensorElementDataType element_type() const;
  std::vector<std::int64_t> shape() const;
  std::size_t element_count() const;

  // Copies out. to_f32 widens float16 and bfloat16; the integer readers take only their
  // own type. A type mismatch is an Error naming both types.
  Result<std::vector<float>> to_f32() const;
  Result<std::vector<std::int64_t>> to_i64() const;
  Result<std::vector<std::int32_t>> to_i32() const;
  // Zero-copy view of a float32 tensor; valid while this Tensor lives.
  Result<std::span<const float>> f32_view() const;

  Ort::Value& value() { return value_; }
  const Ort::Value& value() const { return value_; }

 private:
  Ort::Value value_{nullptr};
};

struct TensorInfo {
  std::string name;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;  // non-tensors too
  std::vector<std::int64_t> shape;  // -1 for a dynamic dimension
};

struct NamedInput {
  std::string name;
  const Tensor* tensor = nullptr;
};

// The outputs of one run, in the order asked for (or the model's order).
class Outputs {
 public:
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  Tensor& at(std::size_t i) { return items_.at(i).second; }
  const Tensor& at(std::size_t i) const { return items_.at(i).second; }
  const std::string& name(std::size_t i) const { return items_.at(i).first; }
  Tensor* find(std::string_view name);
  const Tensor* find(std::string_view name) const;
  // Moves one output out (e.g. a cache tensor fed back as the next run's input).
  std::optional<Tensor> take(std::string_view name);

  void push(std::string name, Tensor t) { items_.emplace_back(std::move(name), std::move(t)); }

 private:
  std::vector<std::pair<std::string, Tensor>> items_;
};

class Session {
 public:
  static Result<Session> from_file(const std::filesystem::path& path,
                                   const SessionConfig& config = {});
  static Result<Session> from_bytes(std::span<const std::byte> model,
                                    const SessionConfig& config = {});

  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  const std::vector<TensorInfo>& inputs() const { return inputs_; }
  const std::vector<TensorInfo>& outputs() const { return outputs_; }
  std::vector<std::string> input_names() const;
  std::vector<std::string> output_names() const;
  bool has_input(std::string_view name) const;
  bool has_output(std::string_view name) const;

  // Runs with the given inputs; `output_names` empty means every output of the model.
  // Safe to call from several threads at once (ONNX Runtime serialises nothing here).
  Result<Outputs> run(std::span<const NamedInput> inputs,
                      std::span<const std::string> output_names = {}) const;
  Result<Outputs> run(std::initializer_list<NamedInput> inputs,
                      std::initializer_list<std::string> output_names = {}) const {
    return run(std::span<const NamedInput>(inputs.begin(), inputs.size()),
               std::span<const std::string>(output_names.begin(), output_names.size()));
  }

  Ort::Session& raw() { return session_; }
  const Ort::Session& raw() const { return session_; }

 private:
  explicit Session(Ort::Session s);
  Ort::Session session_{nullptr};
  std::vector<TensorInfo> inputs_;
  std::vector<TensorInfo> outputs_;
};

}  // namespace murmurline::onnx
