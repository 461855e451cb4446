/*
 * Builds tensors from a shape and its values, refusing a pair whose counts differ, and formats
 * shapes as text.
 */
#include "tensor/tensor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace murmurline::tensor {

std::string Tensor::shape_text() const { return fmt::format("[{}]", fmt::join(shape, ", ")); }

std::expected<Tensor, std::string> make_tensor(std::vector<std::size_t> shape,
                                               std::vector<float> data, const Device&) {
  // An empty shape keeps the product at 1 and so needs exactly one value; a dimension of 0 needs
  // none.
  std::size_t n = 1;
  for (auto d : shape) n *= d;
  if (n != data.size())
    return std::unexpected(fmt::format("shape {} needs {} elements, got {}",
                                       fmt::format("[{}]", fmt::join(shape, ", ")), n,
                                       data.size()));
  return Tensor{std::move(shape), std::move(data)};
}

}  // namespace murmurline::tensor
