#include "vad/open_mic.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/events.hpp"
#include "core/log.hpp"
#include "transcription/transcribe.hpp"
#include "tray_status/tray_status.hpp"

namespace murmurline::vad::open_mic {
namespace {
std::mutex g_gpu_hook_mu;
std::function<void()>& gpu_hook() {
  static auto* hook = new std::function<void()>();
  return *hook;
}
void run_gpu_telemetry_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_gpu_hook_mu);
    hook = gpu_hook();
  }
  if (hook) hook();
}
}  // namespace

void set_gpu_telemetry_hook(std::function<void()> hook) {
  std::lock_guard lock(g_gpu_hook_mu);
  gpu_hook() = std::move(hook);
}

namespace log = core::log;
namespace rec = audio::recorder;
using murmur_audio::RecvError;
using murmur_audio::capture::ChunkReceiver;
using rec::Clock;
using rec::OpenMicPhase;
using tray_status::TrayStatus;

namespace {
std::mutex g_clock_mutex;
std::function<Clock::time_point()> g_clock;

// The monitor's time: that of the audio it has been given. A session's clock starts when its
// monitor does and moves by each chunk's length (16 kHz), so the pauses and utterance ages it
// measures are the microphone's, also when a busy machine hands the monitor a backlog of chunks
// at once (counted in the time they were processed, a backlog's speech would look too short to
// be an utterance and be dropped). A test's clock, where one is set, is read once per chunk.
class AudioClock {
 public:
  AudioClock() : start_(Clock::now()), last_(start_) {}
  // The time at the end of a chunk of n samples that follows the ones counted so far.
  Clock::time_point after_chunk(std::size_t n) {
    samples_ += n;
    if (auto clock = test_clock()) return last_ = clock();
    return last_ = start_ + std::chrono::microseconds(samples_ * 1'000'000 / 16'000);
  }
  // The time of the last chunk (the start before any).
  Clock::time_point last() const { return last_; }

 private:
  static std::function<Clock::time_point()> test_clock() {
    std::lock_guard lock(g_clock_mutex);
    return g_clock;
  }
  Clock::time_point start_, last_;
  std::uint64_t samples_ = 0;
};

std::uint64_t whole_ms_since(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

void reset_utterance(rec::AudioRecorder& r, VadSession& session) {
  r.samples.clear();
  r.speech_start_index = 0;
  r.silence_started.reset();
  r.speech_started.reset();
  r.silence_notified = false;
  r.open_mic_phase = OpenMicPhase::Listening;
  reset_vad_state(session);
}

void queue_segment(rec::AudioRecorder& r, std::vector<float> segment) {
  while (r.pending_segments.size() >= rec::kMaxPendingSegments) {
    r.pending_segments.pop_front();
    log::warn(rec::kLogTarget, "[OpenMic] pending_queue full ({} items) - dropped oldest segment",
              rec::kMaxPendingSegments);
  }
  r.pending_segments.push_back(std::move(segment));
}

struct Flags {
  bool speech_started = false;
  bool silence_started = false;
  bool reset_to_listening = false;
  bool chunk_ready = false;
};

void emit_flags(const Flags& f) {
  auto emit = [](const char* name) {
    try {
      core::events::emit(name, nullptr);
    } catch (...) {  // a page that cannot be reached changes nothing here
    }
  };
  if (f.speech_started) emit(kSpeechStarted);
  if (f.silence_started) emit(kSilenceStarted);
  if (f.reset_to_listening) emit(kResetToListening);
  if (f.chunk_ready) emit(kChunkReady);
}

// A session that was reset (its generation gone) and is not followed by another one leaves
// the tray at Idle; a stop sets the tray itself, and a newer session owns it.
void settle_tray_after_end(const rec::AudioRecorder& r, std::uint64_t generation) {
  if (r.generation != generation && !r.is_recording) tray_status::set(TrayStatus::Idle);
}
}  // namespace

namespace testing {
void set_clock(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}
}  // namespace testing

std::vector<float> level_for_model(std::span<const float> chunk) {
  std::vector<float> out(chunk.begin(), chunk.end());
  float peak = 0.0f;
  for (float v : chunk) {
    const float a = std::fabs(v);
    if (a > peak) peak = a;  // NaN never compares greater
  }
  if (peak > kPeakGate) {
    const float gain = std::min(kTargetPeak / peak, kGainLimit);
    for (float& v : out) v = std::clamp(v * gain, -1.0f, 1.0f);
  }
  return out;
}

std::uint64_t begin_open_mic(rec::AudioRecorder& r, float threshold,
                             std::uint64_t silence_timeout_ms) {
  r.samples.clear();
  r.silence_started.reset();
  r.speech_started.reset();
  r.is_recording = true;
  r.open_mic = true;
  r.silence_notified = false;
  r.open_mic_phase = OpenMicPhase::Listening;
  r.silence_timeout_ms = silence_timeout_ms;
  r.vad_threshold = threshold;
  r.speech_start_index = 0;
  return rec::begin_recording(r);
}

namespace {

// The samples from the utterance's start to now, queued as one segment.
void queue_utterance(rec::AudioRecorder& r) {
  const std::size_t start = std::min(r.speech_start_index, r.samples.size());
  queue_segment(r, std::vector<float>(r.samples.begin() + static_cast<std::ptrdiff_t>(start),
                                      r.samples.end()));
}

// A read error: true when it ends the task. A recovered overrun changes nothing, and a stop that
// is draining keeps what it has; a fatal error resets the recorder.
bool ends_on_read_error(rec::RecorderInner& inner, std::uint64_t generation,
                        const murmur_audio::capture::StreamError& err, Clock::time_point now) {
  log::warn(rec::kLogTarget, "Error reading audio (open mic): {}", err.message);
  Flags flags;
  {
    std::lock_guard lock(inner.mutex);
    auto& r = inner.recorder;
    if (r.generation != generation) return true;
    if (!err.fatal || !(r.is_recording && r.open_mic)) return false;
    // What was already cut out (and the utterance under way, if it is long enough to be
    // one) survives the reset, so the pages can still fetch it.
    auto kept = std::move(r.pending_segments);
    if (r.is_recording && r.open_mic && r.open_mic_phase != OpenMicPhase::Listening &&
        r.speech_started &&
        whole_ms_since(*r.speech_started, now) >= static_cast<std::uint64_t>(kMinUtteranceMs)) {
      r.pending_segments = std::move(kept);
      queue_utterance(r);
      kept = std::move(r.pending_segments);
      flags.chunk_ready = true;
    }
    rec::recorder_reset(r);
    r.pending_segments = std::move(kept);
    tray_status::set(TrayStatus::Idle);
  }
  emit_flags(flags);
  return true;
}

// Silence after speech: half the timeout announces it (or drops an utterance too short to be
// one), the whole timeout cuts the utterance out and listens again.
void advance_silence(rec::AudioRecorder& r, VadSession& session, bool speech, Clock::time_point t,
                     unsigned& idle, Flags& flags) {
  if (speech) {
    const bool announced = r.silence_notified;
    r.silence_started.reset();
    r.silence_notified = false;
    r.open_mic_phase = OpenMicPhase::Speech;
    idle = 0;
    flags.speech_started = announced;
    return;
  }
  if (!r.silence_started) return;
  const auto elapsed = whole_ms_since(*r.silence_started, t);
  const bool has_start = r.speech_started.has_value();
  const auto age = has_start ? whole_ms_since(*r.speech_started, t) : 0;
  const auto timeout = r.silence_timeout_ms;
  if (elapsed >= timeout / 2 && !r.silence_notified) {
    if (!has_start || age < static_cast<std::uint64_t>(kMinUtteranceMs)) {
      reset_utterance(r, session);
      flags.reset_to_listening = true;
      return;
    }
    r.silence_notified = true;
    flags.silence_started = true;
  }
  if (elapsed >= timeout) {
    if (has_start && age >= static_cast<std::uint64_t>(kMinUtteranceMs)) {
      queue_utterance(r);
      flags.chunk_ready = true;
    }
    reset_utterance(r, session);
  }
}

// One chunk of n samples, already added to the recording, through the phases.
void advance_phase(rec::AudioRecorder& r, VadSession& session, std::size_t n, bool speech,
                   Clock::time_point t, unsigned& idle, Flags& flags) {
  switch (r.open_mic_phase) {
    case OpenMicPhase::Listening:
      if (speech) {
        r.open_mic_phase = OpenMicPhase::Speech;
        r.speech_started = t;
        r.speech_start_index = r.samples.size() >= n ? r.samples.size() - n : 0;
        idle = 0;
        flags.speech_started = true;
      } else {
        if (++idle > kIdleLimit) {
          reset_vad_state(session);
          idle = 0;
        }
        if (r.samples.size() > kListeningBufferMax) {
          r.samples.erase(r.samples.begin(),
                          r.samples.end() - static_cast<std::ptrdiff_t>(kListeningBufferKeep));
        }
      }
      break;
    case OpenMicPhase::Speech:
      if (!speech) {
        r.open_mic_phase = OpenMicPhase::Silence;
        r.silence_started = t;
      }
      break;
    case OpenMicPhase::Silence:
      advance_silence(r, session, speech, t, idle, flags);
      break;
  }
}

}  // namespace

void open_mic_monitor_task(ChunkReceiver chunks, std::shared_ptr<rec::RecorderInner> inner,
                           std::uint64_t generation, VadSession session, rec::DoneSender done) {
  (void)done;  // released when the task ends, which completes a waiting stop
  unsigned idle = 0;
  AudioClock clock;
  for (;;) {
    auto item = chunks.recv_timeout(rec::kCollectPoll);
    if (!item && item.error() == RecvError::Timeout) {
      std::lock_guard lock(inner->mutex);
      auto& r = inner->recorder;
      if (r.generation == generation && r.is_recording && r.open_mic) continue;
      settle_tray_after_end(r, generation);
      return;
    }
    if (!item) {  // closed
      std::lock_guard lock(inner->mutex);
      settle_tray_after_end(inner->recorder, generation);
      return;
    }
    if (!*item) {
      if (ends_on_read_error(*inner, generation, (*item).error(), clock.last())) return;
      continue;
    }

    const auto& chunk = **item;
    const std::size_t n = chunk.size();
    Flags flags;
    {
      std::lock_guard lock(inner->mutex);
      auto& r = inner->recorder;
      if (r.generation != generation) {
        settle_tray_after_end(r, generation);
        return;
      }
      if (!(r.is_recording && r.open_mic)) {
        r.samples.insert(r.samples.end(), chunk.begin(), chunk.end());
        rec::drain_chunks(chunks, r.samples);
        return;
      }
      r.samples.insert(r.samples.end(), chunk.begin(), chunk.end());

      const auto levelled = level_for_model(chunk);
      const float p = n == 0 ? 0.0f : vad_infer_chunk(session, levelled);
      advance_phase(r, session, n, p >= r.vad_threshold, clock.after_chunk(n), idle, flags);
    }
    emit_flags(flags);
  }
}

std::expected<nlohmann::json, std::string> start_audio_recording_with_vad(
    rec::RecorderState& state, float threshold, std::uint64_t silence_timeout_ms) {
  std::lock_guard outer(state.outer());
  auto inner = state.inner();
  std::unique_lock lock(inner->mutex);
  auto& r = inner->recorder;
  if (r.is_recording) return std::unexpected(std::string("Already recording"));
  auto session = create_vad_session();
  if (!session) return std::unexpected("Failed to create VAD: " + session.error());
  auto capture = rec::start_recorder_capture(rec::kOpenMicChunk);
  if (!capture) return std::unexpected(capture.error());

  const std::uint64_t generation = begin_open_mic(r, threshold, silence_timeout_ms);
  if (r.capture) murmur_audio::capture::stop_capture(*r.capture);
  r.capture.emplace(std::move(capture->handle));
  auto [done_tx, done_rx] = runtime::channel<std::monostate>();
  r.task_done.reset();
  r.task_done.emplace(std::move(done_rx));
  lock.unlock();

  runtime::spawn_blocking([chunks = std::move(capture->chunks), inner, generation,
                           vad = std::move(*session), done = std::move(done_tx)]() mutable {
    open_mic_monitor_task(std::move(chunks), std::move(inner), generation, std::move(vad),
                          std::move(done));
  });
  rec::note_recording_activity();
  tray_status::set(TrayStatus::Recording);
  return nlohmann::json(nullptr);
}

namespace {
// After a chunk's transcription the tray shows what the recorder is doing now: Recording
// while the open-mic session still runs, Idle once it has ended (whatever ended it).
class ChunkTrayGuard {
 public:
  explicit ChunkTrayGuard(std::shared_ptr<rec::RecorderInner> inner) : inner_(std::move(inner)) {}
  ~ChunkTrayGuard() {
    std::lock_guard lock(inner_->mutex);
    const auto& r = inner_->recorder;
    tray_status::set(r.is_recording ? TrayStatus::Recording : TrayStatus::Idle);
  }
  ChunkTrayGuard(const ChunkTrayGuard&) = delete;
  ChunkTrayGuard& operator=(const ChunkTrayGuard&) = delete;

