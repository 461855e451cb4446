#pragma once
// The hosted transcription service: one multipart POST of the recording as "audio.wav" to
// <base>/transcribe with a bearer key; the reply's "text" member is the transcript.
//
// The key never reaches a log line or an error text (libcurl's verbose output is off).
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcription/engine.hpp"
#include "transcription/transcribe.hpp"

namespace murmurline::transcription {

inline constexpr const char* kHostedProviderName = "Murmurline Cloud";
inline constexpr const char* kHostedApiBase = "https://api.murmurline.app/v1";
inline constexpr const char* kHostedKeyMissing =
    "Hosted API key not configured. Set it in Settings.";

struct HostedConfig {
  std::string api_base = kHostedApiBase;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  // A server that never answers must not keep a dictation pending for ever.
  std::chrono::milliseconds total_timeout = std::chrono::seconds(120);
};
HostedConfig hosted_config();
void set_hosted_config(HostedConfig config);  // tests point it at 127.0.0.1

// The engine of the "hosted-" models: without a key it is not available.
std::unique_ptr<Engine> make_hosted_engine(const std::optional<std::string>& api_key);
// The same, over an input of its own (reads it as the dispatcher does).
TranscribeResult transcribe_hosted(const std::optional<std::string>& api_key,
                                   const AudioInput& input);

// Pieces of the request, exposed for tests and benchmarks.
std::string make_multipart_boundary();  // 4 × 16 hex digits joined by "-"
std::string build_multipart_body(const std::string& boundary, std::span<const std::uint8_t> wav);
// "401 Unauthorized"; "599 <unknown status code>" for a number without a phrase.
std::string http_status_text(long status);

}  // namespace murmurline::transcription
