/*
 * Runs push-to-talk recordings from start to transcript. A start opens the microphone, keeps the
 * capture handle in the shared record and gives the chunk stream to a blocking task, which appends
 * samples to that record. A stop ends the capture, waits for the task to drop its sender, then
 * takes the samples out and transcribes them with both locks released. Starts and resets change
 * the generation number, and the task compares it under the inner lock before it touches the
 * samples. The activity hook has a mutex of its own.
 */
#include "audio/recorder.hpp"

#include "core/log.hpp"
#include "settings/settings.hpp"
#include "transcription/transcribe.hpp"
#include "tray_status/tray_status.hpp"

namespace murmurline::audio::recorder {
namespace log = core::log;
using murmur_audio::RecvError;
using murmur_audio::capture::ChunkReceiver;
using tray_status::TrayStatus;

namespace {
std::mutex g_hook_mutex;
// Allocated once and never destroyed, so the slot still exists for a thread that records while the
// process is exiting.
std::function<void()>& activity_hook() {
  static auto* f = new std::function<void()>();
  return *f;
}
}  // namespace

void set_recording_activity_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  activity_hook() = std::move(hook);
}

// The hook is copied under the lock and called after its release. A hook may therefore call
// set_recording_activity_hook itself without deadlocking on the non-recursive mutex, and one that
// was just replaced may still run a last time.
void note_recording_activity() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = activity_hook();
  }
  if (hook) hook();
}

std::expected<murmur_audio::capture::CaptureSession, std::string> start_recorder_capture(
    std::size_t chunk_size) {
  auto settings = settings::load_settings_cached();
  std::optional<std::string> device = settings.input_device;
  if (device && (device->empty() || *device == "default")) device.reset();
  auto session = murmur_audio::capture::start_capture({device, chunk_size});
  if (!session)
    return std::unexpected("Failed to start audio capture: " + session.error().display());
  return std::move(*session);
}

void recorder_reset(AudioRecorder& r) {
  r.is_recording = false;
  r.open_mic = false;
  if (r.capture) {
    murmur_audio::capture::stop_capture(*r.capture);
    r.capture.reset();
  }
  r.task_done.reset();  // closes the receiving end
  r.samples.clear();
  r.pending_segments.clear();
  r.silence_started.reset();
  r.speech_started.reset();
  r.silence_notified = false;
  r.open_mic_phase = OpenMicPhase::Listening;
  r.speech_start_index = 0;
  // A task blocked on the inner lock finds the new number as soon as it gets the lock, and leaves
  // without adding to the emptied samples.
  ++r.generation;
}

std::uint64_t begin_recording(AudioRecorder& r) {
  // Utterances an open-mic session queued before its microphone failed belong to that
  // session; the pages had until now to fetch them, and a new recording never takes them.
  if (!r.pending_segments.empty()) {
    log::warn(
        kLogTarget,
        "[OpenMic] dropped {} queued segment(s) of an earlier session that were never fetched",
        r.pending_segments.size());
    r.pending_segments.clear();
  }
  return ++r.generation;
}

void drain_chunks(ChunkReceiver& chunks, std::vector<float>& samples) {
  for (;;) {
    // Two layers of result: the outer one says whether anything was queued, the inner one whether
    // that item is audio or a stream error.
    auto item = chunks.try_recv();
    if (!item) return;  // empty or closed
    if (*item) samples.insert(samples.end(), (*item)->begin(), (*item)->end());
  }
}

void recorder_collect_task(ChunkReceiver chunks, std::shared_ptr<RecorderInner> inner,
                           std::uint64_t generation, DoneSender done) {
  (void)done;  // released when the task ends, which completes a waiting stop
  // The wait happens without the inner lock, so commands can take it between chunks. Each pass
  // locks, checks the generation, and only then reads or changes the record.
  for (;;) {
    auto item = chunks.recv_timeout(kCollectPoll);
    if (!item && item.error() == RecvError::Disconnected) {
      std::lock_guard lock(inner->mutex);
      auto& r = inner->recorder;
      if (r.generation == generation) drain_chunks(chunks, r.samples);
      return;
    }
    if (!item) {  // time-out
      std::lock_guard lock(inner->mutex);
      auto& r = inner->recorder;
      if (r.generation != generation) return;
      // With no audio arriving, this check after each 100 ms time-out is how the task notices that
      // recording has ended.
      if (r.is_recording) continue;
      drain_chunks(chunks, r.samples);
      return;
    }
    if (*item) {
      std::lock_guard lock(inner->mutex);
      auto& r = inner->recorder;
      if (r.generation != generation) return;  // a newer recording owns the samples
      // Stored before is_recording is checked: a chunk received just as a stop begins is kept, and
      // the drain below adds the later ones behind it in order.
      r.samples.insert(r.samples.end(), (*item)->begin(), (*item)->end());
      if (r.is_recording) continue;
      drain_chunks(chunks, r.samples);
      return;
    }
    const auto& err = item->error();
    log::warn(kLogTarget, "⚠️ Error reading audio: {}", err.message);
    bool reset = false;
    {
      std::lock_guard lock(inner->mutex);
      auto& r = inner->recorder;
      if (r.generation != generation) return;
      // A stop that is draining keeps what was captured; a recovered error changes nothing.
      if (r.is_recording && err.fatal) {
        log::warn(kLogTarget, "🔄 Auto-resetting recording state due to error");
        recorder_reset(r);
        reset = true;
      }
    }
    if (reset) {
      tray_status::set(TrayStatus::Idle);
      return;
    }
  }
}

