/*
 * Runs audio capture on a thread of its own and turns device samples into mono chunks at
 * kOutputRate. start_capture spawns the thread and blocks until the chosen source replies with its
 * sample rate or an error; after that, audio reaches the caller through the chunk channel. Sources
 * feed blocks to the on_capture_data functions or straight to push_capture_samples, which resample
 * and cut chunks under the mutex of the SharedAccumulator. A source must call
 * configure_accumulator before its first push. StopSignal is shared by handle and thread, and
 * stop_capture raises it before joining.
 */
#include "murmur_audio/capture.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "sources.hpp"

namespace murmur_audio::capture {
namespace {

std::mutex g_hooks_mutex;
std::filesystem::path& wslg_path_slot() {
  // Allocated once and never freed, so the path stays usable by a thread still running during
  // process exit.
  static auto* p = new std::filesystem::path("/mnt/wslg/PulseServer");
  return *p;
}
std::atomic<int> g_injected_alsa_error{0};

void run_capture_thread(ChunkSender chunk_tx, detail::SetupSender setup_tx, CaptureRequest request,
                        std::shared_ptr<StopSignal> stop) {
  SharedAccumulator shared;
  // A size of zero would keep the chunk-cutting loop from advancing, so one sample is the minimum.
  shared.acc.chunk_size = std::max<std::size_t>(request.chunk_size, 1);
  shared.acc.chunk_tx = chunk_tx;
  detail::SourceContext ctx{shared, chunk_tx, setup_tx, *stop};

  std::error_code ec;
  auto socket = testing::wslg_socket_path();
  // Under WSL an existing socket wins over the ALSA lookup, even for a named device. The
  // error_code overload makes a failed check count as "no socket" instead of throwing.
  if (is_wsl_env() && std::filesystem::exists(socket, ec)) {
    detail::run_parec_source(request.device, socket.string(), ctx);
    return;
  }
  if (!request.device) {
    detail::run_alsa_source("default", ctx);
    return;
  }
  const std::string& name = *request.device;
  auto names = detail::alsa_input_device_names();
  // ALSA is asked first, so a name known to both systems opens through ALSA, and the slower pactl
  // query runs only when ALSA does not list it.
  if (std::find(names.begin(), names.end(), name) != names.end()) {
    detail::run_alsa_source(name, ctx);
    return;
  }
  // The device list shows PulseAudio source names; open those through the sound server.
  if (detail::pulse_source_listed(name)) {
    detail::run_parec_source(request.device, std::nullopt, ctx);
    return;
  }
  setup_tx.send(std::unexpected(AudioError::capture("input device '" + name + "' not found")));
}

void capture_thread_entry(ChunkSender chunk_tx, detail::SetupSender setup_tx,
                          CaptureRequest request, std::shared_ptr<StopSignal> stop) {
  std::string name(kCaptureThreadName);
  // Linux limits thread names to 16 bytes with the terminator and rejects longer ones outright,
  // hence the cut to 15.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  try {
    run_capture_thread(std::move(chunk_tx), std::move(setup_tx), std::move(request),
                       std::move(stop));
  } catch (const std::exception&) {
    // Nothing escapes the thread; the closed channels tell the caller it ended.
  }
}

}  // namespace

// ---- Stop signal -----------------------------------------------------------------------

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::request() {
  // The flag is set before the descriptor becomes readable, so a thread woken by poll finds the
  // request already visible. Nothing here reads the counter back, so the descriptor stays readable
  // and later polls return at once.
  flag_.store(true, std::memory_order_release);
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // The counter only ever needs to be non-zero; a full counter (EAGAIN) is readable already.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Sleeps for the given time but returns early on a stop request. The deadline is fixed up front,
// so interrupted polls do not lengthen the wait.
void StopSignal::wait_for(double seconds) const {
  if (requested() || seconds <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || requested()) return;
    if (fd_ < 0) {
      std::this_thread::sleep_for(left);
      return;
    }
    pollfd pfd{fd_, POLLIN, 0};
    // Rounds up to whole milliseconds: 1500 µs becomes 2 ms and 1 µs becomes 1 ms. Rounding down
    // would give poll a zero time-out and spin through the last fraction.
    int ms = static_cast<int>((left.count() + 999) / 1000);
    int r = ::poll(&pfd, 1, ms);
    if (r > 0) return;
    if (r == 0 && std::chrono::steady_clock::now() >= deadline) return;
    // EINTR, or a time-out rounded short: wait for the rest.
  }
}

// ---- Handle ----------------------------------------------------------------------------

