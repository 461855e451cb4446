/*
 * Turns ONNX Runtime's throwing C++ API into values: it builds sessions in the shared environment,
 * wraps caller data as tensors, runs the model and reads results back. A model is loaded from a
 * file or from memory and its inputs and outputs are described once, at construction; later name
 * queries use that record. Each run passes borrowed input handles to the runtime and takes
 * ownership of the output handles it returns. Arguments are checked first and give
 * ORT_INVALID_ARGUMENT errors, while exceptions out of the runtime are converted by guarded(). The
 * runtime has to be loaded before the C++ API is touched, so the entry points that create
 * something check that first.
 */
#include "onnx/session.hpp"

#include <fmt/format.h>

#include <cstring>

namespace murmurline::onnx {
namespace {

// Not abnormal: a bad argument says nothing about the health of the runtime, so it must not look
// like a failure of the library.
Error invalid(std::string message) {
  return Error{std::move(message), ORT_INVALID_ARGUMENT, false};
}

// The product of a shape, or nullopt for a negative dimension or an overflow.
std::optional<std::size_t> shape_elements(const std::vector<std::int64_t>& shape) {
  // Starting from 1 makes an empty shape, a scalar, need exactly one value.
  std::size_t n = 1;
  for (auto d : shape) {
    if (d < 0) return std::nullopt;
    // Dividing the limit avoids doing the multiplication that might wrap. With a 64-bit size_t, n
    // = 2^40 and d = 2^30 give a limit of 2^34 - 1, so the shape is rejected. A zero dimension
    // skips the division and makes the product 0: {2, 3, 0} needs no values.
    if (d != 0 && n > SIZE_MAX / static_cast<std::size_t>(d)) return std::nullopt;
    n *= static_cast<std::size_t>(d);
  }
  return n;
}

// For error messages: {1, 80, 300} becomes "[1, 80, 300]".
std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// What every tensor made from the caller's values needs: a loaded runtime and a shape whose
// product is the number of values.
Result<void> check_tensor_input(const std::vector<std::int64_t>& shape, std::size_t values) {
  // Comes first because the tensor calls that follow go through the API table which runtime()
  // installs with Ort::InitApi.
  if (auto rt = runtime(); !rt) return std::unexpected(rt.error());
  auto n = shape_elements(shape);
  if (!n)
    return std::unexpected(invalid(fmt::format("invalid tensor shape {}", shape_text(shape))));
  // An exact match is required, since both ways of making a tensor rely on it: the copy writes
  // data.size() values into a buffer sized by the shape, and the view lets the runtime read as
  // many values as the shape says. {2, 3} with 5 values is refused.
  if (*n != values) {
    return std::unexpected(invalid(
        fmt::format("tensor shape {} needs {} values, got {}", shape_text(shape), *n, values)));
  }
  return {};
}

// Lets the runtime allocate a buffer for the shape and copies the values into it, so the caller's
// span is not needed after the return.
template <class T>
Result<Tensor> make_tensor(std::span<const T> data, std::vector<std::int64_t> shape) {
  if (auto ok = check_tensor_input(shape, data.size()); !ok) return std::unexpected(ok.error());
  return guarded([&] {
    Ort::AllocatorWithDefaultOptions allocator;
    auto v = Ort::Value::CreateTensor<T>(allocator, shape.data(), shape.size());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!data.empty())
      std::memcpy(v.template GetTensorMutableData<T>(), data.data(), data.size_bytes());
    return Tensor(std::move(v));
  });
}

// Copies the elements only when the stored type is exactly `want`. GetTensorData<T> just casts the
// buffer pointer, so T and `want` must name the same type; reading an int64 tensor as float would
// otherwise yield garbage.
template <class T>
Result<std::vector<T>> copy_out(const Tensor& t, ONNXTensorElementDataType want) {
  // Checked apart from the type so that an empty or non-tensor value gets its own message instead
  // of "tensor holds undefined".
  if (!t.is_tensor()) return std::unexpected(invalid("value is not a tensor"));
  auto have = t.element_type();
  if (have != want) {
    return std::unexpected(invalid(
        fmt::format("tensor holds {}, not {}", element_type_name(have), element_type_name(want))));
  }
  return guarded([&] {
    const T* p = t.value().GetTensorData<T>();
    return std::vector<T>(p, p + t.element_count());
  });
}

// Reads names, types and shapes in the model's order. It may throw, so it has to run under
// guarded(), as it does when Session's factories call the constructor.
std::vector<TensorInfo> describe(const Ort::Session& s, bool inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<TensorInfo> out;
  std::size_t n = inputs ? s.GetInputCount() : s.GetOutputCount();
  for (std::size_t i = 0; i < n; ++i) {
    TensorInfo info;
    // The name comes back in an owning pointer that dies at the end of this statement; the
    // assignment copies the text before that.
    info.name =
        (inputs ? s.GetInputNameAllocated(i, allocator) : s.GetOutputNameAllocated(i, allocator))
            .get();
    // Kept in a named variable because the tensor info taken from it below refers into it. A
    // sequence, map or other non-tensor keeps the UNDEFINED type and an empty shape.
    Ort::TypeInfo type = inputs ? s.GetInputTypeInfo(i) : s.GetOutputTypeInfo(i);
    if (type.GetONNXType() == ONNX_TYPE_TENSOR) {
      auto t = type.GetTensorTypeAndShapeInfo();
      info.type = t.GetElementType();
      info.shape = t.GetShape();
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

std::string element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      return "bfloat16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
      return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
      return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
      return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
      return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
      return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED:
      return "undefined";
    // An unlisted type is shown by its number, so a mismatch error still identifies it.
    default:
      return fmt::format("element type {}", static_cast<int>(type));
  }
}

Result<Ort::SessionOptions> make_session_options(const SessionConfig& config) {
  if (auto rt = runtime(); !rt) return std::unexpected(rt.error());
  return guarded([&] {
    Ort::SessionOptions options;
    // Order matters from here on: the common policy is set first so that a caller's ep_policy
    // replaces it.
    options.SetEpSelectionPolicy(kCommonEpPolicy);
    if (config.ep_policy) options.SetEpSelectionPolicy(*config.ep_policy);
    if (config.optimization_level) options.SetGraphOptimizationLevel(*config.optimization_level);
    if (config.intra_op_threads) options.SetIntraOpNumThreads(*config.intra_op_threads);
    if (config.inter_op_threads) options.SetInterOpNumThreads(*config.inter_op_threads);
    // Written in both cases, because ONNX Runtime spins by default and leaving the entry out would
    // not turn it off.
    options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning,
                           config.allow_spinning ? "1" : "0");
    // Runs last so that it can override everything above. An Ort::Exception thrown by it becomes
    // an ordinary Error; any other exception becomes an abnormal one.
    if (config.configure) config.configure(options);
    return options;
  });
}

// ---- Tensor ---------------------------------------------------------------------------

Result<Tensor> Tensor::f32(std::span<const float> data, std::vector<std::int64_t> shape) {
  return make_tensor<float>(data, std::move(shape));
}
Result<Tensor> Tensor::f32_view_of(std::span<const float> data, std::vector<std::int64_t> shape) {
  if (auto ok = check_tensor_input(shape, data.size()); !ok) return std::unexpected(ok.error());
  return guarded([&] {
    // Only describes the memory as CPU memory; no buffer is allocated, and the tensor keeps
    // pointing at the caller's values.
    auto info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // Inputs are only read by a run; the const is ONNX Runtime's API, not a write.
    auto v = Ort::Value::CreateTensor<float>(info, const_cast<float*>(data.data()), data.size(),
                                             shape.data(), shape.size());
    return Tensor(std::move(v));
  });
}
Result<Tensor> Tensor::i64(std::span<const std::int64_t> data, std::vector<std::int64_t> shape) {
  return make_tensor<std::int64_t>(data, std::move(shape));
}
Result<Tensor> Tensor::i32(std::span<const std::int32_t> data, std::vector<std::int64_t> shape) {
  return make_tensor<std::int32_t>(data, std::move(shape));
}

// The null test keeps an empty Tensor away from the API, and a failed query counts as "not a
// tensor". The other accessors start here, so they have a neutral result for such values.
bool Tensor::is_tensor() const {
  if (!value_) return false;
  auto r = guarded([&] { return value_.IsTensor(); });
  return r && *r;
}

ONNXTensorElementDataType Tensor::element_type() const {
  if (!is_tensor()) return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  auto r = guarded([&] { return value_.GetTensorTypeAndShapeInfo().GetElementType(); });
  return r ? *r : ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

std::vector<std::int64_t> Tensor::shape() const {
  if (!is_tensor()) return {};
  auto r = guarded([&] { return value_.GetTensorTypeAndShapeInfo().GetShape(); });
  return r ? *r : std::vector<std::int64_t>{};
}

// 0 can mean a tensor with a zero dimension as well as an empty value, a non-tensor or a failed
// query.
std::size_t Tensor::element_count() const {
  if (!is_tensor()) return 0;
  auto r = guarded([&] { return value_.GetTensorTypeAndShapeInfo().GetElementCount(); });
  return r ? *r : 0;
}

// The two half-width formats are widened element by element. Everything else goes to copy_out,
// which accepts float32 and builds the error for the rest, including UNDEFINED from a non-tensor.
Result<std::vector<float>> Tensor::to_f32() const {
  switch (element_type()) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return guarded([&] {
        const Ort::Float16_t* p = value_.GetTensorData<Ort::Float16_t>();
        std::vector<float> out(element_count());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = p[i].ToFloat();
        return out;
      });
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      return guarded([&] {
        const Ort::BFloat16_t* p = value_.GetTensorData<Ort::BFloat16_t>();
        std::vector<float> out(element_count());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = p[i].ToFloat();
        return out;
      });
    default:
      return copy_out<float>(*this, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  }
}

Result<std::vector<std::int64_t>> Tensor::to_i64() const {
  return copy_out<std::int64_t>(*this, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

Result<std::vector<std::int32_t>> Tensor::to_i32() const {
  return copy_out<std::int32_t>(*this, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
}

// The span points into the runtime's buffer, so the exact type is required and nothing is widened:
// a float16 tensor is an error here although to_f32() reads it.
Result<std::span<const float>> Tensor::f32_view() const {
  auto have = element_type();
  if (have != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return std::unexpected(
        invalid(fmt::format("tensor holds {}, not float32", element_type_name(have))));
  }
  return guarded(
      [&] { return std::span<const float>(value_.GetTensorData<float>(), element_count()); });
}

// ---- Outputs --------------------------------------------------------------------------

Tensor* Outputs::find(std::string_view name) {
  // The first match wins. The pointer refers into items_, so a later push() may invalidate it.
  for (auto& [n, t] : items_)
    if (n == name) return &t;
  return nullptr;
}
const Tensor* Outputs::find(std::string_view name) const {
  for (auto& [n, t] : items_)
    if (n == name) return &t;
  return nullptr;
}
// Only the tensor is moved; its entry stays, so size() and the indexes do not shift. A later
// find() of that name returns an empty Tensor, whose readers report that it is not a tensor.
std::optional<Tensor> Outputs::take(std::string_view name) {
  Tensor* t = find(name);
  if (!t) return std::nullopt;
  return std::move(*t);
}

// ---- Session --------------------------------------------------------------------------

Session::Session(Ort::Session s) : session_(std::move(s)) {
  // Cached here so that name and shape queries need no further runtime calls and cannot fail
  // there. An exception from describe() reaches the guarded() call in the factory.
  inputs_ = describe(session_, true);
  outputs_ = describe(session_, false);
}

Result<Session> Session::from_file(const std::filesystem::path& path, const SessionConfig& config) {
  // env() also loads the runtime, so the options and the session are made only after the API is
  // initialised. The session is created in that environment, which is never destroyed and so
  // outlives it.
  auto e = env();
  if (!e) return std::unexpected(e.error());
  auto options = make_session_options(config);
  if (!options) return std::unexpected(options.error());
  return guarded([&] { return Session(Ort::Session(**e, path.c_str(), *options)); });
}

Result<Session> Session::from_bytes(std::span<const std::byte> model, const SessionConfig& config) {
  auto e = env();
  if (!e) return std::unexpected(e.error());
  auto options = make_session_options(config);
  if (!options) return std::unexpected(options.error());
  return guarded([&] { return Session(Ort::Session(**e, model.data(), model.size(), *options)); });
}

std::vector<std::string> Session::input_names() const {
  std::vector<std::string> out;
  for (auto& i : inputs_) out.push_back(i.name);
  return out;
}
std::vector<std::string> Session::output_names() const {
  std::vector<std::string> out;
  for (auto& o : outputs_) out.push_back(o.name);
  return out;
}
bool Session::has_input(std::string_view name) const {
  for (auto& i : inputs_)
    if (i.name == name) return true;
  return false;
}
bool Session::has_output(std::string_view name) const {
  for (auto& o : outputs_)
    if (o.name == name) return true;
  return false;
}

Result<Outputs> Session::run(std::span<const NamedInput> inputs,
                             std::span<const std::string> output_names) const {
  // Parallel arrays for the C API: entry i of each belongs to the same input. They borrow the
  // names and handles, so the caller's inputs must stay alive until the run returns.
  std::vector<const char*> in_names;
  std::vector<const OrtValue*> in_values;
  for (auto& in : inputs) {
    // Catches both a null pointer and a Tensor that is empty, such as one whose value was taken,
    // and names the input at fault.
    if (!in.tensor || !in.tensor->value())
      return std::unexpected(invalid(fmt::format("input {} has no value", in.name)));
    in_names.push_back(in.name.c_str());
    in_values.push_back(in.tensor->value());
  }
  // Declared outside the branch because output_names and the C strings below point into it until
  // the results are stored.
  std::vector<std::string> all;
  if (output_names.empty()) {
    all = this->output_names();
    output_names = all;
  }
  std::vector<const char*> out_names;
  for (auto& n : output_names) out_names.push_back(n.c_str());
  return guarded([&] {
    // Null entries ask the runtime to allocate the outputs itself.
    std::vector<OrtValue*> raw(out_names.size(), nullptr);
    // The C function takes a non-const session, though run() is const.
    auto* s = const_cast<OrtSession*>(static_cast<const OrtSession*>(session_));
    // A failed status is thrown here and becomes an Error with the runtime's code through
    // guarded().
    Ort::ThrowOnError(Ort::GetApi().Run(s, nullptr, in_names.data(), in_values.data(),
                                        in_values.size(), out_names.data(), out_names.size(),
                                        raw.data()));
    Outputs out;
    // Results come back in the order of the requested names, so raw[i] pairs with output_names[i].
    // Ort::Value takes ownership of the handle and releases it with the Tensor.
    for (std::size_t i = 0; i < raw.size(); ++i)
      out.push(output_names[i], Tensor(Ort::Value(raw[i])));
    return out;
  });
}

}  // namespace murmurline::onnx
