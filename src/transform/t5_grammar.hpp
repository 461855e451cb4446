#pragma once
// Grammar correction with a small T5 encoder/decoder pair on ONNX Runtime, and
// locate_model_files (the directory of a catalogue model's files, also used by the Qwen3-ASR
// loader). Log target: "murmurline_lib::transform::t5_grammar".
//
// The loaded model lives in one process-wide slot whose mutex is held for a whole load and a
// whole correction, so corrections run one at a time. Everything here blocks: call it from
// the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "models/catalogue.hpp"
#include "onnx/session.hpp"
#include "tokenizer/tokenizer.hpp"

namespace murmurline::transform::t5_grammar {

// Bundled entries: the bundled resources dir of their relative path; others: the hub
// snapshot directory of their repository. Never fails; no file inside is checked.
std::optional<std::filesystem::path> locate_model_files(const models::ModelDescriptor& entry);

// The settings' `transform_model`, or "t5-mini-grammar" when it is null or unreadable.
std::string selected_transform_model_id();

struct T5GrammarModel {
  tokenizer::Tokenizer tokenizer;
  std::string model_id;
  onnx::Session encoder;
  onnx::Session decoder;
};

std::expected<T5GrammarModel, std::string> load_t5_grammar_model(
    const models::ModelDescriptor& entry);

// Makes sure the selected model is in the slot.
std::expected<void, std::string> preload_transform_blocking();

// The corrected text (trimmed; may be empty). Mostly-Han text is returned unchanged.
std::expected<std::string, std::string> t5_grammar_correct(const std::string& text);

// Slot operations (both wait for a running load or correction, so never call them on the
// GUI thread).
bool is_model_loaded();
void unload_model();

namespace testing {
// Holds the grammar-model slot as a running correction does, until the lock is released.
std::unique_lock<std::mutex> hold_model_slot();
}  // namespace testing

// Pieces of the correction, exposed for tests.
bool is_majority_han(std::string_view text);
// Greedy choice over the last position's scores: the largest, the later index on ties.
// No scores gives the end id 1; a NaN is an error.
std::expected<std::int64_t, std::string> greedy_next_id(std::span<const float> scores);
constexpr int kMaxDecodeSteps = 512;

}  // namespace murmurline::transform::t5_grammar
