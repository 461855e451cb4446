/*
 * Reads a Qwen3-ASR model directory into one movable object and keeps it behind a process-wide
 * cache. A load by id goes through the cache, which runs the loader when nothing is resident; the
 * loader finds the directory through the registry. It then parses and checks the configuration
 * before opening the tokenizer, the three ONNX sessions and the embedding table, whose expected
 * size comes from that configuration. The first failure ends the load, and whatever was already
 * opened is released as its local variable goes out of scope.
 */
#include "transcription/qwen3_asr/model.hpp"

#include <fmt/format.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <system_error>

#include "core/fs.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "transcription/execution_provider.hpp"
#include "transcription/settings_access.hpp"
#include "transform/t5_grammar.hpp"

namespace murmurline::transcription::qwen3_asr {

namespace fs = std::filesystem;
namespace jr = core::json_read;
namespace log = core::log;

// The spelling goes into the size-mismatch messages of read_embed_tokens and differs from the
// lower-case names accepted in config.json.
std::string_view embed_dtype_debug_name(EmbedDtype d) {
  return d == EmbedDtype::Float16 ? "Float16" : "Float32";
}

// ---- config.json ------------------------------------------------------------------------

namespace {

using R = std::expected<void, jr::Error>;

// Reads one record in two steps: fill stores each recognised field, then the required indices are
// checked against those seen. An index is the field's position in the shape's name list, so
// reordering the names means reordering the matching switch, pointer array and required list too.
// Fields left out of the required list keep the default already in the output struct.
template <class Fill>
R read_struct(const jr::RecordShape& shape, const jr::Value& v,
              std::initializer_list<std::size_t> required, Fill&& fill) {
  auto seen = jr::read_record(shape, v, fill);
  if (!seen) return std::unexpected(seen.error());
  return jr::require(shape, v, *seen, required);
}

R read_value(const jr::Value& v, EncoderConfig& out) {
  static const jr::RecordShape kShape{"struct EncoderConfig", {"num_mel_bins", "output_dim"}};
  return read_struct(kShape, v, {0, 1}, [&](std::size_t f, const jr::Value& x) -> R {
    return f == 0 ? jr::read(x, out.num_mel_bins) : jr::read(x, out.output_dim);
  });
}

R read_value(const jr::Value& v, DecoderConfig& out) {
  static const jr::RecordShape kShape{"struct DecoderConfig",
                                      {"num_layers", "hidden_size", "num_attention_heads",
                                       "num_key_value_heads", "head_dim", "vocab_size"}};
  // Pointers stand in the same order as the names above, because the field index selects directly
  // from this array.
  std::uint64_t* fields[] = {&out.num_layers,          &out.hidden_size, &out.num_attention_heads,
                             &out.num_key_value_heads, &out.head_dim,    &out.vocab_size};
  return read_struct(kShape, v, {0, 1, 2, 3, 4, 5}, [&](std::size_t f, const jr::Value& x) -> R {
    return jr::read(x, *fields[f]);
  });
}

R read_value(const jr::Value& v, MelParams& out) {
  static const jr::RecordShape kShape{
      "struct MelParams", {"sample_rate", "n_fft", "hop_length", "n_mels", "fmin", "fmax"}};
  return read_struct(kShape, v, {0, 1, 2, 3, 4, 5}, [&](std::size_t f, const jr::Value& x) -> R {
    switch (f) {
      case 0:
        return jr::read(x, out.sample_rate);
      case 1:
        return jr::read(x, out.n_fft);
      case 2:
        return jr::read(x, out.hop_length);
      case 3:
        return jr::read(x, out.n_mels);
      case 4:
        return jr::read(x, out.fmin);
      default:
        return jr::read(x, out.fmax);
    }
  });
}

R read_value(const jr::Value& v, SpecialTokens& out) {
  static const jr::RecordShape kShape{
      "struct SpecialTokens",
      {"eos_token_ids", "pad_token_id", "im_start_token_id", "im_end_token_id",
       "audio_start_token_id", "audio_end_token_id", "audio_pad_token_id", "asr_text_token_id"}};
  // Slot 0 is a placeholder that keeps the indices aligned with the names; eos_token_ids is a list
  // and is read by the f == 0 branch below, so the null pointer is never dereferenced.
  std::int64_t* ids[] = {nullptr,
                         &out.pad_token_id,
                         &out.im_start_token_id,
                         &out.im_end_token_id,
                         &out.audio_start_token_id,
                         &out.audio_end_token_id,
                         &out.audio_pad_token_id,
                         &out.asr_text_token_id};
  // Index 7, asr_text_token_id, is not required, so a configuration without it keeps
  // kDefaultAsrTextTokenId.
  return read_struct(kShape, v, {0, 1, 2, 3, 4, 5, 6}, [&](std::size_t f, const jr::Value& x) -> R {
    return f == 0 ? jr::read(x, out.eos_token_ids) : jr::read(x, *ids[f]);
  });
}

R read_value(const jr::Value& v, EmbedDtype& out) {
  // The kind is checked before str is compared, so a number or null gives a type error rather than
  // an unknown-variant error.
  if (v.kind != jr::Value::Kind::String)
    return std::unexpected(jr::invalid_type(v, "variant identifier"));
  if (v.str == "float32") {
    out = EmbedDtype::Float32;
  } else if (v.str == "float16") {
    out = EmbedDtype::Float16;
  } else {
    auto e = jr::custom(fmt::format("unknown variant `{}`, expected `float32` or `float16`", v.str),
                        v.end);
    return std::unexpected(e);
  }
  return {};
}

}  // namespace

std::expected<Qwen3AsrConfig, std::string> parse_qwen3_asr_config(std::string_view text) {
  auto doc = jr::parse(text);
  if (!doc) return std::unexpected(doc.error().text());
  static const jr::RecordShape kShape{
      "struct Qwen3AsrConfig",
      {"encoder", "decoder", "mel", "special_tokens", "embed_tokens_dtype"}};
  Qwen3AsrConfig c;
  auto r = read_struct(kShape, *doc, {0, 1, 2, 3}, [&](std::size_t f, const jr::Value& x) -> R {
    switch (f) {
      case 0:
        return read_value(x, c.encoder);
      case 1:
        return read_value(x, c.decoder);
      case 2:
        return read_value(x, c.mel);
      case 3:
        return read_value(x, c.special_tokens);
      default:
        // An explicit null counts like an absent key and leaves the default, Float32.
        if (x.is_null()) return {};
        return read_value(x, c.embed_tokens_dtype);
    }
  });
  if (!r) return std::unexpected(r.error().text());
  return c;
}

// ---- embed_tokens.bin -------------------------------------------------------------------

std::expected<EmbedTable, TranscriptionError> read_embed_tokens(const fs::path& path,
                                                                std::uint64_t vocab_size,
                                                                std::uint64_t hidden_size,
                                                                EmbedDtype dtype) {
  const std::uint64_t elem = dtype == EmbedDtype::Float32 ? 4 : 2;
  // A product that overflows can never match a real file's size.
  std::uint64_t count = 0, expected = 0;
  // The checked multiplications keep a wrapped product from passing as a plausible size. Without
  // overflow, 1000 rows of 8 Float16 values give count 8000 and expected 16000.
  const bool overflow = __builtin_mul_overflow(vocab_size, hidden_size, &count) ||
                        __builtin_mul_overflow(count, elem, &expected);
  std::error_code ec;
  // With an error code, exists also returns false when the path cannot be examined, so that case
  // is reported as a missing model as well.
  if (!fs::exists(path, ec))
    return std::unexpected(TranscriptionError::model_not_found(
        fmt::format("Qwen3-ASR embedding file missing: {}", path.string())));
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  // Comparing the size first refuses a wrong file before its contents are read into memory.
  if (overflow || size != expected) {
    return std::unexpected(
        fmt::format("embed_tokens.bin size {} != expected {} ({}x{}, dtype={})", size,
                    overflow ? std::string("overflow") : std::to_string(expected), vocab_size,
                    hidden_size, embed_dtype_debug_name(dtype)));
  }
  auto bytes = core::fs::read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  // The file can change between the size query and the read, and the loops below index the buffer
  // by count without bounds checks, so the bytes actually read must match too.
  if (bytes->size() != expected) {
    return std::unexpected(fmt::format("embed_tokens.bin size {} != expected {} ({}x{}, dtype={})",
                                       bytes->size(), expected, vocab_size, hidden_size,
                                       embed_dtype_debug_name(dtype)));
  }
  EmbedTable t{static_cast<std::size_t>(vocab_size), static_cast<std::size_t>(hidden_size), {}};
  t.data.resize(count);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes->data());
  if (dtype == EmbedDtype::Float32) {
    for (std::size_t i = 0; i < count; ++i) {
      // Assembling the value byte by byte reads the file as little-endian on any host and needs no
      // alignment. The bytes 00 00 80 3F form 0x3F800000, which is 1.0.
      const std::uint32_t u = std::uint32_t(p[4 * i]) | std::uint32_t(p[4 * i + 1]) << 8 |
                              std::uint32_t(p[4 * i + 2]) << 16 | std::uint32_t(p[4 * i + 3]) << 24;
      t.data[i] = std::bit_cast<float>(u);
    }
  } else {
    // Two bytes per value, also little-endian: 00 3C forms 0x3C00, which widens to 1.0.
    for (std::size_t i = 0; i < count; ++i)
      t.data[i] = half_to_float(static_cast<std::uint16_t>(p[2 * i] | p[2 * i + 1] << 8));
  }
  log::info(kModelLogTarget, "Qwen3-ASR embedding cache loaded: [{}, {}]", t.rows, t.cols);
  return t;
}

