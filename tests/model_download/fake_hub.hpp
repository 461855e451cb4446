#pragma once
// The hub stand-in (fake_hub.py) as a test fixture, and the per-test environment of the
// download tests: private HOME, events recorded, short waits.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/events.hpp"
#include "core/process.hpp"
#include "support/testing.hpp"

namespace murmurline::testing {

class FakeHub {
 public:
  FakeHub();
  ~FakeHub();
  const std::string& base() const { return base_; }
  const std::filesystem::path& root() const { return root_.path(); }
  // Publishes a file at /{repo}/resolve/main/{path}.
  void put(const std::string& repo, const std::string& path, const std::string& bytes);
  void rules(const nlohmann::json& rules);  // {"<path>|*": {rule}}
  void reset();
  void release();        // lets a body held by a "pause_after" rule go on
  nlohmann::json log();  // [{"path", "range", "cdn"}]
  std::string url(const std::string& repo, const std::string& path) const {
    return base_ + "/" + repo + "/resolve/main/" + path;
  }

 private:
  std::string post(const std::string& path, const std::string& body);
  TempDir root_;
  core::process::Child child_;
  std::string base_;
};

// Bytes that differ at every position, so a misplaced append shows.
std::string pattern_bytes(std::size_t size, unsigned seed = 1);

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::vector<core::events::RecordingEmitter::Event> events(const std::string& name) const {
    return recorder_->named(name);
  }
  std::vector<std::string> event_names() const;

  TempHome home_;
  static inline std::unique_ptr<FakeHub> hub_;  // one server for the whole test program
  std::shared_ptr<core::events::RecordingEmitter> recorder_;
};

}  // namespace murmurline::testing
