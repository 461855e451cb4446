// The transcription commands: debug ring, preload, file transcription, model management and
// presence checks, over a private HOME and in-memory settings.
#include "transcription_dispatch/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio/devices.hpp"
#include "audio/wav.hpp"
#include "core/events.hpp"
#include "models/catalogue.hpp"
#include "support/testing.hpp"
#include "transcription/settings_access.hpp"
#include "transcription_dispatch/debug_log.hpp"
#include "transcription_dispatch/dispatch.hpp"
#include "transcription_dispatch/engines.hpp"
#include "transcription_dispatch/presence.hpp"
#include "tray_status/tray_status.hpp"

namespace {
namespace tr = murmurline::transcription;
namespace mt = murmurline::testing;
namespace fs = std::filesystem;
namespace events = murmurline::core::events;
using murmurline::settings::AppSettings;
using murmurline::tray_status::TrayStatus;
using nlohmann::json;

// Runs the transcription commands against fakes and checks what each leaves behind: return value,
// events, debug lines, telemetry, tray states and files on disk. The fixture puts settings, an
// engine factory, an event emitter, telemetry hooks and a tray backend into process-wide slots
// before each test and takes them out again afterwards. The fakes write into fixture members,
// which the tests read once a command has returned. The debug log is not emptied between tests, so
// checks on it look for a whole line instead of counting lines. Model files are small dummies
// under the temporary home, since presence and deletion depend on names, places and sizes.
bool logged(const std::string& line) {
  auto lines = tr::debug_log_lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The Whisper family made of `functions`; every other family is the real one.
void use_whisper_standin(const tr::EngineFunctions& functions) {
  // The functions are captured by value, so the factory stays usable after the caller's local
  // EngineFunctions has gone out of scope.
  tr::set_engine_factory([functions](const std::string& id, const AppSettings& s) {
    if (tr::choose_backend(id) == tr::Backend::Whisper) return tr::make_function_engine(functions);
    return tr::make_real_engine(id, s);
  });
}

// The result of the name lookup is dereferenced unchecked, so the id must be one that has a repo
// directory name.
fs::path repo_dir(const mt::TempHome& home, const std::string& id) {
  return home.home() / ".cache/huggingface/hub" / *tr::model_type_dir_name(id);
}

// Creates the missing parent folders first, so a test can name a deep path in one call. A count of
// 0 gives an empty file, which the partial download test relies on.
void write_bytes(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  mt::write_text(p, std::string(n, 'x'));
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    tr::install_transcription();
    // The emitter is shared with the events module while the fixture keeps its own pointer, so
    // recorded events can be read at any point of a test.
    events::set_emitter(emitter_);
    use_model("whisper-small");
    tr::EngineFunctions w;
    w.transcribe = [](std::vector<float>, const tr::TranscribeOptions&) -> tr::TranscribeResult {
      return std::string("from whisper");
    };
    w.preload = [this]() -> std::expected<void, std::string> {
      // Start and end are counted separately: with a time limit the command can return between the
      // two, and a test must be able to wait for the second.
      ++preloads_;
      std::this_thread::sleep_for(preload_takes_);
      ++preloads_ended_;
      // The reply is read after the sleep, so a test must not change it while a preload is still
      // running.
      return preload_reply_;
    };
    w.release = [this] { ++clears_; };
    use_whisper_standin(w);
    tr::set_telemetry_hooks({.mark_activity = {},
                             .track_event =
                                 [this](const std::string& name, const json& props) {
                                   // Hooks append under the same mutex the tests hold while
                                   // reading, so a test must release it before it calls a command
                                   // that reports telemetry or tray state.
                                   std::lock_guard lock(mutex_);
                                   tracked_.emplace_back(name, props);
                                 },
                             .gpu_props = {}});
    murmurline::tray_status::install_backend([this](TrayStatus s) {
      std::lock_guard lock(mutex_);
      tray_.push_back(s);
    });
    tr::clear_last_preloaded_model();
  }
  // The factory, hooks and tray backend hold lambdas that capture the fixture, so they have to be
  // gone before its members are destroyed. The time limit is put back because one test shortens
  // it.
  void TearDown() override {
    murmurline::tray_status::uninstall_backend();
    tr::set_engine_factory({});
    tr::set_telemetry_hooks({});
    tr::set_preload_time_limit(tr::kPreloadTimeLimit);
    tr::set_settings_access(tr::memory_settings_access());
    events::set_emitter(nullptr);
  }
  // Replaces the whole settings object, so a custom path from an earlier call does not carry over.
  // Output goes to the clipboard alone, which is why the telemetry test expects paste_at_cursor to
  // be false.
  void use_model(const std::string& id, std::optional<std::string> custom = std::nullopt) {
    AppSettings s;
    s.model = id;
    s.custom_model_path = custom;
    s.output_to = {"copy_to_clipboard"};
    tr::set_settings_access(tr::memory_settings_access(s));
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : emitter_->events()) names.push_back(e.name);
    return names;
  }

