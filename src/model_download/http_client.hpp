#pragma once
// A small streaming HTTP GET client over libcurl, shared by the files of one download.
//
// Redirects are followed; TLS certificates are verified; only https (or loopback http) is
// spoken. A transfer that receives nothing for `stall_timeout`, or less than
// `low_speed_limit` bytes per second over `low_speed_time`, ends with an error, and the
// cancel check is polled every `poll_interval`, so a silent connection never holds a
// download forever.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace murmurline::model_download {

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds stall_timeout{60000};
  std::chrono::milliseconds low_speed_time{120000};
  long low_speed_limit = 1;  // bytes per second
  std::chrono::milliseconds poll_interval{100};
};
HttpOptions default_http_options();
void set_default_http_options(HttpOptions options);  // tests shorten the waits

// "bytes a-b/total", "bytes a-b/*" or "bytes */total".
struct ContentRange {
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> end;
  std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

struct ResponseHead {
  long status = 0;
  std::string reason;  // the status line's phrase, or the standard one when the server sent none
  std::optional<std::uint64_t> content_length;
  std::optional<ContentRange> content_range;
  std::optional<std::string> etag;           // of the final response, as sent (quotes kept)
  std::optional<std::string> last_modified;  // of the final response
  // The hub names a large file's SHA-256 and size on its own answer, also when that answer
  // is a redirect to the file store: kept from any response of the redirect chain.
  std::optional<std::string> linked_etag;
  std::optional<std::uint64_t> linked_size;
  bool redirected = false;  // the final response came after at least one redirect
};

// "404 Not Found"
std::string status_text(const ResponseHead& head);

enum class Step { Continue, Stop };

struct StreamCallbacks {
  // Once, before the first body byte of the final response (also for an empty body).
  std::function<Step(const ResponseHead&)> on_head;
  std::function<Step(std::string_view chunk)> on_data;
  std::function<bool()> cancelled;
};

enum class TransferEnd { Complete, Cancelled, Stopped, Failed };

struct TransferResult {
  TransferEnd end = TransferEnd::Failed;
  std::string error;  // the client's text when Failed
  ResponseHead head;
};

class HttpClient {
 public:
  static std::expected<std::unique_ptr<HttpClient>, std::string> create(
      HttpOptions options = default_http_options());
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET `url`, with "Range: bytes={range_from}-" when given, and "If-Range: {if_range}"
  // with it when that is given too.
  TransferResult get(const std::string& url, std::optional<std::uint64_t> range_from,
                     StreamCallbacks& callbacks,
                     const std::optional<std::string>& if_range = std::nullopt);

  struct Small {
    ResponseHead head;
    std::string body;
  };
  // The whole body in memory, for small side files. Bodies above `max_bytes` fail.
  std::expected<Small, std::string> get_small(const std::string& url,
                                              std::function<bool()> cancelled,
                                              std::size_t max_bytes = 64 << 20);

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace murmurline::model_download
