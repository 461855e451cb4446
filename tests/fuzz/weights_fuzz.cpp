// libFuzzer target: the GGUF and safetensors readers over arbitrary bytes. Each must return a
// weight source or an error, never crash; every tensor of an accepted file lies inside it and
// converts to floats without reading past it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tensor/weights.hpp"

namespace t = murmurline::tensor;

static void check(const t::WeightSource& src, std::span<const std::uint8_t> bytes) {
  for (const auto& [name, info] : src.tensors()) {
    if (info.data < bytes.data() || info.data + info.nbytes > bytes.data() + bytes.size())
      __builtin_trap();
    if (info.elements() <= (1u << 16)) (void)src.to_f32(info);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto g = t::parse_gguf(t::MappedFile::borrow(bytes))) check(*g, bytes);
  if (auto s = t::parse_safetensors(t::MappedFile::borrow(bytes))) check(*s, bytes);
  return 0;
}
