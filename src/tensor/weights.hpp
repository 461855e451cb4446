#pragma once
// Weight files: GGUF (block-quantised, as stored) and safetensors (F32/F16/BF16), both read
// through a read-only memory mapping. Every count, size and offset of a file's header is
// checked against the file before anything is read or allocated, so a truncated or hostile
// file gives an error, never a crash or a giant allocation.
//
//   auto src = open_gguf(path);                 // or open_safetensors(path)
//   const TensorInfo* t = src->find("model.encoder.conv1.weight");
//   auto floats = src->to_f32(*t);              // any supported type, as 32-bit floats
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tensor/dtype.hpp"
#include "tensor/mapped_file.hpp"

namespace murmurline::tensor {

struct TensorInfo {
  std::string name;
  DType type = DType::F32;
  std::vector<std::uint64_t> shape;  // row-major: outermost dimension first
  const std::uint8_t* data = nullptr;
  std::size_t nbytes = 0;

  std::uint64_t elements() const;
};

enum class SourceFormat { Gguf, Safetensors };

class WeightSource {
 public:
  SourceFormat format() const { return format_; }
  const TensorInfo* find(const std::string& name) const;
  const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }
  // GGUF metadata of the simple kinds (integers, floats, bools, strings) as text.
  const std::map<std::string, std::string>& metadata() const { return metadata_; }

  // The tensor's elements converted to 32-bit floats.
  std::vector<float> to_f32(const TensorInfo& t) const;

  // Keeps the mapping alive for views that point into it.
  std::shared_ptr<const MappedFile> file() const { return file_; }

 private:
  friend std::expected<WeightSource, std::string> parse_gguf(MappedFile file);
  friend std::expected<WeightSource, std::string> parse_safetensors(MappedFile file);
  SourceFormat format_ = SourceFormat::Gguf;
  std::shared_ptr<const MappedFile> file_;
  std::map<std::string, TensorInfo> tensors_;
  std::map<std::string, std::string> metadata_;
};

std::expected<WeightSource, std::string> open_gguf(const std::filesystem::path& path);
std::expected<WeightSource, std::string> open_safetensors(const std::filesystem::path& path);
// The parsers behind them, over a mapping (the fuzz targets feed bytes this way).
std::expected<WeightSource, std::string> parse_gguf(MappedFile file);
std::expected<WeightSource, std::string> parse_safetensors(MappedFile file);

}  // namespace murmurline::tensor
