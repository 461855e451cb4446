// The voice-threshold meter over the file-backed ALSA microphone, with the stand-in model
// whose probability is the chunk's peak.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <thread>

#include "audio/audio_env.hpp"
#include "core/events.hpp"
#include "vad/threshold_meter.hpp"

namespace {
using namespace murmurline::vad;
namespace env = murmurline::testing::audio;
namespace events = murmurline::core::events;
using murmurline::testing::EnvGuard;
using murmurline::testing::TempDir;
using murmurline::testing::write_text;

// The meter state is shared by all the tests, whereas the directory, microphone file and emitter
// are new for each. A test therefore must not leave a run behind, and TearDown sees to that.
class Meter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env::install_audio_home(); }
  void SetUp() override {
    // With pactl failing and the WSLg socket path leading nowhere, capture is left with the
    // file-backed ALSA microphone.
    env::write_script("pactl", "exit 1");
    murmur_audio::capture::testing::set_wslg_socket_path(dir_ / "none");
    murmurline::vad::testing::set_model_file(murmurline::testing::test_models_dir("vad") /
                                             "loudness.onnx");
    events::set_emitter(emitter_);
    mic(std::vector<float>(16000 * 5, 0.4f));
  }
  void TearDown() override {
    (void)stop_vad_test(state_);
    // The stop above may find nothing to stop, so its result is dropped. The model file and the
    // emitter are reset only once the state no longer reports a run.
    wait_for([&] { return !state_.running(); });
    murmurline::vad::testing::set_model_file(std::nullopt);
    events::set_emitter(nullptr);
  }
  void mic(const std::vector<float>& samples) { env::write_raw_f32(dir_ / "mic.f32", samples); }
  // Waits until `pred` holds, however slow the machine; the test's own time-out is the hang
  // guard.
  template <class P>
  bool wait_for(P pred) {
    while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  }
  std::size_t levels() { return emitter_->named(kVadLevelEvent).size(); }
  // Waits for at least four new events: with 2 recorded it returns at 6. A single late event from
  // an earlier run is therefore not enough.
  bool levels_grow() {
    const auto before = levels();
    return wait_for([&] { return levels() > before + 3; });
  }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it; members are initialised in declaration
  // order.
  EnvGuard mic_{"MURMUR_TEST_MIC", (dir_ / "mic.f32").string()};
  EnvGuard no_wsl_{"WSL_DISTRO_NAME", std::nullopt};
  std::shared_ptr<events::RecordingEmitter> emitter_ = std::make_shared<events::RecordingEmitter>();
  static inline VadState state_;  // outlives every loop
};

TEST_F(Meter, ReportsLevelsAgainstTheThreshold) {
  struct Case {
    std::optional<std::string> device;
    std::uint8_t threshold;
    std::uint8_t stored;
    bool speech;  // the chunks' probability is 0.4
  };
  // A probability equal to the threshold counts as speech: 0.4 passes at 40 and fails at 41. The
  // value 150 is stored as 100. An absent device, an empty name and "default" all start the meter.
  for (auto c : {Case{std::nullopt, 40, 40, true}, Case{"default", 41, 41, false},
                 Case{"", 0, 0, true}, Case{std::nullopt, 150, 100, false}}) {
    SCOPED_TRACE(int(c.threshold));
    // A new emitter for each case keeps back() from returning an event measured against the
    // previous threshold.
    emitter_ = std::make_shared<events::RecordingEmitter>();
    events::set_emitter(emitter_);
    ASSERT_TRUE(set_vad_threshold(state_, c.threshold));
    EXPECT_EQ(state_.threshold_percent(), c.stored);
    ASSERT_TRUE(start_vad_test(state_, c.device));
    EXPECT_EQ(is_vad_test_running(state_), nlohmann::json(true));
    ASSERT_TRUE(levels_grow());
    auto e = emitter_->named(kVadLevelEvent).back().payload;
    EXPECT_NEAR(e["probability"].get<float>(), 0.4f, 1e-6);
    EXPECT_EQ(e["is_speech"], c.speech);
    EXPECT_NEAR(e["peak_amplitude"].get<float>(), 0.4f, 1e-6);
    EXPECT_NEAR(e["rms_level"].get<float>(), 0.4f, 1e-6);
    ASSERT_TRUE(stop_vad_test(state_));
    EXPECT_EQ(is_vad_test_running(state_), nlohmann::json(false));
  }
  // Stopping when idle is a success with a null reply, so callers need not check first.
  EXPECT_EQ(stop_vad_test(state_), nlohmann::json(nullptr));  // nothing running
}