std::expected<nlohmann::json, std::string> start_audio_recording(RecorderState& state) {
  std::lock_guard outer(state.outer());
  auto inner = state.inner();
  std::unique_lock lock(inner->mutex);
  auto& r = inner->recorder;
  if (r.is_recording) return std::unexpected(std::string("Already recording"));
  // Opened before the record is changed, so a device that fails to open leaves the previous state
  // as it was.
  auto session = start_recorder_capture(kPushToTalkChunk);
  if (!session) return std::unexpected(session.error());

  r.samples.clear();
  r.is_recording = true;
  r.open_mic = false;
  const std::uint64_t generation = begin_recording(r);
  // A handle still held although is_recording was false is stopped before the new one takes its
  // place.
  if (r.capture) murmur_audio::capture::stop_capture(*r.capture);
  r.capture.emplace(std::move(session->handle));
  // No value is ever sent on this channel; the task's end destroys the sender, and that wakes the
  // stop waiting in recv.
  auto [done_tx, done_rx] = runtime::channel<std::monostate>();
  r.task_done.reset();
  r.task_done.emplace(std::move(done_rx));
  // The task needs the inner lock for its first chunk. The outer lock stays held, so no other
  // command gets in before the task is spawned.
  lock.unlock();

  runtime::spawn_blocking([chunks = std::move(session->chunks), inner, generation,
                           done = std::move(done_tx)]() mutable {
    recorder_collect_task(std::move(chunks), std::move(inner), generation, std::move(done));
  });
  note_recording_activity();
  tray_status::set(TrayStatus::Recording);
  return nlohmann::json(nullptr);
}

std::expected<nlohmann::json, core::CommandError> stop_audio_recording_and_transcribe(
    RecorderState& state) {
  std::vector<float> audio;
  {
    std::lock_guard outer(state.outer());
    auto inner = state.inner();
    std::optional<DoneReceiver> done;
    {
      std::lock_guard lock(inner->mutex);
      auto& r = inner->recorder;
      if (!r.is_recording) return std::unexpected(std::string("Not recording"));
      // Cleared before the capture stops, so a fatal stream error seen from here on no longer
      // makes the task reset the record and lose the samples.
      r.is_recording = false;
      r.open_mic = false;
      if (r.capture) {
        // After the join every chunk, the last short one included, is on the stream.
        murmur_audio::capture::stop_capture(*r.capture);
        r.capture.reset();
      }
      // Moved out of the record so that the wait below can run without the inner lock.
      done = std::move(r.task_done);
      r.task_done.reset();
    }
    // The task needs the inner lock to hand over its last chunks.
    if (done) (void)done->recv();
    done.reset();

    std::lock_guard lock(inner->mutex);
    auto& r = inner->recorder;
    // Clamped so that the iterators below stay inside the buffer: a speech start of 4800 with 3200
    // samples gives 3200, an empty tail.
    const std::size_t start = std::min(r.speech_start_index, r.samples.size());
    // Queued utterances come first, then the unfinished one. Two queued segments of 16000 samples,
    // with 20000 in the buffer and speech starting at 12000, give 32000 + 8000 = 40000 samples, or
    // 2.5 s. With an empty queue, speech in progress is taken from its start, and the Listening
    // phase takes the whole buffer.
    if (!r.pending_segments.empty()) {
      for (auto& seg : r.pending_segments) audio.insert(audio.end(), seg.begin(), seg.end());
      r.pending_segments.clear();
      if (r.samples.size() > r.speech_start_index)
        audio.insert(audio.end(), r.samples.begin() + static_cast<std::ptrdiff_t>(start),
                     r.samples.end());
    } else if (r.open_mic_phase != OpenMicPhase::Listening) {
      audio.assign(r.samples.begin() + static_cast<std::ptrdiff_t>(start), r.samples.end());
    } else {
      audio = std::move(r.samples);
      r.samples = {};
    }
    recorder_reset(r);
  }

  // Both locks are free by now, so a new recording can start while this one is transcribed.
  tray_status::set(TrayStatus::Transcribing);
  tray_status::TrayStatusGuard guard(TrayStatus::Idle);
  auto text =
      transcription::transcribe_source(transcription::Samples{std::move(audio), 16000}, true);
  if (!text) {
    // The kind goes beside the text, so that the pages branch on it and not on the wording;
    // a failure of no named cause is one like any other.
    const auto kind = text.error().kind;
    return std::unexpected(core::CommandError("Transcription failed: " + text.error().message,
                                              kind == transcription::TranscriptionErrorKind::Backend
                                                  ? std::string()
                                                  : std::string(transcription::error_class(kind))));
  }
  return nlohmann::json(*text);
}

// Discards captured audio and works when idle too. It does not wait for the collecting task, which
// leaves by itself once it sees the changed generation.
std::expected<nlohmann::json, std::string> reset_recording_state(RecorderState& state) {
  std::lock_guard outer(state.outer());
  auto inner = state.inner();
  std::lock_guard lock(inner->mutex);
  recorder_reset(inner->recorder);
  log::debug(kLogTarget, "Recording state reset - ready for new recording");
  return nlohmann::json(nullptr);
}

}  // namespace murmurline::audio::recorder
