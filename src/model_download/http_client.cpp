#include "model_download/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <mutex>

#include "model_download/hub.hpp"

namespace murmurline::model_download {
namespace {

std::mutex g_options_mutex;
HttpOptions g_options;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// HTTP/2 carries no reason phrase; the pages still expect "404 Not Found".
std::string standard_reason(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

HttpOptions default_http_options() {
  std::lock_guard lock(g_options_mutex);
  return g_options;
}

void set_default_http_options(HttpOptions options) {
  std::lock_guard lock(g_options_mutex);
  g_options = options;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange r;
  std::string_view span = trim(value.substr(0, slash)), total = trim(value.substr(slash + 1));
  if (total != "*") {
    r.total = parse_u64(total);
    if (!r.total) return std::nullopt;
  }
  if (span != "*") {
    auto dash = span.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    r.start = parse_u64(span.substr(0, dash));
    r.end = parse_u64(span.substr(dash + 1));
    if (!r.start || !r.end) return std::nullopt;
  }
  return r;
}

std::string status_text(const ResponseHead& head) {
  return head.reason.empty() ? std::to_string(head.status)
                             : fmt::format("{} {}", head.status, head.reason);
}

struct HttpClient::Impl {
  HttpOptions options;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // State of the running transfer.
  StreamCallbacks* callbacks = nullptr;
  ResponseHead head;
  bool head_delivered = false;
  bool stopped = false;
  bool cancelled = false;
  std::chrono::steady_clock::time_point last_activity;
  // Kept across the responses of one redirect chain.
  std::optional<std::string> chain_linked_etag;
  std::optional<std::uint64_t> chain_linked_size;
  bool chain_redirected = false;

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->last_activity = std::chrono::steady_clock::now();
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect or an interim answer) starts over.
      if (self->head.status >= 300 && self->head.status < 400) self->chain_redirected = true;
      self->head = ResponseHead{};
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        auto sp2 = rest.find(' ');
        self->head.status = static_cast<long>(parse_u64(trim(rest.substr(0, sp2))).value_or(0));
        if (sp2 != std::string_view::npos)
          self->head.reason = std::string(trim(rest.substr(sp2 + 1)));
      }
      if (self->head.reason.empty()) self->head.reason = standard_reason(self->head.status);
      return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string_view name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length"))
      self->head.content_length = parse_u64(value);
    else if (iequals(name, "content-range"))
      self->head.content_range = parse_content_range(value);
    else if (iequals(name, "etag"))
      self->head.etag = std::string(value);
    else if (iequals(name, "last-modified"))
      self->head.last_modified = std::string(value);
    else if (iequals(name, "x-linked-etag"))
      self->chain_linked_etag = std::string(value);
    else if (iequals(name, "x-linked-size"))
      self->chain_linked_size = parse_u64(value);
    return size * n;
  }

