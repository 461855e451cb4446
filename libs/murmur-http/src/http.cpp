#include "murmur_http/http.hpp"

#include <curl/curl.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace murmur::http {
namespace {

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// What a transfer sees while it runs: the handlers and the head being collected.
struct Transfer {
  CURL* easy;
  const Handlers& handlers;
  const BeforeSending& before_sending;
  Response response;
  bool aborted = false;
  std::optional<std::string> refused;  // before_sending's text

  void status_line(std::string_view line) {
    response.headers.clear();
    response.reason.clear();
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return;
    auto r = line.substr(sp2 + 1);
    while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.remove_suffix(1);
    response.reason = std::string(r);
  }

  void header_line(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return;
    response.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(trim_ows(line.substr(colon + 1))));
  }

  bool on_header(std::string_view line) {
    if (handlers.on_header && !handlers.on_header(line)) return stop();
    if (line.starts_with("HTTP/")) {
      status_line(line);
    } else if (line == "\r\n" || line == "\n") {
      return head_end();
    } else {
      header_line(line);
    }
    return true;
  }

  bool head_end() {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    curl_off_t len = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    response.content_length = len;
    return !handlers.on_head || handlers.on_head(response) || stop();
  }

  bool on_data(std::string_view block) {
    if (!handlers.on_data) {
      response.body.append(block);
      return true;
    }
    return handlers.on_data(block) || stop();
  }

  bool on_progress(std::int64_t down, std::int64_t up) {
    return !handlers.on_progress || handlers.on_progress(down, up) || stop();
  }

  bool on_poll() { return !handlers.on_poll || handlers.on_poll() || stop(); }

  bool stop() {
    aborted = true;
    return false;
  }

  static int prereq_cb(void* self, char* remote_ip, char* local_ip, int remote_port,
                       int local_port) {
    auto* t = static_cast<Transfer*>(self);
    ConnectionEnds ends{local_ip ? local_ip : "", local_port, remote_ip ? remote_ip : "",
                        remote_port};
    // The connections made so far for this transfer: none when it was taken from the cache.
    long made = 1;
    ends.reused = curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &made) == CURLE_OK && made == 0;
    t->refused = t->before_sending(ends);
    return t->refused ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
  }

  static std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* self) {
    return static_cast<Transfer*>(self)->on_header({data, size * n}) ? size * n : 0;
  }
  static std::size_t data_cb(char* data, std::size_t size, std::size_t n, void* self) {
    return static_cast<Transfer*>(self)->on_data({data, size * n}) ? size * n : 0;
  }
  static int progress_cb(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    return static_cast<Transfer*>(self)->on_progress(down, up) ? 0 : 1;
  }
};

// Sets libcurl options one after another and keeps the first one libcurl refused, so a
// request it cannot make as described (an unknown protocol name, a libcurl built without a
// feature) fails as Setup instead of running with that option missing.
class Options {
 public:
  explicit Options(CURL* h) : h_(h) {}

  template <typename T>
  void set(CURLoption option, const char* name, T value) {
    if (refused_) return;
    const CURLcode rc = curl_easy_setopt(h_, option, value);
    if (rc == CURLE_OK) return;
    refused_ = rc;
    name_ = name;
  }

  // The first refusal, as the layer's error.
  std::optional<Error> error() const {
    if (!refused_) return std::nullopt;
    std::string summary = curl_easy_strerror(*refused_);
    return Error{ErrorKind::Setup, "libcurl refused " + name_ + ": " + summary, summary,
                 static_cast<int>(*refused_)};
  }

 private:
  CURL* h_;
  std::optional<CURLcode> refused_;
  std::string name_;
};

#define MURMUR_SET(options, option, value) (options).set(option, #option, value)

