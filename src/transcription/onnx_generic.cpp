/*
 * Runs ONNX speech models through one session slot shared by the whole process. Loading resolves
 * the model folder, picks a file, builds the session with an optional tokenizer and puts them in
 * the slot; transcribing borrows that entry, feeds the samples in the layout the backend kind
 * needs and turns the output tensor into text. One mutex guards the slot during both loading and
 * inference, so these wait for each other. A load must succeed before the first transcription,
 * which otherwise fails with "No session".
 */
#include "transcription/onnx_generic.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/log.hpp"
#include "onnx/runtime.hpp"
#include "transcription/execution_provider.hpp"
#include "transcription/onnx_model_dir.hpp"
#include "transcription/settings_access.hpp"

namespace murmurline::transcription {
namespace fs = std::filesystem;
namespace {
constexpr const char* kOnnxBackendTarget = "murmurline_lib::transcription::onnx_backend";

// Holds only the model id and kind; the session itself lives in the shared slot. Loading an engine
// with another id replaces the entry, so load() must have put this engine's model there before
// transcribe() runs.
class OnnxGenericEngine final : public Engine {
 public:
  OnnxGenericEngine(std::string model_id, OnnxBackendKind kind)
      : model_id_(std::move(model_id)), kind_(kind) {}
  std::expected<void, TranscriptionError> available() const override {
    if (!onnx::ort_available()) return std::unexpected(ort_unavailable_error());
    return {};
  }
  std::string backend_line(const TranscribeOptions&) const override {
    return fmt::format("{} (model: {})", onnx_backend_label(kind_), model_id_);
  }
  bool wants_peak_normalised() const override { return true; }
  std::expected<void, TranscriptionError> load() override {
    if (kind_ == OnnxBackendKind::ParakeetV2)
      core::log::warn(kOnnxBackendTarget, "⚠️ Using deprecated Parakeet v2 backend");
    return create_onnx_session(model_id_);
  }
  TranscribeResult transcribe(std::vector<float> samples, const TranscribeOptions&) override {
    // Capturing samples by reference is sound because with_onnx_session calls the function before
    // it returns.
    return with_onnx_session(
        [&](const OnnxSessionEntry& e) -> std::expected<std::string, std::string> {
          switch (kind_) {
            case OnnxBackendKind::ParakeetV2:
              return run_onnx_encoder_audio_signal(e, samples);
            case OnnxBackendKind::WhisperOnnx:
              return run_onnx_mel_model(e, samples);
            // Kinds without a runner of their own use the generic one, which finds the input name
            // by itself.
            default:
              return run_onnx_generic_model(e, samples);
          }
        });
  }