// ---- sessions and loader ----------------------------------------------------------------

std::expected<onnx::Session, TranscriptionError> load_qwen3_asr_session(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec))
    return std::unexpected(TranscriptionError::model_not_found(
        fmt::format("Qwen3-ASR model file missing: {}", path.string())));
  std::optional<ExecutionProviderPreference> pref;
  // Settings that cannot be loaded, or that name no provider, do not fail the load; pref just
  // stays empty.
  if (auto s = settings_access().load(); s && s->execution_provider)
    pref = parse_execution_provider(*s->execution_provider);
  onnx::SessionConfig cfg;
  cfg.optimization_level = static_cast<GraphOptimizationLevel>(3);
  // Without a preference, ONNX Runtime picks a device by its maximum-performance policy. An
  // explicit Cpu choice matches neither branch and leaves the session configuration as it is.
  if (!pref) {
    cfg.ep_policy = OrtExecutionProviderDevicePolicy_MAX_PERFORMANCE;
  } else if (*pref != ExecutionProviderPreference::Cpu) {
    // This build offers no accelerated provider; the list is empty and nothing is appended.
    (void)build_execution_providers(*pref);
  }
  auto session = onnx::Session::from_file(path, cfg);
  if (!session) {
    return std::unexpected(fmt::format("Failed to load Qwen3-ASR session from {}: {}",
                                       path.string(), session.error().message));
  }
  return std::move(*session);
}

