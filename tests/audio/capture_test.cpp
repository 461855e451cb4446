// The capture engine: conversion, mixing, resampling, chunking, and the real sources
// (ALSA file-backed PCMs, a parec stand-in).
#include "murmur_audio/capture.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cmath>
#include <fstream>

#include "audio_env.hpp"

namespace {
using namespace murmur_audio::capture;
namespace hooks = murmur_audio::capture::testing;
using murmurline::testing::EnvGuard;
using murmurline::testing::TempDir;
namespace env = murmurline::testing::audio;

// What a test received from one capture: samples joined across chunks, chunk sizes in order of
// arrival, and errors sent within the stream. closed turns true only when the receiver reports
// that the sending side is gone.
struct Collected {
  std::vector<float> samples;
  std::vector<std::size_t> chunk_sizes;
  std::vector<StreamError> errors;
  bool closed = false;
};

// Takes items until `want` samples arrived or the stream closed, however long that takes (the
// test's own time-out is the hang guard).
Collected collect(ChunkReceiver& rx, std::size_t want) {
  Collected c;
  // Reaching the wanted count ends the loop without looking at the channel, so closed stays false
  // then. Tests that wait for the end of a stream ask for 1u << 30 samples, far more than they
  // feed, which leaves disconnection as the way out.
  while (c.samples.size() < want) {
    // The result is nested: an outer failure means a time-out or a closed channel, an inner one is
    // a StreamError travelling in order with the chunks.
    auto item = rx.recv_timeout(std::chrono::milliseconds(50));
    if (!item) {
      if (item.error() == murmur_audio::RecvError::Disconnected) {
        c.closed = true;
        break;
      }
      continue;
    }
    if (*item) {
      c.chunk_sizes.push_back((*item)->size());
      c.samples.insert(c.samples.end(), (*item)->begin(), (*item)->end());
    } else {
      // An error does not end the loop, so samples that follow a recovered error are still
      // collected.
      c.errors.push_back(item->error());
    }
  }
  return c;
}

// Empties the channel without waiting and appends to what collect already gathered. An empty but
// open channel leaves closed false. Called after stop_capture, it therefore shows both the last
// flushed chunk and whether the sender was released.
void drain_all(ChunkReceiver& rx, Collected& c) {
  for (;;) {
    auto item = rx.try_recv();
    if (!item) {
      c.closed = item.error() == murmur_audio::RecvError::Disconnected;
      return;
    }
    if (*item) {
      c.chunk_sizes.push_back((*item)->size());
      c.samples.insert(c.samples.end(), (*item)->begin(), (*item)->end());
    } else {
      c.errors.push_back(item->error());
    }
  }
}

// An accumulator wired to a channel with no device or thread. The test calls the conversion
// functions itself, so completed chunks are already queued when take is called.
struct Acc {
  SharedAccumulator shared;
  ChunkReceiver rx;
  explicit Acc(std::size_t chunk, std::uint32_t rate = 16000) {
    auto [tx, r] = murmur_audio::channel<ChunkItem>();
    shared.acc.chunk_tx = std::move(tx);
    shared.acc.chunk_size = chunk;
    configure_accumulator(shared.acc, rate);
    rx = std::move(r);
  }
  Collected take() {
    Collected c;
    drain_all(rx, c);
    return c;
  }
};

TEST(CaptureConversion, FormatsAndChannelMixing) {
  // Shared by the cases on purpose of reuse between buffers: samples left over from an earlier
  // case would show up as a wrong count or value.
  std::vector<float> scratch;
  struct Case {
    const char* what;
    std::function<void(Acc&)> feed;
    std::vector<float> expected;
  };
  std::vector<Case> cases = {
      {"i16",
       [&](Acc& a) {
         // Signed samples are divided by 32768, so 16384 gives 0.5 and the lowest value gives
         // exactly -1.
         std::int16_t d[] = {-32768, 16384, 0};
         on_capture_data_i16(d, 1, scratch, a.shared);
       },
       {-1.0f, 0.5f, 0.0f}},
      {"u16",
       [&](Acc& a) {
         // Unsigned samples are centred on 32768 first: (49152 - 32768) / 32768 is 0.5.
         std::uint16_t d[] = {0, 32768, 49152};
         on_capture_data_u16(d, 1, scratch, a.shared);
       },
       {-1.0f, 0.0f, 0.5f}},
      {"stereo",
       [&](Acc& a) {
         // Each frame becomes the mean of its channels: (0.5 - 0.5) / 2 is 0 and (1 + 0) / 2 is
         // 0.5.
         float d[] = {0.5f, -0.5f, 1.0f, 0.0f};
         on_capture_data_f32(d, 2, scratch, a.shared);
       },
       {0.0f, 0.5f}},
      {"short frame",
       [&](Acc& a) {
         // Three values in two channels leave a last frame with one value. It is averaged over the
         // values present, giving 0.9 and not 0.45.
         float d[] = {0.2f, 0.4f, 0.9f};
         on_capture_data_f32(d, 2, scratch, a.shared);
       },
       {0.3f, 0.9f}},
      {"zero channels",
       [&](Acc& a) {
         // A channel count of zero is treated as mono, which avoids a division by zero.
         float d[] = {0.1f, 0.2f};
         on_capture_data_f32(d, 0, scratch, a.shared);
       },
       {0.1f, 0.2f}},
  };
  for (auto& c : cases) {
    // With a chunk size of 1 each sample is sent at once, so nothing stays behind in the
    // accumulator and no flush is needed.
    Acc a(1);
    c.feed(a);
    auto got = a.take();
    ASSERT_EQ(got.samples.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < got.samples.size(); ++i)
      EXPECT_FLOAT_EQ(got.samples[i], c.expected[i]) << c.what;
  }
}

TEST(CaptureResampling, FortyEightKilohertzTakesEveryThirdSample) {
  Acc a(1, 48000);
  std::vector<float> first(480), second(480);
  // Each value tells its own index, and the offset of 1000 tells the second buffer from the first.
  // 480 samples at 48 kHz give 160 at 16 kHz, the last taken from index 159 * 3 = 477.
  for (int i = 0; i < 480; ++i) {
    first[i] = static_cast<float>(i);
    second[i] = static_cast<float>(1000 + i);
  }
  push_capture_samples(a.shared.acc, first);
  auto got = a.take();
  ASSERT_EQ(got.samples.size(), 160u);
  EXPECT_EQ(got.samples[159], 477.0f);
  push_capture_samples(a.shared.acc, second);
  got = a.take();
  ASSERT_EQ(got.samples.size(), 160u);
  EXPECT_EQ(got.samples[0], 1000.0f);  // the next buffer starts again at its own first sample
}

TEST(CaptureResampling, BufferBoundariesMatchOneContinuousSignal) {
  // The steps through the input are 0.5, 2.75625 and 3, which covers interpolated upsampling, a
  // fractional ratio and plain decimation.
  for (std::uint32_t rate : {8000u, 44100u, 48000u}) {
    Acc a(1, rate);
    std::vector<float> all;
    // Uneven lengths, among them a single sample, make output positions fall between two buffers.
    // The resampler has to carry its position and the last sample across the boundary to match.
    for (std::size_t len : {100u, 37u, 1u, 250u, 3u, 611u}) {
      std::vector<float> buf(len);
      for (auto& x : buf) {
        // The phase follows the total count so far, so the buffers joined together form one
        // unbroken sine.
        x = static_cast<float>(std::sin(0.05 * static_cast<double>(all.size())));
        all.push_back(x);
      }
      push_capture_samples(a.shared.acc, buf);
    }
    auto got = a.take();
    const double step = rate / 16000.0;
    std::size_t k = 0;
    for (double p = 0.0;; p += step, ++k) {
      auto i = static_cast<std::size_t>(std::floor(p));
      double frac = p - static_cast<double>(i);
      // An output between two samples needs its right-hand neighbour. At 8 kHz the 1002 inputs
      // give positions 0 to 1001 in steps of 0.5, which is 2003 outputs; position 1001.5 would
      // need sample 1002 and is held back.
      if (i >= all.size() || (frac != 0.0 && i + 1 >= all.size())) break;
      double want = frac == 0.0 ? all[i] : all[i] + frac * (all[i + 1] - all[i]);
      ASSERT_LT(k, got.samples.size()) << rate;
      EXPECT_NEAR(got.samples[k], want, 1e-6) << rate << " at " << k;
    }
    EXPECT_EQ(got.samples.size(), k) << rate;
  }
}

TEST(CaptureChunking, SizesAndFinalFlush) {
  // A chunk size of 0 acts like 1, so three samples leave as three chunks.
  Acc ones(0);
  std::vector<float> three = {0.1f, 0.2f, 0.3f};
  push_capture_samples(ones.shared.acc, three);
  EXPECT_EQ(ones.take().chunk_sizes, (std::vector<std::size_t>{1, 1, 1}));

  Acc big(1024);
  std::vector<float> many(1324, 0.25f);
  // Of 1324 samples, 1024 fill a chunk and leave at once; the other 300 wait for the flush.
  push_capture_samples(big.shared.acc, many);
  flush_accumulator(big.shared);
  EXPECT_EQ(big.take().chunk_sizes, (std::vector<std::size_t>{1024, 300}));
  // A flush with nothing pending must not send an empty chunk.
  flush_accumulator(big.shared);
  EXPECT_TRUE(big.take().chunk_sizes.empty());
}

// ---- Real sources ---------------------------------------------------------------------

class RealCapture : public ::testing::Test {
 protected:
  // ParecCapture inherits this, so it can run once per suite; install_audio_home ignores the
  // repeat.
  static void SetUpTestSuite() { env::install_audio_home(); }
  void SetUp() override {
    // No sound server here: an empty source list, and WSL off unless a test turns it on.
    env::write_script("pactl", "exit 1");
    hooks::set_wslg_socket_path(dir_ / "no-such-socket");
  }
  TempDir dir_;
  // Unsets the WSL variables even when the tests run inside WSL. A guard created in a test body is
  // destroyed before these members, so the nested changes unwind in order.
  EnvGuard no_wsl1_{"WSL_DISTRO_NAME", std::nullopt};
  EnvGuard no_wsl2_{"WSL_INTEROP", std::nullopt};
};

// Repeats the loss of the 16-bit path. Dividing a 16-bit value by 32768 is exact in a float, so
// the results can be compared for equality without a tolerance.
std::vector<float> quantised(const std::vector<float>& x) {
  std::vector<float> out;
  for (auto s : env::to_s16(x)) out.push_back(static_cast<float>(s) / 32768.0f);
  return out;
}

TEST_F(RealCapture, AlsaDevicesDeliverExactlyTheFedSamples) {
  struct Case {
    const char* device;  // nullptr: the default device
    const char* var;
    double rate;
    std::size_t decimation;
    bool s16;  // the device offers integers only
  };
  const Case cases[] = {{"testmic", "MURMUR_TEST_MIC", 16000, 1, false},
                        {nullptr, "MURMUR_TEST_MIC", 16000, 1, false},
                        {"testmic48", "MURMUR_TEST_MIC48", 48000, 3, false},
                        {"testlin", "MURMUR_TEST_LIN", 16000, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device ? c.device : "default");
    auto fed = env::tone(9000, c.rate);
    auto raw = dir_ / "fed.raw";
    if (c.s16)
      env::write_raw_s16(raw, fed);
    else
      env::write_raw_f32(raw, fed);
    // Set before start_capture because the PCM looks up its input file when it is opened.
    EnvGuard var(c.var, raw.string());
    CaptureRequest req;
    if (c.device) req.device = c.device;
    req.chunk_size = 1024;
    auto session = start_capture(req);
    ASSERT_TRUE(session) << session.error().display();
    // The handle reports the device's own rate, 48000 for testmic48, although the chunks are
    // delivered at 16 kHz.
    EXPECT_EQ(session->handle.sample_rate(), static_cast<std::uint32_t>(c.rate));
    const std::size_t want = fed.size() / c.decimation;
    auto got = collect(session->chunks, want);
    // Stopping flushes the unfinished chunk and closes the channel before it returns, so the drain
    // that follows finds both without waiting.
    stop_capture(session->handle);
    drain_all(session->chunks, got);
    EXPECT_TRUE(got.closed);
    // More than the wanted count may arrive: 9000 is no multiple of the 1024-sample chunk, and the
    // device can run on past the fed file.
    ASSERT_GE(got.samples.size(), want);
    auto expected = c.s16 ? quantised(fed) : fed;
    for (std::size_t k = 0; k < want; ++k)
      ASSERT_EQ(got.samples[k], expected[k * c.decimation]) << "sample " << k;
    // Only the last chunk, cut short by the stop, may be smaller than requested.
    for (std::size_t i = 0; i + 1 < got.chunk_sizes.size(); ++i)
      ASSERT_EQ(got.chunk_sizes[i], 1024u);
    EXPECT_TRUE(got.errors.empty());
  }
}

TEST_F(RealCapture, UnknownDeviceFailsWithoutFallback) {
  // A request for a missing device has to fail and name it, not quietly record from the default
  // one.
  auto session = start_capture({"no-such-mic", 1024});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().display(), "input device 'no-such-mic' not found");
}