 private:
  std::string model_id_;
  OnnxBackendKind kind_;
};

constexpr const char* kTarget = "murmurline_lib::transcription::onnx_backend";

// The mutex guards entry; hold it for each read or write, and for as long as a reference into the
// entry is in use.
struct Slot {
  std::mutex mutex;
  std::optional<OnnxSessionEntry> entry;
};
Slot& slot() {
  // Built on first use, and the language makes that first construction thread-safe.
  static Slot s;
  return s;
}

// Settings that fail to load, an unset provider and an unrecognised name all give nullopt, so a
// bad stored value behaves like no preference and does not stop the load.
std::optional<ExecutionProviderPreference> generic_preference() {
  auto s = settings_access().load();
  if (!s || !s->execution_provider) return std::nullopt;
  return parse_execution_provider(*s->execution_provider);
}

struct CustomStamp {
  std::optional<std::string> path;
  fs::file_time_type mtime{};
  std::uintmax_t size = 0;
};
// Fills in only the path; it stays empty when the settings cannot be read or name no custom model,
// and entry_current then rejects the resident entry.
CustomStamp custom_stamp() {
  CustomStamp st;
  auto s = settings_access().load();
  if (!s || !s->custom_model_path) return st;
  st.path = *s->custom_model_path;
  return st;
}
// Failures become zero values instead of errors. A file that vanished after it was stamped
// therefore no longer matches its stored time and size.
void stat_file(const fs::path& p, fs::file_time_type& mtime, std::uintmax_t& size) {
  std::error_code ec;
  mtime = fs::last_write_time(p, ec);
  if (ec) mtime = {};
  size = fs::file_size(p, ec);
  if (ec) size = 0;
}

// Whether the resident entry still answers for `model_id`.
bool entry_current(const OnnxSessionEntry& e, const std::string& model_id) {
  if (e.model_id != model_id) return false;
  // Other ids name a fixed model, so the id alone settles it. "custom" stays the same while the
  // user changes the folder or the file behind it, hence the further checks.
  if (model_id != "custom") return true;
  auto st = custom_stamp();
  if (!st.path || e.model_dir != fs::path(*st.path)) return false;
  fs::file_time_type mtime;
  std::uintmax_t size;
  stat_file(e.model_file, mtime, size);
  // Time and size together detect a file replaced in place under the same path.
  return mtime == e.custom_mtime && size == e.custom_size;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> q;
  for (auto& n : names) q.push_back(fmt::format("\"{}\"", n));
  return fmt::format("[{}]", fmt::join(q, ", "));
}

std::expected<std::string, std::string> decode_ids(const std::vector<std::int64_t>& ids,
                                                   const std::optional<tokenizer::Tokenizer>& tok) {
  // Without a tokenizer the ids themselves become the text: 5 and 9 give "Tokens: [5, 9]".
  if (!tok) return fmt::format("Tokens: [{}]", fmt::join(ids, ", "));
  std::vector<std::uint32_t> low;
  low.reserve(ids.size());
  // Keeps the low 32 bits, so a negative id wraps instead of failing: -1 becomes 4294967295.
  for (auto id : ids)
    low.push_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(id) & 0xFFFFFFFFu));
  // A decoder exception is turned into an error value here, as callers expect failures through
  // std::expected.
  try {
    return tok->decode(low, true);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Tokenizer decode error: {}", e.what()));
  }
}

}  // namespace

// Known names win in the order listed, so model.onnx is taken even when encoder.onnx lies beside
// it. Only when none exists is the folder searched, without its subfolders.
std::expected<fs::path, TranscriptionError> choose_onnx_model_file(const fs::path& dir) {
  for (const char* name :
       {"model.onnx", "encoder.onnx", "model_quantized.onnx", "model_fp16.onnx"}) {
    std::error_code ec;
    if (fs::exists(dir / name, ec)) return dir / name;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  // Name order, so the choice does not depend on how the file system lists entries.
  std::vector<fs::path> candidates;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    if (it->path().extension() == ".onnx") candidates.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop before the
  // check inside it; this check catches that case.
  if (ec) return std::unexpected(ec.message());
  if (candidates.empty())
    return std::unexpected(
        TranscriptionError::model_not_found(fmt::format("No ONNX file found in {}", dir.string())));
  return *std::min_element(candidates.begin(), candidates.end());
}

std::expected<void, TranscriptionError> create_onnx_session(const std::string& model_id) {
  if (!onnx::ort_available())
    return std::unexpected(TranscriptionError::runtime_unavailable(onnx::kNotAvailable));
  auto& s = slot();
  // Held for the whole load. A second caller for the same model waits here, then finds the entry
  // current and returns without loading again.
  std::lock_guard lock(s.mutex);
  if (s.entry && entry_current(*s.entry, model_id)) return {};

  // From here on each failure returns before the slot is assigned, so the previous entry stays
  // usable.
  auto dir = resolve_onnx_model_dir(model_id);
  if (!dir) return std::unexpected(dir.error());
  core::log::debug(kTarget, "Loading ONNX model from: {}", dir->string());
  auto file = choose_onnx_model_file(*dir);
  if (!file) return std::unexpected(file.error());
  core::log::debug(kTarget, "Found ONNX file: {}", file->string());

  auto pref = generic_preference();
  core::log::info(kTarget,
                  "[onnx_backend] Session creation: ep_preference={} (None = ort auto-device)",
                  debug_preference(pref));
  onnx::SessionConfig config;
  config.optimization_level = ORT_ENABLE_LAYOUT;
  // Only a missing preference sets the policy here. An explicit choice, CPU included, leaves the
  // config's own default in place.
  if (!pref) {
    config.ep_policy = OrtExecutionProviderDevicePolicy_MAX_PERFORMANCE;
  } else if (*pref != ExecutionProviderPreference::Cpu) {
    // The list is empty in this build: nothing to append.
    (void)build_execution_providers(*pref);
  }
  auto session = onnx::Session::from_file(*file, config);
  if (!session)
    return std::unexpected(fmt::format("Failed to load ONNX model: {}", session.error().message));
  core::log::debug(kTarget, "ONNX session created: {}", kCpuStatusMessage);

  std::optional<tokenizer::Tokenizer> tok;
  fs::path tok_path = *dir / "tokenizer.json";
  std::error_code ec;
  // A missing tokenizer is accepted and leads to the plain id listing, but one that exists and
  // cannot be read fails the load.
  if (fs::exists(tok_path, ec)) {
    auto t = tokenizer::Tokenizer::from_file(tok_path);
    if (!t) return std::unexpected(fmt::format("Failed to load tokenizer: {}", t.error()));
    tok = std::move(*t);
  } else {
    core::log::warn(kTarget, "⚠️ No tokenizer.json found, using default decoding");
  }

  OnnxSessionEntry entry{model_id, *file, *dir, std::move(*session), std::move(tok)};
  // Only custom models are stamped, as entry_current reads these two fields for no other id.
  if (model_id == "custom") stat_file(*file, entry.custom_mtime, entry.custom_size);
  // The old session is released only by this assignment, so during a switch both models are in
  // memory for a while.
  s.entry = std::move(entry);
  return {};
}

// Calls fn with the slot locked. It must not call back into the functions here that lock the slot,
// since the mutex is not recursive and the thread would block itself, and it must not keep the
// reference after returning.
std::expected<std::string, std::string> with_onnx_session(
    const std::function<std::expected<std::string, std::string>(const OnnxSessionEntry&)>& fn) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.entry) return std::unexpected(std::string("No session"));
  return fn(*s.entry);
}

