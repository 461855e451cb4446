// transcribe_source end to end: WAV files and recordings through the real dispatcher to the
// stand-in engines (Parakeet TDT and end-of-utterance ONNX models) and engine doubles.
#include "transcription_dispatch/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "audio/samples.hpp"
#include "audio/wav.hpp"
#include "audio/wav_writer.hpp"
#include "core/fs.hpp"
#include "models/catalogue.hpp"
#include "support/testing.hpp"
#include "transcription/parakeet/loader.hpp"
#include "transcription/qwen3_asr/engine.hpp"
#include "transcription/settings_access.hpp"
#include "transcription_dispatch/engines.hpp"

namespace {
namespace tr = murmurline::transcription;
namespace mt = murmurline::testing;
namespace fs = std::filesystem;
using murmurline::settings::AppSettings;

const std::string kTdtText = "Hello, world COVID 19 it's";

void install_model(const mt::TempHome& home, const std::string& id, const std::string& standin) {
  auto* d = murmurline::models::lookup_model_descriptor(id);
  fs::path dir = home.home() / ".cache/huggingface/hub" /
                 murmurline::models::hf_repo_dir_name(d->repo_id) / "snapshots/main";
  if (d->subdir) dir /= std::string(*d->subdir);
  fs::create_directories(dir);
  fs::copy(mt::test_models_dir("parakeet") / standin, dir, fs::copy_options::recursive);
}

void write_wav(const fs::path& p, const std::vector<float>& samples) {
  auto bytes = murmurline::audio::wav::encode_wav_f32(samples).value();
  // The string is built from a range, so zero bytes in the audio are kept and do not cut it short.
  mt::write_text(p, std::string(bytes.begin(), bytes.end()));
}

std::vector<float> noise(std::size_t n) {
  std::vector<float> v(n);
  // A fixed seed gives the same samples on every run. Shifting by 8 leaves 24 bits, which a float
  // holds exactly; dividing by 16777216 (2 to the 24th) and taking away 0.5 puts each sample from
  // -0.5 up to but not including 0.5.
  std::uint32_t seed = 5;
  for (float& x : v)
    x = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f;
  return v;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    tr::install_transcription();
    use_model("parakeet-tdt-0.6b-v3");
    // A stand-in for the Whisper family (unless a test takes the real one) and for the steps
    // of Qwen3-ASR when a test gives them; every other family is the real one.
    tr::set_engine_factory(
        [this](const std::string& id, const AppSettings& s) -> std::unique_ptr<tr::Engine> {
          // The flag is read when an engine is asked for, not when the factory is installed, so a
          // test can change it after SetUp.
          if (tr::choose_backend(id) == tr::Backend::Whisper && whisper_standin_)
            return tr::make_function_engine(
                {.transcribe = [this](std::vector<float> samples,
                                      const tr::TranscribeOptions& o) -> tr::TranscribeResult {
                  ++whisper_calls_;
                  whisper_with_app_ = o.with_app;
                  // Records how many samples the engine received, which is the count after mixing
                  // to mono and resampling.
                  whisper_samples_ = samples.size();
                  return whisper_reply_;
                }});
          if (tr::choose_backend(id) == tr::Backend::Qwen3 && qwen3_steps_)
            return tr::qwen3_asr::make_qwen3_engine(id, *qwen3_steps_);
          return tr::make_real_engine(id, s);
        });
  }
  void TearDown() override {
    // The factory captures the fixture, so it has to be removed before the fixture is destroyed.
    tr::set_engine_factory({});
    tr::set_settings_access(tr::memory_settings_access());
    // Loaded models stay cached across calls. Clearing both caches keeps a model from one test's
    // home from serving a later test that expects it to be missing.
    tr::parakeet::tdt_model_cache().clear();
    tr::parakeet::eou_model_cache().clear();
  }
  void use_model(const std::string& id, const std::string& script = "traditional") {
    AppSettings s;
    s.model = id;
    s.chinese_script = script;
    tr::set_settings_access(tr::memory_settings_access(s));
  }

  mt::TempHome home_;
  // When false, Whisper ids fall through to the real engine at the end of the factory.
  bool whisper_standin_ = true;
  // Empty means the real Qwen3-ASR engine; once filled, the engine is built around these steps.
  std::optional<tr::qwen3_asr::Qwen3Steps> qwen3_steps_;
  std::atomic<int> whisper_calls_{0};
  bool whisper_with_app_ = false;
  std::size_t whisper_samples_ = 0;
  std::expected<std::string, std::string> whisper_reply_ = std::string("whisper text");
};

