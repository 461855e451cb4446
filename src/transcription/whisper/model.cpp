/*
 * Builds a ready model from a directory, stopping at the first step that fails: the maths library,
 * the config, the tokenizer, the weights, then the network. The config has to be parsed before the
 * network is built, because it supplies the shapes the weights are checked against. The format of
 * the weight file decides the network's kind, and a GGUF file is preferred to safetensors. Nothing
 * is kept between calls; the caller owns the result.
 */
#include "transcription/whisper/model.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "murmur_base/text.hpp"

namespace murmurline::transcription::whisper {
namespace fs = std::filesystem;
namespace log = core::log;
namespace {

std::expected<std::string, std::string> read_text(const fs::path& p) {
  std::error_code ec;
  // Opening a directory as a stream can succeed and fail only on reading, so it is turned away
  // first with the system's own text.
  if (fs::is_directory(p, ec)) return std::unexpected(murmur::base::os_error_text(EISDIR));
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    // Saved at once, before another call can overwrite errno.
    const int err = errno;
    return std::unexpected(murmur::base::os_error_text(err));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed"));
  std::string s = std::move(ss).str();
  if (!core::valid_utf8(s))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return s;
}

// "x.gguf" -> true; ".gguf", "x.GGUF", "x.gguf.partial" -> false.
bool gguf_name(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "gguf";
}

bool exists_followed(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec)) && !ec;
}

}  // namespace

WhisperError whisper_tokenizer_load_error(const fs::path& path, const std::string& error) {
  return WhisperError(fmt::format("Failed to load tokenizer from {}: {}", path.string(), error));
}

std::expected<LoadedWhisperModel, WhisperError> load_whisper_model(const fs::path& dir,
                                                                   const tensor::Device&) {
  log::debug(kTarget, "Loading Whisper model from {}", dir.string());
  // Comes first, so that a machine without a usable maths library fails before any file is read.
  if (auto maths = tensor::load_blas(); !maths) return std::unexpected(WhisperError(maths.error()));
  const fs::path config_path = dir / "config.json";
  const fs::path tokenizer_path = dir / "tokenizer.json";

  // The message names the file and the reason goes into the cause, which is lost if this error is
  // later worded into another.
  auto text = read_text(config_path);
  if (!text)
    return std::unexpected(WhisperError(
        fmt::format("Failed to read config file: {}", config_path.string()), text.error()));
  auto config = parse_whisper_config(*text);
  if (!config)
    return std::unexpected(WhisperError(
        fmt::format("Failed to parse config file: {}", config_path.string()), config.error()));

  auto tok = tokenizer::Tokenizer::from_file(tokenizer_path);
  if (!tok) return std::unexpected(whisper_tokenizer_load_error(tokenizer_path, tok.error()));

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(WhisperError(murmur::base::os_error_text(ec)));
  std::optional<fs::path> gguf;
  // Directory order is unspecified, so with several GGUF files any of them may be taken. An error
  // part way ends the search, and with no match by then model.safetensors is tried.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (gguf_name(it->path())) {
      gguf = it->path();
      break;
    }
  }

  // A placeholder, as the type must hold something: the branches below either assign source or
  // return.
  std::expected<tensor::WeightSource, std::string> source = std::unexpected(std::string());
  WhisperNetwork::Kind kind = WhisperNetwork::Kind::Full;
  if (gguf) {
    log::debug(kTarget, "Loading quantized GGUF Whisper model from {}", gguf->string());
    source = tensor::open_gguf(*gguf);
    // Quantized lets the network keep matrices in their stored type; Full expands them to 32-bit
    // floats.
    kind = WhisperNetwork::Kind::Quantized;
  } else if (const fs::path st = dir / "model.safetensors"; exists_followed(st)) {
    log::debug(kTarget, "Loading safetensors Whisper model from {}", st.string());
    source = tensor::open_safetensors(st);
    kind = WhisperNetwork::Kind::Full;
  } else {
    return std::unexpected(WhisperError(fmt::format(
        "No model file found in {}. Expected .gguf or model.safetensors file", dir.string())));
  }
  if (!source) return std::unexpected(WhisperError(source.error()));
  // source ends with this function. Matrices left in their stored form hold on to the file
  // themselves, so the network can outlive it.
  auto network = WhisperNetwork::build(*source, *config, kind);
  if (!network) return std::unexpected(WhisperError(network.error()));
  log::debug(kTarget, "Whisper model loaded successfully");
  return LoadedWhisperModel(std::move(*network), std::move(*tok), std::move(*config), dir);
}

}  // namespace murmurline::transcription::whisper
