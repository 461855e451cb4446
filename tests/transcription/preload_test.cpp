/*
 * Checks that loading a model ahead of use reports progress as status events and shares its cache
 * with transcription. A recording emitter collects the events, and each cache takes a loader
 * lambda, so a test decides how long a load lasts and whether it fails. A task checks for a
 * resident model, announces "loading", takes the load lock, and ends with "done" or "failed" while
 * a heartbeat repeats "loading". Tests that count events exactly set the heartbeat to one hour to
 * keep it out of the way.
 */
#include "transcription/preload.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "core/events.hpp"
#include "log_capture.hpp"

namespace tr = murmurline::transcription;
namespace ev = murmurline::core::events;
using namespace std::chrono_literals;

namespace {

// Carries only the id; the cache is a template over the model type, so loaders here can build one
// without reading files.
struct Model {
  std::string id;
};

// The emitter is process-wide, so it is installed before each test and removed afterwards;
// otherwise later tests would go on sending events to this recorder.
class PreloadTest : public ::testing::Test {
 protected:
  void SetUp() override { ev::set_emitter(events_); }
  void TearDown() override { ev::set_emitter(nullptr); }
  // Copies the payloads recorded so far, in order. Tests call it repeatedly while another thread
  // is still emitting, so a later call may return more.
  std::vector<nlohmann::json> statuses() {
    std::vector<nlohmann::json> out;
    for (auto& e : events_->named("model-preload-status")) out.push_back(e.payload);
    return out;
  }
  std::shared_ptr<ev::RecordingEmitter> events_ = std::make_shared<ev::RecordingEmitter>();
};

TEST_F(PreloadTest, ResidentModelGivesOneDone) {
  tr::ResidentModelCache<Model> tdt(tr::CacheEngine::Tdt, [](const std::string& id) {
    return std::expected<Model, std::string>(Model{id});
  });
  // Fills the cache first, so the preload finds the model resident and sends a single "done" with
  // zero elapsed time and no "loading" before it.
  ASSERT_TRUE(tdt.get_resident_model("parakeet-tdt-0.6b-v3"));
  LogCapture logs;
  ASSERT_TRUE(tr::onnx_preload_task("parakeet-tdt-0.6b-v3", {.tdt = &tdt}));
  auto s = statuses();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].dump(), R"({"elapsed_ms":0,"phase":"done"})");
  EXPECT_TRUE(logs.has("[ONNX] Parakeet TDT v3 already preloaded: parakeet-tdt-0.6b-v3"));
}

TEST_F(PreloadTest, KindsWithoutPreloadSucceedSilently) {
  const std::pair<const char*, const char*> cases[] = {{"custom", "Custom"},
                                                       {"parakeet-ctc-v2", "ParakeetV2"},
                                                       {"whisper-base-onnx", "WhisperOnnx"}};
  for (auto& [id, kind] : cases) {
    LogCapture logs;
    EXPECT_TRUE(tr::onnx_preload_task(id, {}));
    EXPECT_TRUE(logs.has(std::string("[ONNX] Preload not implemented for ") + kind +
                         ", will load on first use"));
  }
  // Nothing is emitted for these kinds, so a listener is not left waiting for a "done" that will
  // not follow.
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(tr::classify_onnx_backend("parakeet-eou-120m"), tr::OnnxBackendKind::ParakeetEOU);
  EXPECT_EQ(tr::classify_onnx_backend("parakeet-tdt-0.6b-v3"), tr::OnnxBackendKind::ParakeetV3);
}

TEST_F(PreloadTest, HeartbeatsWhileLoadingThenDone) {
  // The load lasts at least 130 ms and until a heartbeat has gone out, however late the
  // heartbeat thread gets to run on a busy machine.
  tr::ResidentModelCache<Model> eou(tr::CacheEngine::Eou, [this](const std::string& id) {
    // Lasts longer than three 40 ms intervals. The wait for two statuses then covers the opening
    // "loading" and at least one heartbeat.
    std::this_thread::sleep_for(130ms);
    while (statuses().size() < 2) std::this_thread::sleep_for(5ms);
    return std::expected<Model, std::string>(Model{id});
  });
  LogCapture logs;
  // Shared: the detached heartbeat thread may outlive a test that failed early.
  auto ended = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(tr::onnx_preload_task(
      "parakeet-eou-120m", {.eou = &eou},
      {.heartbeat_interval = 40ms, .heartbeat_ended = [ended] { ended->set_value(); }}));
  EXPECT_EQ(eou.resident_id(), "parakeet-eou-120m");
  auto s = statuses();
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s.front().dump(), R"({"elapsed_ms":0,"phase":"loading"})");
  // Skips the first and last entries, which are checked on their own. With the minimum of three,
  // only index 1 is tested. Heartbeats must show time passing, unlike the opening event.
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    EXPECT_EQ(s[i]["phase"], "loading");
    EXPECT_GT(s[i]["elapsed_ms"].get<std::uint64_t>(), 0u);
  }
  EXPECT_EQ(s.back()["phase"], "done");
  EXPECT_GE(s.back()["elapsed_ms"].get<std::uint64_t>(), 130u);
  bool info = false;
  // The duration in the message varies from run to run, so only the text before it is matched.
  for (auto& r : logs.records())
    info |= r.message.starts_with("[ONNX] Parakeet EOU 120M preloaded in ");
  EXPECT_TRUE(info);
  // The heartbeat stops with the task: once its thread has ended, nothing followed "done".
  ended->get_future().wait();
  EXPECT_EQ(statuses().size(), s.size());
}