TEST_F(Dispatch, WavFileThroughParakeetTdt) {
  install_model(home_, "parakeet-tdt-0.6b-v3", "tdt_words");
  const fs::path wav = home_.home() / "speech.wav";
  // The second input below holds 32000 samples at 32000 Hz, which is one second and comes to 16000
  // samples at 16 kHz, the length written here. The text must therefore be the same.
  write_wav(wav, std::vector<float>(16000, 0.01f));
  EXPECT_EQ(tr::transcribe_source(tr::WavFile{wav}, false).value(), kTdtText);
  // Samples at another rate are resampled to the same recording.
  EXPECT_EQ(
      tr::transcribe_source(tr::Samples{std::vector<float>(32000, 0.01f), 32000}, true).value(),
      kTdtText);
}

TEST_F(Dispatch, SamplesThroughTheEndOfUtteranceModel) {
  use_model("parakeet-eou-120m");
  install_model(home_, "parakeet-eou-120m", "eou_marker");
  // 8000 samples at 16 kHz are half a second, and the noise is loud enough to pass the silence
  // gate.
  EXPECT_EQ(tr::transcribe_source(tr::Samples{noise(8000), 16000}, true).value(), "A a a.");
}

TEST_F(Dispatch, SilenceGateComesFirstForEveryModel) {
  // The peaks are 0 for the empty recording, then 0.0009 and 0.00099 in size, each below the
  // threshold.
  const std::vector<std::vector<float>> quiet = {
      {}, std::vector<float>(16000, 0.0009f), {0.0f, -0.00099f}};
  for (const char* id :
       {"parakeet-tdt-0.6b-v3", "hosted-x", "qwen3-asr-0.6b", "custom", "whisper-small"}) {
    // No model files are installed in this home, so the no-speech reply, in place of a loader
    // error, shows that the gate runs before an engine needs its model.
    use_model(id);
    for (const auto& q : quiet)
      EXPECT_EQ(tr::transcribe_source(tr::Samples{q, 16000}, false).value(), "No speech detected")
          << id;
  }
  EXPECT_EQ(whisper_calls_, 0);
  // At the threshold the engine runs.
  use_model("whisper-small");
  // One sample exactly at the threshold passes, so just peaks strictly below it count as silence.
  // The true argument arrives at the engine as with_app.
  EXPECT_EQ(tr::transcribe_source(tr::Samples{{tr::kSilencePeakThreshold}, 16000}, true).value(),
            "whisper text");
  EXPECT_EQ(whisper_calls_, 1);
  EXPECT_TRUE(whisper_with_app_);
}

TEST_F(Dispatch, UnreadableInputsReportTheReader) {
  const fs::path text = home_.home() / "notes.wav";
  mt::write_text(text, "this is not a wave file at all");
  const fs::path truncated = home_.home() / "cut.wav";
  auto bytes = murmurline::audio::wav::encode_wav_f32(std::vector<float>(100, 0.5f)).value();
  // The first 60 bytes cannot hold the 100 samples that were encoded, so the file ends before its
  // audio does.
  mt::write_text(truncated, std::string(bytes.begin(), bytes.begin() + 60));
  // The Parakeet files are not installed either, so an error from the reader shows that the input
  // is read before the model is loaded.
  for (const char* id : {"parakeet-tdt-0.6b-v3", "whisper-small"}) {
    use_model(id);
    for (const auto& p : {text, truncated, home_.home() / "missing.wav"}) {
      auto r = tr::transcribe_source(tr::WavFile{p}, false);
      ASSERT_FALSE(r) << id << " " << p;
      // Either prefix is accepted, as a missing file and a malformed one may fail at different
      // layers of the reader.
      EXPECT_TRUE(r.error().message.starts_with("wav error: ") ||
                  r.error().message.starts_with("io error: "))
          << r.error().message;
    }
  }
  EXPECT_EQ(whisper_calls_, 0);
}