TEST_F(RealCapture, OverrunIsRecoveredAndOtherReadErrorsEndTheCapture) {
  auto raw = dir_ / "fed.raw";
  env::write_raw_f32(raw, env::tone(4000, 16000));
  EnvGuard var("MURMUR_TEST_MIC", raw.string());

  auto session = start_capture({"testmic", 256});
  ASSERT_TRUE(session);
  // Waiting for a first chunk ensures that the stream is running before the overrun is injected.
  collect(session->chunks, 256);
  hooks::inject_alsa_read_error(-EPIPE);
  auto after = collect(session->chunks, 4000);
  ASSERT_EQ(after.errors.size(), 1u);
  EXPECT_FALSE(after.errors[0].fatal);
  EXPECT_EQ(after.errors[0].message, "audio stream error: input overrun (recovered)");
  EXPECT_GE(after.samples.size(), 4000u);  // capture went on
  EXPECT_FALSE(after.closed);
  stop_capture(session->handle);

  auto second = start_capture({"testmic", 256});
  ASSERT_TRUE(second);
  hooks::inject_alsa_read_error(-ENODEV);
  // Nothing calls stop_capture here, so collect can return only because the capture thread closed
  // the channel after the error.
  auto dead = collect(second->chunks, 1u << 30);
  EXPECT_TRUE(dead.closed);  // the thread ended by itself
  ASSERT_FALSE(dead.errors.empty());
  EXPECT_TRUE(dead.errors.back().fatal);
  EXPECT_EQ(dead.errors.back().message, "audio stream error: No such device");
}

