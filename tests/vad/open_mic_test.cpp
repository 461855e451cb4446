// The open-mic monitor's phase machine on exact scripts (a stand-in model whose output is the
// chunk's peak, and a clock that moves 16 ms per chunk, or the monitor's own audio clock), its
// queue, and the commands over the file-backed ALSA microphone.
#include "vad/open_mic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "audio/audio_env.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "transcription/transcribe.hpp"
#include "tray_status/tray_status.hpp"

namespace {
using namespace murmurline::vad;
using namespace murmurline::vad::open_mic;
namespace rec = murmurline::audio::recorder;
namespace env = murmurline::testing::audio;
namespace tx = murmurline::transcription;
namespace events = murmurline::core::events;
using murmur_audio::capture::ChunkItem;
using murmurline::testing::EnvGuard;
using murmurline::testing::TempDir;
using murmurline::testing::write_text;
using murmurline::tray_status::TrayStatus;

// One chunk of a script: its level (0 = silence, the model's output otherwise) and how far
// the clock moves before it is processed.
struct Step {
  float level;
  int ms = 16;
};
std::vector<Step> run(float level, int n) { return std::vector<Step>(n, Step{level}); }
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class OpenMic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env::install_audio_home(); }
  void SetUp() override {
    murmurline::vad::testing::set_model_file(murmurline::testing::test_models_dir("vad") /
                                             "loudness.onnx");
    events::set_emitter(emitter_);
    murmurline::tray_status::install_backend([this](TrayStatus s) {
      std::lock_guard lock(mutex_);
      tray_.push_back(s);
    });
    murmurline::core::log::set_observer([this](auto, std::string_view, std::string_view msg) {
      std::lock_guard lock(mutex_);
      logs_.emplace_back(msg);
    });
    tx::set_transcribe_impl([this](const tx::AudioInput& in, bool) {
      std::lock_guard lock(mutex_);
      transcribed_.push_back(std::get<tx::Samples>(in).samples);
      return reply_;
    });
  }
  void TearDown() override {
    murmurline::vad::testing::set_model_file(std::nullopt);
    murmurline::vad::open_mic::testing::set_clock(nullptr);
    events::set_emitter(nullptr);
    murmurline::core::log::set_observer(nullptr);
    murmurline::tray_status::uninstall_backend();
    tx::set_transcribe_impl(nullptr);
  }

  // Runs the monitor over `script` to the end of the stream (the session stays open). Every
  // chunk is there from the start, as a backlog; with `scripted_clock` false the monitor keeps
  // its own time (the chunks' audio), and the steps' ms are not used.
  void play(const std::vector<Step>& script, std::uint64_t timeout_ms, float threshold = 0.3f,
            std::optional<murmur_audio::capture::StreamError> then_error = std::nullopt,
            bool scripted_clock = true) {
    auto steps = std::make_shared<std::vector<int>>();
    for (auto& s : script) steps->push_back(s.ms);
    if (then_error) steps->push_back(16);
    auto t = std::make_shared<std::pair<rec::Clock::time_point, std::size_t>>(rec::Clock::now(), 0);
    if (scripted_clock)
      murmurline::vad::open_mic::testing::set_clock([steps, t] {
        t->first += std::chrono::milliseconds(t->second < steps->size() ? (*steps)[t->second] : 16);
        ++t->second;
        return t->first;
      });
    auto [tx_, rx] = murmur_audio::channel<ChunkItem>();
    for (auto& s : script) tx_.send(std::vector<float>(256, s.level));
    if (then_error) tx_.send(std::unexpected(*then_error));
    tx_ = {};
    std::uint64_t gen;
    {
      std::lock_guard lock(state_.inner()->mutex);
      auto& r = state_.inner()->recorder;
      gen = r.is_recording ? r.generation : begin_open_mic(r, threshold, timeout_ms);
    }
    auto session = create_vad_session();
    ASSERT_TRUE(session) << session.error();
    auto [done_tx, done_rx] = murmurline::runtime::channel<std::monostate>();
    open_mic_monitor_task(std::move(rx), state_.inner(), gen, std::move(*session),
                          std::move(done_tx));
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : emitter_->events()) out.push_back(e.name);
    return out;
  }
  rec::AudioRecorder& recorder() { return state_.inner()->recorder; }
  std::vector<TrayStatus> tray() {
    std::lock_guard lock(mutex_);
    return tray_;
  }
  void queue(std::vector<float> seg) {
    std::lock_guard lock(state_.inner()->mutex);
    recorder().pending_segments.push_back(std::move(seg));
  }

  rec::RecorderState state_;
  std::shared_ptr<events::RecordingEmitter> emitter_ = std::make_shared<events::RecordingEmitter>();
  std::mutex mutex_;
  std::vector<TrayStatus> tray_;
  std::vector<std::string> logs_;
  std::vector<std::vector<float>> transcribed_;
  std::expected<std::string, std::string> reply_ = "hello";
};

