#pragma once
// The capture sources behind the capture thread.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "murmur_audio/capture.hpp"

namespace murmur_audio::capture::detail {

using SetupReply = std::expected<std::uint32_t, AudioError>;
using SetupSender = Sender<SetupReply>;

struct SourceContext {
  SharedAccumulator& shared;
  const ChunkSender& chunk_tx;  // for error texts
  const SetupSender& setup_tx;
  const StopSignal& stop;
};

// ALSA PCM names that can capture, in the library's hint order.
std::vector<std::string> alsa_input_device_names();
void run_alsa_source(const std::string& pcm_name, SourceContext& ctx);

// `pulse_server`: the PULSE_SERVER given to parec, or nullopt to inherit the environment.
void run_parec_source(const std::optional<std::string>& device,
                      const std::optional<std::string>& pulse_server, SourceContext& ctx);
// Whether a PulseAudio/PipeWire server answers `pactl list short sources` with `name`.
bool pulse_source_listed(const std::string& name);

int take_injected_alsa_error();

}  // namespace murmur_audio::capture::detail
