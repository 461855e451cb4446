// A recording from the file-backed ALSA microphone, through the recorder's stop command and
// the real dispatcher, to the Parakeet TDT stand-in.
#include <gtest/gtest.h>

#include <thread>

#include "audio/audio_env.hpp"
#include "audio/recorder.hpp"
#include "models/catalogue.hpp"
#include "murmur_audio/capture.hpp"
#include "support/testing.hpp"
#include "transcription/settings_access.hpp"
#include "transcription_dispatch/dispatch.hpp"

namespace {
namespace tr = murmurline::transcription;
namespace mt = murmurline::testing;
namespace fs = std::filesystem;
const std::string kTdtText = "Hello, world COVID 19 it's";

// A recording from the file-backed ALSA microphone through the recorder's stop command.
TEST(DispatchRecording, FromTheMicrophoneThroughTheRecorder) {
  namespace env = murmurline::testing::audio;
  namespace rec = murmurline::audio::recorder;
  env::install_audio_home();
  env::write_script("pactl", "exit 1");
  murmurline::testing::TempDir tmp;
  murmur_audio::capture::testing::set_wslg_socket_path(tmp.path() / "none");
  // install_audio_home() gives this binary its own HOME for good; the model goes there.
  const fs::path hub = env::audio_home() / ".cache/huggingface/hub";
  auto* d = murmurline::models::lookup_model_descriptor("parakeet-tdt-0.6b-v3");
  const fs::path dir = hub / murmurline::models::hf_repo_dir_name(d->repo_id) / "snapshots/main";
  fs::create_directories(dir);
  fs::copy(mt::test_models_dir("parakeet") / "tdt_words", dir,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const auto fed = env::tone(16000, 16000);
  env::write_raw_f32(tmp.path() / "mic.f32", fed);
  mt::EnvGuard mic("MURMUR_TEST_MIC", (tmp.path() / "mic.f32").string());
  mt::EnvGuard no_wsl("WSL_DISTRO_NAME", std::nullopt);

  tr::install_transcription();
  murmurline::settings::AppSettings s;
  tr::set_settings_access(tr::memory_settings_access(s));
  rec::RecorderState state;
  ASSERT_TRUE(rec::start_audio_recording(state));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(state.inner()->mutex);
      if (state.inner()->recorder.samples.size() >= fed.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto text = rec::stop_audio_recording_and_transcribe(state);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, nlohmann::json(kTdtText));
}

}  // namespace
