#pragma once
// A private HOME (settings and the store inside it), log records captured, the hub address
// restored afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "custom_models/store.hpp"
#include "settings/settings.hpp"
#include "support/testing.hpp"

namespace murmurline::testing {

class Logs {
 public:
  struct Record {
    core::log::Level level;
    std::string target, message;
  };
  Logs() {
    core::log::set_observer([this](core::log::Level l, std::string_view t, std::string_view m) {
      std::lock_guard lock(mutex_);
      records_.push_back({l, std::string(t), std::string(m)});
    });
  }
  ~Logs() { core::log::set_observer(nullptr); }
  std::vector<Record> with_target(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (const auto& r : records_)
      if (r.target == target) out.push_back(r);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// tokenizer.json texts that no load of a model can read, beside a tokenizer `good` that loads:
// both imports refuse each of them.
inline std::vector<std::pair<const char*, std::string>> broken_tokenizers(const std::string& good) {
  return {
      {"empty", ""},
      {"cut-short", good.substr(0, good.size() / 2)},
      {"not-a-tokenizer", R"({"vocab_size": 3})"},
      {"unknown-model", R"({"model": {"type": "NoSuchModel", "vocab": {}}})"},
  };
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { settings::reset_settings_cache_for_tests(); }
  void TearDown() override { settings::reset_settings_cache_for_tests(); }

  std::filesystem::path root() const { return home_.cache() / "murmurline" / "custom-models"; }
  // A model directory with a meta.json written from `info`.
  std::filesystem::path add_model(const std::string& dir_name,
                                  const custom_models::CustomModelInfo& info) {
    auto dir = root() / dir_name;
    std::filesystem::create_directories(dir);
    write_text(dir / "meta.json", custom_models::info_file_text(info));
    return dir;
  }
  static custom_models::CustomModelInfo info(std::string name,
                                             std::string stamp = "2026-01-02T03:04:05+00:00",
                                             std::string source = "file") {
    return {std::move(name), "onnx",           42,   std::move(source),
            "m.onnx",        std::move(stamp), true, std::nullopt};
  }
  // What the settings file holds; no file (nothing was ever saved) is the defaults.
  settings::AppSettings saved_settings() const {
    const auto path = *settings::settings_path();
    if (!std::filesystem::exists(path)) return {};
    return settings::parse_settings_yaml(read_text(path)).value();
  }

  TempHome home_;
};

}  // namespace murmurline::testing