// The parec stand-in records its arguments and PULSE_SERVER, then plays `$MURMUR_PAREC_PLAY`.
void install_parec(const std::string& play) {
  // Quoting "$@" prints one argument per line, which lets the tests compare the exact argument
  // list. The play commands come last, after the arguments and the pid are on disk.
  env::write_script(
      "parec",
      "printf '%s\\n' \"$@\" \"PULSE_SERVER=$PULSE_SERVER\" > \"$MURMUR_PAREC_ARGS\"\n"
      // The pid file appears whole (renamed into place), so a reader never sees it empty.
      "echo $$ > \"$MURMUR_PAREC_PID.part\" && mv \"$MURMUR_PAREC_PID.part\" "
      "\"$MURMUR_PAREC_PID\"\n" +
          play);
}

class ParecCapture : public RealCapture {
 protected:
  void SetUp() override {
    RealCapture::SetUp();
    args_ = dir_ / "args";
    pid_ = dir_ / "pid";
    data_ = dir_ / "data.f32";
  }
  std::string args() { return murmurline::testing::read_text(args_); }
  std::filesystem::path args_, pid_, data_;
  EnvGuard a_{"MURMUR_PAREC_ARGS", (dir_ / "args").string()};
  EnvGuard p_{"MURMUR_PAREC_PID", (dir_ / "pid").string()};
  EnvGuard d_{"MURMUR_PAREC_DATA", (dir_ / "data.f32").string()};
};