  // Declared first and therefore destroyed last, so the home directory outlives the other members.
  mt::TempHome home_;
  std::shared_ptr<events::RecordingEmitter> emitter_ = std::make_shared<events::RecordingEmitter>();
  // Atomic because a preload that overruns its limit goes on counting while the test body is
  // already running again.
  std::atomic<int> preloads_{0}, preloads_ended_{0}, clears_{0};
  std::chrono::milliseconds preload_takes_{0};
  // Default-constructed, this holds success, so preloads succeed unless a test stores an error.
  std::expected<void, std::string> preload_reply_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> tracked_;
  std::vector<TrayStatus> tray_;
};

TEST(DebugLog, KeepsTheNewestFiftyLines) {
  // Earlier tests in the same process may have logged already, so the starting size is measured.
  // With 0 lines before, 1 is expected after; with 50 before, the size stays 50. An empty string
  // counts as a line.
  const auto before = tr::get_debug_logs().value().size();
  tr::log_transcription_debug("");
  EXPECT_EQ(tr::get_debug_logs().value().size(), std::min<std::size_t>(before + 1, 50));
  for (int i = 1; i <= 120; ++i) tr::log_transcription_debug("line " + std::to_string(i));
  const json logs = tr::get_debug_logs().value();
  ASSERT_EQ(logs.size(), 50u);
  EXPECT_EQ(logs.front(), "line 71");
  EXPECT_EQ(logs.back(), "line 120");
  EXPECT_EQ(tr::get_debug_logs().value(), logs);  // reading leaves it as it was
}

// The microphone list's progress lines are among the lines the pages read.
TEST_F(Commands, DeviceListingLinesReachTheDebugLog) {
  mt::TempDir no_tools;
  // PATH points at an empty directory, so pactl cannot be found and the listing has to take its
  // failure branch.
  mt::EnvGuard path("PATH", no_tools.path().string());
  // A failed listing gives an empty array, not an error; the log line is what tells it apart from
  // a machine without microphones.
  EXPECT_EQ(*murmurline::audio::devices::get_audio_input_devices(), json::array());
  EXPECT_TRUE(logged("⚠️ Failed to enumerate audio devices via pactl"));
  // Looks for the same line through the command's JSON reply, the form the pages receive, and not
  // just through the in-process accessor.
  EXPECT_TRUE(tr::get_debug_logs()->dump().find("Failed to enumerate audio devices") !=
              std::string::npos);
}

TEST_F(Commands, PreloadEventsAndDuplicateSkip) {
  // Success carries no data, so the command's value is JSON null.
  ASSERT_EQ(tr::preload_whisper_model().value(), json(nullptr));
  auto ev = emitter_->events();
  ASSERT_EQ(event_names(),
            (std::vector<std::string>{"model-preload-started", "model-preload-status",
                                      "model-preload-finished"}));
  EXPECT_EQ(ev[0].payload, json({{"backend", "tensor"}, {"model", "whisper-small"}}));
  EXPECT_EQ(ev[1].payload["phase"], "done");
  EXPECT_EQ(ev[2].payload["ok"], true);
  EXPECT_TRUE(ev[2].payload["error"].is_null());
  EXPECT_EQ(tr::last_preloaded_model(), "whisper-small");

  // The second call is answered from LastPreloadedModel.
  ASSERT_TRUE(tr::preload_whisper_model());
  EXPECT_EQ(preloads_, 1);
  ev = emitter_->events();
  // The real preload emitted three events and the cached reply adds two, so index 4 is the final
  // one.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[4].payload, json({{"backend", "cached"},
                                 {"model", "whisper-small"},
                                 {"duration_ms", 0},
                                 {"ok", true},
                                 {"error", nullptr}}));
  EXPECT_TRUE(logged("⏭️ Model whisper-small already preloaded - skipping duplicate preload"));

  // After unload the same model takes a real preload again.
  ASSERT_TRUE(tr::unload_model());
  // Unloading calls the engine's release once and also forgets the remembered model. Without the
  // second part the next preload would be skipped as a duplicate and the count would stay at 1.
  EXPECT_EQ(clears_, 1);
  ASSERT_TRUE(tr::preload_whisper_model());
  EXPECT_EQ(preloads_, 2);
}