TEST_F(Dispatch, EngineTextGoesThroughTheFilters) {
  // The simplified script setting is what turns 這是中國 into 这是中国 in the cases below.
  use_model("whisper-small", "simplified");
  const tr::Samples loud{std::vector<float>(1600, 0.3f), 16000};
  // The doubled word without a space counts as no speech, yet the same words with a space pass
  // unchanged. A reply of nothing but whitespace also counts as no speech, while spaces around
  // real text are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"Current.Current.", "No speech detected"},
      {" \n ", "No speech detected"},
      {"Current. Current.", "Current. Current."},
      {"這是中國", "这是中国"},
      {" untrimmed ", " untrimmed "},
  };
  for (const auto& [reply, want] : cases) {
    whisper_reply_ = std::string(reply);
    EXPECT_EQ(tr::transcribe_source(loud, false).value(), want) << reply;
  }
  // Input already at 16 kHz reaches the engine with its sample count unchanged.
  EXPECT_EQ(whisper_samples_, 1600u);
  whisper_reply_ = std::unexpected(std::string("engine said no"));
  // An engine error skips the filters and comes back without a prefix.
  EXPECT_EQ(tr::transcribe_source(loud, false).error().message, "engine said no");
}

TEST_F(Dispatch, EnginesThatAreNotThereYet) {
  const tr::Samples loud{std::vector<float>(1600, 0.3f), 16000};
  whisper_standin_ = false;  // the real engine
  use_model("whisper-small");
  const std::string w = tr::transcribe_source(loud, false).error().message;
  EXPECT_TRUE(w.starts_with("Failed to get model path: "));
  // Looks for each word by itself, so the wording around them can change as long as the message
  // still speaks of a model, of finding it and of a download.
  for (const char* word : {"model", "found", "download"})
    EXPECT_NE(w.find(word), std::string::npos);

  use_model("qwen3-asr-0.6b");
  // The real Qwen3-ASR engine sits in the slot; this home has no model files.
  EXPECT_EQ(tr::transcribe_source(loud, false).error().message,
            "Qwen3-ASR model 'qwen3-asr-0.6b' is not present on disk");
  tr::qwen3_asr::Qwen3Steps q;
  // Loading succeeds, so the failure below can come from nowhere but the decode step.
  q.load = [](const std::string&) { return std::expected<void, std::string>(); };
  // The step throws instead of returning an error. The engine must turn the exception into a
  // failed result with its own prefix and not let it escape to the caller.
  q.decode = [](const std::string&, std::vector<float>) -> std::expected<std::string, std::string> {
    throw std::runtime_error("decoder blew up");
  };
  qwen3_steps_ = q;
  EXPECT_EQ(tr::transcribe_source(loud, false).error().message,
            "Qwen3-ASR task join error: decoder blew up");

  AppSettings bad;
  // From here loading the settings fails. The Qwen3-ASR steps are still in place, but the settings
  // error is the one reported, because no model can be chosen before the settings are read.
  tr::set_settings_access({.load = []() -> std::expected<AppSettings, std::string> {
                             return std::unexpected(std::string("settings.yaml: bad line 3"));
                           },
                           .update = {}});
  EXPECT_EQ(tr::transcribe_source(loud, false).error().message,
            "Failed to load settings: settings.yaml: bad line 3");
}

// The 44-byte header of 16-bit PCM with `data_bytes` of samples (the RIFF size saturates).
std::string pcm16_header(std::uint16_t channels, std::uint32_t rate, std::uint64_t data_bytes) {
  const auto h = murmurline::audio::wav::pcm16_header(channels, rate, data_bytes);
  return std::string(h.begin(), h.end());
}

// 16-bit stereo at 44.1 kHz: many read blocks, and every sample goes through the resampler.
fs::path write_stereo_wav(const fs::path& p, const std::vector<std::int16_t>& interleaved) {
  // The vector holds left and right in turn, so its size already counts both channels; each value
  // takes 2 bytes.
  const auto bytes = interleaved.size() * 2;
  mt::write_text(p, pcm16_header(2, 44100, bytes) +
                        std::string(reinterpret_cast<const char*>(interleaved.data()), bytes));
  return p;
}