void set_method(Options& o, const Request& r) {
  if (r.method == "HEAD") {
    MURMUR_SET(o, CURLOPT_NOBODY, 1L);
  } else if (r.method == "GET" && !r.body) {
    MURMUR_SET(o, CURLOPT_HTTPGET, 1L);
  } else {
    // Never a null pointer: libcurl would read the body from standard input instead.
    static const char kEmpty[] = "";
    std::string_view body = r.body.value_or(std::string_view());
    MURMUR_SET(o, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    MURMUR_SET(o, CURLOPT_POSTFIELDS, body.data() ? body.data() : kEmpty);
    if (r.method != "POST") MURMUR_SET(o, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
}

void set_limits(Options& o, const Request& r) {
  if (r.connect_timeout.count() > 0)
    MURMUR_SET(o, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  if (r.total_timeout.count() > 0)
    MURMUR_SET(o, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count()));
  if (r.low_speed_bytes > 0) {
    MURMUR_SET(o, CURLOPT_LOW_SPEED_LIMIT, r.low_speed_bytes);
    MURMUR_SET(o, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.low_speed_time.count()));
  }
}

// libcurl's default trust is the system's bundle file and, where it was built with one, the
// same certificates as a hashed directory. With the file, OpenSSL parses every root again for
// each connection (about 25 ms of CPU and 1 MiB of heap here, for a page's periodic probe as
// for a download); with the directory alone it reads only the certificates a verification
// looks up. So the file is left out when the directory is there and hashed (the system's
// certificate tool writes both from the same roots).
bool hashed_ca_directory() {
  static const bool usable = [] {
    std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
    char* dir = nullptr;
    if (!h || curl_easy_getinfo(h.get(), CURLINFO_CAPATH, &dir) != CURLE_OK || !dir || !*dir)
      return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() == 10 && name.ends_with(".0")) return true;  // "<8 hex digits>.0"
    }
    return false;
  }();
  return usable;
}

void set_network(Options& o, const Request& r) {
  MURMUR_SET(o, CURLOPT_URL, r.url.c_str());
  MURMUR_SET(o, CURLOPT_PROTOCOLS_STR, r.protocols.c_str());
  MURMUR_SET(o, CURLOPT_REDIR_PROTOCOLS_STR, r.protocols.c_str());
  MURMUR_SET(o, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  if (r.follow_redirects && r.max_redirects >= 0) MURMUR_SET(o, CURLOPT_MAXREDIRS, r.max_redirects);
  if (r.http_1_1) MURMUR_SET(o, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (r.direct) {
    MURMUR_SET(o, CURLOPT_PROXY, "");
    MURMUR_SET(o, CURLOPT_NOPROXY, "*");
  }
  if (r.tcp_keepalive) MURMUR_SET(o, CURLOPT_TCP_KEEPALIVE, 1L);
  if (r.ca_file)
    MURMUR_SET(o, CURLOPT_CAINFO, r.ca_file->c_str());
  else if (hashed_ca_directory())
    MURMUR_SET(o, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  if (r.share && r.share->handle()) MURMUR_SET(o, CURLOPT_SHARE, r.share->handle());
}

std::optional<Error> set_options(CURL* h, const Request& r, curl_slist* headers, Transfer& t,
                                 char* errbuf) {
  Options o(h);
  // First, so that a refusal of any later option is described in errbuf's place too.
  MURMUR_SET(o, CURLOPT_NOSIGNAL, 1L);
  MURMUR_SET(o, CURLOPT_ERRORBUFFER, errbuf);
  set_network(o, r);
  if (r.range) MURMUR_SET(o, CURLOPT_RANGE, r.range->c_str());
  if (r.buffer_size > 0) MURMUR_SET(o, CURLOPT_BUFFERSIZE, r.buffer_size);
  if (r.accept_encoding) MURMUR_SET(o, CURLOPT_ACCEPT_ENCODING, "");
  if (r.cookies) MURMUR_SET(o, CURLOPT_COOKIEFILE, "");
  if (!r.user_agent.empty()) MURMUR_SET(o, CURLOPT_USERAGENT, r.user_agent.c_str());
  MURMUR_SET(o, CURLOPT_HTTPHEADER, headers);
  set_method(o, r);
  set_limits(o, r);
  MURMUR_SET(o, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
  MURMUR_SET(o, CURLOPT_HEADERDATA, &t);
  MURMUR_SET(o, CURLOPT_WRITEFUNCTION, &Transfer::data_cb);
  MURMUR_SET(o, CURLOPT_WRITEDATA, &t);
  if (r.before_sending) {
    MURMUR_SET(o, CURLOPT_PREREQFUNCTION, &Transfer::prereq_cb);
    MURMUR_SET(o, CURLOPT_PREREQDATA, &t);
  }
  if (t.handlers.on_progress) {
    MURMUR_SET(o, CURLOPT_NOPROGRESS, 0L);
    MURMUR_SET(o, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_cb);
    MURMUR_SET(o, CURLOPT_XFERINFODATA, &t);
  }
  return o.error();
}

#undef MURMUR_SET

ErrorKind kind_of(CURLcode rc, bool aborted) {
  if (aborted) return ErrorKind::Aborted;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return ErrorKind::BodyCut;
    default:
      return ErrorKind::Transport;
  }
}

void read_info(CURL* h, Response& r) {
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) r.content_type = ct;
  curl_off_t len = -1;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK)
    r.content_length = len;
  char* loc = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc)
    r.redirect_url = std::string(loc);
}