TEST_F(PreloadTest, WaitsBehindATranscriptionLoadWithoutLoadingAgain) {
  // Atomic because the loader runs on other threads than the test.
  std::atomic<int> loads{0};
  std::promise<void> release;
  // A shared future stays valid after a wait, so the loader could pass the gate more than once.
  auto gate = release.get_future().share();
  std::latch started(1);
  tr::ResidentModelCache<Model> tdt(tr::CacheEngine::Tdt, [&](const std::string& id) {
    ++loads;
    started.count_down();
    gate.wait();
    return std::expected<Model, std::string>(Model{id});
  });
  auto transcription = std::async(std::launch::async,
                                  [&] { return tdt.get_resident_model("parakeet-tdt-0.6b-v3"); });
  // The transcription must be inside its load before the preload starts, or the preload could take
  // the lock first and the test would prove nothing.
  started.wait();
  LogCapture logs;
  auto preload = std::async(std::launch::async, [&] {
    return tr::onnx_preload_task("parakeet-tdt-0.6b-v3", {.tdt = &tdt}, {.heartbeat_interval = 1h});
  });
  // Once the preload has said "loading" it is past its resident check and goes for the load
  // lock, which the transcription holds until it is released.
  while (statuses().empty()) std::this_thread::sleep_for(5ms);
  release.set_value();
  ASSERT_TRUE(transcription.get());
  ASSERT_TRUE(preload.get());
  // One load for two requests: the preload looks in the cache again after getting the lock and
  // finds what the transcription stored.
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(
      logs.has("[ONNX] TDT v3 cache populated while waiting for load lock - skipping load"));
  auto s = statuses();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["phase"], "loading");
  EXPECT_EQ(s[1]["phase"], "done");
}

TEST_F(PreloadTest, FailedLoadEmitsFailedAndKeepsTheCache) {
  // Captured by reference, so the same cache can first load one model and then fail on the next.
  bool fail = false;
  tr::ResidentModelCache<Model> tdt(
      tr::CacheEngine::Tdt, [&](const std::string& id) -> std::expected<Model, std::string> {
        if (fail) return std::unexpected(std::string("No snapshots found in /home/u/snapshots"));
        return Model{id};
      });
  // A different id is made resident, so the preload cannot be answered from the cache and has to
  // try the failing load.
  ASSERT_TRUE(tdt.get_resident_model("parakeet-tdt-0.6b-v2-v3-old"));
  fail = true;
  LogCapture logs;
  auto r = tr::onnx_preload_task("parakeet-tdt-0.6b-v3", {.tdt = &tdt}, {.heartbeat_interval = 1h});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No snapshots found in /home/u/snapshots");
  auto s = statuses();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1]["phase"], "failed");
  EXPECT_EQ(s[1]["error"], "No snapshots found in /home/u/snapshots");
  // The JSON object sorts its keys, so elapsed_ms comes before error and phase in the text.
  EXPECT_EQ(s[1].dump().find("{\"elapsed_ms\":"), 0u);
  // The earlier model must survive: it may be dropped only once its replacement has loaded.
  EXPECT_EQ(tdt.resident_id(), "parakeet-tdt-0.6b-v2-v3-old");
  bool line = false;
  // The elapsed seconds stand in the middle of the message, so its start and end are matched
  // separately.
  for (auto& rec : logs.records())
    line |= rec.level == murmurline::core::log::Level::Error &&
            rec.message.starts_with("[ONNX] Parakeet TDT v3 load FAILED after ") &&
            rec.message.ends_with("s: No snapshots found in /home/u/snapshots");
  EXPECT_TRUE(line);
}

TEST_F(PreloadTest, EmitFailureIsOnlyAWarning) {
  struct Throwing : ev::Emitter {
    void emit(const std::string&, const nlohmann::json&) override {
      throw std::runtime_error("window gone");
    }
  };
  // Takes the place of the fixture's recorder for this test; the teardown removes it as usual.
  ev::set_emitter(std::make_shared<Throwing>());
  LogCapture logs;
  // An exception from the emitter must stop here and become a warning, since a lost status event
  // is no reason to fail a load.
  tr::emit_model_preload_status("loading", 5);
  EXPECT_TRUE(logs.has("[ONNX] Failed to emit model-preload-status: window gone"));
}

TEST(Qwen3Preload, WarmUpFailureDoesNotFailThePreload) {
  // Records the sample count and token limit of each warm-up, so the test sees both the arguments
  // and the number of calls.
  std::vector<std::pair<std::size_t, std::size_t>> warmups;
  tr::Qwen3PreloadHooks hooks{
      [](const std::string&) -> std::expected<void, std::string> { return {}; },
      [&](const std::vector<float>& s,
          std::size_t max_tokens) -> std::expected<std::string, std::string> {
        warmups.emplace_back(s.size(), max_tokens);
        return std::unexpected(std::string("encoder said no"));
      }};
  LogCapture logs;
  EXPECT_TRUE(tr::qwen3_preload_task("qwen3-asr-0.6b", hooks));
  // Exactly one warm-up is expected, with 16000 samples and a limit of 4 tokens.
  EXPECT_EQ(warmups, (std::vector<std::pair<std::size_t, std::size_t>>{{16000, 4}}));
  EXPECT_TRUE(logs.has("Qwen3-ASR warmup inference failed (non-fatal): encoder said no"));

  // Failure of the load itself, unlike that of the warm-up, is returned to the caller unchanged.
  hooks.load = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no model"));
  };
  EXPECT_EQ(tr::qwen3_preload_task("qwen3-asr-0.6b", hooks).error(), "no model");
}

}  // namespace
