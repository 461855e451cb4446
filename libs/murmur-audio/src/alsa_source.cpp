// ALSA capture: the device at its own rate, read on the capture thread.
#include <alsa/asoundlib.h>
#include <fmt/format.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "sources.hpp"

namespace murmur_audio::capture::detail {
namespace {

using Clock = std::chrono::steady_clock;

// A source that delivers faster than real time (a file-backed PCM) is held to the clock,
// this far ahead at most. A real device never gets ahead, so it never waits here.
constexpr double kPaceSlackSeconds = 0.2;
// Upper bound of one wait, in the poll and in the pacing sleep alike, so the loop looks at the
// stop flag again within about 50 ms even when the stop signal has no descriptor.
constexpr int kPollMs = 50;

struct PcmCloser {
  void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};

// Used for the error text when the device offers none of the three accepted formats. Formats
// without a case fall back to ALSA's own name, which may be null.
const char* format_name(snd_pcm_format_t f) {
  switch (f) {
    case SND_PCM_FORMAT_S8:
      return "I8";
    case SND_PCM_FORMAT_S24_LE:
    case SND_PCM_FORMAT_S24_3LE:
      return "I24";
    case SND_PCM_FORMAT_S32_LE:
      return "I32";
    case SND_PCM_FORMAT_U8:
      return "U8";
    case SND_PCM_FORMAT_U24_LE:
    case SND_PCM_FORMAT_U24_3LE:
      return "U24";
    case SND_PCM_FORMAT_U32_LE:
      return "U32";
    case SND_PCM_FORMAT_FLOAT64_LE:
      return "F64";
    case SND_PCM_FORMAT_DSD_U8:
      return "DsdU8";
    case SND_PCM_FORMAT_DSD_U16_LE:
      return "DsdU16";
    case SND_PCM_FORMAT_DSD_U32_LE:
      return "DsdU32";
    default:
      return snd_pcm_format_name(f) ? snd_pcm_format_name(f) : "unknown";
  }
}

enum class SampleKind { F32, I16, U16 };

struct InputConfig {
  SampleKind kind = SampleKind::F32;
  snd_pcm_format_t format = SND_PCM_FORMAT_FLOAT_LE;
  unsigned channels = 1;
  unsigned rate = kOutputRate;
};

std::string alsa_text(int err) { return snd_strerror(err); }

// The device's own configuration: no ALSA resampling, fewest channels, first of F32/I16/U16.
std::expected<InputConfig, std::string> default_input_config(snd_pcm_t* pcm,
                                                             snd_pcm_hw_params_t* hw) {
  // Fills hw with the full range of what the device can do. The calls below narrow that range one
  // after the other, so their order decides what is left for the later ones.
  int e = snd_pcm_hw_params_any(pcm, hw);
  if (e < 0) return std::unexpected(fmt::format("querying default input config: {}", alsa_text(e)));
  // Has to come before the rate is picked: with resampling allowed, the search below could settle
  // on a rate that ALSA makes by conversion instead of one of the device's own.
  snd_pcm_hw_params_set_rate_resample(pcm, hw, 0);
  if ((e = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return std::unexpected(fmt::format("querying default input config: {}", alsa_text(e)));
  InputConfig cfg;
  const std::pair<snd_pcm_format_t, SampleKind> wanted[] = {
      {SND_PCM_FORMAT_FLOAT_LE, SampleKind::F32},
      {SND_PCM_FORMAT_S16_LE, SampleKind::I16},
      {SND_PCM_FORMAT_U16_LE, SampleKind::U16}};
  bool found = false;
  for (auto [f, k] : wanted) {
    // The test leaves hw as it is, so the table's order is the order of preference and a miss
    // costs nothing.
    if (snd_pcm_hw_params_test_format(pcm, hw, f) == 0) {
      cfg.format = f;
      cfg.kind = k;
      found = true;
      break;
    }
  }
  if (!found) {
    snd_pcm_format_mask_t* mask = nullptr;
    snd_pcm_format_mask_alloca(&mask);
    snd_pcm_hw_params_get_format_mask(hw, mask);
    // Nothing usable: the lowest-numbered format on offer is named in the error.
    for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
      if (snd_pcm_format_mask_test(mask, static_cast<snd_pcm_format_t>(f)))
        return std::unexpected(fmt::format("unsupported sample format: {}",
                                           format_name(static_cast<snd_pcm_format_t>(f))));
    }
    return std::unexpected(std::string("querying default input config: no sample format"));
  }
  if ((e = snd_pcm_hw_params_set_format(pcm, hw, cfg.format)) < 0)
    return std::unexpected(fmt::format("querying default input config: {}", alsa_text(e)));
  if ((e = snd_pcm_hw_params_get_channels_min(hw, &cfg.channels)) < 0)
    return std::unexpected(fmt::format("querying default input config: {}", alsa_text(e)));
  if ((e = snd_pcm_hw_params_set_channels(pcm, hw, cfg.channels)) < 0)
    return std::unexpected(fmt::format("querying default input config: {}", alsa_text(e)));
  // 16 kHz is a wish, not a demand. A device that offers just 44100 and 48000 gives 44100, the
  // nearer one, which comes back in cfg.rate and is what the accumulator must be set up with.
  cfg.rate = kOutputRate;
  int dir = 0;
  if ((e = snd_pcm_hw_params_set_rate_near(pcm, hw, &cfg.rate, &dir)) < 0)
    return std::unexpected(fmt::format("querying default input config: {}", alsa_text(e)));
  return cfg;
}

// An open capture stream in its device's own configuration.
struct Stream {
  Pcm pcm;
  InputConfig cfg;
  snd_pcm_uframes_t period = 0;  // frames per read
  unsigned channels = 1;
};

std::expected<Stream, std::string> open_stream(const std::string& pcm_name) {
  snd_pcm_t* raw = nullptr;
  // Non-blocking, so that a read without data returns -EAGAIN at once. The read loop then waits in
  // PeriodWait, where a stop can end the wait; a blocking read could not be interrupted that way.
  int e = snd_pcm_open(&raw, pcm_name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (e < 0) return std::unexpected(fmt::format("querying default input config: {}", alsa_text(e)));
  Stream s;
  // Owned from here on, so each early return below closes the device.
  s.pcm.reset(raw);
  snd_pcm_hw_params_t* hw_raw = nullptr;
  if (snd_pcm_hw_params_malloc(&hw_raw) < 0)
    return std::unexpected(std::string("querying default input config: out of memory"));
  std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw(hw_raw);

  auto cfg = default_input_config(s.pcm.get(), hw.get());
  if (!cfg) return std::unexpected(cfg.error());
  s.cfg = *cfg;

  // Stream set-up: about 20 ms periods in a buffer of about 200 ms.
  s.period = std::max(1u, cfg->rate / 50);
  snd_pcm_uframes_t buffer = s.period * 10;
  int dir = 0;
  snd_pcm_hw_params_set_period_size_near(s.pcm.get(), hw.get(), &s.period, &dir);
  snd_pcm_hw_params_set_buffer_size_near(s.pcm.get(), hw.get(), &buffer);
  if ((e = snd_pcm_hw_params(s.pcm.get(), hw.get())) < 0)
    return std::unexpected(fmt::format("building input stream: {}", alsa_text(e)));
  // The device may have settled on another size than the one asked for, and the read buffer is
  // sized from this value.
  snd_pcm_hw_params_get_period_size(hw.get(), &s.period, &dir);
  // 20 ms at 16 kHz. A period of 0 would make an empty buffer and reads that never bring a frame.
  if (s.period == 0) s.period = 320;
  s.channels = std::max(cfg->channels, 1u);
  return s;
}

// The PCM's poll descriptors plus the stop signal's: a stop ends the wait for a period.
class PeriodWait {
 public:
  // The PCM's descriptors come first and the stop signal's last, so the first pcm_fds_ entries can
  // be handed back to ALSA as they are. Both pcm and stop are borrowed and must outlive this
  // object.
  PeriodWait(snd_pcm_t* pcm, const StopSignal& stop) : pcm_(pcm), stop_(stop) {
    fds_.resize(static_cast<std::size_t>(std::max(snd_pcm_poll_descriptors_count(pcm), 0)));
    if (!fds_.empty())
      fds_.resize(static_cast<std::size_t>(std::max(
          snd_pcm_poll_descriptors(pcm, fds_.data(), static_cast<unsigned>(fds_.size())), 0)));
    pcm_fds_ = fds_.size();
    if (stop.fd() >= 0) fds_.push_back({stop.fd(), POLLIN, 0});
  }

  // Like snd_pcm_wait: >0 data (or an error state readi will report), 0 time-out or stop, <0 error.
  int operator()() {
    // Without descriptors to poll, ALSA does the waiting, and a stop is noticed after the time-out
    // at the latest.
    if (pcm_fds_ == 0) return snd_pcm_wait(pcm_, kPollMs);
    for (auto& f : fds_) f.revents = 0;
    int r = ::poll(fds_.data(), static_cast<nfds_t>(fds_.size()), kPollMs);
    if (r < 0) return errno == EINTR ? 0 : -errno;
    if (r == 0 || stop_.requested()) return 0;
    unsigned short revents = 0;
    // The raw events of a PCM's descriptors need not mean what they say; ALSA translates them into
    // the state of the stream.
    int e = snd_pcm_poll_descriptors_revents(pcm_, fds_.data(), static_cast<unsigned>(pcm_fds_),
                                             &revents);
    if (e < 0) return e;
    // An error state counts as ready, so that the next snd_pcm_readi returns the actual code, such
    // as -EPIPE, and recovered_from can act on it.
    return (revents & (POLLIN | POLLERR | POLLNVAL)) ? 1 : 0;
  }

 private:
  snd_pcm_t* pcm_;
  const StopSignal& stop_;
  std::vector<pollfd> fds_;
  std::size_t pcm_fds_ = 0;
};

// A failed read: an overrun, a suspend or an interruption that the PCM recovers from is
// reported as such and reading goes on (true); any other error ends the stream (false).
bool recovered_from(int err, snd_pcm_t* pcm, SourceContext& ctx) {
  bool recoverable = err == -EPIPE || err == -ESTRPIPE || err == -EINTR;
  // The last argument keeps ALSA from printing its own message.
  if (recoverable && snd_pcm_recover(pcm, err, 1) == 0) {
    // After an overrun the recovery leaves the PCM prepared but not running, so capture is started
    // again here.
    snd_pcm_start(pcm);
    ctx.chunk_tx.send(std::unexpected(
        StreamError{fmt::format("audio stream error: {} (recovered)",
                                err == -EPIPE ? std::string("input overrun") : alsa_text(err)),
                    false}));
    return true;
  }
  ctx.chunk_tx.send(
      std::unexpected(StreamError{fmt::format("audio stream error: {}", alsa_text(err)), true}));
  return false;
}

// n interleaved samples of the stream's kind, in buf, to the accumulator.
void deliver(SampleKind kind, const std::vector<unsigned char>& buf, std::size_t n,
             unsigned channels, std::vector<float>& scratch, SharedAccumulator& shared) {
  // n counts samples, not frames: 960 stereo frames are n = 1920. The casts rely on buf holding at
  // least n samples of this kind.
  switch (kind) {
    case SampleKind::F32:
      on_capture_data_f32({reinterpret_cast<const float*>(buf.data()), n}, channels, scratch,
                          shared);
      break;
    case SampleKind::I16:
      on_capture_data_i16({reinterpret_cast<const std::int16_t*>(buf.data()), n}, channels, scratch,
                          shared);
      break;
    case SampleKind::U16:
      on_capture_data_u16({reinterpret_cast<const std::uint16_t*>(buf.data()), n}, channels,
                          scratch, shared);
      break;
  }
}

}  // namespace

std::vector<std::string> alsa_input_device_names() {
  std::vector<std::string> names;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return names;
  for (void** h = hints; *h; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* ioid = snd_device_name_get_hint(*h, "IOID");
    // ALSA gives no IOID for a device that works in both directions, so a missing one counts as an
    // input too.
    if (name && (!ioid || std::strcmp(ioid, "Input") == 0)) names.emplace_back(name);
    // ALSA allocates both strings for the caller; free accepts the null ones.
    std::free(name);
    std::free(ioid);
  }
  snd_device_name_free_hint(hints);
  return names;
}

// Sends one result on setup_tx, the rate or an error. Failures after that go to the chunk stream
// instead.
void run_alsa_source(const std::string& pcm_name, SourceContext& ctx) {
  auto stream = open_stream(pcm_name);
  if (!stream) {
    ctx.setup_tx.send(std::unexpected(AudioError::capture(std::move(stream.error()))));
    return;
  }
  snd_pcm_t* pcm = stream->pcm.get();
  const InputConfig& cfg = stream->cfg;
  const snd_pcm_uframes_t period = stream->period;
  const unsigned channels = stream->channels;
  {
    // Done before the first read, so the interpolation step fits the device's rate when samples
    // arrive.
    std::lock_guard lock(ctx.shared.mutex);
    configure_accumulator(ctx.shared.acc, cfg.rate);
  }
  ctx.setup_tx.send(cfg.rate);

  if (int e = snd_pcm_start(pcm); e < 0) {
    ctx.chunk_tx.send(
        std::unexpected(StreamError{fmt::format("starting audio stream: {}", alsa_text(e)), true}));
    return;
  }

  const std::size_t bytes_per_sample = cfg.kind == SampleKind::F32 ? 4 : 2;
  // Room for one period: 960 stereo frames of I16 take 960 * 2 * 2 = 3840 bytes.
  std::vector<unsigned char> buf(period * channels * bytes_per_sample);
  std::vector<float> scratch;
  scratch.reserve(period);
  const auto started = Clock::now();
  std::uint64_t frames = 0;
  PeriodWait wait_for_period(pcm, ctx.stop);

  while (!ctx.stop.requested()) {
    snd_pcm_sframes_t got;
    // An injected error takes the place of the read and follows the same path as a real one.
    if (int injected = take_injected_alsa_error(); injected != 0) {
      got = injected;
    } else {
      got = snd_pcm_readi(pcm, buf.data(), period);
    }
    if (got == -EAGAIN) {
      int w = wait_for_period();
      // Data, time-out and stop all go back to the loop's head, which checks the stop flag before
      // reading again. A failed wait is handled below like a failed read.
      if (w >= 0) continue;
      got = w;
    }
    if (got < 0) {
      if (recovered_from(static_cast<int>(got), pcm, ctx)) continue;
      break;
    }
    if (got == 0) continue;
    deliver(cfg.kind, buf, static_cast<std::size_t>(got) * channels, channels, scratch, ctx.shared);
    frames += static_cast<std::uint64_t>(got);
    // Seconds of audio read minus seconds passed. With 48000 frames at 48 kHz read in 0.5 s, ahead
    // is 0.5; the excess over the slack is 0.3 s, cut to a sleep of 0.05 s, and later rounds take
    // up the rest.
    double ahead = static_cast<double>(frames) / cfg.rate -
                   std::chrono::duration<double>(Clock::now() - started).count();
    if (ahead > kPaceSlackSeconds) {
      double wait = std::min(ahead - kPaceSlackSeconds, kPollMs / 1000.0);
      ctx.stop.wait_for(wait);
    }
  }
  // Reached on a stop and after a fatal error; frames still in ALSA's buffer are discarded. The
  // device is closed before the flush, so it is already released when the last short chunk goes
  // out. After a fatal error that chunk follows the error item.
  snd_pcm_drop(pcm);
  stream->pcm.reset();
  flush_accumulator(ctx.shared);
}

}  // namespace murmur_audio::capture::detail