// The transfer through a multi handle that wakes at least every poll interval to ask on_poll.
// A multi-interface failure is returned in `multi_error`.
CURLcode perform_polled(CURL* easy, const Request& r, Transfer& t, std::string& multi_error) {
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!multi) return CURLE_FAILED_INIT;
  curl_multi_add_handle(multi.get(), easy);
  CURLcode code = CURLE_OK;
  int running = 1;
  while (true) {
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
    if (!running) break;
    if (!t.on_poll()) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(r.poll_interval.count()), nullptr);
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  curl_multi_remove_handle(multi.get(), easy);
  return code;
}

}  // namespace

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string_view standard_reason(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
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

struct ConnectionCache::Impl {
  ConnectionCacheOptions options;
  std::once_flag made;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  void make();
};

// The share is made by the first call that names it, not with the cache: a cache the program
// builds as it starts then costs nothing until a request goes out (libcurl itself is opened
// only then).
void ConnectionCache::Impl::make() {
  ensure_global_init();
  CURLSH* made_share = curl_share_init();
  if (!made_share) return;
  bool ok = true;
  auto set = [&](CURLSHoption option, auto value) {
    ok = ok && curl_share_setopt(made_share, option, value) == CURLSHE_OK;
  };
  if (options.thread_safe) {
    set(
        CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
          static_cast<Impl*>(p)->locks[d].lock();
        });
    set(
        CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data d, void* p) { static_cast<Impl*>(p)->locks[d].unlock(); });
    set(CURLSHOPT_USERDATA, static_cast<void*>(this));
  }
  if (options.connections) set(CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  if (options.cookies) set(CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // A share libcurl configured only in part could be used unlocked from several threads:
  // rather none (each call then keeps its own connections).
  if (!ok) {
    curl_share_cleanup(made_share);
    return;
  }
  share = made_share;
}

ConnectionCache::ConnectionCache(ConnectionCacheOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
}

ConnectionCache::~ConnectionCache() {
  if (impl_->share) curl_share_cleanup(impl_->share);
}

void* ConnectionCache::handle() const {
  std::call_once(impl_->made, [this] { impl_->make(); });
  return impl_->share;
}

void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<Response, Error> perform(const Request& request, const Handlers& handlers) {
  ensure_global_init();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) {
    // Without libcurl the short text is why it could not be opened.
    std::string summary = curl_easy_strerror(CURLE_FAILED_INIT);
    return std::unexpected(Error{ErrorKind::Setup, "failed to create the HTTP client: " + summary,
                                 summary, CURLE_FAILED_INIT});
  }
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& line : request.headers) {
    curl_slist* n = curl_slist_append(headers.get(), line.c_str());
    if (!n)
      return std::unexpected(
          Error{ErrorKind::Setup, "out of memory", "Out of memory", CURLE_OUT_OF_MEMORY});
    (void)headers.release();
    headers.reset(n);
  }
  Transfer t{easy.get(), handlers, request.before_sending, {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  if (auto refused = set_options(easy.get(), request, headers.get(), t, errbuf))
    return std::unexpected(std::move(*refused));
  std::string multi_error;
  const CURLcode rc = request.poll_interval.count() > 0
                          ? perform_polled(easy.get(), request, t, multi_error)
                          : curl_easy_perform(easy.get());
  read_info(easy.get(), t.response);
  if (!multi_error.empty())
    return std::unexpected(
        Error{ErrorKind::Transport, multi_error, multi_error, 0, t.response.status});
  if (rc != CURLE_OK && t.refused) {
    std::string summary = curl_easy_strerror(rc);
    return std::unexpected(
        Error{ErrorKind::Refused, std::move(*t.refused), std::move(summary), rc, 0});
  }
  if (rc != CURLE_OK) {
    std::string summary = curl_easy_strerror(rc);
    std::string text = errbuf[0] ? std::string(errbuf) : summary;
    return std::unexpected(
        Error{kind_of(rc, t.aborted), std::move(text), std::move(summary), rc, t.response.status});
  }
  return std::move(t.response);
}

}  // namespace murmur::http
