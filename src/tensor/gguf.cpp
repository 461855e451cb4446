/*
 * Turns a mapped GGUF file into a WeightSource with metadata kept as text and tensors as pointers
 * into the mapping. One bounds-checked cursor passes through the header, the metadata entries and
 * the tensor entries in that order, since each part starts where the previous one ended. Tensor
 * offsets are resolved last, because the start of the data depends on where the header ends and on
 * an alignment the metadata may set. The first failure ends the parse and is returned as an error
 * text.
 */
#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <optional>

#include "tensor/weights.hpp"

namespace murmurline::tensor {
namespace {

constexpr std::uint32_t kMaxDims = 4;
constexpr std::size_t kMaxString = 1u << 20;  // keys, names and metadata strings

// Cursor over a byte span that must outlive it. pos_ never exceeds the span's size, so left()
// cannot wrap. A failed str() may already have consumed its length field, so a failed read is the
// end of parsing and not something to retry.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return b_.size() - pos_; }

  template <class T>
  std::optional<T> num() {
    if (left() < sizeof(T)) return std::nullopt;
    T v;
    // Copied instead of read through a cast pointer, because fields follow strings of varying
    // length and may be unaligned.
    std::memcpy(&v, b_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  std::optional<std::string> str() {
    auto n = num<std::uint64_t>();
    // The length is checked while still 64 bits wide, before the cast and the allocation, so a
    // huge value cannot cause either a truncated size or a large allocation.
    if (!n || *n > left() || *n > kMaxString) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(b_.data() + pos_), static_cast<std::size_t>(*n));
    pos_ += static_cast<std::size_t>(*n);
    return s;
  }
  bool skip(std::uint64_t n) {
    // Compares with what is left instead of adding to pos_, since the sum could wrap.
    if (n > left()) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// The position of each name is the id stored in the file (kString is 8, kArray is 9), so
// reordering or inserting changes how files are read.
enum : std::uint32_t {
  kU8,
  kI8,
  kU16,
  kI16,
  kU32,
  kI32,
  kF32,
  kBool,
  kString,
  kArray,
  kU64,
  kI64,
  kF64,
};

// Strings and arrays have no fixed size and give nothing, just like unknown ids, so callers test
// for kString separately.
std::optional<std::size_t> scalar_size(std::uint32_t t) {
  switch (t) {
    case kU8:
    case kI8:
    case kBool:
      return 1;
    case kU16:
    case kI16:
      return 2;
    case kU32:
    case kI32:
    case kF32:
      return 4;
    case kU64:
    case kI64:
    case kF64:
      return 8;
    default:
      return std::nullopt;
  }
}

// Reads one scalar as text; strings are read whole.
std::optional<std::string> scalar_text(Reader& r, std::uint32_t t) {
  switch (t) {
    case kU8:
      if (auto v = r.num<std::uint8_t>()) return std::to_string(*v);
      break;
    case kI8:
      if (auto v = r.num<std::int8_t>()) return std::to_string(*v);
      break;
    case kU16:
      if (auto v = r.num<std::uint16_t>()) return std::to_string(*v);
      break;
    case kI16:
      if (auto v = r.num<std::int16_t>()) return std::to_string(*v);
      break;
    case kU32:
      if (auto v = r.num<std::uint32_t>()) return std::to_string(*v);
      break;
    case kI32:
      if (auto v = r.num<std::int32_t>()) return std::to_string(*v);
      break;
    case kU64:
      if (auto v = r.num<std::uint64_t>()) return std::to_string(*v);
      break;
    case kI64:
      if (auto v = r.num<std::int64_t>()) return std::to_string(*v);
      break;
    case kF32:
      if (auto v = r.num<float>()) return fmt::format("{}", *v);
      break;
    case kF64:
      if (auto v = r.num<double>()) return fmt::format("{}", *v);
      break;
    case kBool:
      if (auto v = r.num<std::uint8_t>()) {
        // A bool byte other than 0 or 1 counts as malformed.
        if (*v > 1) return std::nullopt;
        return std::string(*v ? "true" : "false");
      }
      break;
    case kString:
      return r.str();
    default:
      break;
  }
  return std::nullopt;
}

std::string truncated() { return "GGUF file is truncated or its header is malformed"; }

struct Counts {
  std::uint64_t tensors, kv;
};

// The magic number, the version and the two entry counts.
std::expected<Counts, std::string> read_header(Reader& r) {
  auto magic = r.num<std::uint32_t>();
  if (!magic) return std::unexpected(std::string("GGUF file too small: no magic number"));
  if (*magic != 0x46554747u) {
    return std::unexpected(
        fmt::format("invalid GGUF magic number 0x{:08x} (expected 0x46554747, \"GGUF\")", *magic));
  }
  auto version = r.num<std::uint32_t>();
  if (!version) return std::unexpected(truncated());
  if (*version != 2 && *version != 3)
    return std::unexpected(fmt::format("unsupported GGUF version {}", *version));
  // The tensor count comes first in the file, although the metadata entries precede the tensor
  // entries.
  auto n_tensors = r.num<std::uint64_t>();
  auto n_kv = r.num<std::uint64_t>();
  if (!n_tensors || !n_kv) return std::unexpected(truncated());
  // Every entry takes at least 8 bytes of header, so larger counts cannot be genuine.
  if (*n_kv > r.left() / 8 || *n_tensors > r.left() / 8) return std::unexpected(truncated());
  return Counts{*n_tensors, *n_kv};
}

using Metadata = std::map<std::string, std::string>;

// Skips an array value (its element type and count already read), checking every string in it.
std::expected<void, std::string> skip_array(Reader& r, const std::string& key, std::uint32_t et,
                                            std::uint64_t count) {
  if (auto sz = scalar_size(et)) {
    // The division comes first so that count * size cannot overflow: with 100 bytes left, at most
    // 12 elements of 8 bytes pass.
    if (count > r.left() / *sz || !r.skip(count * *sz)) return std::unexpected(truncated());
  } else if (et == kString) {
    // Each string carries an 8-byte length, which bounds the loop before it starts.
    if (count > r.left() / 8) return std::unexpected(truncated());
    for (std::uint64_t k = 0; k < count; ++k)
      if (!r.str()) return std::unexpected(truncated());
  } else {
    // Nested arrays end here too, as kArray has no scalar size.
    return std::unexpected(
        fmt::format("GGUF metadata `{}` has an unsupported array element type {}", key, et));
  }
  return {};
}

// One key and its value into `metadata`; general.alignment also into `alignment`.
std::expected<void, std::string> read_metadata_entry(Reader& r, Metadata& metadata,
                                                     std::uint64_t& alignment) {
  auto key = r.str();
  auto type = r.num<std::uint32_t>();
  if (!key || !type) return std::unexpected(truncated());
  if (*type == kArray) {
    auto et = r.num<std::uint32_t>();
    auto count = r.num<std::uint64_t>();
    if (!et || !count) return std::unexpected(truncated());
    if (auto skipped = skip_array(r, *key, *et, *count); !skipped) return skipped;
    // Only the element count is kept, as in "[3 values]". A repeated key replaces the earlier
    // value.
    metadata[*key] = fmt::format("[{} values]", *count);
    return {};
  }
  auto text = scalar_text(r, *type);
  if (!text) {
    // scalar_text returns nothing both for an unknown type and for bad data; this test tells the
    // two apart for the message.
    if (!scalar_size(*type) && *type != kString)
      return std::unexpected(
          fmt::format("GGUF metadata `{}` has an unsupported value type {}", *key, *type));
    return std::unexpected(truncated());
  }
  if (*key == "general.alignment") {
    if (*type != kU32) return std::unexpected(std::string("GGUF general.alignment must be a u32"));
    alignment = std::stoull(*text);
    // A power of two shares no bits with the number below it: 64 & 63 is 0, but 48 & 47 is 32.
    // Zero must be refused as well, because place_tensors divides by the alignment.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > 65536)
      return std::unexpected(fmt::format("GGUF alignment {} is not a power of two", alignment));
  }
  metadata[*key] = std::move(*text);
  return {};
}

// A tensor's header entry: its data offset is checked once the data section is known.
struct Pending {
  TensorInfo info;
  std::uint64_t offset;
  std::uint32_t raw_type;
};

std::expected<Pending, std::string> read_tensor_entry(Reader& r) {
  auto name = r.str();
  auto n_dims = r.num<std::uint32_t>();
  if (!name || !n_dims) return std::unexpected(truncated());
  if (*n_dims == 0 || *n_dims > kMaxDims)
    return std::unexpected(fmt::format("GGUF tensor `{}` has {} dimensions", *name, *n_dims));
  Pending p;
  p.info.name = *name;
  std::uint64_t elems = 1;
  for (std::uint32_t d = 0; d < *n_dims; ++d) {
    auto dim = r.num<std::uint64_t>();
    if (!dim) return std::unexpected(truncated());
    // Testing for zero first avoids a division by zero. An empty dimension is allowed and makes
    // the element count 0.
    if (*dim != 0 && elems > std::numeric_limits<std::uint64_t>::max() / *dim)
      return std::unexpected(fmt::format("GGUF tensor `{}` is too large", *name));
    elems *= *dim;
    p.info.shape.insert(p.info.shape.begin(), *dim);  // GGUF lists the innermost first
  }
  auto type = r.num<std::uint32_t>();
  auto offset = r.num<std::uint64_t>();
  if (!type || !offset) return std::unexpected(truncated());
  auto info = type_info(*type);
  if (!info)
    return std::unexpected(
        fmt::format("GGUF tensor `{}` has unsupported type {}", *name, ggml_type_name(*type)));
  p.info.type = info->type;
  // Dimensions stored as 4096, 32 have become the shape {32, 4096}, so the last one is the row
  // length.
  const std::uint64_t inner = p.info.shape.back();
  // Stricter than checking the total: a Q4_0 tensor of 2 rows of 16 has 32 elements, one full
  // block, yet its rows would split that block.
  if (inner % info->block_elems != 0)
    return std::unexpected(
        fmt::format("GGUF tensor `{}`: row of {} elements is not a whole number of {} blocks",
                    *name, inner, info->name));
  // Whole rows imply a whole number of blocks in total, so only overflow can make this fail.
  auto nb = row_bytes(info->type, elems);
  if (!nb) return std::unexpected(fmt::format("GGUF tensor `{}` is too large", *name));
  p.info.nbytes = *nb;
  p.offset = *offset;
  p.raw_type = *type;
  return p;
}

// Points each tensor at its data, which starts at the next multiple of the alignment after the
// header. A file with tensors must reach it, even when every tensor is empty: a pointer past
// the end of the mapping is never handed out, whatever the tensor's size.
std::expected<void, std::string> place_tensors(std::vector<Pending>& pending,
                                               std::span<const std::uint8_t> bytes,
                                               std::size_t header_end, std::uint64_t alignment,
                                               std::map<std::string, TensorInfo>& tensors) {
  // Rounds up: a header ending at byte 100 with alignment 32 gives 131 / 32 * 32 = 128.
  const std::uint64_t data_start =
      (static_cast<std::uint64_t>(header_end) + alignment - 1) / alignment * alignment;
  if (!pending.empty() && data_start > bytes.size())
    return std::unexpected(
        fmt::format("GGUF tensor data would start at byte {}, past the end of the {}-byte file",
                    data_start, bytes.size()));
  // Without the comparison the unsigned subtraction would wrap for a file without tensors that
  // ends before data_start.
  const std::uint64_t data_size = bytes.size() > data_start ? bytes.size() - data_start : 0;
  for (auto& p : pending) {
    if (p.offset % alignment != 0)
      return std::unexpected(
          fmt::format("GGUF tensor `{}` is not aligned to {} bytes", p.info.name, alignment));
    // Subtracting after the first test avoids overflow in offset + nbytes. With 1000 bytes of
    // data, 64 bytes at offset 960 are refused because only 40 remain. An empty tensor may sit
    // exactly at the end.
    if (p.offset > data_size || p.info.nbytes > data_size - p.offset)
      return std::unexpected(fmt::format("GGUF tensor `{}` lies outside the file", p.info.name));
    p.info.data = bytes.data() + data_start + p.offset;
    // emplace leaves an existing entry alone and reports false, which reveals a duplicate name.
    if (!tensors.emplace(p.info.name, p.info).second)
      return std::unexpected(fmt::format("GGUF tensor `{}` appears twice", p.info.name));
  }
  return {};
}

}  // namespace

std::expected<WeightSource, std::string> parse_gguf(MappedFile file) {
  WeightSource src;
  src.format_ = SourceFormat::Gguf;
  // The mapping moves into src before its bytes are taken, so the tensor pointers refer to the
  // mapping that src holds.
  src.file_ = std::make_shared<const MappedFile>(std::move(file));
  const auto bytes = src.file_->bytes();
  Reader r(bytes);
  const auto counts = read_header(r);
  if (!counts) return std::unexpected(counts.error());
  // Applies unless the metadata overrides it. All metadata is read before any tensor is placed, so
  // the key may appear anywhere among the entries.
  std::uint64_t alignment = 32;
  for (std::uint64_t i = 0; i < counts->kv; ++i)
    if (auto read = read_metadata_entry(r, src.metadata_, alignment); !read)
      return std::unexpected(read.error());
  std::vector<Pending> pending;
  for (std::uint64_t i = 0; i < counts->tensors; ++i) {
    auto entry = read_tensor_entry(r);
    if (!entry) return std::unexpected(entry.error());
    pending.push_back(std::move(*entry));
  }
  // r.pos() is the end of the header only now, after the last tensor entry has been read.
  if (auto placed = place_tensors(pending, bytes, r.pos(), alignment, src.tensors_); !placed)
    return std::unexpected(placed.error());
  return src;
}

std::expected<WeightSource, std::string> open_gguf(const std::filesystem::path& path) {
  auto f = MappedFile::open(path);
  if (!f) return std::unexpected(f.error());
  return parse_gguf(std::move(*f));
}

}  // namespace murmurline::tensor
