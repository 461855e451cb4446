/*
 * SettingsFixture swaps the process-wide emitter, telemetry hooks, IPC hooks and log observer for
 * recorders, and puts neutral ones back after each test. Telemetry and IPC calls land in one Calls
 * list in the order they happen, while events and log lines are kept separately. Tests steer the
 * hooks' answers through the fields of Calls.
 */
#pragma once
// A private HOME, an empty settings cache, recorded events, telemetry and IPC calls.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "core/log.hpp"
#include "settings/hooks.hpp"
#include "settings/settings.hpp"
#include "support/testing.hpp"

namespace murmurline::settings::testing {

// The mutex guards log only. The hooks read the other fields without it, so set those before
// starting threads that may reach a hook.
struct Calls {
  std::mutex mutex;
  std::vector<std::string>
      log;  // "model_changed:x", "settings_saved", "enqueue:x", "flush", "ipc_start", "ipc_stop"
  bool client_set = true;
  bool opted_out = false;
  std::expected<void, std::string> start_result;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Leaves the list empty, so each take returns only what was added since the last one.
    return std::exchange(log, {});
  }
};

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_settings_cache_for_tests();
    events_ = std::make_shared<core::events::RecordingEmitter>();
    core::events::set_emitter(events_);
    // The hooks share ownership of Calls rather than capturing the fixture, so a copied hook never
    // points at a dead record.
    auto calls = calls_;
    hooks::set_telemetry({
        .client_set = [calls] { return calls->client_set; },
        .opted_out = [calls] { return calls->opted_out; },
        .track_model_changed = [calls](const std::string& m) { calls->add("model_changed:" + m); },
        .track_settings_saved = [calls](const AppSettings&) { calls->add("settings_saved"); },
        .enqueue_event = [calls](const std::string& n) { calls->add("enqueue:" + n); },
        .flush_queue = [calls] { calls->add("flush"); },
    });
    hooks::set_ipc({
        .start = [calls]() -> std::expected<void, std::string> {
          // Recorded before the result is returned, so a start set to fail still shows up.
          calls->add("ipc_start");
          return calls->start_result;
        },
        .stop = [calls] { calls->add("ipc_stop"); },
    });
    core::log::set_observer(
        [this](core::log::Level, std::string_view target, std::string_view msg) {
          std::lock_guard lock(log_mutex_);
          log_lines_.push_back(std::string(target) + " " + std::string(msg));
        });
  }
  void TearDown() override {
    // This lambda captures the fixture, so it must go before log_mutex_ and log_lines_ are
    // destroyed.
    core::log::set_observer(nullptr);
    hooks::set_telemetry({});
    hooks::set_ipc({});
    core::events::set_emitter(std::make_shared<core::events::RecordingEmitter>());
    reset_settings_cache_for_tests();
  }

  std::filesystem::path file() const { return home_.config() / "murmurline" / "settings.yaml"; }
  std::string file_text() const { return murmurline::testing::read_text(file()); }
  // Writes past the cache: after a load, the new text is read only once the cache is reset.
  void write_file(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    murmurline::testing::write_text(file(), text);
  }
  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mutex_);
    return log_lines_;
  }
  std::size_t settings_changed_events() const { return events_->named("settings-changed").size(); }

  murmurline::testing::TempHome home_;
  std::shared_ptr<core::events::RecordingEmitter> events_;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  std::mutex log_mutex_;
  std::vector<std::string> log_lines_;
};

}  // namespace murmurline::settings::testing