TEST_F(Commands, PreloadFailuresHostedAndTimeLimit) {
  use_model("hosted-fast");
  // A hosted model has nothing to load, so the command succeeds without emitting events or
  // remembering a model. The event indexes further down start from 0 for that reason.
  EXPECT_EQ(tr::preload_whisper_model().value(), json(nullptr));
  EXPECT_TRUE(emitter_->events().empty());
  EXPECT_FALSE(tr::last_preloaded_model());
  EXPECT_TRUE(logged("☁️ Hosted model selected (hosted-fast), skipping preload"));

  use_model("whisper-small");
  // The engine's error text comes back unchanged, both as the command's error and in the status
  // event, and the sequence still closes with a finished event.
  preload_reply_ = std::unexpected(std::string("Device error: no CPU"));
  EXPECT_EQ(tr::preload_whisper_model().error(), "Device error: no CPU");
  auto ev = emitter_->events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].payload["phase"], "failed");
  EXPECT_EQ(ev[1].payload["error"], "Device error: no CPU");
  EXPECT_EQ(ev[2].payload["ok"], false);
  // A failed preload is not remembered, so the next call for the same model tries again instead of
  // reporting it as cached.
  EXPECT_FALSE(tr::last_preloaded_model());

  preload_reply_ = {};
  preload_takes_ = std::chrono::milliseconds(400);
  tr::set_preload_time_limit(std::chrono::milliseconds(50));
  // The message counts in whole seconds, so a limit of 50 ms reads as 0s.
  EXPECT_EQ(tr::preload_whisper_model().error(), "tensor preload timed out after 0s");
  EXPECT_EQ(emitter_->events().back().payload["ok"], false);
  EXPECT_FALSE(tr::last_preloaded_model());
  // The overrunning task ends on its own, however late it started.
  while (preloads_ended_ < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The failing run and the overrunning run make two. The wait before this line also keeps the
  // fixture alive until the late task has finished using its counters.
  EXPECT_EQ(preloads_, 2);
}

