// A transcription run: loudness, windows, temperature fallback, previews and the final text,
// also end to end through the dispatcher with a tiny model in the hub cache.
#include "transcription/whisper/run.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "audio/wav.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "fixture.hpp"
#include "transcription/settings_access.hpp"
#include "transcription/transcribe.hpp"
#include "transcription/whisper/cache.hpp"
#include "transcription/whisper/location.hpp"
#include "transcription_dispatch/dispatch.hpp"
#include "transcription_dispatch/engines.hpp"

namespace {
namespace w = murmurline::transcription::whisper;
namespace tr = murmurline::transcription;
namespace mt = murmurline::testing;
namespace ev = murmurline::core::events;
namespace fs = std::filesystem;
using whisper_test::copy_model;
using whisper_test::hub_dir_for;

// A peak below 0.8 is raised to 0.8 (0.5 gives 0.8 / 0.5 = 1.6), one from 0.8 to 1 is left alone,
// and one above 1 is brought down to 0.99 (2 gives 0.495). Silence and empty input keep gain 1,
// and a NaN sample does not count towards the peak.
TEST(Run, PeakNormalisation) {
  struct Case {
    std::vector<float> in;
    float gain;
  } const cases[] = {
      {{0.5f, -0.25f}, 1.6f},        {{0.9f, 0.1f}, 1.0f}, {{-2.0f, 1.0f}, 0.495f},
      {{0.0f, 0.0f}, 1.0f},          {{1.0f, 0.2f}, 1.0f}, {{0.8f}, 1.0f},
      {{std::nanf(""), 0.4f}, 2.0f}, {{}, 1.0f},
  };
  for (const auto& c : cases) {
    auto out = w::normalize_peak_for_whisper(c.in);
    ASSERT_EQ(out.size(), c.in.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      // NaN never compares equal, so those samples are checked only for still being there.
      if (!std::isnan(c.in[i])) {
        EXPECT_FLOAT_EQ(out[i], c.in[i] * c.gain);
      }
    }
  }
}

w::DecodingResult result(double avg, double nsp) {
  return {{1, 2, 3, 4, 5}, "x", avg, nsp, 0.0, std::nan("")};
}

TEST(Run, TemperatureFallbackAcceptsSkipsAndGivesUp) {
  struct Case {
    const char* what;
    std::vector<std::optional<w::DecodingResult>> passes;  // nullopt: the pass fails
    std::size_t want_passes;
    bool ok, skipped;
  };
  // Low average, but a no-speech score too small to excuse it: each pass with this result leads to
  // the next temperature.
  const auto bad = result(-1.2, 0.5);
  const Case cases[] = {
      {"no-speech override, then skipped", {result(-1.2, 0.7)}, 1, true, true},
      {"no-speech but confident: kept", {result(-0.9, 0.7)}, 1, true, false},
      {"rejected once", {bad, result(-0.5, 0.1)}, 2, true, false},
      {"all rejected: the last is taken",
       {bad, bad, bad, bad, bad, result(-3.0, 0.9)},
       6,
       true,
       true},
      {"failures below the last temperature are tried past",
       {std::nullopt, std::nullopt, result(-0.1, 0.0)},
       3,
       true,
       false},
      {"failing at the last temperature", {bad, bad, bad, bad, bad, std::nullopt}, 6, false, false},
      {"NaN scores never reject", {result(std::nan(""), std::nan(""))}, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> temps;
    auto r = w::decode_window_with_fallback(
        [&](double t) -> std::expected<w::DecodingResult, w::WhisperError> {
          // The number of temperatures seen so far is the index of this pass. It is read before
          // the push_back, and at() throws if more passes are asked for than the case scripted.
          const auto& p = c.passes.at(temps.size());
          temps.push_back(t);
          if (!p) return std::unexpected(w::WhisperError("tensor broke"));
          auto out = *p;
          out.temperature = t;
          return out;
        });
    EXPECT_EQ(temps.size(), c.want_passes);
    for (std::size_t i = 0; i < temps.size(); ++i)
      EXPECT_DOUBLE_EQ(temps[i], w::FALLBACK_TEMPERATURES[i]);
    // In the case that fails at the last temperature, five usable but rejected results came
    // before; the error is still returned and none of them is taken instead.
    ASSERT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(w::skip_as_no_speech(*r), c.skipped);
    } else {
      EXPECT_EQ(r.error().message, "tensor broke");
    }
  }
}

// A fixed sine with a peak of at most 0.3. The text expected in these tests comes from the
// scripted models, so only the length of the tone matters.
std::vector<float> tone(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
  return v;
}

// Runs whole transcriptions on a model below a temporary home, counting loads and recording
// events. The emitter, loader and settings are set globally, so TearDown has to take them all
// back.
class RunWithModel : public ::testing::Test {
 protected:
  void SetUp() override {
    w::whisper_model_cache_clear();
    w::set_whisper_loader([this](const fs::path& dir, const murmurline::tensor::Device& dev) {
      ++loads;
      return w::load_whisper_model(dir, dev);
    });
    murmurline::settings::AppSettings s;
    s.model = "medium";
    tr::set_settings_access(tr::memory_settings_access(s));
    ev::set_emitter(events);
  }
  void TearDown() override {
    ev::set_emitter(nullptr);
    w::set_whisper_loader({});
    w::whisper_model_cache_clear();
    tr::set_settings_access({});
  }
  // Removes the old directory first, since copying would leave files the new model does not have.
  // The path stays the same, so without the clear a cached model from the previous install would
  // be served. `loads` is not reset and keeps counting across installs.
  void install(const std::string& rel) {
    fs::remove_all(hub_dir_for(home.home()));
    copy_model(rel, hub_dir_for(home.home()));
    w::whisper_model_cache_clear();
  }
  // Returns all segment events since SetUp, not just those of the last run. The size check holds
  // the payload to exactly these two fields.
  std::vector<std::pair<std::string, bool>> segments() const {
    std::vector<std::pair<std::string, bool>> out;
    for (auto& e : events->named("transcription-segment")) {
      EXPECT_EQ(e.payload.size(), 2u);
      out.emplace_back(e.payload["text"], e.payload["is_final"]);
    }
    return out;
  }
  mt::TempHome home;
  mt::EnvGuard hub{"HUGGINGFACE_HUB_CACHE", std::nullopt}, tc{"TRANSFORMERS_CACHE", std::nullopt},
      hf{"HF_HOME", std::nullopt};
  std::shared_ptr<ev::RecordingEmitter> events = std::make_shared<ev::RecordingEmitter>();
  int loads = 0;
};

TEST_F(RunWithModel, OneWindowWithPreviewAndFinalEvent) {
  install("scripted/gguf-q8_0");
  // 80000 samples give 3000 frames including padding, which is a single window.
  auto text = w::transcribe_with_whisper(tone(80000), true);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, " hello world.");
  using P = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(segments(), (P{{"hello world.", false}, {" hello world.", true}}));
  EXPECT_TRUE(w::whisper_model_cache_holds());

