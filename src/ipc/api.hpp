#pragma once
// The IPC HTTP API as pure functions: what to answer for a request head, for a
// transcription request body, and the checks in between. The server (server.hpp) does
// the socket work and calls these in order; the request fuzzer calls them directly.
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "murmur_base/text.hpp"

namespace murmurline::ipc::server {

inline constexpr std::uint64_t kMaxBodyBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kHealthPath = "/v1/health";
inline constexpr std::string_view kTranscribePath = "/v1/transcribe";
inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";

// One answer. An empty content type sends no Content-Type header.
struct Reply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::string allow;       // the Allow header of a 405
  bool head_only = false;  // HEAD: headers of the GET answer, no body
  bool close = false;      // the connection cannot carry another request after this
  std::string proof;       // a Murmurline-Proof header (proof.hpp), when not empty
};

// What the server knows once the request head is read.
struct Head {
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string_view target;
  std::optional<std::string_view> content_type;  // first Content-Type header
  std::optional<std::uint64_t> content_length;   // when the body length is declared
  bool has_body = false;                         // a body follows the head
};

// Answers a request from its head alone, or nullopt when it is a transcription request
// whose body must be read next. `version` is the health reply's version text.
std::optional<Reply> answer_head(const Head& head, std::string_view version);

// Reply for a body that could not be read; `length_exceeded` for the 2 MiB cap.
Reply body_read_failure(bool length_exceeded, std::string_view error_text);

// The checks after the body, in the API's order: JSON, bearer token, WAV path. Either a
// reply, or the canonical path of the WAV file to transcribe.
struct TranscribeCheck {
  std::optional<Reply> reply;
  std::filesystem::path wav_path;
};
TranscribeCheck check_transcribe_request(std::string_view body,
                                         std::optional<std::string_view> authorization,
                                         std::string_view token);

// The reply for a transcriber's result.
Reply transcript_reply(const std::string& text);
Reply transcription_error_reply(const std::string& message);

// ---- the individual checks --------------------------------------------------------------

// application/json, or application/*+json, with any parameters; letter case ignored.
bool is_json_content_type(std::optional<std::string_view> value);

// "Bearer <token>", compared in constant time over every token byte.
bool bearer_token_matches(std::optional<std::string_view> authorization, std::string_view token);

// TranscribeRequest {"wav_path": string}, read strictly: the path or an error telling a
// syntax fault (400) from a wrong shape (422).
struct JsonRead {
  std::optional<std::string> wav_path;
  bool syntax_error = false;
  std::string message;
};
JsonRead read_transcribe_request(std::string_view body);

// The canonical path of an existing regular .wav file, or the error message.
struct WavPathCheck {
  std::optional<std::filesystem::path> path;
  std::string error;
};
WavPathCheck validate_wav_path(const std::string& text);

// {"error": message}, compact.
std::string json_error_body(std::string_view message);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// "<description> (os error N)"
using murmur::base::os_error_text;

}  // namespace murmurline::ipc::server
