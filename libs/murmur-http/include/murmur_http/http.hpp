#pragma once
// The one HTTP client layer over libcurl. A caller describes a request and gets the response,
// or streams the body through a handler; time-outs, protocols, TLS, redirects, header
// collection and cancellation are set here and nowhere else.
//
// Rules, and why:
// - One easy handle per call, NOSIGNAL always: calls run on worker threads, and libcurl's
//   alarm-based resolver time-out would signal the whole process.
// - Only the protocols the request names (http and https by default): a redirect or a
//   configured URL can never reach file:// or anything else libcurl speaks.
// - Redirects are not followed unless asked: callers that check every hop (grants, the
//   updater) see each Location themselves.
// - The response head is that of the last response received: status, reason phrase and
//   headers are reset on every status line (1xx, redirects).
// - Every option is checked: one libcurl refuses fails the call as Setup before anything is
//   sent, never a request made without it (the protocol allow-list above among them).
// - A handler returning false stops the transfer; the call then fails with kind Aborted.
// - A before_sending check sees every connection a request goes out on, new or reused, after
//   it is made and before the first byte of the request is written on it; refusing it fails
//   the call as Refused with nothing sent.
// - With a poll interval the call wakes at least that often while the connection is silent
//   and asks on_poll whether to go on: a cancel or an idle limit is seen within one interval,
//   not only when libcurl next reports progress (about once a second when idle).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmur::http {

class ConnectionCache;

// The two ends of the connection a request is about to go out on, as libcurl names them.
struct ConnectionEnds {
  std::string local_ip;
  int local_port = 0;
  std::string remote_ip;
  int remote_port = 0;
  // Taken from the connection cache rather than made for this request: it is the very
  // connection an earlier request of the cache went out on.
  bool reused = false;
};

// Empty: send. A text: send nothing, and fail the call as Refused with that text.
using BeforeSending = std::function<std::optional<std::string>(const ConnectionEnds&)>;

struct Request {
  std::string method = "GET";  // GET, HEAD (no body), POST, or another token (sent with the body)
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines; "Name:" removes one libcurl would add
  std::optional<std::string_view>
      body;                // sent as is (POST and custom methods); must outlive the call
  std::string user_agent;  // empty: none
  std::string protocols = "http,https";  // allowed for the URL and any redirect
  bool follow_redirects = false;
  long max_redirects = -1;       // with follow_redirects; -1: no limit
  bool http_1_1 = false;         // pin HTTP/1.1
  bool accept_encoding = false;  // offer and decode every encoding libcurl knows
  bool cookies = false;          // the in-memory cookie engine
  bool direct = false;           // never through a proxy, whatever the environment names
  bool tcp_keepalive = false;    // TCP keep-alive probes on the connection
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::chrono::milliseconds total_timeout{0};    // 0: none
  // Fails when fewer than `low_speed_bytes` a second arrive for `low_speed_time`.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  std::optional<std::string> ca_file;      // trust only these roots (tests' own CA)
  const ConnectionCache* share = nullptr;  // kept between the calls naming it, or none
  std::optional<std::string> range;  // libcurl's range form, "500-": sent as "Range: bytes=500-"
  long buffer_size = 0;              // receive buffer in bytes; 0: libcurl's default
  std::chrono::milliseconds poll_interval{0};  // 0: no on_poll calls
  BeforeSending before_sending;                // none: every connection is used
};

struct Response;

struct Handlers {
  // Every raw header line as received, status lines included.
  std::function<bool(std::string_view line)> on_header;
  // The end of each response head (interim and redirect heads too): status, reason, headers
  // and content length are known, the body is not.
  std::function<bool(const Response& head)> on_head;
  // Each block of the body. Without it the body is collected in Response::body.
  std::function<bool(std::string_view block)> on_data;
  // Bytes down and up so far, called often (also while idle): returning false cancels.
  std::function<bool(std::int64_t down, std::int64_t up)> on_progress;
  // At least every Request::poll_interval while the transfer runs: returning false cancels.
  std::function<bool()> on_poll;
};

struct Response {
  long status = 0;
  std::string reason;  // the last status line's phrase, may be empty
  std::vector<std::pair<std::string, std::string>> headers;  // of the last response, in order
  std::string content_type;                                  // empty when none
  std::int64_t content_length = -1;                          // -1 when unknown
  std::optional<std::string> redirect_url;                   // where a 3xx points (not followed)
  std::string body;                                          // when no on_data handler was given
};

enum class ErrorKind {
  Setup,      // no handle or an option libcurl refused
  Timeout,    // connect, total or low-speed limit reached
  Aborted,    // a handler returned false
  BodyCut,    // the connection ended inside the body
  Refused,    // before_sending said no: nothing was sent
  Transport,  // every other failure: DNS, connect, TLS, protocol
};

struct Error {
  ErrorKind kind;
  std::string text;     // libcurl's detailed message, else its short one
  std::string summary;  // libcurl's short message for the code ("Timeout was reached")
  int code = 0;         // the CURLcode
  long status = 0;      // the status received before the failure, 0 if none
};

std::expected<Response, Error> perform(const Request& request, const Handlers& handlers = {});

// A header value without its optional white space: leading SP/HTAB, trailing SP/HTAB/CR/LF.
std::string_view trim_ows(std::string_view s);

// The standard reason phrase of a status ("Not Found"), for answers that carry none (HTTP/2);
// empty for a status this list does not name.
std::string_view standard_reason(long status);

struct ConnectionCacheOptions {
  bool connections = true;   // reuse connections between the calls
  bool cookies = false;      // one in-memory cookie store for the calls (never written to a file)
  bool thread_safe = false;  // calls from several threads at once (each shared part is locked)
};

// The connections, DNS answers and TLS sessions (and, when asked, cookies) that the calls
// naming it (Request::share) keep between them, so that the files of one download go over one
// connection. Without `thread_safe` it is for the calls of one thread at a time.
class ConnectionCache {
 public:
  explicit ConnectionCache(ConnectionCacheOptions options = {});
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;
  // False when libcurl could not make one; calls naming it then go without.
  bool ready() const { return handle() != nullptr; }
  void* handle() const;  // the CURLSH*, for this layer

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// curl_global_init, once per process; perform calls it. For callers that use libcurl's URL
// or share interfaces beside this layer.
void ensure_global_init();

// Why libcurl itself could not be opened ("libcurl.so.4 could not be loaded: <the loader's
// reason>"), "" when it can be. For a caller whose failure (no share, no URL handle) may have
// that cause rather than the one it would otherwise name.
std::string library_error();

}  // namespace murmur::http