TEST_F(Dispatch, SilenceGateStreamsAFileToTheWholeReadsPeak) {
  use_model("whisper-small");
  // 20 seconds of 44100 frames with 2 values each make 1764000 values.
  std::vector<std::int16_t> quiet(2 * 44100 * 20);
  std::uint32_t seed = 3;
  // Shifting by 27 leaves 5 bits, 0 to 31, and subtracting 16 gives a faint noise from -16 to 15.
  for (auto& v : quiet)
    v = static_cast<std::int16_t>(static_cast<int>((seed = seed * 1664525u + 1013904223u) >> 27) -
                                  16);
  // The two indexes are the right and left values of one frame, so mixing to mono keeps the full
  // 60. That is about 0.0018 of full scale before resampling; the gate compares the peak after it.
  quiet[quiet.size() - 101] = 60;  // the loudest moment, in the last block
  quiet[quiet.size() - 102] = 60;
  const tr::AudioInput file = tr::WavFile{write_stereo_wav(home_.home() / "quiet.wav", quiet)};
  // Reading the whole file at once gives the reference that the streamed result has to match.
  auto whole = murmurline::audio::samples::read_wav_mono_16k(file);
  ASSERT_TRUE(whole);
  const float full_peak = tr::peak_of(whole->span());
  // These two checks guard the setup: the peak must be above zero for the comparison to mean
  // something, and below the threshold for the silent reply to be right.
  ASSERT_GT(full_peak, 0.0f);
  ASSERT_LT(full_peak, tr::kSilencePeakThreshold);
  // The comparison is exact, so the block-by-block read has to carry the resampler across block
  // edges just as one long read would. A seam between blocks could shift the peak.
  EXPECT_EQ(tr::gate_peak(file).value(), full_peak);  // bit for bit
  EXPECT_EQ(tr::transcribe_source(file, false).value(), "No speech detected");
  EXPECT_EQ(whisper_calls_, 0);

  // One loud moment at the very end is enough to pass the gate; the engine gets every sample.
  quiet[quiet.size() - 2000] = quiet[quiet.size() - 1999] = 3000;
  const tr::AudioInput loud = tr::WavFile{write_stereo_wav(home_.home() / "late.wav", quiet)};
  // The loud frame lies 1000 frames before the end, about 23 ms, so a gate that stopped early or
  // dropped the last block would miss it.
  EXPECT_GE(tr::gate_peak(loud).value(), tr::kSilencePeakThreshold);
  EXPECT_EQ(tr::transcribe_source(loud, false).value(), "whisper text");
  // Only sample values changed between the two files, not their length, so the earlier full read
  // still gives the right count.
  EXPECT_EQ(whisper_samples_, whole->size());
}

// 16-bit mono 16 kHz: a second of tone, then `data_bytes` in all, the rest holes that cost no
// disk (zeros when read).
fs::path write_long_wav(const fs::path& p, std::uint64_t data_bytes) {
  std::string b = pcm16_header(1, 16000, data_bytes);
  // Stops after one second, or sooner when the requested data is shorter than that.
  for (int i = 0; i < 16000 && 2u * i < data_bytes; ++i) {
    // The tone peaks at about a quarter of full scale, so a file that is not refused passes the
    // silence gate.
    const auto v = static_cast<std::int16_t>(8000.0 * std::sin(i * 0.1));
    b.append(reinterpret_cast<const char*>(&v), 2);
  }
  mt::write_text(p, b);
  // Stretches the file to the 44 header bytes plus the announced data, so its real size agrees
  // with the header.
  fs::resize_file(p, 44 + data_bytes);
  return p;
}

