// The recorder and its push-to-talk commands, over the file-backed ALSA default device.
#include "audio/recorder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "audio_env.hpp"
#include "core/log.hpp"
#include "transcription/transcribe.hpp"
#include "tray_status/tray_status.hpp"

namespace {
using namespace murmurline::audio::recorder;
using murmurline::testing::EnvGuard;
using murmurline::testing::TempDir;
using murmurline::tray_status::TrayStatus;
namespace env = murmurline::testing::audio;
namespace capture = murmur_audio::capture;
namespace tx = murmurline::transcription;

// Fixture that feeds the recorder from a file-backed mic and replaces the transcriber, tray
// backend and log observer with hooks that write to vectors here. The hooks may run on other
// threads, so `mutex_` guards `tray_` and `logs_`, while the recorder itself is guarded by the
// lock inside `state_`. Where both are held, the inner lock is taken first and `mutex_` second.
class Recorder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env::install_audio_home(); }
  void SetUp() override {
    env::write_script("pactl", "exit 1");
    capture::testing::set_wslg_socket_path(dir_ / "none");
    fed_ = env::tone(6000, 16000);
    env::write_raw_f32(dir_ / "mic.f32", fed_);
    // The hook reads `reply_` when it is called, so a test can change the reply between two
    // recordings. `std::get` throws if the recorder hands over anything but in-memory samples.
    tx::set_transcribe_impl([this](const tx::AudioInput& in, bool with_app) {
      std::lock_guard lock(mutex_);
      transcribed_.push_back(std::get<tx::Samples>(in).samples);
      EXPECT_TRUE(with_app);
      return std::expected<std::string, std::string>(reply_);
    });
    murmurline::tray_status::install_backend([this](TrayStatus s) {
      std::lock_guard lock(mutex_);
      tray_.push_back(s);
    });
    murmurline::core::log::set_observer([this](auto, std::string_view, std::string_view msg) {
      std::lock_guard lock(mutex_);
      logs_.emplace_back(msg);
    });
  }
  // The hooks capture `this`, so they have to be gone before the fixture's members are destroyed.
  void TearDown() override {
    murmurline::core::log::set_observer(nullptr);
    murmurline::tray_status::uninstall_backend();
    tx::set_transcribe_impl(nullptr);
  }
  // Waits until `pred(recorder)` holds under the inner lock, however long that takes (the
  // suite's per-test limit ends a hang).
  template <class P>
  bool wait_for(P pred) {
    // `pred` runs with the inner lock held, so it must not start or stop a recording itself. The
    // sleep lies outside the locked block; otherwise the collect task could hardly get in to
    // append the samples being waited for.
    for (;;) {
      {
        std::lock_guard lock(state_.inner()->mutex);
        if (pred(state_.inner()->recorder)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Returns a copy made under the lock, so a test can compare it while the backend may still be
  // adding entries.
  std::vector<TrayStatus> tray() {
    std::lock_guard lock(mutex_);
    return tray_;
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }

  TempDir dir_;
  // Declared after `dir_` because its initialiser uses that path, and members are built in
  // declaration order. The variable is set before `SetUp` creates the file.
  EnvGuard mic_{"MURMUR_TEST_MIC", (dir_ / "mic.f32").string()};
  EnvGuard no_wsl_{"WSL_DISTRO_NAME", std::nullopt};
  std::vector<float> fed_;
  RecorderState state_;
  std::mutex mutex_;
  std::vector<std::vector<float>> transcribed_;
  std::vector<TrayStatus> tray_;
  std::vector<std::string> logs_;
  std::string reply_ = "hello world";
};

TEST_F(Recorder, StopTranscribesExactlyWhatWasCaptured) {
  ASSERT_TRUE(start_audio_recording(state_));
  // Waiting for the full length makes the prefix comparison below meaningful, since a stop issued
  // earlier could return fewer samples than were fed.
  ASSERT_TRUE(wait_for([&](AudioRecorder& r) { return r.samples.size() >= fed_.size(); }));
  auto text = stop_audio_recording_and_transcribe(state_);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, nlohmann::json("hello world"));
  ASSERT_EQ(transcribed_.size(), 1u);
  // Capture may run past the end of the fed tone before the stop takes effect, so extra samples
  // are accepted, but the first `fed_.size()` must match exactly.
  ASSERT_GE(transcribed_[0].size(), fed_.size());
  EXPECT_TRUE(std::equal(fed_.begin(), fed_.end(), transcribed_[0].begin()));
  EXPECT_EQ(tray(),
            (std::vector{TrayStatus::Recording, TrayStatus::Transcribing, TrayStatus::Idle}));

  // After a stop nothing of the session may remain: a leftover capture, completion handle or
  // sample would leak into the next recording.
  std::lock_guard lock(state_.inner()->mutex);
  auto& r = state_.inner()->recorder;
  EXPECT_FALSE(r.is_recording);
  EXPECT_FALSE(r.capture.has_value());
  EXPECT_FALSE(r.task_done.has_value());
  EXPECT_TRUE(r.samples.empty());
}

TEST_F(Recorder, CommandGuardsAndReset) {
  auto not_recording = stop_audio_recording_and_transcribe(state_);
  ASSERT_FALSE(not_recording);
  EXPECT_EQ(not_recording.error(), "Not recording");
  // A refused stop must not touch the tray, or it would show Transcribing with no work behind it.
  EXPECT_TRUE(tray().empty());

  ASSERT_TRUE(start_audio_recording(state_));
  auto again = start_audio_recording(state_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Already recording");
  // The refused second start must leave the first capture alone, so samples have to keep arriving.
  EXPECT_TRUE(
      wait_for([&](AudioRecorder& r) { return r.samples.size() >= 1024; }));  // still running

  ASSERT_TRUE(reset_recording_state(state_));
  EXPECT_EQ(tray(), std::vector{TrayStatus::Recording});  // reset leaves the tray alone
  EXPECT_EQ(stop_audio_recording_and_transcribe(state_).error(), "Not recording");
  {
    std::lock_guard lock(state_.inner()->mutex);
    EXPECT_FALSE(state_.inner()->recorder.capture.has_value());
  }
  // The reply is a JSON string even for "No speech detected".
  reply_ = "No speech detected";
  ASSERT_TRUE(start_audio_recording(state_));
  auto text = stop_audio_recording_and_transcribe(state_);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->is_string());
  // The stop follows the start at once, so the count can't be predicted. Only an upper bound is
  // checked: the fed tone plus 16000 samples.
  EXPECT_TRUE(transcribed_.back().size() <= fed_.size() + 16000);
}

TEST_F(Recorder, CaptureThatCannotStartLeavesTheRecorderIdle) {
  // Points the mic at a file that was never created, so opening the device fails. Only the prefix
  // of the message is compared, because the rest comes from the failing layer.
  EnvGuard gone("MURMUR_TEST_MIC", (dir_ / "missing.f32").string());
  auto r = start_audio_recording(state_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to start audio capture: ")) << r.error();
  EXPECT_TRUE(tray().empty());
  std::lock_guard lock(state_.inner()->mutex);
  EXPECT_FALSE(state_.inner()->recorder.is_recording);
}

TEST_F(Recorder, FatalStreamErrorResetsButARecoveredOverrunDoesNot) {
  ASSERT_TRUE(start_audio_recording(state_));
  ASSERT_TRUE(wait_for([&](AudioRecorder& r) { return r.samples.size() >= 1024; }));
  // An overrun is recoverable: it is logged, yet the session goes on. The log line is awaited
  // first, so the `is_recording` check below happens after the error was handled.
  capture::testing::inject_alsa_read_error(-EPIPE);
  ASSERT_TRUE(wait_for([&](AudioRecorder&) {
    return logged("⚠️ Error reading audio: audio stream error: input overrun (recovered)");
  }));
  {
    std::lock_guard lock(state_.inner()->mutex);
    EXPECT_TRUE(state_.inner()->recorder.is_recording);
  }
  // A vanished device can't be recovered, so the collect task has to end the session without any
  // command.
  capture::testing::inject_alsa_read_error(-ENODEV);
  ASSERT_TRUE(wait_for([&](AudioRecorder& r) { return !r.is_recording; }));
  // Checked without waiting, so the line must be logged before the cleared flag becomes visible
  // under the inner lock. The tray update is awaited instead, as it may follow later.
  EXPECT_TRUE(logged("🔄 Auto-resetting recording state due to error"));
  EXPECT_TRUE(wait_for([&](AudioRecorder&) {
    auto t = tray();
    return !t.empty() && t.back() == TrayStatus::Idle;
  }));
  EXPECT_EQ(stop_audio_recording_and_transcribe(state_).error(), "Not recording");
  EXPECT_TRUE(start_audio_recording(state_));  // usable again
  EXPECT_TRUE(reset_recording_state(state_));
}

// Runs the collect task against a hand-fed stream.
struct FedStream {
  capture::ChunkSender tx;
  capture::ChunkReceiver rx;
  // The channel's two ends come back as a pair, so they are unpacked here and moved into the
  // members.
  FedStream() {
    auto [t, r] = murmur_audio::channel<capture::ChunkItem>();
    tx = std::move(t);
    rx = std::move(r);
  }
};

TEST_F(Recorder, TaskOfAnEarlierRecordingNeverAppendsToANewerOne) {
  auto inner = state_.inner();
  std::uint64_t old_generation;
  {
    std::lock_guard lock(inner->mutex);
    old_generation = begin_recording(inner->recorder);
    // The task below is given the first generation while the recorder already holds the second,
    // which is the state a slow task finds after a quick reset and restart.
    recorder_reset(inner->recorder);  // reset, then a new recording at once
    begin_recording(inner->recorder);
    inner->recorder.is_recording = true;
  }
  FedStream s;
  s.tx.send(capture::Chunk{0.9f, 0.9f});
  // Runs on the test's own thread, after the lock scope has closed. The sender is still open, so
  // the task has to return on noticing the stale generation; waiting for the channel to close
  // would hang.
  recorder_collect_task(std::move(s.rx), inner, old_generation, DoneSender());
  std::lock_guard lock(inner->mutex);
  EXPECT_TRUE(inner->recorder.samples.empty());
  EXPECT_TRUE(inner->recorder.is_recording);
}

TEST_F(Recorder, ErrorsMetWhileStopDrainsKeepTheSamples) {
  auto inner = state_.inner();
  std::uint64_t generation;
  {
    std::lock_guard lock(inner->mutex);
    generation = begin_recording(inner->recorder);
    // With the flag cleared but the generation still current, the task is in the drain phase and
    // must keep appending what is queued.
    inner->recorder.is_recording = false;  // stop has begun
  }
  FedStream s;
  s.tx.send(capture::Chunk{0.1f, 0.2f});
  s.tx.send(std::unexpected(capture::StreamError{"parec read error: Input/output error", true}));
  s.tx.send(capture::Chunk{0.3f});
  // Closing the sender lets the task finish once the three queued items are consumed. The chunk
  // after the error shows that draining goes on past it.
  s.tx.reset();
  recorder_collect_task(std::move(s.rx), inner, generation, DoneSender());
  std::lock_guard lock(inner->mutex);
  EXPECT_EQ(inner->recorder.samples, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(inner->recorder.generation, generation);  // not reset
}

TEST_F(Recorder, StopAfterOpenMicJoinsQueuedSegmentsAndTheOpenUtterance) {
  {
    std::lock_guard lock(state_.inner()->mutex);
    auto& r = state_.inner()->recorder;
    begin_recording(r);
    r.is_recording = true;
    r.open_mic = true;
    // Expected result: the queued segments in order (1, 1, then 2), followed by `samples` from
    // index 2 (3, 3). The two 9s lie before the speech start and are dropped.
    r.pending_segments = {{1.0f, 1.0f}, {2.0f}};
    r.samples = {9.0f, 9.0f, 3.0f, 3.0f};
    r.speech_start_index = 2;
    r.open_mic_phase = OpenMicPhase::Speech;
  }
  // The state was filled in by hand and no capture was started, so the stop must also work without
  // one.
  ASSERT_TRUE(stop_audio_recording_and_transcribe(state_));
  ASSERT_EQ(transcribed_.size(), 1u);
  EXPECT_EQ(transcribed_[0], (std::vector<float>{1.0f, 1.0f, 2.0f, 3.0f, 3.0f}));
  std::lock_guard lock(state_.inner()->mutex);
  EXPECT_TRUE(state_.inner()->recorder.pending_segments.empty());
  EXPECT_EQ(state_.inner()->recorder.open_mic_phase, OpenMicPhase::Listening);
}

TEST_F(Recorder, TranscriptionFailureIsReportedAndTheTrayReturnsToIdle) {
  tx::set_transcribe_impl([](const tx::AudioInput&, bool) {
    return std::expected<std::string, std::string>(std::unexpect, "model exploded");
  });
  ASSERT_TRUE(start_audio_recording(state_));
  auto r = stop_audio_recording_and_transcribe(state_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Transcription failed: model exploded");
  auto t = tray();
  ASSERT_FALSE(t.empty());
  // Only the last status matters here: a failed transcription must not leave the tray at
  // Transcribing.
  EXPECT_EQ(t.back(), TrayStatus::Idle);
}

// The failure's kind travels beside the text, set where the failure was made: the text is the
// same whatever the kind, and a failure of no named cause has none.
TEST_F(Recorder, TranscriptionFailureCarriesItsKind) {
  using K = tx::TranscriptionErrorKind;
  const std::pair<K, const char*> cases[] = {
      {K::ModelNotFound, "model_not_found"},
      {K::FileNotFound, "file_not_found"},
      {K::OutOfMemory, "oom"},
      {K::RuntimeUnavailable, "runtime_unavailable"},
      {K::Backend, ""},
  };
  for (const auto& [kind, want] : cases) {
    tx::set_transcribe_impl([kind](const tx::AudioInput&, bool) -> tx::TranscribeResult {
      // Each kind is paired with the same text, so a kind worked out from the words would come out
      // equal in all rounds and fail.
      return std::unexpected(tx::TranscriptionError(kind, "the model is not found"));
    });
    // Each round starts a new recording, which also requires the failure before it to have left
    // the recorder idle.
    ASSERT_TRUE(start_audio_recording(state_));
    auto r = stop_audio_recording_and_transcribe(state_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Transcription failed: the model is not found");
    EXPECT_EQ(r.error().kind, want);
  }
}

}  // namespace
