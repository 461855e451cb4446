/*
 * Lists microphones and checks that one is present by running command-line audio tools and reading
 * their text output. The commands go through run_tool, which limits the running time and turns the
 * output into valid UTF-8, and then search the text line by line or as a whole. On WSL the tools
 * are pointed at the WSLg sound socket. A tool that cannot be run gives an empty list or a false
 * answer, not an error.
 */
#include "audio/devices.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "core/log.hpp"
#include "core/process.hpp"
#include "murmur_audio/capture.hpp"
#include "murmur_base/text.hpp"
#include "murmur_base/utf8.hpp"

namespace murmurline::audio::devices {
namespace log = core::log;
namespace capture = murmur_audio::capture;

namespace {

// A hung tool must not hold a command forever.
constexpr std::chrono::seconds kToolTimeout{5};

// Guards the function in sink_slot, which may be replaced while another thread is writing a line.
std::mutex g_sink_mutex;
// The function object is never destroyed, so a thread that still writes lines during process exit
// does not reach a dead static.
std::function<void(std::string)>& sink_slot() {
  static auto* f = new std::function<void(std::string)>();
  return *f;
}

void debug_line(std::string line) {
  std::function<void(std::string)> sink;
  {
    // The sink is copied under the lock and called after it is released, so a slow sink blocks
    // nobody and a sink may itself call set_debug_line_sink.
    std::lock_guard lock(g_sink_mutex);
    sink = sink_slot();
  }
  if (sink)
    sink(std::move(line));
  else
    log::info("murmurline_lib::commands::transcription", "{}", line);
}

std::optional<std::string> run_tool(std::vector<std::string> argv, bool wsl) {
  core::process::SpawnOptions o;
  o.argv = std::move(argv);
  if (wsl) o.extra_env["PULSE_SERVER"] = capture::testing::wslg_socket_path().string();
  auto out = core::process::run(o, kToolTimeout);
  if (!out) return std::nullopt;
  return utf8_lossy(out->out);
}

using murmur::base::trim_ascii;

// Calls f for each line until f returns true. A carriage return at the end is removed, empty lines
// are passed on, and a final newline adds no extra line: "a\n\nb\n" gives "a", "" and "b".
template <class F>
void for_each_line(std::string_view text, F f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (f(line)) return;
    start = end + 1;
  }
}

}  // namespace

void set_debug_line_sink(std::function<void(std::string)> sink) {
  std::lock_guard lock(g_sink_mutex);
  sink_slot() = std::move(sink);
}

std::string utf8_lossy(std::string_view in) { return murmur::base::lossy_utf8(in); }

// Pairs each Name line with the Description line that follows it: "Name: mic0" and then
// "Description: USB Mic" give the id mic0 with the label USB Mic. A name without a description
// yields no entry, as the next Name overwrites it.
std::vector<DeviceEntry> parse_pactl_sources(std::string_view output) {
  std::vector<DeviceEntry> entries;
  std::optional<std::string> pending;
  for_each_line(output, [&](std::string_view raw) {
    std::string_view line = trim_ascii(raw);
    if (line.starts_with("Name:")) {
      pending = std::string(trim_ascii(line.substr(5)));
    } else if (line.starts_with("Description:")) {
      std::string description(trim_ascii(line.substr(12)));
      if (!pending) return false;
      std::string name = std::move(*pending);
      // Moving the string out leaves the optional engaged, so it must be reset, or a second
      // Description line would make another entry.
      pending.reset();
      // Monitor sources play back what an output device is sending and are not microphones.
      if (name.find(".monitor") != std::string::npos) return false;
      std::string label = (name == "RDPSource" || description == "RDP Source")
                              ? std::string("RDP Source (WSL Passthrough)")
                              : description;
      entries.push_back({std::move(name), std::move(label)});
    }
    return false;
  });
  return entries;
}

std::expected<nlohmann::json, std::string> get_audio_input_devices() {
  auto out = run_tool({"pactl", "list", "sources"}, capture::is_wsl_env());
  if (!out) {
    debug_line("⚠️ Failed to enumerate audio devices via pactl");
    return nlohmann::json::array();
  }
  auto entries = parse_pactl_sources(*out);
  debug_line(fmt::format("🎤 [pactl] Found {} audio input devices", entries.size()));
  nlohmann::json reply = nlohmann::json::array();
  for (auto& e : entries) {
    reply.push_back({{"id", e.id}, {"name", e.name}});  // key order id, name
  }
  return reply;
}

std::expected<nlohmann::json, std::string> check_microphone_available() {
  if (capture::is_wsl_env()) {
    std::error_code ec;
    // The error_code overload does not throw; a failed lookup counts as a missing socket.
    if (!std::filesystem::exists(capture::testing::wslg_socket_path(), ec)) return false;
    auto out = run_tool({"pactl", "list", "sources", "short"}, true);
    if (!out) return false;
    if (out->find("RDPSource") != std::string::npos) {
      log::info(kLogTarget, "WSLg microphone source detected");
      return true;
    }
    return false;
  }
  if (auto out = run_tool({"pactl", "list", "short", "sources"}, false)) {
    bool found = false;
    for_each_line(*out, [&](std::string_view line) {
      // The short listing has one source per line, and the scan stops at the first that is not a
      // monitor. If there is none, or pactl cannot be run, the ALSA listing below decides.
      found = line.find(".monitor") == std::string_view::npos;
      return found;
    });
    if (found) return true;
  }
  auto out = run_tool({"arecord", "-l"}, false);
  return out && out->find("card") != std::string::npos;
}

// This status and the request below are fixed answers; no system permission is queried.
std::expected<nlohmann::json, std::string> get_microphone_permission_status() {
  return nlohmann::json("authorized");
}
std::expected<nlohmann::json, std::string> request_microphone_permission() {
  return nlohmann::json("authorized");
}
std::expected<nlohmann::json, std::string> open_microphone_system_settings() {
  return std::unexpected(std::string("open_microphone_system_settings is only supported on macOS"));
}

}  // namespace murmurline::audio::devices