TEST_F(ParecCapture, WslPathStreamsFloatsWithCarryOverAndEndsWithTheStream) {
  auto socket = dir_ / "PulseServer";
  // An empty regular file is enough to stand in for the socket, as only the script receives its
  // path.
  murmurline::testing::write_text(socket, "");
  hooks::set_wslg_socket_path(socket);
  EnvGuard wsl("WSL_DISTRO_NAME", "");  // set, even empty, means WSL
  std::vector<float> fed = env::tone(3000, 16000);
  env::write_raw_f32(data_, fed);
  // 4094 bytes first: 1023 samples and 2 bytes carried into the next read.
  install_parec(
      "head -c 4094 \"$MURMUR_PAREC_DATA\"; sleep 0.2; tail -c +4095 \"$MURMUR_PAREC_DATA\"");

  auto session = start_capture({"RDPSource", 1024});
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(session->handle.sample_rate(), 16000u);
  auto got = collect(session->chunks, 1u << 30);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.samples, fed);
  // The 3000 samples split into 1024 + 1024 + 952; the last chunk is flushed when parec's output
  // ends.
  EXPECT_EQ(got.chunk_sizes, (std::vector<std::size_t>{1024, 1024, 952}));
  EXPECT_EQ(args(),
            "--format=float32le\n--rate=16000\n--channels=1\n--device=RDPSource\nPULSE_SERVER=" +
                socket.string() + "\n");
}