void clear_onnx_session_slot() {
  auto& s = slot();
  // Waits for a running load or transcription to finish, so a session is not destroyed while in
  // use.
  std::lock_guard lock(s.mutex);
  s.entry.reset();
}

std::optional<std::string> onnx_session_model_id() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.entry) return std::nullopt;
  return s.entry->model_id;
}

// Accepts two kinds of output: 64-bit integers are taken as finished token ids, while anything
// else is read as float scores and reduced to the best index along the last axis.
std::expected<std::string, std::string> extract_output_ids(
    const onnx::Tensor& output, const std::optional<tokenizer::Tokenizer>& tok) {
  if (output.element_type() == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
    auto ids = output.to_i64();
    if (!ids)
      return std::unexpected(
          fmt::format("Failed to extract output tensor: {}", ids.error().message));
    return decode_ids(*ids, tok);
  }
  auto scores = output.f32_view();
  if (!scores)
    return std::unexpected(
        fmt::format("Failed to extract output tensor: {}", scores.error().message));
  auto shape = output.shape();
  if (shape.size() < 2)
    return std::unexpected(fmt::format("Unexpected output shape: [{}]", fmt::join(shape, ", ")));
  std::vector<std::int64_t> ids;
  auto v = static_cast<std::size_t>(std::max<std::int64_t>(shape.back(), 0));
  // A zero-width last axis has no scores to choose from: no ids.
  if (v > 0) {
    // All axes before the last are flattened into rows: shape {1, 3, 4} holds 12 scores, so v is 4
    // and 3 ids come out. Repeated ids are kept.
    std::size_t rows = scores->size() / v;
    for (std::size_t r = 0; r < rows; ++r) {
      const float* row = scores->data() + r * v;
      std::size_t best = 0;
      // On a tie the later index wins, because of >=: scores 0.1, 0.7, 0.7 give 2. A row of
      // nothing but NaN gives 0.
      for (std::size_t k = 1; k < v; ++k) {
        // NaN never wins, and never stops a later finite value from winning.
        if (row[k] >= row[best] || (std::isnan(row[best]) && !std::isnan(row[k]))) best = k;
      }
      ids.push_back(static_cast<std::int64_t>(best));
    }
  }
  return decode_ids(ids, tok);
}

