#pragma once
// Input devices and microphone checks. Linux has no per-application microphone permission,
// so the permission commands answer fixed values.
//
// Commands:
//   get_audio_input_devices()            -> [{"id", "name"}...]  (PulseAudio source names)
//   check_microphone_available()         -> bool
//   get_microphone_permission_status()   -> "authorized"
//   request_microphone_permission()      -> "authorized"
//   open_microphone_system_settings()    -> always an error
//
// A listed `id` is what the capture engine opens: names that are not ALSA PCM names are
// captured from the sound server through `parec --device=<id>` (see murmur_audio/capture.hpp).
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline::audio::devices {

inline constexpr const char* kLogTarget = "murmurline_lib::commands::audio_devices";

struct DeviceEntry {
  std::string id;
  std::string name;
  bool operator==(const DeviceEntry&) const = default;
};

std::expected<nlohmann::json, std::string> get_audio_input_devices();
std::expected<nlohmann::json, std::string> check_microphone_available();
std::expected<nlohmann::json, std::string> get_microphone_permission_status();
std::expected<nlohmann::json, std::string> request_microphone_permission();
std::expected<nlohmann::json, std::string> open_microphone_system_settings();

// The `pactl list sources` parser: Name/Description pairs, monitors skipped.
std::vector<DeviceEntry> parse_pactl_sources(std::string_view output);

// Progress lines ("🎤 [pactl] Found {} audio input devices") go here; until the transcription
// debug log installs itself they are logged at info.
void set_debug_line_sink(std::function<void(std::string)> sink);

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace murmurline::audio::devices
