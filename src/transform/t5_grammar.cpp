/*
 * Corrects text with a T5 encoder/decoder pair and keeps the loaded model in a process-wide slot.
 * A correction resolves the selected model id to a catalogue entry, locks the slot, loads the
 * model if the slot holds another one, encodes the text once and then picks output tokens one by
 * one. Preloading takes the same path but stops after the load. Failures come back as error
 * strings, and the slot's mutex must stay locked for as long as the model is in use.
 */
#include "transform/t5_grammar.hpp"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "core/log.hpp"
#include "murmur_base/utf8.hpp"
#include "onnx/runtime.hpp"
#include "settings/settings.hpp"
#include "tokenizer/unicode.hpp"

namespace murmurline::transform::t5_grammar {
namespace {

namespace fs = std::filesystem;
namespace log = core::log;
constexpr const char* kTarget = "murmurline_lib::transform::t5_grammar";
// Ids 0 and 1 frame the decoded sequence: decoding starts from 0 and stops at 1. correct_with()
// drops both by keeping ids from 2 up, so a change here must be matched there.
constexpr std::int64_t kStartId = 0;
constexpr std::int64_t kEndId = 1;

// The model may be read, replaced or reset only while the mutex is held; pointers into it are
// valid no longer than that.
struct Slot {
  std::mutex mutex;
  std::optional<T5GrammarModel> model;
};
Slot& grammar_model_slot() {
  static Slot slot;
  return slot;
}

using murmur::base::unicode_white_space;

std::string trim_unicode(const std::string& s) {
  return std::string(murmur::base::trim_unicode(s));
}

// `what` ("encoder" or "decoder") appears only in the error text, to tell which of the two files
// failed.
std::expected<onnx::Session, std::string> open_session(const fs::path& path, const char* what) {
  onnx::SessionConfig config;
  config.optimization_level = static_cast<GraphOptimizationLevel>(3);
  // Surfaces a missing runtime library as a value rather than a failure deep in the load.
  if (auto opts = onnx::make_session_options(config); !opts)
    return std::unexpected(
        fmt::format("Failed to create session builder: {}", opts.error().message));
  auto s = onnx::Session::from_file(path, config);
  if (!s)
    return std::unexpected(
        fmt::format("Failed to load {} from {}: {}", what, path.string(), s.error().message));
  return std::move(*s);
}

// Acquire under `lock`: reuse the slot's model of the same id, or load and replace it.
std::expected<T5GrammarModel*, std::string> acquire(Slot& slot,
                                                    const models::ModelDescriptor& entry) {
  // The id alone decides on reuse, so files changed on disk are not picked up until the model is
  // unloaded or another one is selected.
  if (slot.model && slot.model->model_id == entry.id) return &*slot.model;
  // The new model is loaded before the old one is dropped. A failed load thus leaves the old model
  // in the slot, and during a switch both are in memory.
  auto loaded = load_t5_grammar_model(entry);
  if (!loaded) return std::unexpected(loaded.error());
  slot.model.reset();
  slot.model.emplace(std::move(*loaded));
  return &*slot.model;
}

// The caller must hold the slot's mutex, because `m` lives in the slot. The encoder runs once; the
// decoder then runs once per output token on the whole sequence so far, with no cached state. For
// example, [0] yields 37, [0, 37] yields 1, the loop stops, and only 37 is turned into text.
std::expected<std::string, std::string> correct_with(T5GrammarModel& m, const std::string& text) {
  std::vector<std::uint32_t> ids32;
  try {
    ids32 = m.tokenizer.encode(text, true);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Tokenization failed: {}", e.what()));
  }
  const auto n = static_cast<std::int64_t>(ids32.size());
  std::vector<std::int64_t> ids(ids32.begin(), ids32.end());
  // One sequence without padding, so each position is marked as real. The same mask goes to the
  // encoder and, at each step, to the decoder.
  std::vector<std::int64_t> mask(ids.size(), 1);

  auto input_ids = onnx::Tensor::i64(ids, {1, n});
  if (!input_ids)
    return std::unexpected(fmt::format("Input tensor error: {}", input_ids.error().message));
  auto attention = onnx::Tensor::i64(mask, {1, n});
  if (!attention)
    return std::unexpected(
        fmt::format("Attention mask tensor error: {}", attention.error().message));
  // Names are read from the model but tensors are bound by position: ids first, mask second. An
  // encoder that lists its inputs the other way round would get them swapped.
  const auto& enc_in = m.encoder.inputs();
  if (enc_in.size() < 2)
    return std::unexpected(
        std::string("Encoder inference failed: the encoder takes fewer than two inputs"));
  auto enc_out = m.encoder.run({{enc_in[0].name, &*input_ids}, {enc_in[1].name, &*attention}}, {});
  if (!enc_out)
    return std::unexpected(fmt::format("Encoder inference failed: {}", enc_out.error().message));
  if (enc_out->size() == 0)
    return std::unexpected(std::string("Failed to extract encoder output: no outputs"));
  // Copied out once, since the values are fed to the decoder again at each step.
  auto hidden = enc_out->at(0).to_f32();
  if (!hidden)
    return std::unexpected(
        fmt::format("Failed to extract encoder output: {}", hidden.error().message));
  std::vector<std::int64_t> hidden_shape = enc_out->at(0).shape();
  if (hidden_shape.size() != 3)
    return std::unexpected(fmt::format("Expected 3D encoder output, got {}D", hidden_shape.size()));

  // Bound by position as well: decoder ids, encoder mask, encoder output.
  const auto& dec_in = m.decoder.inputs();
  if (dec_in.size() < 3)
    return std::unexpected(
        std::string("Init decoder inference failed: the decoder takes fewer than three inputs"));
  std::vector<std::int64_t> seq{kStartId};
  // Reaching the step limit isn't an error: decoding just ends, and the tokens chosen so far
  // become the result.
  for (int step = 0; step < kMaxDecodeSteps; ++step) {
    auto enc_t = onnx::Tensor::f32(*hidden, hidden_shape);
    if (!enc_t)
      return std::unexpected(fmt::format("Encoder output tensor error: {}", enc_t.error().message));
    auto mask_t = onnx::Tensor::i64(mask, {1, n});
    if (!mask_t)
      return std::unexpected(fmt::format("Encoder mask tensor error: {}", mask_t.error().message));
    // The only decoder input that changes between steps; it grows by one id each time.
    auto dec_ids = onnx::Tensor::i64(seq, {1, static_cast<std::int64_t>(seq.size())});
    if (!dec_ids)
      return std::unexpected(
          fmt::format("Decoder input tensor error: {}", dec_ids.error().message));
    auto out = m.decoder.run(
        {{dec_in[0].name, &*dec_ids}, {dec_in[1].name, &*mask_t}, {dec_in[2].name, &*enc_t}}, {});
    if (!out)
      return std::unexpected(fmt::format("Init decoder inference failed: {}", out.error().message));
    if (out->size() == 0)
      return std::unexpected(
          std::string("Failed to extract logits: the decoder returned no outputs"));
    auto logits = out->at(0).f32_view();
    if (!logits)
      return std::unexpected(fmt::format("Failed to extract logits: {}", logits.error().message));
    std::vector<std::int64_t> shape = out->at(0).shape();
    if (shape.size() != 3)
      return std::unexpected(fmt::format("Expected 3D logits, got {}D", shape.size()));
    // The logits are read as [batch, positions, vocabulary] with a batch of one, so t positions of
    // v scores lie one after the other.
    const std::int64_t t = shape[1], v = shape[2];
    if (t <= 0)
      return std::unexpected(std::string("Failed to extract logits: the logits hold no position"));
    // Checked before slicing: a short buffer would otherwise be read past its end.
    if (v < 0 || logits->size() < static_cast<std::size_t>(t * v))
      return std::unexpected(fmt::format(
          "Failed to extract logits: {} values, expected at least {}", logits->size(), t * v));
    // Only the last position predicts the next token. With t = 3 and v = 100 the slice starts at
    // 200 and holds 100 scores. With v = 0 it is empty, which greedy_next_id() answers with the
    // end id, so decoding stops.
    auto next = greedy_next_id(
        logits->subspan(static_cast<std::size_t>((t - 1) * v), static_cast<std::size_t>(v)));
    if (!next) return std::unexpected(fmt::format("Failed to extract logits: {}", next.error()));
    seq.push_back(*next);
    if (*next == kEndId) break;
  }

  // Removes the start and end ids before decoding. If the end id was the first choice, nothing is
  // kept and the tokenizer gets an empty list.
  std::vector<std::uint32_t> kept;
  for (std::int64_t id : seq)
    if (id >= 2) kept.push_back(static_cast<std::uint32_t>(id));
  std::string decoded;
  try {
    decoded = m.tokenizer.decode(kept, true);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Decoding failed: {}", e.what()));
  }
  return trim_unicode(decoded);
}

}  // namespace

std::optional<fs::path> locate_model_files(const models::ModelDescriptor& entry) {
  if (entry.bundled) return models::bundled_resources_dir(entry.bundled_rel);
  auto cache = models::hf_hub_cache_dir();
  if (!cache) return std::nullopt;
  return models::find_hf_snapshot_dir(*cache, entry.repo_id);
}

std::string selected_transform_model_id() {
  auto s = settings::load_settings();
  if (!s || !s->transform_model) return "t5-mini-grammar";
  return *s->transform_model;
}

// Builds the whole model or returns an error; it doesn't touch the slot, so acquire() can call it
// while the old model is still there. The registry entry is checked before any file is opened, and
// the encoder, decoder and tokenizer are then loaded in that order, stopping at the first failure.
std::expected<T5GrammarModel, std::string> load_t5_grammar_model(
    const models::ModelDescriptor& entry) {
  auto dir = locate_model_files(entry);
  if (!dir)
    return std::unexpected(
        fmt::format("Transform model '{}' is not present on disk. Bundled={}, repo='{}'", entry.id,
                    entry.bundled, entry.repo_id));
  // Order in the entry's file list gives the roles: the first .onnx file is the encoder and the
  // second the decoder. Further .onnx files are ignored, and swapping the first two would swap the
  // models.
  std::vector<std::string_view> onnx_files;
  std::optional<std::string_view> tokenizer_file;
  for (std::string_view f : entry.files) {
    if (f.size() >= 5 && f.ends_with(".onnx")) onnx_files.push_back(f);
  }
  for (std::string_view f : entry.files) {
    std::string last = fs::path(f).filename().string();
    if (tokenizer::unicode::is_valid(last) && last == "tokenizer.json") {
      tokenizer_file = f;
      break;
    }
  }
  // The first missing piece is named in the debug log only; the returned error is the same for all
  // three cases. Past this check the indexing and the dereference of tokenizer_file below are
  // valid.
  const char* cause = onnx_files.empty()      ? "no encoder .onnx file in model_files"
                      : onnx_files.size() < 2 ? "no decoder .onnx file in model_files"
                      : !tokenizer_file       ? "no tokenizer.json in model_files"
                                              : nullptr;
  if (cause) {
    log::debug(kTarget, "{}", cause);
    return std::unexpected(fmt::format(
        "Transform model '{}' missing required encoder/decoder/tokenizer files in registry entry",
        entry.id));
  }
  fs::path enc_path = *dir / onnx_files[0], dec_path = *dir / onnx_files[1],
           tok_path = *dir / *tokenizer_file;
  log::info(kTarget, "Loading transform model '{}' from {} (encoder={}, decoder={}, tokenizer={})",
            entry.id, dir->string(), onnx_files[0], onnx_files[1], *tokenizer_file);
  auto encoder = open_session(enc_path, "encoder");
  if (!encoder) return std::unexpected(encoder.error());
  auto decoder = open_session(dec_path, "decoder");
  if (!decoder) return std::unexpected(decoder.error());
  auto tok = tokenizer::Tokenizer::from_file(tok_path);
  if (!tok)
    return std::unexpected(
        fmt::format("Failed to load tokenizer from {}: {}", tok_path.string(), tok.error()));
  log::info(kTarget, "Transform model '{}' loaded", entry.id);
  return T5GrammarModel{std::move(*tok), std::string(entry.id), std::move(*encoder),
                        std::move(*decoder)};
}

// Settings and catalogue are consulted before the lock is taken, so an unknown model id fails
// without waiting for a running correction. If the selected model is already in the slot, this
// returns without loading.
std::expected<void, std::string> preload_transform_blocking() {
  if (!onnx::ort_available())
    return std::unexpected(
        std::string("ONNX Runtime is not available - cannot preload grammar model"));
  auto entry = models::find_model_descriptor(selected_transform_model_id());
  if (!entry) return std::unexpected(entry.error());
  Slot& slot = grammar_model_slot();
  std::lock_guard lock(slot.mutex);
  auto m = acquire(slot, **entry);
  if (!m) return std::unexpected(m.error());
  return {};
}

// Needs ONNX Runtime even for text that would be returned unchanged, because that test comes
// first. An empty text isn't special: it goes through the model like any other.
std::expected<std::string, std::string> t5_grammar_correct(const std::string& text) {
  if (!onnx::ort_available())
    return std::unexpected(
        std::string("ONNX Runtime is not available - grammar correction disabled"));
  // Tested before the slot is locked, so skipped text neither loads a model nor waits for one.
  if (!text.empty() && is_majority_han(text)) {
    log::info(kTarget, "Transform skipped: majority-Han text (grammar model is English-only)");
    return text;
  }
  auto entry = models::find_model_descriptor(selected_transform_model_id());
  if (!entry) return std::unexpected(entry.error());
  Slot& slot = grammar_model_slot();
  // Held until the function returns: acquire() hands back a pointer into the slot, which
  // unload_model() or a switch of model would otherwise invalidate during decoding.
  std::lock_guard lock(slot.mutex);
  auto m = acquire(slot, **entry);
  if (!m) return std::unexpected(m.error());
  // Catches what correct_with() doesn't handle itself. The message names the decoder whichever
  // step threw.
  try {
    return correct_with(**m, text);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Init decoder inference failed: {}", e.what()));
  }
}

bool is_model_loaded() {
  Slot& slot = grammar_model_slot();
  std::lock_guard lock(slot.mutex);
  return slot.model.has_value();
}

// Waits for a running correction, then frees the model; the next correction or preload loads it
// again.
void unload_model() {
  Slot& slot = grammar_model_slot();
  std::lock_guard lock(slot.mutex);
  slot.model.reset();
}

namespace testing {
// The mutex isn't recursive, so the thread that holds this lock must release it before it calls
// any function here that uses the slot.
std::unique_lock<std::mutex> hold_model_slot() {
  return std::unique_lock(grammar_model_slot().mutex);
}
}  // namespace testing

// Counts code points other than white space and needs strictly more than half to be Han: two Han
// characters and two letters give 4 > 4, which is false, while three and two give 6 > 5, which is
// true. Punctuation and digits count against Han, and empty or blank text gives false.
bool is_majority_han(std::string_view text) {
  std::size_t k = 0, h = 0, pos = 0;
  while (pos < text.size()) {
    char32_t c = tokenizer::unicode::next(text, pos);
    if (unicode_white_space(c)) continue;
    ++k;
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) ++h;
  }
  return k > 0 && 2 * h > k;
}

std::expected<std::int64_t, std::string> greedy_next_id(std::span<const float> scores) {
  if (scores.empty()) return kEndId;
  std::size_t best = 0;
  // Starts at index 0, although that is also the first best, so that a NaN in the first score is
  // caught too. The >= moves ties to the later index: {1, 3, 3} gives 2.
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (std::isnan(scores[i])) return std::unexpected(fmt::format("score {} is NaN", i));
    if (scores[i] >= scores[best]) best = i;
  }
  return static_cast<std::int64_t>(best);
}

}  // namespace murmurline::transform::t5_grammar