std::expected<std::string, std::string> run_onnx_generic_model(const OnnxSessionEntry& e,
                                                               std::span<const float> samples) {
  auto names = e.session.input_names();
  core::log::debug(kTarget, "🔍 Model inputs: {}", quoted_list(names));
  // Used when no input name contains one of the words below; otherwise the first match in the
  // model's own order wins.
  std::string input = "input";
  for (auto& n : names) {
    if (n.find("audio") != std::string::npos || n.find("input") != std::string::npos ||
        n.find("mel") != std::string::npos) {
      input = n;
      break;
    }
  }
  // A batch of one: 16000 samples become shape {1, 16000}.
  auto x = onnx::Tensor::f32(samples, {1, static_cast<std::int64_t>(samples.size())});
  if (!x) return std::unexpected(x.error().message);
  auto outputs = e.session.output_names();
  if (outputs.empty()) return std::unexpected(std::string("No outputs from model"));
  // Asks for the first declared output only, whatever its name.
  auto out = e.session.run({{input, &*x}}, {outputs.front()});
  if (!out) return std::unexpected(out.error().message);
  if (out->empty()) return std::unexpected(std::string("No outputs from model"));
  return extract_output_ids(out->at(0), e.tokenizer);
}

namespace {
// Tries two output names in order, since models of one kind may use either. The tensor belongs to
// out, and the text is built before out goes away.
std::expected<std::string, std::string> pick_output(
    onnx::Outputs& out, const char* first, const char* second,
    const std::optional<tokenizer::Tokenizer>& tok) {
  const onnx::Tensor* t = out.find(first);
  if (!t) t = out.find(second);
  if (!t) return std::unexpected(std::string("No output tensor found"));
  return extract_output_ids(*t, tok);
}
}  // namespace

std::expected<std::string, std::string> run_onnx_encoder_audio_signal(
    const OnnxSessionEntry& e, std::span<const float> samples) {
  auto n = static_cast<std::int64_t>(samples.size());
  auto audio = onnx::Tensor::f32(samples, {1, n});
  // One length per batch item, so a single element holding the sample count.
  std::int64_t len[] = {n};
  auto length = onnx::Tensor::i64(len, {1});
  // Reports the error of the tensor that failed, the audio one first if both did.
  if (!audio || !length)
    return std::unexpected(audio ? length.error().message : audio.error().message);
  auto out = e.session.run({{"audio_signal", &*audio}, {"length", &*length}});
  if (!out) return std::unexpected(out.error().message);
  return pick_output(*out, "logprobs", "output", e.tokenizer);
}

std::expected<std::string, std::string> run_onnx_mel_model(const OnnxSessionEntry& e,
                                                           std::span<const float> samples) {
  // Whole blocks of 160 samples only: 16100 samples give 100 frames and the last 100 samples are
  // dropped. Fewer than 160 give no frames.
  const std::size_t t = samples.size() / 160;
  std::vector<float> frames(t);
  for (std::size_t f = 0; f < t; ++f) {
    float sum = 0.f;
    for (std::size_t i = 0; i < 160; ++i) sum += samples[f * 160 + i] * samples[f * 160 + i];
    // The small constant keeps silence finite: a block of zeros gives about -23.03 instead of
    // minus infinity.
    frames[f] = std::log(sum / 160.f + 1e-10f);
  }
  std::vector<float> mel(80 * t);
  // Each of the 80 rows receives the same frame energies. Rows lie one after another, as shape {1,
  // 80, t} needs: with t = 100, row 2 starts at index 200.
  for (std::size_t r = 0; r < 80; ++r) std::copy(frames.begin(), frames.end(), mel.begin() + r * t);
  auto x = onnx::Tensor::f32(mel, {1, 80, static_cast<std::int64_t>(t)});
  if (!x) return std::unexpected(x.error().message);
  auto out = e.session.run({{"mel", &*x}});
  if (!out) return std::unexpected(out.error().message);
  return pick_output(*out, "sequences", "output_ids", e.tokenizer);
}

TranscriptionError ort_unavailable_error() {
  const std::string sentence = kOrtUnavailableForPreload;
  // An empty cause means there is no load failure to quote, so the fixed sentence stands alone.
  const std::string cause = onnx::load_failure();
  if (cause.empty()) return TranscriptionError::runtime_unavailable(sentence);
  return TranscriptionError::runtime_unavailable(
      fmt::format("{} The runtime library could not be loaded: {}", sentence, cause));
}

std::unique_ptr<Engine> make_onnx_generic_engine(const std::string& model_id,
                                                 OnnxBackendKind kind) {
  // Construction loads nothing; the session is created by load().
  return std::make_unique<OnnxGenericEngine>(model_id, kind);
}

}  // namespace murmurline::transcription
