/*
 * Uploads samples to a hosted service as an in-memory WAV inside a multipart POST and turns the
 * reply into text or an error message. The engine object and transcribe_hosted both end in the
 * same request function, which expects a key to be present already. The address and time limits
 * come from a process-wide config that is copied under a lock for each request, so a change
 * affects later requests and not one under way.
 */
#include "transcription_dispatch/hosted.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "audio/samples.hpp"
#include "audio/wav.hpp"
#include "core/log.hpp"
#include "murmur_base/text.hpp"
#include "murmur_base/utf8.hpp"
#include "murmur_http/http.hpp"
#include "transcription_dispatch/dispatch.hpp"

namespace murmurline::transcription {
namespace {
constexpr const char* kTarget = "murmurline_lib::transcription";
namespace http = murmur::http;

std::mutex g_config_mutex;
HostedConfig& config_slot() {
  static auto* c = new HostedConfig();
  return *c;
}

// Decodes the error body as the reply's character set says: UTF-8 unless Latin-1 is named;
// a byte-order mark wins; undecodable bytes become U+FFFD.
std::string decode_body_text(const std::string& body, const std::string& content_type) {
  // Lowering the header first makes the charset match ignore case, as in "Charset=ISO-8859-1".
  const std::string lower = murmur::base::ascii_lower(content_type);
  std::string_view b = body;
  bool latin1 = lower.find("charset=iso-8859-1") != std::string::npos ||
                lower.find("charset=latin1") != std::string::npos ||
                lower.find("charset=windows-1252") != std::string::npos;
  // The mark is dropped as well as obeyed, so its three bytes do not show up at the start of the
  // error message.
  if (b.starts_with("\xEF\xBB\xBF")) {
    b.remove_prefix(3);
    latin1 = false;
  }
  if (latin1) return murmur::base::latin1_to_utf8(b);
  return murmur::base::lossy_utf8(b);
}

}  // namespace

HostedConfig hosted_config() {
  std::lock_guard lock(g_config_mutex);
  return config_slot();
}
void set_hosted_config(HostedConfig config) {
  std::lock_guard lock(g_config_mutex);
  config_slot() = std::move(config);
}

std::string make_multipart_boundary() {
  // Each thread seeds a generator of its own, so no lock is needed. Four values of 16 hex digits
  // and three hyphens make 67 characters, within the 70 that multipart allows for a boundary.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}-{:016x}-{:016x}-{:016x}", rng(), rng(), rng(), rng());
}

std::string build_multipart_body(const std::string& boundary, std::span<const std::uint8_t> wav) {
  std::string body;
  // The fixed text below adds up to 106 bytes, so 110 covers it and the audio is appended without
  // a reallocation. With a 67-character boundary the reserve is the WAV size plus 244.
  body.reserve(wav.size() + 2 * boundary.size() + 110);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n";
  // The empty line ends the part's headers; the audio bytes start right after it.
  body += "Content-Type: audio/wav\r\n\r\n";
  body.append(reinterpret_cast<const char*>(wav.data()), wav.size());
  // The leading line break belongs to the delimiter, not to the audio, and the two hyphens after
  // the boundary mark the end of the last part.
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

// A status outside the table keeps its number: 404 gives "404 Not Found", 418 gives "418 <unknown
// status code>".
std::string http_status_text(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 402:
      phrase = "Payment Required";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 413:
      phrase = "Payload Too Large";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 422:
      phrase = "Unprocessable Entity";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 300:
      phrase = "Multiple Choices";
      break;
    case 301:
      phrase = "Moved Permanently";
      break;
    case 302:
      phrase = "Found";
      break;
    case 304:
      phrase = "Not Modified";
      break;
    case 307:
      phrase = "Temporary Redirect";
      break;
    case 308:
      phrase = "Permanent Redirect";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    default:
      break;
  }
  return fmt::format("{} {}", status, phrase ? phrase : "<unknown status code>");
}

namespace {
// The request and its reply, for a key that is there.
TranscribeResult post_to_hosted(const std::string& key, std::span<const float> samples) {
  auto wav = audio::wav::encode_wav_f32(samples);
  if (!wav) return std::unexpected(wav.error().display());

  const HostedConfig cfg = hosted_config();
  const std::string url = cfg.api_base + "/transcribe";
  // A key with a line break would let it write extra header lines.
  if (key.find_first_of("\r\n") != std::string::npos || key.find('\0') != std::string::npos)
    return std::unexpected(std::string("builder error"));

  const std::string boundary = make_multipart_boundary();
  const std::string body = build_multipart_body(boundary, *wav);
  // The body now holds its own copy of the audio, so the WAV buffer is given up before the wait on
  // the network. clear() alone would keep the capacity.
  wav->clear();
  wav->shrink_to_fit();

  http::Request req;
  req.method = "POST";
  req.url = url;
  // The boundary named here must be the very string used to build the body, or the server cannot
  // find the part.
  req.headers = {"Authorization: Bearer " + key,
                 "Content-Type: multipart/form-data; boundary=" + boundary, "Accept: */*",
                 "Expect:"};  // no 100-continue round trip
  req.body = body;
  req.connect_timeout = cfg.connect_timeout;
  req.total_timeout = cfg.total_timeout;
  auto reply = http::perform(req);
  if (!reply) {
    const http::Error& e = reply.error();
    if (e.kind == http::ErrorKind::Setup)
      return std::unexpected(fmt::format("Failed to create the HTTP client: {}", e.summary));
    if (e.kind == http::ErrorKind::Timeout)
      return std::unexpected(
          fmt::format("error sending request for url ({}): operation timed out after {} ms", url,
                      cfg.total_timeout.count()));
    // A success reply whose body broke off gets its own message; a cut body with another status
    // falls through to the general one below.
    if (e.kind == http::ErrorKind::BodyCut && e.status >= 200 && e.status < 300)
      return std::unexpected(std::string("request or response body error"));
    return std::unexpected(fmt::format("error sending request for url ({})", url));
  }
  const long status = reply->status;

  if (status >= 200 && status < 300) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, tested next,
    // instead of throwing.
    auto doc = nlohmann::json::parse(reply->body, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(std::string("error decoding response body"));
    // A missing or non-string "text" is not an error: {"text":"hi"} returns hi, while
    // {"text":null} and [] both return an empty string.
    if (doc.is_object()) {
      auto it = doc.find("text");
      if (it != doc.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string();
  }
  // Any status outside 200 to 299 ends here, with the server's own body text included in the
  // message.
  return std::unexpected(fmt::format("{} API error ({}): {}", kHostedProviderName,
                                     http_status_text(status),
                                     decode_body_text(reply->body, reply->content_type)));
}

// run_engine calls available() before transcribe(), and that order is what makes the unchecked
// *key_ below valid. A caller using the engine directly must keep to it.
class HostedEngine final : public Engine {
 public:
  explicit HostedEngine(std::optional<std::string> key) : key_(std::move(key)) {}
  std::expected<void, TranscriptionError> available() const override {
    if (!key_) return std::unexpected(std::string(kHostedKeyMissing));
    return {};
  }
  std::string backend_line(const TranscribeOptions&) const override {
    return fmt::format("{} (hosted)", kHostedProviderName);
  }
  TranscribeResult transcribe(std::vector<float> samples, const TranscribeOptions&) override {
    return post_to_hosted(*key_, samples);
  }

 private:
  std::optional<std::string> key_;
};
}  // namespace

std::unique_ptr<Engine> make_hosted_engine(const std::optional<std::string>& api_key) {
  return std::make_unique<HostedEngine>(api_key);
}

// Takes the same steps as run_engine with a HostedEngine, in one call. The input is const here, so
// its samples are read and not moved out, and the caller keeps the recording.
TranscribeResult transcribe_hosted(const std::optional<std::string>& api_key,
                                   const AudioInput& input) {
  if (!api_key) return std::unexpected(std::string(kHostedKeyMissing));
  core::log::info(kTarget, "Using backend: {} (hosted)", kHostedProviderName);
  auto samples = audio::samples::read_wav_mono_16k(input);
  // A WAV file that does not exist is reported as not found; other read failures keep the reader's
  // message under the general kind.
  if (!samples) return std::unexpected(audio_read_failure(input, samples.error()));
  return post_to_hosted(*api_key, samples->span());
}

}  // namespace murmurline::transcription