 private:
  std::shared_ptr<rec::RecorderInner> inner_;
};
}  // namespace

std::expected<nlohmann::ordered_json, std::string> transcribe_open_mic_chunk(
    rec::RecorderState& state) {
  std::optional<std::vector<float>> segment;
  auto inner = state.inner();
  {
    std::lock_guard outer(state.outer());
    std::lock_guard lock(inner->mutex);
    auto& r = inner->recorder;
    if (!r.pending_segments.empty()) {
      segment = std::move(r.pending_segments.front());
      r.pending_segments.pop_front();
    }
  }
  if (!segment) return std::unexpected(std::string("No pending buffer available"));
  const auto duration = static_cast<std::uint32_t>(segment->size() * 1000 / 16000);
  auto reply = [&](std::string text) {
    nlohmann::ordered_json j;
    j["text"] = std::move(text);
    j["audio_duration_ms"] = duration;
    return j;
  };
  if (segment->empty()) return reply("");
  float sum = 0.0f;
  for (float v : *segment) sum += v * v;
  const float rms = std::sqrt(sum / static_cast<float>(segment->size()));
  if (rms < kQuietFloor) {
    log::info(kRecordingLogTarget, "[OpenMic] Skipping transcription - audio too quiet (RMS: {})",
              rms);
    return reply("");
  }
  run_gpu_telemetry_hook();
  tray_status::set(TrayStatus::Transcribing);
  ChunkTrayGuard guard(inner);
  auto text =
      transcription::transcribe_source(transcription::Samples{std::move(*segment), 16000}, true);
  if (!text) return std::unexpected("Transcription failed: " + text.error().message);
  return reply(std::move(*text));
}

}  // namespace murmurline::vad::open_mic
