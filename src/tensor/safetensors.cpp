/*
 * Turns the bytes of a safetensors file into a table of named tensors that point into the mapping,
 * without copying their data. open_safetensors() maps the file; parse_safetensors() reads an
 * 8-byte header length, then a JSON header, and takes the rest as data. The first malformed entry
 * fails the whole parse. Values are converted to floats only when to_f32() is called, so the
 * mapping held in file_ must live as long as the tensors' pointers are used.
 */
#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "tensor/weights.hpp"

namespace murmurline::tensor {
namespace {
constexpr std::uint64_t kMaxHeader = 100'000'000;

std::optional<DType> dtype_of(const std::string& s) {
  if (s == "F32") return DType::F32;
  if (s == "F16") return DType::F16;
  if (s == "BF16") return DType::BF16;
  return std::nullopt;
}
}  // namespace

std::uint64_t TensorInfo::elements() const {
  // The product starts at 1, so an empty shape counts as one element, while a dimension of 0 gives
  // none.
  std::uint64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

const TensorInfo* WeightSource::find(const std::string& name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

std::vector<float> WeightSource::to_f32(const TensorInfo& t) const {
  std::vector<float> out(static_cast<std::size_t>(t.elements()));
  dequantize_row(t.type, t.data, out.data(), out.size());
  return out;
}

std::expected<WeightSource, std::string> parse_safetensors(MappedFile file) {
  WeightSource src;
  src.format_ = SourceFormat::Safetensors;
  src.file_ = std::make_shared<const MappedFile>(std::move(file));
  const auto bytes = src.file_->bytes();
  if (bytes.size() < 8)
    return std::unexpected(fmt::format(
        "safetensors file too small: {} bytes, the header length needs 8", bytes.size()));
  std::uint64_t n = 0;
  // The length is little-endian, so the loop starts at the highest byte: 0x10 0x01 followed by six
  // zero bytes gives 0x110 = 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | bytes[static_cast<std::size_t>(i)];
  if (n > kMaxHeader)
    return std::unexpected(fmt::format("safetensors header of {} bytes is too large", n));
  // The size is at least 8 by now, so the subtraction cannot wrap.
  if (n > bytes.size() - 8)
    return std::unexpected(
        fmt::format("safetensors header of {} bytes runs past the end of the file", n));
  const auto* hb = reinterpret_cast<const char*>(bytes.data() + 8);
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested next.
  auto header = nlohmann::json::parse(hb, hb + n, nullptr, false);
  if (header.is_discarded() || !header.is_object())
    return std::unexpected(std::string("safetensors header is not a JSON object"));
  const std::uint64_t data_size = bytes.size() - 8 - n;
  const std::uint8_t* data = bytes.data() + 8 + n;
  for (auto& [name, entry] : header.items()) {
    if (name == "__metadata__") {
      if (entry.is_object())
        for (auto& [k, v] : entry.items())
          if (v.is_string()) src.metadata_[k] = v.get<std::string>();
      continue;
    }
    auto bad = [&](const std::string& why) {
      return std::unexpected(fmt::format("safetensors tensor `{}`: {}", name, why));
    };
    if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") ||
        !entry.contains("data_offsets"))
      return bad("needs dtype, shape and data_offsets");
    const auto& dt = entry["dtype"];
    const auto& shape = entry["shape"];
    const auto& offs = entry["data_offsets"];
    if (!dt.is_string() || !shape.is_array() || !offs.is_array() || offs.size() != 2 ||
        !offs[0].is_number_unsigned() || !offs[1].is_number_unsigned())
      return bad("malformed entry");
    auto type = dtype_of(dt.get<std::string>());
    if (!type) return bad(fmt::format("unsupported dtype {}", dt.get<std::string>()));
    TensorInfo t;
    t.name = name;
    t.type = *type;
    std::uint64_t elems = 1;
    if (shape.size() > 8) return bad("too many dimensions");
    for (auto& d : shape) {
      if (!d.is_number_unsigned()) return bad("malformed shape");
      const auto v = d.get<std::uint64_t>();
      // Keeps elems * v * 4 within 64 bits, so neither the product nor the byte count below can
      // wrap. The division needs v to be nonzero; a dimension of 0 makes elems 0, which then
      // passes for the later dimensions.
      if (v != 0 && elems > std::numeric_limits<std::uint64_t>::max() / v / 4)
        return bad("too large");
      elems *= v;
      t.shape.push_back(v);
    }
    const auto b = offs[0].get<std::uint64_t>(), e = offs[1].get<std::uint64_t>();
    if (b > e || e > data_size) return bad("data lies outside the file");
    // The range must match exactly: shape [3, 4] as F16 needs 12 * 2 = 24 bytes, so offsets 100
    // and 124 fit.
    const std::uint64_t want = elems * (t.type == DType::F32 ? 4 : 2);
    if (e - b != want)
      return bad(fmt::format("holds {} bytes, its shape and dtype need {}", e - b, want));
    t.data = data + b;
    t.nbytes = static_cast<std::size_t>(want);
    src.tensors_.emplace(name, std::move(t));
  }
  return src;
}

std::expected<WeightSource, std::string> open_safetensors(const std::filesystem::path& path) {
  auto f = MappedFile::open(path);
  if (!f) return std::unexpected(f.error());
  return parse_safetensors(std::move(*f));
}

}  // namespace murmurline::tensor