  bool deliver_head() {
    if (head_delivered) return !stopped;
    head_delivered = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code) head.status = code;
    if (head.reason.empty()) head.reason = standard_reason(head.status);
    head.linked_etag = chain_linked_etag;
    head.linked_size = chain_linked_size;
    head.redirected = chain_redirected;
    if (callbacks->on_head && callbacks->on_head(head) == Step::Stop) stopped = true;
    return !stopped;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->last_activity = std::chrono::steady_clock::now();
    if (self->callbacks->cancelled && self->callbacks->cancelled()) {
      self->cancelled = true;
      return 0;
    }
    if (!self->deliver_head()) return 0;
    if (self->callbacks->on_data && self->callbacks->on_data({data, size * n}) == Step::Stop) {
      self->stopped = true;
      return 0;
    }
    return size * n;
  }

  TransferResult run(const std::string& url, std::optional<std::uint64_t> range_from,
                     StreamCallbacks& cb, const std::optional<std::string>& if_range) {
    TransferResult result;
    if (!url_allowed(url)) {
      result.error = fmt::format("Refusing to download over an insecure connection: {}", url);
      return result;
    }
    callbacks = &cb;
    head = ResponseHead{};
    head_delivered = stopped = cancelled = false;
    chain_linked_etag.reset();
    chain_linked_size.reset();
    chain_redirected = false;
    errbuf[0] = '\0';

    const char* protocols = is_loopback_http(url) ? "http,https" : "https";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    std::string range = range_from ? fmt::format("{}-", *range_from) : std::string();
    curl_easy_setopt(easy, CURLOPT_RANGE, range_from ? range.c_str() : nullptr);
    // Only with a range: a validator that no longer matches makes the server send the whole
    // (new) file instead of the rest of the old one.
    struct SlistFree {
      void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    };
    std::unique_ptr<curl_slist, SlistFree> headers;
    if (range_from && if_range && !if_range->empty() &&
        if_range->find_first_of("\r\n") == std::string::npos)
      headers.reset(curl_slist_append(nullptr, ("If-Range: " + *if_range).c_str()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

    curl_multi_add_handle(multi, easy);
    last_activity = std::chrono::steady_clock::now();
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result.error = curl_multi_strerror(mc);
        break;
      }
      if (!running) break;
      if (cb.cancelled && cb.cancelled()) {
        cancelled = true;
        break;
      }
      if (std::chrono::steady_clock::now() - last_activity > options.stall_timeout) {
        result.error = fmt::format("Connection stalled: nothing received for {} s",
                                   std::chrono::duration<double>(options.stall_timeout).count());
        break;
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(options.poll_interval.count()), nullptr);
    }
    CURLcode code = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    curl_multi_remove_handle(multi, easy);

    if (cancelled) {
      result.end = TransferEnd::Cancelled;
    } else if (stopped) {
      result.end = TransferEnd::Stopped;
    } else if (!result.error.empty()) {
      result.end = TransferEnd::Failed;
    } else if (code != CURLE_OK) {
      result.end = TransferEnd::Failed;
      result.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    } else {
      // An empty body never reached the write callback.
      result.end = deliver_head() ? TransferEnd::Complete : TransferEnd::Stopped;
    }
    result.head = head;
    callbacks = nullptr;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    return result;
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(HttpOptions options) {
  static CurlGlobal global;
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->easy = curl_easy_init();
  impl->multi = curl_multi_init();
  if (!impl->easy || !impl->multi)
    return std::unexpected(std::string("Could not create HTTP client"));
  CURL* e = impl->easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>((options.low_speed_time.count() + 999) / 1000)));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "murmurline-model-download/1");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, impl.get());
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

TransferResult HttpClient::get(const std::string& url, std::optional<std::uint64_t> range_from,
                               StreamCallbacks& callbacks,
                               const std::optional<std::string>& if_range) {
  return impl_->run(url, range_from, callbacks, if_range);
}

std::expected<HttpClient::Small, std::string> HttpClient::get_small(const std::string& url,
                                                                    std::function<bool()> cancelled,
                                                                    std::size_t max_bytes) {
  Small out;
  bool too_big = false;
  StreamCallbacks cb;
  cb.cancelled = std::move(cancelled);
  cb.on_data = [&](std::string_view chunk) {
    if (out.body.size() + chunk.size() > max_bytes) {
      too_big = true;
      return Step::Stop;
    }
    out.body.append(chunk);
    return Step::Continue;
  };
  TransferResult r = get(url, std::nullopt, cb);
  out.head = r.head;
  switch (r.end) {
    case TransferEnd::Complete:
      return out;
    case TransferEnd::Cancelled:
      return std::unexpected(std::string("Download cancelled"));
    case TransferEnd::Stopped:
      return std::unexpected(too_big ? fmt::format("Response too large for {}", url) : r.error);
    case TransferEnd::Failed:
      return std::unexpected(r.error);
  }
  return std::unexpected(r.error);
}

}  // namespace murmurline::model_download