// A file longer than the machine's memory allows is refused from its header, for every
// engine, before a sample is read (the silence gate included); up to the limit it is read.
TEST_F(Dispatch, AFileLongerThanTheMachineCanTakeIsRefusedFromItsHeader) {
  // A failed ASSERT leaves the test early, so the reset sits in a destructor. Passing 0 ends the
  // override, which would otherwise set the limit for later tests in the process.
  struct Reset {
    ~Reset() { tr::set_machine_memory_for_tests(0); }
  } reset;
  // Audio may use a quarter of memory, so four times the cost of 90 seconds gives a limit of
  // exactly 90 seconds.
  tr::set_machine_memory_for_tests(4 * tr::kPeakBytesPerAudioSecond *
                                   90);  // 90 s: 1 minute and a half
  ASSERT_EQ(tr::max_audio_seconds(), 90u);
  use_model("whisper-small");
  // One second is 16000 samples of 2 bytes, or 32000 bytes, so this file lasts exactly 90 seconds.
  // The limit itself is allowed.
  const fs::path at_limit = write_long_wav(home_.home() / "at.wav", 90 * 32000);
  ASSERT_EQ(tr::transcribe_source(tr::WavFile{at_limit}, false).value(), "whisper text");
  EXPECT_EQ(whisper_samples_, 90u * 16000);
  const auto expect_refused = [&](const fs::path& file, std::initializer_list<const char*> models,
                                  const std::string& message) {
    for (const char* id : models) {
      use_model(id);
      auto r = tr::transcribe_source(tr::WavFile{file}, false);
      ASSERT_FALSE(r) << id;
      EXPECT_EQ(r.error().message, message) << id;
    }
  };
  // Two more bytes are one more sample, and that is enough for a refusal. Both lengths print as
  // 1.5 minutes because the message rounds them. The models listed have no files here, so the
  // refusal comes before an engine is needed.
  expect_refused(
      write_long_wav(home_.home() / "over.wav", 90 * 32000 + 2),
      {"whisper-small", "parakeet-tdt-0.6b-v3", "qwen3-asr-0.6b", "hosted-x"},
      "The audio file is 1.5 minutes long, more than the 1.5 minutes this machine can transcribe "
      "at once: "
      "the samples and the engine's buffers may take at most a quarter of its 33.0 MiB of memory");
  EXPECT_EQ(whisper_calls_, 1);

  // The 4 GiB file of the report, on a 24 GiB machine: about 37 hours against 18.6.
  tr::set_machine_memory_for_tests(24ull << 30);
  // A quarter of 24 GiB is 6 GiB, and at about 96000 bytes for each second of audio that gives
  // 67108 whole seconds, with the fraction dropped.
  EXPECT_EQ(tr::max_audio_seconds(), 67108u);
  // 0xFFFFFF00 is 4294967040 bytes; at 32000 bytes a second that is about 134218 seconds, or 37.3
  // hours. The limit of 67108 seconds is 18.6 hours, or 1118 full minutes.
  expect_refused(
      write_long_wav(home_.home() / "huge.wav", 0xFFFFFF00u),
      {"whisper-small", "parakeet-tdt-0.6b-v3"},
      "The audio file is 37.3 hours long, more than the 18.6 hours (1118 minutes) this machine can "
      "transcribe at once: the samples and the engine's buffers may take at most a quarter of its "
      "24.0 GiB "
      "of memory");
  EXPECT_EQ(whisper_calls_, 1);
}

TEST_F(Dispatch, ARecordingHandedOverReachesTheEngineWithoutACopy) {
  use_model("qwen3-asr-0.6b");
  const float* seen = nullptr;
  tr::qwen3_asr::Qwen3Steps q;
  q.load = [](const std::string&) { return std::expected<void, std::string>(); };
  q.decode = [&seen](const std::string&,
                     std::vector<float> s) -> std::expected<std::string, std::string> {
    // Moving a vector hands over its buffer, so the address stays the same as long as no stage on
    // the way makes a copy.
    seen = s.data();
    return std::string("qwen text");
  };
  qwen3_steps_ = q;
  std::vector<float> recording = noise(16000 * 3);
  // The address has to be noted before the move, because the recording no longer owns the buffer
  // afterwards.
  const float* original = recording.data();
  // The rate is already 16 kHz, so no resampling has to produce a new buffer; the move and the
  // rate are both needed for the address to match.
  EXPECT_EQ(tr::transcribe_source(tr::Samples{std::move(recording), 16000}, true).value(),
            "qwen text");
  EXPECT_EQ(seen, original);
  // A caller that keeps its input keeps it whole.
  const tr::AudioInput kept = tr::Samples{noise(1600), 16000};
  // This input is const and not moved from, so the engine has to be given a copy. The checks after
  // it confirm that the caller's samples are still there and that the engine saw a different
  // buffer.
  EXPECT_EQ(tr::transcribe_source(kept, true).value(), "qwen text");
  EXPECT_EQ(std::get<tr::Samples>(kept).samples.size(), 1600u);
  EXPECT_NE(seen, std::get<tr::Samples>(kept).samples.data());
}

TEST_F(Dispatch, MissingOnnxModelFailsWithTheLoaderError) {
  use_model("parakeet-tdt-0.6b-v3");
  // At 0.3 the samples pass the silence gate, so the call gets as far as the loader, which finds
  // no model directory in this home.
  auto r = tr::transcribe_source(tr::Samples{std::vector<float>(1600, 0.3f), 16000}, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Model directory not found")) << r.error().message;
  use_model("custom");
  // No custom path is set, so this model cannot load either. Just the failure is checked here, not
  // its wording.
  EXPECT_FALSE(tr::transcribe_source(tr::Samples{std::vector<float>(1600, 0.3f), 16000}, false));
}

}  // namespace
