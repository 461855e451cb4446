/*
 * Puts the two Parakeet models behind the common engine interface. A shared base takes a handle to
 * the resident model from a cache, and each engine locks that model's mutex for a whole
 * transcription, so engines holding the same model take turns. load() must succeed before
 * transcribe() is called, because transcribe() works through the handle that load() stores. The
 * TDT text is returned as it comes, while the end-of-utterance text is first made into a sentence.
 */
#include "transcription/parakeet/engine.hpp"

#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "core/log.hpp"
#include "murmur_base/text.hpp"
#include "onnx/runtime.hpp"
#include "transcription/onnx_generic.hpp"
#include "transcription/parakeet/loader.hpp"

namespace murmurline::transcription::parakeet {
namespace {
constexpr const char* kOnnxTarget = "murmurline_lib::transcription::onnx_backend";

// What both Parakeet engines share: the runtime, the log line, normalised samples, the cache.
template <typename Cache>
class ResidentEngine : public Engine {
 public:
  ResidentEngine(std::string model_id, OnnxBackendKind kind, Cache& cache)
      : model_id_(std::move(model_id)), kind_(kind), cache_(cache) {}
  std::expected<void, TranscriptionError> available() const override {
    if (!onnx::ort_available()) return std::unexpected(ort_unavailable_error());
    return {};
  }
  std::string backend_line(const TranscribeOptions&) const override {
    return fmt::format("{} (model: {})", onnx_backend_label(kind_), model_id_);
  }
  bool wants_peak_normalised() const override { return true; }
  // The handle is replaced only on success, so a failed load leaves an earlier one in place.
  std::expected<void, TranscriptionError> load() override {
    auto handle = cache_.get_resident_model(model_id_);
    if (!handle) return std::unexpected(handle.error());
    handle_ = std::move(*handle);
    return {};
  }

 protected:
  std::string model_id_;
  OnnxBackendKind kind_;
  // Held by reference, so the cache must outlive the engine.
  Cache& cache_;
  typename Cache::Handle handle_;
};

class TdtEngine final : public ResidentEngine<TdtModelCache> {
 public:
  explicit TdtEngine(std::string model_id)
      : ResidentEngine(std::move(model_id), OnnxBackendKind::ParakeetV3, tdt_model_cache()) {}
  TranscribeResult transcribe(std::vector<float> samples, const TranscribeOptions&) override {
    std::lock_guard lock(handle_->mutex);
    auto r = parakeet_tdt_transcribe(handle_->model, std::move(samples), 16000);
    if (!r) return std::unexpected(parakeet_failure("Transcription failed: ", r.error()));
    // The level is asked first so that the list is not built when nobody will see it.
    if (!r->words.empty() && core::log::enabled(core::log::Level::Debug)) {
      std::string list = "[";
      for (std::size_t i = 0; i < r->words.size(); ++i) {
        if (i) list += ", ";
        list += murmur::base::debug_quote(r->words[i].text);
      }
      core::log::debug(kOnnxTarget, "Parakeet tokens: {}", list + "]");
    }
    return std::move(r->text);
  }
};

class EouEngine final : public ResidentEngine<EouModelCache> {
 public:
  explicit EouEngine(std::string model_id)
      : ResidentEngine(std::move(model_id), OnnxBackendKind::ParakeetEOU, eou_model_cache()) {}
  TranscribeResult transcribe(std::vector<float> samples, const TranscribeOptions&) override {
    std::lock_guard lock(handle_->mutex);
    auto raw = parakeet_eou_transcribe_recording(handle_->model, samples);
    if (!raw) return std::unexpected(raw.error());
    return clean_eou_text(*raw);
  }
};

// Splits on white space, joins with one space.
std::string squeeze_spaces(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // The word is [i, j). It is empty only when white space ran to the end, and then no joining
    // space is added.
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(i, j - i));
    }
    i = j;
  }
  return out;
}
}  // namespace

std::unique_ptr<Engine> make_tdt_engine(const std::string& model_id) {
  return std::make_unique<TdtEngine>(model_id);
}
std::unique_ptr<Engine> make_eou_engine(const std::string& model_id) {
  return std::make_unique<EouEngine>(model_id);
}

std::string clean_eou_text(std::string_view raw) {
  std::string s(raw);
  // The search starts from the front after each cut, so a marker formed by two joined remains is
  // removed too.
  for (std::size_t p; (p = s.find("[EOU]")) != std::string::npos;) s.erase(p, 5);
  // "▁" takes three bytes in UTF-8, hence the length 3.
  for (std::size_t p; (p = s.find("\u2581")) != std::string::npos;) s.replace(p, 3, " ");
  std::string out = squeeze_spaces(s);
  // Text with nothing left stays empty instead of becoming a lone full stop, and the code below
  // needs a first and a last character.
  if (out.empty()) return out;
  // Upper-case the first character; the vocabulary's letters are ASCII or Latin-1 here.
  const auto c0 = static_cast<unsigned char>(out[0]);
  if (c0 < 0x80) {
    out[0] = static_cast<char>(std::toupper(c0));
  } else if (out.starts_with("\u00DF")) {
    // "ß" becomes two letters; both forms take two bytes.
    out.replace(0, 2, "SS");
  } else if (c0 == 0xC3 && out.size() > 1) {
    const auto c1 = static_cast<unsigned char>(out[1]);
    // These letters are 0xC3 and a second byte, with the capital 0x20 lower: "é" (C3 A9) becomes
    // "É" (C3 89). 0xB7 is the division sign, and "ÿ" (0xBF) is left out because its capital is
    // not in Latin-1.
    if (c1 >= 0xA0 && c1 <= 0xBE && c1 != 0xB7) out[1] = static_cast<char>(c1 - 0x20);
  }
  const char last = out.back();
  // Taken together, "▁hello▁world[EOU]" comes out as "Hello world."
  if (last != '.' && last != '!' && last != '?') out += '.';
  return out;
}

}  // namespace murmurline::transcription::parakeet
