#pragma once
// Shared by the Whisper engine tests: the generated tiny models and their reference outputs.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "model_download/whisper_download.hpp"
#include "models/catalogue.hpp"
#include "support/testing.hpp"

namespace whisper_test {
namespace fs = std::filesystem;

inline fs::path models() { return murmurline::testing::test_models_dir("whisper"); }

inline std::vector<float> read_f32(const fs::path& p) {
  const std::string bytes = murmurline::testing::read_text(p);
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// Where the downloads put the model of `id` below `home`.
inline fs::path hub_dir_for(const fs::path& home, const std::string& id = "medium") {
  auto entry = murmurline::model_download::available_model_entry_for_id(id);
  return home / ".cache/huggingface/hub" / murmurline::models::hf_repo_dir_name(entry->model_name) /
         "snapshots/main";
}

// Copies a generated model directory (relative to models()) to `dir`.
inline void copy_model(const std::string& rel, const fs::path& dir) {
  fs::create_directories(dir);
  fs::copy(models() / rel, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace whisper_test