TEST(OpenMicLevelling, ModelCopyIsScaledToHalfPeakWithinTheGainLimit) {
  struct Case {
    float peak;
    float expected_peak;
  };
  for (auto c : {Case{0.001f, 0.001f}, Case{0.002f, 0.002f}, Case{0.004f, 0.4f}, Case{0.25f, 0.5f},
                 Case{0.9f, 0.5f}}) {
    std::vector<float> chunk(256, c.peak / 2);
    chunk[7] = -c.peak;
    chunk[9] = std::nanf("");
    auto out = level_for_model(chunk);
    EXPECT_NEAR(out[7], -c.expected_peak, 1e-6) << c.peak;
    EXPECT_NEAR(out[0], c.expected_peak / 2, 1e-6) << c.peak;
  }
}

constexpr const char* SS = kSpeechStarted;
constexpr const char* SIL = kSilenceStarted;
constexpr const char* RST = kResetToListening;
constexpr const char* RDY = kChunkReady;

TEST_F(OpenMic, PhaseScripts) {
  struct Case {
    const char* name;
    std::uint64_t timeout;
    std::vector<Step> script;
    std::vector<std::string> events;
    std::vector<std::size_t> segment_chunks;  // lengths of the queued utterances, in chunks
  };
  const std::vector<Case> cases = {
      // Pause announced at 2512 ms, queued at 5008 ms; trimmed listening before the speech.
      {"utterance then pause",
       5000,
       run(0, 30) + run(0.5f, 40) + run(0, 320),
       {SS, SIL, RDY},
       {40 + 314}},
      // Speech resumes after the announced pause: the same utterance goes on.
      {"resumed after the pause",
       5000,
       run(0.5f, 40) + run(0, 190) + run(0.5f, 20) + run(0, 320),
       {SS, SIL, SS, SIL, RDY},
       {40 + 190 + 20 + 314}},
      // A pause shorter than the half time-out is forgotten silently.
      {"short pause",
       5000,
       run(0.5f, 40) + run(0, 100) + run(0.5f, 20) + run(0, 320),
       {SS, SIL, RDY},
       {40 + 100 + 20 + 314}},
      // Too young at the half-time check (464 ms): discarded.
      {"too short", 600, run(0, 5) + run(0.5f, 10) + run(0, 60), {SS, RST}, {}},
      // With T >= 1000 the utterance is always old enough at the half-time check.
      {"short but T=1000", 1000, run(0.5f, 5) + run(0, 70), {SS, SIL, RDY}, {5 + 64}},
      // One late chunk takes the pause from under T/2 past T.
      {"late chunk",
       5000,
       run(0.5f, 40) + run(0, 1) + std::vector<Step>{{0, 6000}},
       {SS, SIL, RDY},
       {42}},
      // Below the threshold nothing starts.
      // At or under the gate a chunk reaches the model unscaled (and scores its peak).
      {"under the gate", 600, run(0.002f, 100), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emitter_ = std::make_shared<events::RecordingEmitter>();
    events::set_emitter(emitter_);
    {
      std::lock_guard lock(state_.inner()->mutex);
      rec::recorder_reset(recorder());
    }
    play(c.script, c.timeout);
    EXPECT_EQ(names(), c.events);
    std::lock_guard lock(state_.inner()->mutex);
    ASSERT_EQ(recorder().pending_segments.size(), c.segment_chunks.size());
    for (std::size_t i = 0; i < c.segment_chunks.size(); ++i) {
      const auto& seg = recorder().pending_segments[i];
      EXPECT_EQ(seg.size(), c.segment_chunks[i] * 256);
      EXPECT_EQ(seg.front(), 0.5f);  // starts with the chunk where speech was detected
    }
    EXPECT_EQ(recorder().open_mic_phase, rec::OpenMicPhase::Listening);
    EXPECT_LE(recorder().samples.size(), 6144u + 256u);
  }
}

TEST_F(OpenMic, SixthUtteranceDropsTheOldest) {
  std::vector<Step> script;
  for (int i = 0; i < 6; ++i) script = script + run(0.4f + 0.1f * i, 40) + run(0, 40);
  play(script, 600);
  std::lock_guard lock(state_.inner()->mutex);
  ASSERT_EQ(recorder().pending_segments.size(), 5u);
  EXPECT_FLOAT_EQ(recorder().pending_segments.front().front(), 0.5f);  // the second one
  EXPECT_FLOAT_EQ(recorder().pending_segments.back().front(), 0.9f);
  std::lock_guard l2(mutex_);
  EXPECT_EQ(std::count(logs_.begin(), logs_.end(),
                       "[OpenMic] pending_queue full (5 items) - dropped oldest segment"),
            1);
}

TEST_F(OpenMic, CaptureErrorKeepsQueuedAndUnfinishedUtterances) {
  // One utterance queued, a second one under way when the device fails.
  play(run(0.5f, 40) + run(0, 40) + run(0.7f, 40), 600, 0.3f,
       murmur_audio::capture::StreamError{"device gone", true});
  EXPECT_EQ(names(), (std::vector<std::string>{SS, SIL, RDY, SS, RDY}));
  {
    std::lock_guard lock(state_.inner()->mutex);
    EXPECT_FALSE(recorder().is_recording);
    ASSERT_EQ(recorder().pending_segments.size(), 2u);
    EXPECT_EQ(recorder().pending_segments.back().size(), 40u * 256);
  }
  EXPECT_EQ(tray().back(), TrayStatus::Idle);
  // The pages fetch both after the session has ended; the tray stays Idle.
  ASSERT_TRUE(transcribe_open_mic_chunk(state_));
  ASSERT_TRUE(transcribe_open_mic_chunk(state_));
  EXPECT_EQ(transcribe_open_mic_chunk(state_).error(), "No pending buffer available");
  EXPECT_EQ(tray().back(), TrayStatus::Idle);
  EXPECT_EQ(transcribed_.size(), 2u);
}

TEST_F(OpenMic, RecoveredOverrunLeavesTheSessionRunning) {
  play(run(0.5f, 40), 600, 0.3f,
       murmur_audio::capture::StreamError{"input overrun (recovered)", false});
  std::lock_guard lock(state_.inner()->mutex);
  EXPECT_TRUE(recorder().is_recording);
  EXPECT_EQ(recorder().open_mic_phase, rec::OpenMicPhase::Speech);
  EXPECT_EQ(recorder().samples.size(), 40u * 256);
}

TEST_F(OpenMic, StaleMonitorNeverTouchesANewerSession) {
  auto [tx_, rx] = murmur_audio::channel<ChunkItem>();
  std::uint64_t old_gen;
  {
    std::lock_guard lock(state_.inner()->mutex);
    old_gen = begin_open_mic(recorder(), 0.3f, 600);
    rec::recorder_reset(recorder());
    begin_open_mic(recorder(), 0.3f, 600);
  }
  for (int i = 0; i < 10; ++i) tx_.send(std::vector<float>(256, 0.5f));
  tx_ = {};
  auto session = create_vad_session();
  ASSERT_TRUE(session);
  auto [done_tx, done_rx] = murmurline::runtime::channel<std::monostate>();
  open_mic_monitor_task(std::move(rx), state_.inner(), old_gen, std::move(*session),
                        std::move(done_tx));
  EXPECT_TRUE(recorder().samples.empty());
  EXPECT_TRUE(recorder().is_recording);
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(done_rx.recv().error(), murmurline::runtime::RecvError::Disconnected);
}

TEST_F(OpenMic, TranscribeChunkReplies) {
  struct Case {
    const char* name;
    std::vector<float> segment;
    std::expected<std::string, std::string> transcript;
    std::expected<nlohmann::ordered_json, std::string> reply;
    bool transcribed;
  };
  auto json = [](std::string text, unsigned ms) {
    nlohmann::ordered_json j;
    j["text"] = text;
    j["audio_duration_ms"] = ms;
    return j;
  };
  const std::vector<Case> cases = {
      {"speech", std::vector<float>(8000, 0.5f), "hello", json("hello", 500), true},
      {"too quiet", std::vector<float>(8000, 0.001f), "hello", json("", 500), false},
      {"empty", {}, "hello", json("", 0), false},
      {"failure", std::vector<float>(1601, 0.5f), std::unexpected(std::string("boom")),
       std::unexpected(std::string("Transcription failed: boom")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcribed_.clear();
    reply_ = c.transcript;
    queue(c.segment);
    auto r = transcribe_open_mic_chunk(state_);
    EXPECT_EQ(r, c.reply);
    if (r) {
      EXPECT_EQ(r->dump(), c.reply->dump());  // key order
    }
    EXPECT_EQ(transcribed_.size(), c.transcribed ? 1u : 0u);
    EXPECT_TRUE(recorder().pending_segments.empty());  // never re-queued
  }
  EXPECT_EQ(transcribe_open_mic_chunk(state_).error(), "No pending buffer available");
}

// A busy machine hands the monitor 1.3 s of audio at once: 0.8 s of speech, then a pause
// longer than the 400 ms time-out. The monitor's own clock is the audio's, so the utterance is
// as old and the pause as long as the microphone heard them, however quickly the backlog went
// through (timed by the processing, the speech was dropped or the pause never ended).
TEST_F(OpenMic, ABacklogIsTimedByItsAudio) {
  play(run(0.5f, 50) + run(0, 32), 400, 0.3f, std::nullopt, /*scripted_clock=*/false);
  EXPECT_EQ(names(), (std::vector<std::string>{SS, SIL, RDY}));
  std::lock_guard lock(state_.inner()->mutex);
  ASSERT_EQ(recorder().pending_segments.size(), 1u);
  // The speech (50 chunks) and the pause until it had lasted 400 ms (26 chunks).
  EXPECT_EQ(recorder().pending_segments[0].size(), 76u * 256);
}

TEST_F(OpenMic, TrayAfterAChunkFollowsTheSession) {
  for (bool still_recording : {true, false}) {
    tray_.clear();
    {
      std::lock_guard lock(state_.inner()->mutex);
      rec::recorder_reset(recorder());
      if (still_recording) begin_open_mic(recorder(), 0.3f, 600);
    }
    queue(std::vector<float>(4000, 0.5f));
    ASSERT_TRUE(transcribe_open_mic_chunk(state_));
    EXPECT_EQ(tray(), (std::vector<TrayStatus>{TrayStatus::Transcribing, still_recording
                                                                             ? TrayStatus::Recording
                                                                             : TrayStatus::Idle}));
  }
}

// The commands over the real file-backed microphone.
class OpenMicDevice : public OpenMic {
 protected:
  void SetUp() override {
    OpenMic::SetUp();
    env::write_script("pactl", "exit 1");
    murmur_audio::capture::testing::set_wslg_socket_path(dir_ / "none");
    // 0.8 s of tone, then silence (the file PCM repeats its last period once the file ends).
    mic_ = env::tone(12800, 16000);
    mic_.resize(mic_.size() + 16000, 0.0f);
    env::write_raw_f32(dir_ / "mic.f32", mic_);
  }
  // However long it takes on a busy machine: the test's own time-out is the hang guard.
  template <class P>
  bool wait_for(P pred) {
    while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  }
  // Whether `got` is exactly what the microphone delivered from its start: its file, then the
  // silence the PCM repeats after it.
  bool is_microphone_audio(const std::vector<float>& got) const {
    std::vector<float> delivered = mic_;
    delivered.resize(std::max(delivered.size(), got.size()), 0.0f);
    return std::equal(got.begin(), got.end(), delivered.begin());
  }
  TempDir dir_;
  std::vector<float> mic_;
  EnvGuard mic_env_{"MURMUR_TEST_MIC", (dir_ / "mic.f32").string()};
  EnvGuard no_wsl_{"WSL_DISTRO_NAME", std::nullopt};
};

TEST_F(OpenMicDevice, SessionQueuesAnUtteranceAndStopReturnsEverything) {
  ASSERT_TRUE(start_audio_recording_with_vad(state_, 0.3f, 400));
  EXPECT_EQ(start_audio_recording_with_vad(state_, 0.3f, 400).error(), "Already recording");
  ASSERT_TRUE(wait_for([&] { return !emitter_->named(kChunkReady).empty(); }));
  EXPECT_EQ(names(), (std::vector<std::string>{SS, SIL, RDY}));
  auto text = rec::stop_audio_recording_and_transcribe(state_);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello");
  ASSERT_EQ(transcribed_.size(), 1u);
  EXPECT_GE(transcribed_[0].size(), 12800u);  // the whole utterance and its pause
  EXPECT_EQ(tray().front(), TrayStatus::Recording);
  EXPECT_EQ(tray().back(), TrayStatus::Idle);
}

// The microphone fails during open mic with utterances queued; the pages never fetch
// them. A later push-to-talk dictation transcribes only its own audio, and a later
// open-mic session starts with an empty queue.
TEST_F(OpenMicDevice, UtterancesOfAFailedSessionNeverReachTheNextRecording) {
  for (bool push_to_talk : {true, false}) {
    play(run(0.5f, 40) + run(0, 40) + run(0.7f, 40), 600, 0.3f,
         murmur_audio::capture::StreamError{"device gone", true});
    {
      std::lock_guard lock(state_.inner()->mutex);
      ASSERT_EQ(recorder().pending_segments.size(), 2u);
    }
    {
      std::lock_guard lock(mutex_);
      transcribed_.clear();
      logs_.clear();
    }
    if (push_to_talk) {
      ASSERT_TRUE(rec::start_audio_recording(state_));
      EXPECT_EQ(transcribe_open_mic_chunk(state_).error(), "No pending buffer available");
      ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(state_.inner()->mutex);
        return recorder().samples.size() >= 256;
      }));
      ASSERT_TRUE(rec::stop_audio_recording_and_transcribe(state_));
      ASSERT_EQ(transcribed_.size(), 1u);
      ASSERT_GE(transcribed_[0].size(), 256u);
      // However long the recording ran: the microphone's own audio, nothing queued with it.
      EXPECT_TRUE(is_microphone_audio(transcribed_[0])) << transcribed_[0].size();
      EXPECT_FALSE(std::all_of(transcribed_[0].begin(), transcribed_[0].begin() + 256,
                               [](float v) { return v == 0.5f; }));  // not the first utterance
    } else {
      ASSERT_TRUE(start_audio_recording_with_vad(state_, 0.3f, 400));
      EXPECT_EQ(transcribe_open_mic_chunk(state_).error(), "No pending buffer available");
      ASSERT_TRUE(rec::reset_recording_state(state_));
    }
    std::lock_guard lock(mutex_);
    EXPECT_EQ(
        std::count(
            logs_.begin(), logs_.end(),
            "[OpenMic] dropped 2 queued segment(s) of an earlier session that were never fetched"),
        1)
        << push_to_talk;
  }
}

