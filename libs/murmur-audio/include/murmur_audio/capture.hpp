#pragma once
// Microphone capture on a thread of its own, delivering 16 kHz mono float samples in chunks
// of the caller's size over a channel.
//
// Sources, chosen by the capture thread:
//  - under WSL with the WSLg PulseAudio socket present: `parec` pointed at that socket;
//  - a named device that is one of ALSA's PCM names: that ALSA PCM;
//  - a named device that a running PulseAudio/PipeWire server lists as a source (the names
//    the device list shows): `parec --device=<name>` against that server;
//  - no name: ALSA's "default" PCM.
// The ALSA source opens the device at its own rate (no ALSA resampling), with the fewest
// channels it offers and the first of F32, I16, U16 it accepts; this library converts,
// mixes to mono and resamples to 16 kHz.
//
// Items on the chunk stream are chunks or stream errors. A stream error is fatal when the
// capture cannot go on (the source ended with it); an ALSA overrun is recovered in place
// and reported as a non-fatal error.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "murmur_audio/error.hpp"
#include "murmur_base/channel.hpp"

namespace murmur_audio {
using murmur::base::channel;
using murmur::base::Receiver;
using murmur::base::RecvError;
using murmur::base::Sender;
}  // namespace murmur_audio

namespace murmur_audio::capture {

inline constexpr std::uint32_t kOutputRate = 16000;
// Linux keeps 15 characters of a thread name; the kernel sees "murmur-audio-ca".
inline constexpr const char* kCaptureThreadName = "murmur-audio-capture";

using Chunk = std::vector<float>;
struct StreamError {
  std::string message;
  bool fatal = true;  // false: the source recovered and capture goes on
  bool operator==(const StreamError&) const = default;
};
using ChunkItem = std::expected<Chunk, StreamError>;
using ChunkSender = Sender<ChunkItem>;
using ChunkReceiver = Receiver<ChunkItem>;

struct CaptureRequest {
  std::optional<std::string> device;  // absent: the default device
  std::size_t chunk_size = 1024;      // samples per chunk; 0 is treated as 1
};

// The stop request of one capture: a flag, and an event descriptor that the capture thread's
// waits include, so a stop ends a wait at once instead of after the current period or poll.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void request();
  bool requested() const { return flag_.load(std::memory_order_acquire); }
  // Readable once a stop is requested (-1 if the descriptor could not be made: waits then
  // run to their time-out, as plain sleeps would).
  int fd() const { return fd_; }
  // Sleeps up to `seconds`; returns early once a stop is requested.
  void wait_for(double seconds) const;

 private:
  std::atomic<bool> flag_{false};
  int fd_ = -1;
};

// What the caller keeps while a capture runs. Destroying it stops the capture.
class CaptureHandle {
 public:
  CaptureHandle() = default;
  CaptureHandle(std::shared_ptr<StopSignal> stop, std::thread thread, std::uint32_t rate);
  CaptureHandle(CaptureHandle&&) noexcept;
  CaptureHandle& operator=(CaptureHandle&&) noexcept;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle();

  // The input rate the source reported at set-up (16000 for parec, the device's rate on ALSA).
  std::uint32_t sample_rate() const { return sample_rate_; }
  bool has_thread() const { return thread_.has_value(); }

 private:
  friend void stop_capture(CaptureHandle& handle);
  std::shared_ptr<StopSignal> stop_;
  std::optional<std::thread> thread_;
  std::uint32_t sample_rate_ = 0;
};

struct CaptureSession {
  CaptureHandle handle;
  ChunkReceiver chunks;
};

// Blocks until the capture thread has opened its source. Errors are AudioError::Capture.
std::expected<CaptureSession, AudioError> start_capture(const CaptureRequest& request);

// Requests the stop and joins the capture thread (once). On return every chunk of the
// capture, its final short chunk included, is on the chunk stream. The thread's waits end on
// the request, so this blocks for the source's shutdown only (one poll, 50 ms, at most when
// the stop signal has no descriptor).
void stop_capture(CaptureHandle& handle);

// True when WSL_DISTRO_NAME or WSL_INTEROP is set (any value, empty included).
bool is_wsl_env();

// ---- The resampling accumulator ------------------------------------------------------

struct CaptureAccumulator {
  ChunkSender chunk_tx;
  std::vector<float> pending;  // 16 kHz samples not yet sent
  bool has_last = false;
  float last = 0.0f;  // last input sample of the previous buffer
  double step = 1.0;  // in_rate / out_rate
  double pos = 0.0;   // next output position, in input samples since the start
  std::uint64_t consumed = 0;
  std::uint32_t in_rate = kOutputRate;
  std::uint32_t out_rate = kOutputRate;
  std::size_t chunk_size = 1;
};

// Shared by the capture thread and the data callbacks. `poisoned` is set when a holder of
// the lock failed while holding it; later pushes are then skipped.
struct SharedAccumulator {
  std::mutex mutex;
  CaptureAccumulator acc;
  bool poisoned = false;
};

// Resets the interpolation state for input at `in_rate`.
void configure_accumulator(CaptureAccumulator& acc, std::uint32_t in_rate);
// Linear interpolation of mono input to 16 kHz, then chunking. Caller holds the lock.
void push_capture_samples(CaptureAccumulator& acc, std::span<const float> input);
// Sends what is pending as a last, shorter chunk. Takes the lock itself.
void flush_accumulator(SharedAccumulator& shared);

// Data callbacks: convert interleaved samples, mix each frame of `channels` to its mean
// (a short last frame over what it has), and push them. `scratch` keeps its capacity.
void on_capture_data_f32(std::span<const float> data, unsigned channels,
                         std::vector<float>& scratch, SharedAccumulator& shared);
void on_capture_data_i16(std::span<const std::int16_t> data, unsigned channels,
                         std::vector<float>& scratch, SharedAccumulator& shared);
void on_capture_data_u16(std::span<const std::uint16_t> data, unsigned channels,
                         std::vector<float>& scratch, SharedAccumulator& shared);

// ---- Hooks for tests and for unusual machines ----------------------------------------
namespace testing {
// The WSLg PulseAudio socket whose presence (with a WSL variable set) selects parec;
// "/mnt/wslg/PulseServer" unless replaced. It is also the PULSE_SERVER handed to parec.
void set_wslg_socket_path(std::filesystem::path path);
std::filesystem::path wslg_socket_path();
// The next ALSA read of any capture fails with `negative_errno` (for example -EPIPE) before
// touching the device, so overrun recovery runs against a real PCM.
void inject_alsa_read_error(int negative_errno);
}  // namespace testing

}  // namespace murmur_audio::capture