TEST_F(Meter, LevelsAreCappedAndNonFiniteIsNull) {
  mic(std::vector<float>(16000, 1.5f));
  ASSERT_TRUE(start_vad_test(state_, std::nullopt));
  ASSERT_TRUE(levels_grow());
  auto e = emitter_->named(kVadLevelEvent).back().payload;
  EXPECT_EQ(e["peak_amplitude"].get<float>(), 1.0f);
  EXPECT_EQ(e["rms_level"].get<float>(), 1.0f);
  auto p = vad_level_payload(std::nanf(""), false, INFINITY, 0.5f);
  EXPECT_TRUE(p["probability"].is_null());
  EXPECT_TRUE(p["peak_amplitude"].is_null());
  EXPECT_EQ(p["rms_level"], 0.5f);
}

TEST_F(Meter, SimultaneousStartsCannotBothStart) {
  // Each thread writes only its own slot, and the slots are read after the joins. A
  // default-constructed result holds a value, so a slot left unwritten would count as a second
  // success.
  std::vector<std::expected<nlohmann::json, std::string>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = start_vad_test(state_, std::nullopt); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count_if(results.begin(), results.end(), [](auto& r) { return r.has_value(); }),
            1);
  for (auto& r : results)
    if (!r) {
      EXPECT_EQ(r.error(), "VAD test already running");
    }
}

// Stopping does not wait for the loop to finish, so several loops can overlap here. One that ends
// late must not clear the running state of the newest run.
TEST_F(Meter, QuickRestartIsNotEndedByTheEarlierRun) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(start_vad_test(state_, std::nullopt));
    ASSERT_TRUE(stop_vad_test(state_));
  }
  ASSERT_TRUE(start_vad_test(state_, std::nullopt));
  // Checking sooner would prove nothing, as an earlier loop could still be about to end.
  wait_for([&] { return state_.loops() == 1; });  // the earlier loops have ended
  EXPECT_TRUE(state_.running());
  EXPECT_TRUE(levels_grow());
}

TEST_F(Meter, CaptureErrorEndsTheRunAndAStartWorksAgain) {
  ASSERT_TRUE(start_vad_test(state_, std::nullopt));
  // A vanished device ends the run without a stop command. The running state has to be released as
  // well, or the next start would be refused as already running.
  murmur_audio::capture::testing::inject_alsa_read_error(-ENODEV);
  ASSERT_TRUE(wait_for([&] { return !state_.running(); }));
  ASSERT_TRUE(start_vad_test(state_, std::nullopt));
  EXPECT_TRUE(levels_grow());
}

TEST_F(Meter, ARecoveredOverrunDoesNotStopTheMeter) {
  ASSERT_TRUE(start_vad_test(state_, std::nullopt));
  ASSERT_TRUE(levels_grow());
  // Read before the injection, so that the wait below proves the error has reached the meter.
  // Otherwise running() could be checked before anything had happened.
  const auto errors = state_.capture_errors_read();
  // EPIPE is how ALSA reports an overrun, from which capture can carry on, unlike the lost device
  // in the previous test.
  murmur_audio::capture::testing::inject_alsa_read_error(-EPIPE);
  wait_for([&] { return state_.capture_errors_read() > errors; });
  EXPECT_TRUE(state_.running());
  EXPECT_TRUE(levels_grow());
}

TEST_F(Meter, StartErrors) {
  auto r = start_vad_test(state_, "no-such-device");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to start audio capture: ")) << r.error();
  // A failed start must leave the state idle. The second start below depends on it, as it has to
  // reach the model error instead of "already running".
  EXPECT_FALSE(state_.running());

  write_text(dir_ / "bad.onnx", "junk");
  // The device is valid this time, so the unreadable model file is what fails, and the message
  // names both the detector and its session.
  murmurline::vad::testing::set_model_file(dir_ / "bad.onnx");
  r = start_vad_test(state_, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create VAD: Failed to create VAD session: "));
  EXPECT_FALSE(state_.running());
}

}  // namespace