  // Two windows: the second holds only padding. Previews are trimmed, the final text is not.
  auto two = w::transcribe_with_whisper(tone(480000), true);
  // 480000 samples give 4500 frames: a full window of 3000 and a second one of 1500.
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, " hello world.  hello world.");
  // The first two entries are from the run above. A preview holds the text so far, trimmed piece
  // by piece and joined with one space; the final text joins the untrimmed pieces, so the model's
  // own leading space makes it two.
  EXPECT_EQ(segments(), (P{{"hello world.", false},
                           {" hello world.", true},
                           {"hello world.", false},
                           {"hello world. hello world.", false},
                           {" hello world.  hello world.", true}}));
  // The second run used the model the first one put back.
  EXPECT_EQ(loads, 1);
}

TEST_F(RunWithModel, SilenceIsSkippedAndTheFinalEventIsEmpty) {
  install("scripted/silence");
  std::vector<std::string> lines;
  murmurline::core::log::set_observer([&](murmurline::core::log::Level, std::string_view,
                                          std::string_view m) { lines.emplace_back(m); });
  // No samples at all still make one window of 1500 padding frames, so the decoder runs and the
  // no-speech check decides.
  auto text = w::transcribe_with_whisper(std::vector<float>{}, true);
  // The observer refers to the local `lines` and has to go before an assertion can leave the test.
  murmurline::core::log::set_observer({});
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "");
  // A skipped window sends no preview, yet the run still closes with a final event.
  EXPECT_EQ(segments(), (std::vector<std::pair<std::string, bool>>{{"", true}}));
  bool skipped = false;
  for (auto& l : lines)
    skipped |=
        l.starts_with("no speech detected, skipping 1500 DecodingResult { tokens: [49, 50, 53, 57");
  EXPECT_TRUE(skipped);
}

