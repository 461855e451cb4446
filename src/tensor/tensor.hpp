#pragma once
// Dense 32-bit float tensors on a compute device. This build has one device, the CPU.
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace murmurline::tensor {

struct Device {
  bool operator==(const Device&) const = default;
  const char* name() const { return "cpu"; }
};
inline Device cpu_device() { return {}; }

struct Tensor {
  std::vector<std::size_t> shape;
  std::vector<float> data;  // row-major

  std::size_t dim(std::size_t i) const { return shape.at(i); }
  // "[1, 80, 3000]"
  std::string shape_text() const;
};

// A tensor of `shape` from `data` on `device`; the element count must match.
std::expected<Tensor, std::string> make_tensor(std::vector<std::size_t> shape,
                                               std::vector<float> data, const Device& device);

}  // namespace murmurline::tensor
