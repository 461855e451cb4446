/*
 * Runs HTTP GETs for the model download and hands each response to the caller as one head followed
 * by body chunks. Every request goes through Impl::run, which resets the per-transfer state, lets
 * the transport layer call back into header, data and poll handlers, then turns the flags those
 * handlers set into one TransferEnd. Because that state lives in the client, a client can carry
 * only one transfer at a time. The header handlers fill in the head, which reaches the caller just
 * before the first chunk, or after the transfer when the body is empty. get_small builds on the
 * same path to collect a short body in memory.
 */
#include "model_download/http_client.hpp"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "model_download/hub.hpp"
#include "murmur_base/text.hpp"
#include "murmur_http/http.hpp"

namespace murmurline::model_download {
namespace {

// Guards g_options, which is handed out and replaced as a whole copy. Changing it doesn't touch
// clients that already exist, since each holds its own options.
std::mutex g_options_mutex;
HttpOptions g_options;

namespace layer = murmur::http;
using layer::trim_ows;
using murmur::base::ascii_iequals;

// The whole text must be a decimal number: "12" gives 12, while "", "12a", "+5" and a value too
// large for 64 bits give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// HTTP/2 carries no reason phrase; the pages still expect "404 Not Found".
using layer::standard_reason;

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
  value = trim_ows(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange r;
  std::string_view span = trim_ows(value.substr(0, slash)),
                   total = trim_ows(value.substr(slash + 1));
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
  layer::ConnectionCache connections;  // the files of one download share a connection

  // State of the running transfer.
  StreamCallbacks* callbacks = nullptr;
  // Describes the latest response only; each new status line replaces it.
  ResponseHead head;
  bool head_delivered = false;
  bool stopped = false;
  bool cancelled = false;
  // Empty means no stall; run relies on that to tell a stall from other failures.
  std::string stall_error;
  std::chrono::steady_clock::time_point last_activity;
  // Kept across the responses of one redirect chain.
  std::optional<std::string> chain_linked_etag;
  // These chain values survive the reset of head in status_line, because the linked headers may
  // come on the redirecting answer rather than on the final one.
  std::optional<std::uint64_t> chain_linked_size;
  bool chain_redirected = false;

  void status_line(std::string_view line) {
    // A new response (after a redirect or an interim answer) starts over.
    if (head.status >= 300 && head.status < 400) chain_redirected = true;
    // The test above must read the old status before this reset. After a 302 the next status line
    // marks the chain as redirected; after a 100 it doesn't.
    head = ResponseHead{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      // Without a second space, as in "HTTP/2 404", sp2 is npos and substr takes the rest, so the
      // status is still 404. An unreadable status becomes 0.
      head.status = static_cast<long>(parse_u64(trim_ows(rest.substr(0, sp2))).value_or(0));
      if (sp2 != std::string_view::npos) head.reason = std::string(trim_ows(rest.substr(sp2 + 1)));
    }
    if (head.reason.empty()) head.reason = standard_reason(head.status);
  }

  void header_field(std::string_view name, std::string_view value) {
    if (ascii_iequals(name, "content-length"))
      head.content_length = parse_u64(value);
    else if (ascii_iequals(name, "content-range"))
      head.content_range = parse_content_range(value);
    else if (ascii_iequals(name, "etag"))
      head.etag = std::string(value);
    else if (ascii_iequals(name, "last-modified"))
      head.last_modified = std::string(value);
    else if (ascii_iequals(name, "x-linked-etag"))
      chain_linked_etag = std::string(value);
    else if (ascii_iequals(name, "x-linked-size"))
      chain_linked_size = parse_u64(value);
  }

  bool on_header(std::string_view line) {
    last_activity = std::chrono::steady_clock::now();
    if (line.starts_with("HTTP/")) {
      status_line(line);
      return true;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      header_field(trim_ows(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
    // Lines without a colon, such as the blank one that ends the headers, are skipped without
    // ending the transfer.
    return true;
  }

  // Calls on_head at most once per transfer and returns whether to go on. Chain values are copied
  // into head only here, so a transfer that ends earlier reports a head without them.
  bool deliver_head(long final_status) {
    if (head_delivered) return !stopped;
    head_delivered = true;
    if (final_status) head.status = final_status;
    if (head.reason.empty()) head.reason = standard_reason(head.status);
    head.linked_etag = chain_linked_etag;
    head.linked_size = chain_linked_size;
    head.redirected = chain_redirected;
    if (callbacks->on_head && callbacks->on_head(head) == Step::Stop) stopped = true;
    return !stopped;
  }

  bool on_data(std::string_view block) {
    last_activity = std::chrono::steady_clock::now();
    // Checked before the head is delivered, so a transfer cancelled by now may end without on_head
    // ever being called.
    if (callbacks->cancelled && callbacks->cancelled()) {
      cancelled = true;
      return false;
    }
    // The last status line read is the final response's: its body is arriving.
    if (!deliver_head(head.status)) return false;
    if (callbacks->on_data && callbacks->on_data(block) == Step::Stop) {
      stopped = true;
      return false;
    }
    return true;
  }

  // Between wakes of a silent connection: the cancel check and the stall limit.
  bool on_poll() {
    if (callbacks->cancelled && callbacks->cancelled()) {
      cancelled = true;
      return false;
    }
    if (std::chrono::steady_clock::now() - last_activity > options.stall_timeout) {
      stall_error = fmt::format("Connection stalled: nothing received for {} s",
                                std::chrono::duration<double>(options.stall_timeout).count());
      return false;
    }
    return true;
  }

  layer::Request request(const std::string& url, std::optional<std::uint64_t> range_from,
                         const std::optional<std::string>& if_range) const {
    layer::Request r;
    r.url = url;
    r.protocols = is_loopback_http(url) ? "http,https" : "https";
    r.follow_redirects = true;
    r.max_redirects = 10;
    r.connect_timeout = options.connect_timeout;
    r.low_speed_bytes = options.low_speed_limit;
    // Rounds up to whole seconds with a minimum of one: a count of 1500 gives 2499 / 1000 = 2, and
    // 0 gives 1.
    r.low_speed_time = std::chrono::seconds(
        std::max(1L, static_cast<long>((options.low_speed_time.count() + 999) / 1000)));
    r.buffer_size = 512L * 1024L;
    r.user_agent = "murmurline-model-download/1";
    r.share = &connections;
    r.poll_interval = options.poll_interval;
    // An open-ended range: 100 becomes "100-", everything from byte 100 on. A line break in the
    // validator would split the header below, so such a value is not sent.
    if (range_from) r.range = fmt::format("{}-", *range_from);
    // Only with a range: a validator that no longer matches makes the server send the whole
    // (new) file instead of the rest of the old one.
    if (range_from && if_range && !if_range->empty() &&
        if_range->find_first_of("\r\n") == std::string::npos)
      r.headers.push_back("If-Range: " + *if_range);
    return r;
  }

  // Must run before the transfer starts, since the handlers dereference callbacks and on_poll
  // measures silence from last_activity.
  void start(StreamCallbacks& cb) {
    callbacks = &cb;
    head = ResponseHead{};
    head_delivered = stopped = cancelled = false;
    stall_error.clear();
    chain_linked_etag.reset();
    chain_linked_size.reset();
    chain_redirected = false;
    last_activity = std::chrono::steady_clock::now();
  }

  TransferResult run(const std::string& url, std::optional<std::uint64_t> range_from,
                     StreamCallbacks& cb, const std::optional<std::string>& if_range) {
    TransferResult result;
    if (!url_allowed(url)) {
      result.error = fmt::format("Refusing to download over an insecure connection: {}", url);
      return result;
    }
    start(cb);
    layer::Handlers handlers;
    handlers.on_header = [this](std::string_view line) { return on_header(line); };
    handlers.on_data = [this](std::string_view block) { return on_data(block); };
    handlers.on_poll = [this] { return on_poll(); };
    auto got = layer::perform(request(url, range_from, if_range), handlers);

    // The handlers' own flags are read before the transport's result, so a deliberate stop isn't
    // reported as a connection error.
    if (cancelled) {
      result.end = TransferEnd::Cancelled;
    } else if (stopped) {
      result.end = TransferEnd::Stopped;
    } else if (!stall_error.empty()) {
      result.error = std::move(stall_error);
    } else if (!got) {
      result.error = got.error().text;
    } else {
      // An empty body never reached the data handler.
      result.end = deliver_head(got->status) ? TransferEnd::Complete : TransferEnd::Stopped;
    }
    result.head = head;
    // The callbacks belong to the caller and are only borrowed for this call.
    callbacks = nullptr;
    return result;
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
HttpClient::~HttpClient() = default;

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(HttpOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (!impl->connections.ready()) {
    const std::string why = layer::library_error();
    return std::unexpected(why.empty() ? std::string("Could not create HTTP client")
                                       : fmt::format("Could not create HTTP client: {}", why));
  }
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

TransferResult HttpClient::get(const std::string& url, std::optional<std::uint64_t> range_from,
                               StreamCallbacks& callbacks,
                               const std::optional<std::string>& if_range) {
  return impl_->run(url, range_from, callbacks, if_range);
}

// The status isn't checked here, so the caller must look at head.status before using the body.
std::expected<HttpClient::Small, std::string> HttpClient::get_small(const std::string& url,
                                                                    std::function<bool()> cancelled,
                                                                    std::size_t max_bytes) {
  Small out;
  bool too_big = false;
  StreamCallbacks cb;
  cb.cancelled = std::move(cancelled);
  cb.on_data = [&](std::string_view chunk) {
    // A body of exactly max_bytes passes: with a limit of 10, 6 bytes plus a chunk of 4 is kept,
    // and a chunk of 5 stops the transfer before it is appended.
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