TEST_F(ParecCapture, WslVariableWithoutTheSocketUsesAlsa) {
  // WSL is detected, but SetUp pointed the socket path at a file that does not exist. The missing
  // argument file at the end proves that parec was not started.
  EnvGuard wsl("WSL_DISTRO_NAME", "Debian");
  install_parec("exit 0");
  auto raw = dir_ / "fed.raw";
  env::write_raw_s16(raw, env::tone(100, 16000));
  EnvGuard var("MURMUR_TEST_MIC", raw.string());
  auto session = start_capture({"testmic", 64});
  ASSERT_TRUE(session);
  stop_capture(session->handle);
  EXPECT_FALSE(std::filesystem::exists(args_));
}

TEST_F(ParecCapture, StoppingAStalledParecReturnsAndReapsIt) {
  auto socket = dir_ / "PulseServer";
  murmurline::testing::write_text(socket, "");
  hooks::set_wslg_socket_path(socket);
  EnvGuard wsl("WSL_INTEROP", "/run/WSL/1_interop");
  // exec keeps the shell's process id, so the recorded pid belongs to the sleeping process itself,
  // which never writes any audio.
  install_parec("exec sleep 60");
  auto session = start_capture({std::nullopt, 1024});
  ASSERT_TRUE(session);
  // parec has started once its pid file is there; only the suite's hang detector bounds this.
  while (!std::filesystem::exists(pid_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int pid = std::stoi(murmurline::testing::read_text(pid_));
  stop_capture(session->handle);  // would hang in a blocking read before
  // Signal 0 delivers nothing and only looks the process up. A child that had ended but was not
  // waited for would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);  // gone, not a zombie
  EXPECT_EQ(errno, ESRCH);
  // A request without a device leaves the choice to the sound server, so no --device argument may
  // be passed.
  EXPECT_EQ(args().find("--device"), std::string::npos);
}

TEST_F(ParecCapture, MissingParecIsASetupError) {
  auto socket = dir_ / "PulseServer";
  murmurline::testing::write_text(socket, "");
  hooks::set_wslg_socket_path(socket);
  EnvGuard wsl("WSL_DISTRO_NAME", "x");
  // This folder is never created, so the search for parec fails before any process can deliver
  // audio.
  EnvGuard path("PATH", (dir_ / "empty").string());
  auto session = start_capture({std::nullopt, 1024});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().display(),
            "parec unavailable (install pulseaudio-utils): No such file or directory");
}

TEST_F(ParecCapture, ListedPulseSourceIsCapturedThroughTheSoundServer) {
  env::write_script("pactl",
                    "[ \"$*\" = \"list short sources\" ] || exit 2\n"
                    "printf '0\\talsa_output.pci.monitor\\tm\\ts16le 2ch 48000Hz\\tIDLE\\n'\n"
                    "printf '1\\talsa_input.usb-Mic\\tm\\ts16le 1ch 48000Hz\\tSUSPENDED\\n'");
  std::vector<float> fed = {0.5f, -0.25f, 0.125f};
  env::write_raw_f32(data_, fed);
  install_parec("cat \"$MURMUR_PAREC_DATA\"");
  // Outside WSL the caller's PULSE_SERVER reaches parec unchanged, whereas the WSL path replaces
  // it with the socket.
  EnvGuard server("PULSE_SERVER", "unix:/run/user/1000/pulse/native");
  auto session = start_capture({"alsa_input.usb-Mic", 1024});
  ASSERT_TRUE(session) << session.error().display();
  auto got = collect(session->chunks, 1u << 30);
  EXPECT_EQ(got.samples, fed);
  EXPECT_EQ(args(),
            "--format=float32le\n--rate=16000\n--channels=1\n--device=alsa_input.usb-Mic\n"
            "PULSE_SERVER=unix:/run/user/1000/pulse/native\n");
  // A name the server does not list is still unknown.
  auto other = start_capture({"alsa_input.other", 1024});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "input device 'alsa_input.other' not found");
}

TEST(WslEnv, EitherVariableCounts) {
  struct Case {
    std::optional<std::string> distro, interop;
    bool wsl;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, false},
                        {"", std::nullopt, true},
                        {std::nullopt, "/run/x", true},
                        {"Ubuntu", "/run/x", true}};
  for (const auto& c : cases) {
    // The guards last for one round of the loop, and an empty optional hides a variable that the
    // real environment may have set.
    EnvGuard a("WSL_DISTRO_NAME", c.distro), b("WSL_INTEROP", c.interop);
    EXPECT_EQ(is_wsl_env(), c.wsl);
  }
}

}  // namespace