std::expected<Qwen3AsrModel, TranscriptionError> load_qwen3_asr_from_dir(const fs::path& dir) {
  const fs::path config_path = dir / "config.json";
  auto text = core::fs::read_file(config_path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", config_path.string(), text.error()));
  auto config = parse_qwen3_asr_config(*text);
  if (!config)
    return std::unexpected(fmt::format("parse {}: {}", config_path.string(), config.error()));
  // st refers into config, so it may be used only until config is moved into the result at the
  // end.
  const auto& st = config->special_tokens;
  // An empty end-of-sequence list is refused along with negative ids; 0 is accepted as an id.
  bool ids_ok = !st.eos_token_ids.empty();
  for (auto id : st.eos_token_ids) ids_ok = ids_ok && id >= 0;
  for (auto id :
       {st.pad_token_id, st.im_start_token_id, st.im_end_token_id, st.audio_start_token_id,
        st.audio_end_token_id, st.audio_pad_token_id, st.asr_text_token_id})
    ids_ok = ids_ok && id >= 0;
  if (!ids_ok)
    return std::unexpected("config.json: special_tokens contains negative or missing IDs");
  // compute_qwen3_log_mel uses compile-time sizes and never sees this configuration, so a model
  // made for another transform size, hop or band count must be refused here; it would otherwise
  // get features of the wrong shape or timing.
  if (config->mel.n_fft != 400 || config->mel.hop_length != 160 || config->mel.n_mels != 128)
    return std::unexpected("Qwen3-ASR config.json mel params do not match compiled-in constants");
  const fs::path tok_path = dir / "tokenizer.json";
  auto tok = tokenizer::Tokenizer::from_file(tok_path);
  if (!tok)
    return std::unexpected(
        fmt::format("Failed to load tokenizer from {}: {}", tok_path.string(), tok.error()));
  auto encoder = load_qwen3_asr_session(dir / "encoder.int4.onnx");
  if (!encoder) return std::unexpected(encoder.error());
  auto init = load_qwen3_asr_session(dir / "decoder_init.int4.onnx");
  if (!init) return std::unexpected(init.error());
  auto step = load_qwen3_asr_session(dir / "decoder_step.int4.onnx");
  if (!step) return std::unexpected(step.error());
  // The dimensions and element type come from the configuration, so the table is checked against
  // the model it belongs to.
  auto embed = read_embed_tokens(dir / "embed_tokens.bin", config->decoder.vocab_size,
                                 config->decoder.hidden_size, config->embed_tokens_dtype);
  if (!embed) return std::unexpected(embed.error());
  // The initialisers follow the member order of Qwen3AsrModel. The language prompt cache starts
  // empty. Each part is moved, so the locals must not be used after this.
  return Qwen3AsrModel{std::move(*tok),
                       std::move(*config),
                       std::move(*encoder),
                       std::move(*init),
                       std::move(*step),
                       std::move(*embed),
                       {}};
}

// The function-local static gives the whole process one cache, created on first use; C++ makes
// that initialisation thread-safe.
Qwen3ModelCache& qwen3_model_cache() {
  static Qwen3ModelCache cache;
  return cache;
}

std::expected<Qwen3ModelHandle, TranscriptionError> load_qwen3_asr_model(
    const std::string& model_id) {
  // The cache receives only this callable, so the id is looked at just when a load really runs. An
  // id absent from the registry and a model whose files are not found both end as model_not_found,
  // with different messages.
  return qwen3_model_cache().get_or_load([&]() -> std::expected<Qwen3AsrModel, TranscriptionError> {
    const auto* entry = models::lookup_model_descriptor(model_id);
    if (!entry)
      return std::unexpected(TranscriptionError::model_not_found(
          fmt::format("Qwen3-ASR model '{}' is not in the registry", model_id)));
    auto dir = transform::t5_grammar::locate_model_files(*entry);
    if (!dir)
      return std::unexpected(TranscriptionError::model_not_found(
          fmt::format("Qwen3-ASR model '{}' is not present on disk", model_id)));
    // Timing starts after the lookup, so the logged seconds cover reading the directory only; a
    // failed load returns before the log line.
    const auto start = std::chrono::steady_clock::now();
    auto m = load_qwen3_asr_from_dir(*dir);
    if (!m) return m;
    const float secs =
        std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
    log::info(kLogTarget, "Qwen3-ASR model '{}' loaded in {:.1f}s", model_id, secs);
    return m;
  });
}

}  // namespace murmurline::transcription::qwen3_asr