TEST_F(Commands, TranscribeAudioPathsTrayAndTelemetry) {
  const fs::path wav = home_.home() / "clip.wav";
  auto bytes = murmurline::audio::wav::encode_wav_f32(std::vector<float>(800, 0.4f)).value();
  mt::write_text(wav, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(tr::transcribe_audio(wav.string()).value(), json("from whisper"));
  {
    // The lock sits in its own block so that it is released before the next command; the hooks
    // take the same non-recursive mutex and would otherwise block.
    std::lock_guard lock(mutex_);
    ASSERT_EQ(tracked_.size(), 1u);
    EXPECT_EQ(tracked_[0].first, "transcription_completed");
    EXPECT_EQ(tracked_[0].second["gpu_backend"], "auto");
    EXPECT_EQ(tracked_[0].second["paste_at_cursor"], false);
    EXPECT_EQ(tracked_[0].second["auth_state"], "pre_login");
    EXPECT_EQ(tray_, (std::vector{TrayStatus::Transcribing, TrayStatus::Idle}));
  }

  // Relative to the current directory; a path starting with "/" is taken as it is.
  const fs::path old = fs::current_path();
  // The current directory belongs to the whole process, so it is saved above and put back before
  // the absolute-path checks.
  fs::current_path(home_.home());
  EXPECT_EQ(tr::transcribe_audio("clip.wav").value(), json("from whisper"));
  EXPECT_EQ(
      tr::transcribe_audio("nope.wav").error(),
      "Transcription failed: Audio file not found at: " + (home_.home() / "nope.wav").string());
  // The empty path is the directory itself, which the WAV reader refuses.
  EXPECT_TRUE(tr::transcribe_audio("").error().starts_with("Transcription failed: "));
  fs::current_path(old);
  // The folder x does not exist, so the lookup fails although clip.wav itself is there. The path
  // is used and reported as written, without folding x/.. away first.
  EXPECT_EQ(tr::transcribe_audio((home_.home() / "x/../clip.wav").string()).error(),
            "Transcription failed: Audio file not found at: " +
                (home_.home() / "x/../clip.wav").string());
  // The file exists and has the right extension, so the refusal comes from reading its contents:
  // the prefix is the WAV reader's and not the not-found text.
  mt::write_text(home_.home() / "fake.wav", "#!/bin/sh\necho hi\n");
  EXPECT_TRUE(tr::transcribe_audio((home_.home() / "fake.wav").string())
                  .error()
                  .starts_with("Transcription failed: wav error: "));

  std::lock_guard lock(mutex_);
  // Index 0 is the first success, index 1 the relative clip.wav, and index 2 the missing nope.wav.
  EXPECT_EQ(tracked_[2].first, "transcription_failed");
  EXPECT_EQ(tracked_[2].second["error_category"], "file_not_found");
  // The tray goes back to Idle after failures too, so a failed file does not leave it showing
  // Transcribing.
  EXPECT_EQ(tray_.back(), TrayStatus::Idle);
}

// The category goes with the failure from where it was made: words in a message that read
// like another cause (a folder named "models", "not found" in an engine's text) do not move it.
TEST_F(Commands, FailureCategoryIsTheKindOfTheFailure) {
  const fs::path clip = home_.home() / "clip.wav";
  auto bytes = murmurline::audio::wav::encode_wav_f32(std::vector<float>(800, 0.4f)).value();
  mt::write_text(clip, std::string(bytes.begin(), bytes.end()));
  fs::create_directories(home_.home() / "models");
  struct Case {
    const char* what;
    const char* model;
    fs::path file;
    tr::TranscribeResult whisper_reply;
    const char* category;
  } cases[] = {
      {"a missing file in a folder named models", "whisper-small",
       home_.home() / "models" / "take.wav", std::string("unused"), "file_not_found"},
      {"an engine failure worded like a missing file", "whisper-small", clip,
       std::unexpected(tr::TranscriptionError("decoder state not found in tensor map")),
       "backend_error"},
      {"the engine's own model not found", "whisper-small", clip,
       std::unexpected(tr::TranscriptionError::model_not_found("weights are gone")),
       "model_not_found"},
      {"a Qwen3-ASR model that was never downloaded", "qwen3-asr-0.6b", clip, std::string("unused"),
       "model_not_found"},
      {"a Parakeet model that was never downloaded", "parakeet-tdt-0.6b-v3", clip,
       std::string("unused"), "model_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_model(c.model);
    tr::EngineFunctions w;
    // The row's reply is copied into the lambda and copied again on each call, so the engine does
    // not depend on the loop variable.
    w.transcribe = [reply = c.whisper_reply](std::vector<float>, const tr::TranscribeOptions&) {
      return tr::TranscribeResult(reply);
    };
    use_whisper_standin(w);
    auto reply = tr::transcribe_audio(c.file.string());
    ASSERT_FALSE(reply);
    // Taken after the command has returned and released at the end of the pass, so the hook can
    // append during the next one. The list grows over the cases, hence the look at its last entry.
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(tracked_.empty());
    EXPECT_EQ(tracked_.back().first, "transcription_failed");
    EXPECT_EQ(tracked_.back().second["error_category"], c.category) << reply.error();
  }
}

TEST_F(Commands, PartialDownloadsAndDeletion) {
  const std::string id = "parakeet-tdt-0.6b-v3";
  const fs::path dir = repo_dir(home_, id);
  // For these two ids the check answers false, while both deletions refuse with an error.
  for (const char* other : {"whisper-large-v3-turbo", "custom"}) {
    EXPECT_EQ(tr::check_partial_download(other).value(), json(false));
    EXPECT_EQ(tr::delete_model(other).error(), std::string("Unknown model type: ") + other);
    EXPECT_EQ(tr::delete_partial_download(other).error(),
              std::string("Unknown model type: ") + other);
  }
  EXPECT_EQ(tr::check_partial_download(id).value(), json(false));  // no directory
  // None of these three files counts as a partial download: a finished file, one named just
  // .partial with nothing before the suffix, and an empty one.
  write_bytes(dir / "snapshots/main/encoder.onnx", 10);
  write_bytes(dir / "snapshots/main/.partial", 10);
  write_bytes(dir / "snapshots/main/empty.onnx.partial", 0);
  EXPECT_EQ(tr::check_partial_download(id).value(), json(false));
  write_bytes(dir / "blobs/abc.partial", 7);
  EXPECT_EQ(tr::check_partial_download(id).value(), json(true));
  // The total is 7, the size of abc.partial alone; the 10 bytes of the file named .partial are
  // left out.
  EXPECT_TRUE(logged("📦 Total partial bytes for parakeet-tdt-0.6b-v3: 7"));

  ASSERT_EQ(tr::delete_partial_download(id).value(), json(nullptr));
  // The whole repo directory goes, including the finished encoder.onnx beside the partial files.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(tr::delete_partial_download(id).value(), json(nullptr));  // nothing there is fine
  // The directory is made again so that the first delete_model has something to remove. The second
  // one fails, unlike delete_partial_download, which accepts a missing directory.
  write_bytes(dir / "snapshots/main/encoder.onnx", 10);
  EXPECT_EQ(tr::delete_model(id).value(), json(nullptr));
  EXPECT_EQ(tr::delete_model(id).error(), "Model '" + id + "' not found at " + dir.string());

  const auto models_dir = tr::get_models_dir().value().get<std::string>();
  EXPECT_EQ(models_dir, (home_.home() / ".cache/huggingface/hub").string());
  EXPECT_TRUE(fs::is_directory(models_dir));
}

TEST_F(Commands, PresenceOfCatalogueAndCustomModels) {
  json all = tr::check_models_exist().value();
  // The reply has one pair of id and presence for each catalogue entry, followed by a last pair
  // for the custom model.
  ASSERT_EQ(all.size(), murmurline::models::catalogue().size() + 1);
  EXPECT_EQ(all.back(), json::array({"custom", false}));
  // The bound is i + 1 < size so that the custom pair at the end is left out without subtracting
  // from an unsigned size.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i][1], false);

  const fs::path custom = home_.home() / "imported";
  // One small .onnx file is enough for a custom folder to count as present.
  write_bytes(custom / "model.onnx", 4);
  use_model("custom", custom.string());
  EXPECT_EQ(tr::check_models_exist().value().back(), json::array({"custom", true}));
  EXPECT_EQ(tr::check_selected_model_exists().value(), json(true));
  // The log line names the last part of the custom path, not the whole path.
  EXPECT_TRUE(logged("🎯 Custom model imported: true"));

  // A hosted id counts as present with no files at all. The other two are absent, whisper-small
  // because the registry behind this check does not list it.
  const std::pair<const char*, bool> selected[] = {
      {"hosted-anything", true}, {"parakeet-tdt-0.6b-v3", false}, {"whisper-small", false}};
  for (const auto& [id, want] : selected) {
    use_model(id);
    EXPECT_EQ(tr::check_selected_model_exists().value(), json(want)) << id;
  }
  EXPECT_TRUE(logged("⚠️ Model 'whisper-small' not in registry"));
}

TEST_F(Commands, WhisperCheckLooksButNeverDeletes) {
  const fs::path loc =
      home_.home() /
      ".cache/huggingface/hub/models--Systran--faster-whisper-small.en/snapshots/main";
  const fs::path models = home_.home() / ".local/share/murmurline/models";
  // Nothing has been created yet, so this covers the missing directory. The leading spaces in the
  // log line matter, because logged compares whole lines.
  EXPECT_EQ(tr::check_whisper_model_exists().value(), json(false));
  EXPECT_TRUE(logged("    ❌ Directory doesn't exist"));

  // Too small to be whole: reported as absent and left where it is.
  write_bytes(loc / "model.bin", 1000);
  write_bytes(loc / "model.bin.partial", 10);
  EXPECT_EQ(tr::check_whisper_model_exists().value(), json(false));
  EXPECT_TRUE(fs::exists(loc / "model.bin"));
  // Clears the hub copy so that the checks below depend on the models folder alone.
  fs::remove_all(loc);

  // This undersized file stays in place for the rest of the test, so the true results below also
  // show that a rejected file does not end the search.
  write_bytes(models / "whisper-tiny.gguf", 1000);
  EXPECT_EQ(tr::check_whisper_model_exists().value(), json(false));
  EXPECT_TRUE(fs::exists(models / "whisper-tiny.gguf"));

  struct Layout {
    const char* file;
    bool want;
  } layouts[] = {
      {"abc/model.bin", false},  // not a candidate
      {"models--openai--whisper-small/snapshots/r1/model.safetensors", true},
      {"whisper-base/main/pytorch_model.bin", true},
  };
  for (const auto& l : layouts) {
    // Three bytes are enough here: the size check that turned down the 1000-byte files above does
    // not apply to these layouts.
    write_bytes(models / l.file, 3);
    EXPECT_EQ(tr::check_whisper_model_exists().value(), json(l.want)) << l.file;
    // Removes the first component of the path, such as whisper-base, with everything under it, so
    // that one layout cannot satisfy the check for the next.
    fs::remove_all(models / fs::path(l.file).begin()->string());
  }
  // A folder abc holding just model.bin was no candidate above; the file with whisper in its name
  // makes it one. The .partial file then holds the answer at false until it is removed.
  write_bytes(models / "abc/whisper.txt", 1);
  write_bytes(models / "abc/model.bin", 1);
  write_bytes(models / "abc/model.bin.partial", 1);
  EXPECT_EQ(tr::check_whisper_model_exists().value(), json(false));  // unfinished
  fs::remove(models / "abc/model.bin.partial");
  EXPECT_EQ(tr::check_whisper_model_exists().value(), json(true));
}

}  // namespace