CaptureHandle::CaptureHandle(std::shared_ptr<StopSignal> stop, std::thread thread,
                             std::uint32_t rate)
    : stop_(std::move(stop)), thread_(std::move(thread)), sample_rate_(rate) {}

CaptureHandle::CaptureHandle(CaptureHandle&& o) noexcept
    : stop_(std::move(o.stop_)), thread_(std::move(o.thread_)), sample_rate_(o.sample_rate_) {
  // A moved-from optional still holds an empty thread object; resetting it leaves the source
  // handle with nothing to join.
  o.thread_.reset();
}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& o) noexcept {
  if (this != &o) {
    // The current capture must end first, because assigning over a joinable std::thread terminates
    // the process. The assignment therefore blocks until the old thread has exited.
    stop_capture(*this);
    stop_ = std::move(o.stop_);
    thread_ = std::move(o.thread_);
    o.thread_.reset();
    sample_rate_ = o.sample_rate_;
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { stop_capture(*this); }

// Blocks until the capture thread has finished. A second call finds no thread and does nothing
// more, so an explicit stop followed by the destructor is fine.
void stop_capture(CaptureHandle& handle) {
  if (handle.stop_) handle.stop_->request();
  if (handle.thread_) {
    std::thread t = std::move(*handle.thread_);
    handle.thread_.reset();
    if (t.joinable()) t.join();
  }
}

std::expected<CaptureSession, AudioError> start_capture(const CaptureRequest& request) {
  auto [chunk_tx, chunk_rx] = channel<ChunkItem>();
  auto [setup_tx, setup_rx] = channel<detail::SetupReply>();
  auto stop = std::make_shared<StopSignal>();
  std::thread thread;
  try {
    // Both senders move into the thread. If this function kept one, recv below could wait forever
    // after the thread died without replying.
    thread =
        std::thread(capture_thread_entry, std::move(chunk_tx), std::move(setup_tx), request, stop);
  } catch (const std::system_error& e) {
    return std::unexpected(AudioError::capture(std::string("spawning capture thread: ") +
                                               std::strerror(e.code().value())));
  }
  auto reply = setup_rx.recv();
  if (reply && *reply) {
    CaptureSession session{CaptureHandle(stop, std::move(thread), **reply), std::move(chunk_rx)};
    return session;
  }
  stop->request();
  // Detached, not joined, so the error returns without waiting for the source to wind down. The
  // thread owns its own reference to the stop signal, so it may outlive this call.
  thread.detach();
  if (reply) return std::unexpected(reply->error());
  return std::unexpected(AudioError::capture("capture thread died during setup"));
}

bool is_wsl_env() {
  return std::getenv("WSL_DISTRO_NAME") != nullptr || std::getenv("WSL_INTEROP") != nullptr;
}

// ---- Accumulator ------------------------------------------------------------------------

void configure_accumulator(CaptureAccumulator& acc, std::uint32_t in_rate) {
  acc.has_last = false;
  // Input samples to advance per output sample: 48000 Hz in and 16000 Hz out would give 3.0.
  acc.step = static_cast<double>(in_rate) / static_cast<double>(kOutputRate);
  acc.pos = 0.0;
  acc.consumed = 0;
  acc.in_rate = in_rate;
  acc.out_rate = kOutputRate;
}

// Resamples by linear interpolation, then sends every full chunk. pos and consumed count input
// samples since configuration, so the read position carries over from one block to the next; the
// caller must hold the mutex if the accumulator is shared.
void push_capture_samples(CaptureAccumulator& acc, std::span<const float> s) {
  const std::size_t n = s.size();
  if (acc.in_rate == acc.out_rate) {
    acc.pending.insert(acc.pending.end(), s.begin(), s.end());
  } else if (n > 0) {
    for (;;) {
      // Position relative to this block. It can be negative, down to -1, when the next output lies
      // between the previous block's last sample and this block's first.
      double rel = acc.pos - static_cast<double>(acc.consumed);
      auto i = static_cast<std::int64_t>(std::floor(rel));
      double current;
      if (i < 0) {
        if (!acc.has_last) break;
        current = acc.last;
      } else {
        if (static_cast<std::uint64_t>(i) >= n) break;
        current = s[static_cast<std::size_t>(i)];
      }
      double frac = rel - static_cast<double>(i);
      double value = current;
      if (frac != 0.0) {
        // The right-hand neighbour has not arrived yet, so this output waits for the next block.
        // With step 1.5 and blocks {0, 10} and {20, 30}, the first call yields 0 and stops at
        // position 1.5; the second starts at -0.5 and yields 10 + 0.5 * (20 - 10) = 15, then 30.
        if (i + 1 >= static_cast<std::int64_t>(n)) break;
        double next = s[static_cast<std::size_t>(i + 1)];
        value = current + frac * (next - current);
      }
      acc.pending.push_back(static_cast<float>(value));
      acc.pos += acc.step;
    }
    acc.last = s[n - 1];
    acc.has_last = true;
    acc.consumed += n;
  }
  const std::size_t size = std::max<std::size_t>(acc.chunk_size, 1);
  if (acc.pending.size() < size) return;
  std::size_t off = 0;
  // With 1100 samples pending and a chunk size of 512, two chunks go out and 76 samples stay.
  // Erasing once after the loop avoids shifting the remainder for each chunk.
  while (acc.pending.size() - off >= size) {
    Chunk chunk(acc.pending.begin() + static_cast<std::ptrdiff_t>(off),
                acc.pending.begin() + static_cast<std::ptrdiff_t>(off + size));
    acc.chunk_tx.send(std::move(chunk));
    off += size;
  }
  acc.pending.erase(acc.pending.begin(), acc.pending.begin() + static_cast<std::ptrdiff_t>(off));
}

// Sends what is left as one final chunk, normally shorter than chunk_size. Call it after the last
// push, or a short chunk lands in the middle of the stream.
void flush_accumulator(SharedAccumulator& shared) {
  std::lock_guard lock(shared.mutex);
  if (shared.acc.pending.empty()) return;
  Chunk rest = std::move(shared.acc.pending);
  shared.acc.pending.clear();
  shared.acc.chunk_tx.send(std::move(rest));
}

namespace {
// Averages each interleaved frame to mono, so stereo 0.5 and -0.1 become 0.2. Mixing happens in
// the caller's scratch buffer, which is reused between calls, and the lock is taken only for the
// push.
template <class T, class Convert>
void mix_and_push(std::span<const T> data, unsigned channels, std::vector<float>& scratch,
                  SharedAccumulator& shared, Convert convert) {
  const std::size_t ch = std::max(channels, 1u);
  scratch.clear();
  for (std::size_t start = 0; start < data.size(); start += ch) {
    std::size_t end = std::min(data.size(), start + ch);
    float sum = 0.0f;
    for (std::size_t k = start; k < end; ++k) sum += convert(data[k]);
    // Divides by the samples actually present, so a cut-off last frame is not made quieter.
    scratch.push_back(sum / static_cast<float>(end - start));
  }
  std::lock_guard lock(shared.mutex);
  if (shared.poisoned) return;
  try {
    push_capture_samples(shared.acc, scratch);
  } catch (...) {
    // An exception must not reach the audio callback. Once the flag is set, later blocks are
    // dropped, since the accumulator may have been left half updated.
    shared.poisoned = true;
  }
}
}  // namespace

void on_capture_data_f32(std::span<const float> data, unsigned channels,
                         std::vector<float>& scratch, SharedAccumulator& shared) {
  mix_and_push(data, channels, scratch, shared, [](float x) { return x; });
}
void on_capture_data_i16(std::span<const std::int16_t> data, unsigned channels,
                         std::vector<float>& scratch, SharedAccumulator& shared) {
  mix_and_push(data, channels, scratch, shared,
               [](std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); });
}
void on_capture_data_u16(std::span<const std::uint16_t> data, unsigned channels,
                         std::vector<float>& scratch, SharedAccumulator& shared) {
  mix_and_push(data, channels, scratch, shared, [](std::uint16_t x) {
    // Unsigned samples are centred on 32768: 0 maps to -1.0, 32768 to 0.0 and 65535 to just under
    // 1.0.
    return static_cast<float>(static_cast<int>(x) - 32768) * (1.0f / 32768.0f);
  });
}

// ---- Hooks ------------------------------------------------------------------------------

namespace testing {
void set_wslg_socket_path(std::filesystem::path path) {
  std::lock_guard lock(g_hooks_mutex);
  wslg_path_slot() = std::move(path);
}
std::filesystem::path wslg_socket_path() {
  std::lock_guard lock(g_hooks_mutex);
  return wslg_path_slot();
}
void inject_alsa_read_error(int negative_errno) { g_injected_alsa_error.store(negative_errno); }
}  // namespace testing

namespace detail {
// Reading also clears the value, so one injected error is delivered once.
int take_injected_alsa_error() { return g_injected_alsa_error.exchange(0); }
}  // namespace detail

}  // namespace murmur_audio::capture