TEST_F(RunWithModel, FailuresBeforeAndAtDecoderSetUp) {
  // Nothing is installed yet, so this run ends at the path and adds nothing to `loads`.
  auto none = w::transcribe_with_whisper(tone(1600), false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "Failed to get model path: " + w::whisper_model_not_found_message());

  // No "<|en|>": the model goes back to the cache and serves the next run.
  install("scripted/st-f32");
  auto tok = nlohmann::json::parse(mt::read_text(hub_dir_for(home.home()) / "tokenizer.json"));
  // The token is listed in the vocabulary and among the added tokens, so both entries must change.
  // Renaming the added one keeps the positions of the others.
  tok["model"]["vocab"].erase("<|en|>");
  tok["added_tokens"][2]["content"] = "<|xx|>";
  mt::write_text(hub_dir_for(home.home()) / "tokenizer.json", tok.dump());
  // A single run could not tell whether the model was kept; the second shows it in the load count.
  for (int i = 0; i < 2; ++i) {
    auto r = w::transcribe_with_whisper(tone(1600), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no token-id for <|en|>");
  }
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(w::whisper_model_cache_holds());

  // No "<|endoftext|>": set-up fails, the model is released, the next run loads again.
  install("scripted/st-f32");
  tok = nlohmann::json::parse(mt::read_text(hub_dir_for(home.home()) / "tokenizer.json"));
  tok["model"]["vocab"].erase("<|endoftext|>");
  tok["added_tokens"][0]["content"] = "<|xx|>";
  mt::write_text(hub_dir_for(home.home()) / "tokenizer.json", tok.dump());
  for (int i = 0; i < 2; ++i) {
    auto r = w::transcribe_with_whisper(tone(1600), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no token-id for <|endoftext|>");
  }
  // One load from the first half and one for each of these two runs, because a model whose decoder
  // could not be set up is not returned.
  EXPECT_EQ(loads, 3);
  EXPECT_FALSE(w::whisper_model_cache_holds());
  // None of the five failed runs sent a segment event, not even an empty final one.
  EXPECT_TRUE(segments().empty());
}

TEST_F(RunWithModel, ThroughTheDispatcherFromSamplesAndWavFiles) {
  tr::install_transcription();
  tr::set_engine_factory({});  // the real engines
  install("scripted/st-f32");
  auto text = tr::transcribe_source(tr::Samples{tone(32000), 16000}, false);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, " hello world.");

  const fs::path wav = home.home() / "speech.wav";
  auto bytes = murmurline::audio::wav::encode_wav_f32(tone(48000)).value();
  // The encoded bytes go through a std::string built from the range, so embedded zero bytes are
  // kept.
  mt::write_text(wav, std::string(bytes.begin(), bytes.end()));
  auto from_file = tr::transcribe_source(tr::WavFile{wav}, true);
  ASSERT_TRUE(from_file) << from_file.error().message;
  EXPECT_EQ(*from_file, " hello world.");
  // Only the last event is compared, so previews sent before it do not matter.
  EXPECT_EQ(segments().back(), std::make_pair(std::string(" hello world."), true));

  // Preload and clear through the engine the dispatcher makes.
  auto engine = tr::make_engine("whisper-small", {});
  // The runs above may have left the model cached already, so this checks that preload succeeds
  // and the cache is filled, not that a load took place.
  ASSERT_TRUE(engine->preload());
  EXPECT_TRUE(w::whisper_model_cache_holds());
  // Releasing the engine empties the same cache that direct runs use.
  engine->release();
  EXPECT_FALSE(w::whisper_model_cache_holds());
}

}  // namespace