TEST_F(OpenMicDevice, ResetEndsTheSessionAndTheTrayGoesIdle) {
  ASSERT_TRUE(start_audio_recording_with_vad(state_, 0.3f, 400));
  ASSERT_TRUE(rec::reset_recording_state(state_));
  ASSERT_TRUE(wait_for([&] { return !tray().empty() && tray().back() == TrayStatus::Idle; }));
  // A new session right after is not disturbed by the old monitor.
  ASSERT_TRUE(start_audio_recording_with_vad(state_, 0.3f, 400));
  ASSERT_TRUE(wait_for([&] { return !emitter_->named(kChunkReady).empty(); }));
  EXPECT_EQ(tray().back(), TrayStatus::Recording);
  ASSERT_TRUE(rec::reset_recording_state(state_));
}

TEST_F(OpenMicDevice, BrokenModelLeavesTheRecorderIdle) {
  write_text(dir_ / "bad.onnx", "not a model");
  murmurline::vad::testing::set_model_file(dir_ / "bad.onnx");
  auto r = start_audio_recording_with_vad(state_, 0.3f, 400);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create VAD: Failed to create VAD session: "))
      << r.error();
  EXPECT_FALSE(recorder().is_recording);
  EXPECT_TRUE(tray().empty());
}

}  // namespace
