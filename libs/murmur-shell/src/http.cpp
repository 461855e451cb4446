// The http service: the pages' fetch() executed natively, inside the grants' URL scope.
#include "murmur_shell/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "curl_util.hpp"
#include "internal.hpp"
#include "murmur_base/base64.hpp"
#include "murmur_base/text.hpp"
#include "murmur_http/http.hpp"

namespace murmur::shell::http {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "murmur_shell::http";
// Body bytes held for a page that reads slower than the network delivers.
constexpr std::size_t kMaxQueued = 1 << 20;
// One read_body reply carries at most this much (fewer bridge round trips for big bodies).
constexpr std::size_t kMaxChunk = 256 << 10;
// Finished responses whose body nobody reads are let go after this long.
constexpr auto kAbandonedAfter = std::chrono::minutes(5);

namespace layer = murmur::http;
using layer::trim_ows;
using murmur::base::ascii_lower;

bool has_header(const Headers& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(),
                     [&](const auto& kv) { return ascii_lower(kv.first) == name; });
}

void remove_headers(Headers& h, std::initializer_list<std::string_view> names) {
  std::erase_if(h, [&](const auto& kv) {
    std::string n = ascii_lower(kv.first);
    return std::find(names.begin(), names.end(), n) != names.end();
  });
}

// Headers the transport owns; a page's value for them is dropped, as browsers do.
bool transport_header(std::string_view lname) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "host",    "content-length", "transfer-encoding", "connection", "keep-alive", "upgrade", "te",
      "trailer", "expect"};
  return std::find(kNames.begin(), kNames.end(), lname) != kNames.end();
}

std::string not_in_scope(std::string_view url) {
  return fmt::format("url not allowed on the configured scope: {}", url);
}

// The scope check, on our parse of the URL and on libcurl's reading of it. Returns the URL
// libcurl is given.
std::expected<std::string, std::string> checked_url(const std::vector<Scope>& scopes,
                                                    std::string_view url) {
  if (!in_scope(scopes, url)) return std::unexpected(not_in_scope(url));
  auto ours = parse_url(url);
  if (ours->scheme != "http" && ours->scheme != "https")
    return std::unexpected(fmt::format("unsupported URL scheme: {}", ours->scheme));
  auto view = net::curl_view(url);
  if (!view) {
    // libcurl reads no URL at all when it cannot be opened: say that, not that this one is bad.
    const std::string missing = murmur::http::library_error();
    return std::unexpected(missing.empty() ? fmt::format("invalid URL: {}", url) : missing);
  }
  // libcurl connects where its own parse points: that must be where ours points.
  auto theirs = net::curl_parts(*view);
  if (!theirs || !in_scope(scopes, *view) || theirs->scheme != ours->scheme ||
      theirs->host != ours->host || theirs->port != ours->port)
    return std::unexpected(not_in_scope(url));
  return *view;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto x = parse_url(a), y = parse_url(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

}  // namespace

bool in_scope(const std::vector<Scope>& scopes, std::string_view url) {
  auto u = parse_url(url);
  if (!u) return false;
  bool allowed = false;
  for (const auto& s : scopes) {
    for (const auto& p : s.deny)
      if (p.matches(*u)) return false;
    for (const auto& p : s.allow)
      if (p.matches(*u)) allowed = true;
  }
  return allowed;
}

struct Transfer {
  std::uint32_t rid = 0, body_rid = 0;
  std::string owner;
  Request req;
  std::vector<Scope> scopes;
  std::string url;  // the current hop's URL, as libcurl reads it

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool cancelled = false;
  bool timed_out = false;
  bool head_done = false;
  bool finished = false;  // body complete
  std::optional<std::string> error;
  Client::HeadCallback on_head;
  Client::ChunkCallback on_chunk;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  Clock::time_point last_activity = Clock::now();
  Clock::time_point ended_at{};
  const Clock::time_point created_at = Clock::now();

  // Filled by the transfer thread only.
  ResponseHead head;
  bool redirect = false;       // the current response is a redirect; its body is dropped
  bool hidden_header = false;  // the header being read is not shown to the page
  curl_off_t moved = -1;
};

struct Client::Impl {
  ClientOptions opts;
  mutable std::mutex mu;
  std::uint32_t next = 1;
  std::map<std::uint32_t, std::shared_ptr<Transfer>> by_rid, by_body;

  // Cookies live in memory only, for this run; never written to a file. Connections are not
  // shared: each transfer thread keeps its own.
  layer::ConnectionCache share{{.connections = false, .cookies = true, .thread_safe = true}};

  explicit Impl(ClientOptions o) : opts(std::move(o)) {}

  std::shared_ptr<Transfer> find(const std::map<std::uint32_t, std::shared_ptr<Transfer>>& m,
                                 std::uint32_t id, const std::string& owner) const {
    std::lock_guard lock(mu);
    auto it = m.find(id);
    if (it == m.end() || it->second->owner != owner) return nullptr;
    return it->second;
  }
  void forget(const Transfer& t) {
    std::lock_guard lock(mu);
    by_rid.erase(t.rid);
    by_body.erase(t.body_rid);
  }
  void sweep() {
    auto now = Clock::now();
    std::lock_guard lock(mu);
    for (auto it = by_body.begin(); it != by_body.end();) {
      auto& t = it->second;
      std::lock_guard tl(t->mu);
      bool ended = t->ended_at != Clock::time_point{} && now - t->ended_at > kAbandonedAfter;
      bool never_sent = !t->started && now - t->created_at > kAbandonedAfter;
      if (ended || never_sent) {
        by_rid.erase(t->rid);
        it = by_body.erase(it);
      } else {
        ++it;
      }
    }
  }

  static void run(std::shared_ptr<Impl> self, std::shared_ptr<Transfer> t);
};

namespace {

// Completes the transfer with an error: the head callback if the head has not gone out yet,
// else the body reader. True when a caller was told (nobody reads the transfer after that);
// `before_telling` runs first then, so that a caller woken by the answer finds the transfer
// already gone.
bool fail(Transfer& t, std::string message, const std::function<void()>& before_telling) {
  Client::HeadCallback head_cb;
  Client::ChunkCallback chunk_cb;
  {
    std::lock_guard lock(t.mu);
    if (t.cancelled && !t.timed_out) message = "Request cancelled";
    t.error = message;
    t.ended_at = Clock::now();
    if (!t.head_done)
      head_cb = std::move(t.on_head);
    else
      chunk_cb = std::move(t.on_chunk);
    t.on_head = nullptr;
    t.on_chunk = nullptr;
  }
  if (!head_cb && !chunk_cb) return false;
  before_telling();
  if (head_cb) head_cb(std::unexpected(message));
  if (chunk_cb) chunk_cb(std::unexpected(message));
  return true;
}

// The response head as the page sees it, built line by line.
void on_header(Transfer& t, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx, a redirect or the final one).
    t.head = ResponseHead{};
    t.redirect = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      t.head.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
      if (sp2 != std::string_view::npos)
        t.head.status_text = net::latin1_to_utf8(trim_ows(rest.substr(sp2 + 1)));
    }
    return;
  }
  if (line == "\r\n" || line == "\n") {
    int code = t.head.status;
    if (code < 200) return;  // interim response; the real one follows
    bool location = has_header(t.head.headers, "location");
    if (location && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308)) {
      t.redirect = true;
      return;
    }
    Client::HeadCallback cb;
    std::uint32_t body_rid;
    {
      std::lock_guard lock(t.mu);
      t.head.url = t.url;
      t.head_done = true;
      cb = std::move(t.on_head);
      t.on_head = nullptr;
      body_rid = t.body_rid;
    }
    if (cb) cb(std::pair{t.head, body_rid});
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (t.hidden_header || t.head.headers.empty()) return;
    t.head.headers.back().second += " " + net::latin1_to_utf8(trim_ows(line));
    return;
  }
  auto colon = line.find(':');
  // Cookies stay in the native jar: as with a browser's fetch(), pages never see Set-Cookie.
  std::string name =
      ascii_lower(trim_ows(line.substr(0, colon == std::string_view::npos ? 0 : colon)));
  t.hidden_header = name == "set-cookie" || name == "set-cookie2";
  if (t.hidden_header) return;
  if (colon != std::string_view::npos && colon > 0)
    t.head.headers.emplace_back(net::latin1_to_utf8(trim_ows(line.substr(0, colon))),
                                net::latin1_to_utf8(trim_ows(line.substr(colon + 1))));
  return;
}

// A block of the body, queued for the page; false when the page cancelled.
bool on_body(Transfer& t, std::string_view block) {
  if (t.redirect) return true;
  Client::ChunkCallback cb;
  {
    std::unique_lock lock(t.mu);
    // Keep at most kMaxQueued bytes for a slow reader; a reader that stops for the whole
    // idle time-out ends the transfer.
    t.cv.wait(lock, [&] { return t.cancelled || t.queued < kMaxQueued; });
    if (t.cancelled) return false;
    t.last_activity = Clock::now();
    if (t.on_chunk) {
      cb = std::move(t.on_chunk);
      t.on_chunk = nullptr;
    } else {
      t.chunks.emplace_back(block);
      t.queued += block.size();
    }
  }
  if (cb) cb(std::optional<std::string>(std::string(block)));
  return true;
}

// Progress: any byte moved counts as activity for the idle time-out; false when cancelled.
bool on_progress(Transfer& t, std::int64_t down, std::int64_t up) {
  std::lock_guard lock(t.mu);
  if (t.cancelled) return false;
  if (down + up != t.moved) {
    t.moved = down + up;
    t.last_activity = Clock::now();
  }
  return true;
}

// One hop's request: the page's method, body and headers, the transport's own options.
layer::Request hop_request(const ClientOptions& o, const Transfer& t,
                           const layer::ConnectionCache* share) {
  layer::Request r;
  r.method = t.req.method;
  r.url = t.url;
  // libcurl reads the body during perform: it must point into the transfer, not a copy.
  if (t.req.body) r.body = std::string_view(*t.req.body);
  r.follow_redirects = false;  // every hop is checked against the scope
  r.connect_timeout = o.connect_timeout;
  if (o.test_ca_file) r.ca_file = o.test_ca_file->string();
  r.share = share;
  r.cookies = true;  // the in-memory cookie engine
  for (const auto& [k, v] : t.req.headers) r.headers.push_back(v.empty() ? k + ";" : k + ": " + v);
  r.headers.push_back("Expect:");
  if (!has_header(t.req.headers, "content-type") && t.req.body)
    r.headers.push_back("Content-Type:");
  if (!has_header(t.req.headers, "user-agent")) r.user_agent = o.user_agent;
  r.accept_encoding = !has_header(t.req.headers, "accept-encoding");
  return r;
}

// The idle time-out: checked by a watchdog so that a stalled socket and a page that stopped
// reading are both caught.
class Watchdog {
 public:
  Watchdog(Transfer& t, std::chrono::milliseconds idle)
      : t_(t), thread_([this, idle] { watch(idle); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(t_.mu);
      done_ = true;
      t_.cv.notify_all();
    }
    thread_.join();
  }

 private:
  void watch(std::chrono::milliseconds idle) {
    std::unique_lock lock(t_.mu);
    while (!done_) {
      t_.cv.wait_for(lock, std::chrono::milliseconds(std::max<long>(10, idle.count() / 4)));
      if (done_ || t_.cancelled) break;
      if (Clock::now() - t_.last_activity > idle) {
        t_.timed_out = true;
        t_.cancelled = true;
        t_.cv.notify_all();
        break;
      }
    }
  }
  Transfer& t_;
  bool done_ = false;  // guarded by t_.mu
  std::thread thread_;
};

// One hop through the layer, under the idle watchdog. The error is the text the page gets.
std::expected<layer::Response, std::string> perform_hop(const ClientOptions& o, Transfer& t,
                                                        const layer::ConnectionCache* share) {
  {
    std::lock_guard lock(t.mu);
    t.last_activity = Clock::now();
    t.moved = -1;
  }
  layer::Handlers handlers;
  handlers.on_header = [&](std::string_view line) {
    on_header(t, line);
    return true;
  };
  handlers.on_data = [&](std::string_view block) { return on_body(t, block); };
  handlers.on_progress = [&](std::int64_t down, std::int64_t up) {
    return on_progress(t, down, up);
  };
  std::expected<layer::Response, layer::Error> got;
  {
    Watchdog watchdog(t, o.idle_timeout);
    got = layer::perform(hop_request(o, t, share), handlers);
  }
  bool timed_out, cancelled;
  {
    std::lock_guard lock(t.mu);
    timed_out = t.timed_out;
    cancelled = t.cancelled && !t.timed_out;
  }
  if (!got && got.error().kind == layer::ErrorKind::Setup)
    return std::unexpected(fmt::format("could not create an HTTP handle: {}", got.error().summary));
  if (timed_out)
    return std::unexpected(fmt::format("request timed out: no data for {} ms ({})",
                                       o.idle_timeout.count(), net::url_for_log(t.url)));
  if (cancelled) return std::unexpected("Request cancelled");
  if (!got) {
    std::string why = got.error().text;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    return std::unexpected(
        fmt::format("error sending request for url ({}): {}", net::url_for_log(t.url), why));
  }
  return std::move(*got);
}

// Where a redirect leads, checked against the scope, with the request changed as a browser
// changes it. The error is the text the page gets.
std::expected<void, std::string> follow_redirect(const ClientOptions& o, Transfer& t,
                                                 const layer::Response& r, int& hops) {
  if (!r.redirect_url)
    return std::unexpected(
        fmt::format("invalid redirect location from {}", net::url_for_log(t.url)));
  const std::string& next = *r.redirect_url;
  if (++hops > o.max_redirects)
    return std::unexpected(fmt::format("too many redirects ({})", net::url_for_log(t.url)));
  auto checked = checked_url(t.scopes, next);
  if (!checked) {
    log(LogLevel::Warn, kTarget,
        fmt::format("redirect refused: {} -> {}", net::url_for_log(t.url), net::url_for_log(next)));
    return std::unexpected(checked.error());
  }
  // What a browser does on a redirect: 303 (and 301/302 after POST) becomes a GET without
  // body; credentials do not follow to another origin.
  const std::string& m = t.req.method;
  int code = t.head.status;
  if ((code == 303 && m != "GET" && m != "HEAD") || ((code == 301 || code == 302) && m == "POST")) {
    t.req.method = "GET";
    t.req.body.reset();
    remove_headers(t.req.headers,
                   {"content-encoding", "content-language", "content-location", "content-type"});
  }
  if (!same_origin(t.url, *checked))
    remove_headers(t.req.headers, {"authorization", "cookie", "proxy-authorization"});
  t.url = *checked;
  return {};
}

}  // namespace

void Client::Impl::run(std::shared_ptr<Impl> self, std::shared_ptr<Transfer> tp) {
  Transfer& t = *tp;
  auto fail = [&](std::string message) {
    http::fail(t, std::move(message), [&] { self->forget(t); });
  };
  const ClientOptions& o = self->opts;
  for (int hops = 0;;) {
    auto got = perform_hop(o, t, &self->share);
    if (!got) return fail(got.error());
    if (!t.redirect) break;
    if (auto next = follow_redirect(o, t, *got, hops); !next) return fail(next.error());
  }

  Client::HeadCallback head_cb;
  Client::ChunkCallback chunk_cb;
  std::uint32_t body_rid;
  {
    std::lock_guard lock(t.mu);
    t.finished = true;
    t.ended_at = Clock::now();
    body_rid = t.body_rid;
    if (!t.head_done) {
      // A response without a header block end (cannot happen with HTTP); answer what we have.
      t.head_done = true;
      t.head.url = t.url;
      head_cb = std::move(t.on_head);
    }
    if (t.chunks.empty() && t.on_chunk) chunk_cb = std::move(t.on_chunk);
    t.on_chunk = nullptr;
  }
  if (head_cb) head_cb(std::pair{t.head, body_rid});
  if (chunk_cb) {
    self->forget(t);
    chunk_cb(std::optional<std::string>());
  }
}

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Client::~Client() {
  std::vector<std::shared_ptr<Transfer>> all;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, t] : impl_->by_rid) all.push_back(t);
    impl_->by_rid.clear();
    impl_->by_body.clear();
  }
  for (auto& t : all) {
    std::lock_guard lock(t->mu);
    t->cancelled = true;
    t->cv.notify_all();
  }
}

std::size_t Client::open_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->by_rid.size();
}

std::expected<std::uint32_t, std::string> Client::create(Request req, std::vector<Scope> scopes,
                                                         std::string owner) {
  impl_->sweep();
  // Method names as fetch() reads them.
  if (!net::is_token(req.method))
    return std::unexpected(fmt::format("invalid HTTP method: {}", req.method));
  std::string up = req.method;
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view std_name : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH"})
    if (up == std_name) req.method = up;
  if (up == "CONNECT" || up == "TRACE" || up == "TRACK")
    return std::unexpected(fmt::format("HTTP method not allowed: {}", req.method));
  if ((req.method == "GET" || req.method == "HEAD") && req.body)
    return std::unexpected(std::string("Request with GET/HEAD method cannot have body."));
  Headers kept;
  for (auto& [k, v] : req.headers) {
    if (!net::is_token(k)) return std::unexpected(fmt::format("invalid header name: {}", k));
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected(fmt::format("invalid value for header {}", k));
    if (!transport_header(ascii_lower(k))) kept.emplace_back(std::move(k), trim_ows(v));
  }
  req.headers = std::move(kept);
  auto url = checked_url(scopes, req.url);
  if (!url) {
    log(LogLevel::Warn, kTarget, fmt::format("request refused: {}", net::url_for_log(req.url)));
    return std::unexpected(url.error());
  }
  auto t = std::make_shared<Transfer>();
  t->owner = std::move(owner);
  t->req = std::move(req);
  t->scopes = std::move(scopes);
  t->url = std::move(*url);
  std::lock_guard lock(impl_->mu);
  t->rid = impl_->next++;
  t->body_rid = impl_->next++;
  impl_->by_rid[t->rid] = t;
  impl_->by_body[t->body_rid] = t;
  return t->rid;
}

void Client::send(std::uint32_t rid, const std::string& owner, HeadCallback done) {
  auto t = impl_->find(impl_->by_rid, rid, owner);
  if (!t) return done(std::unexpected(std::string("invalid request id")));
  {
    std::lock_guard lock(t->mu);
    if (t->started) return done(std::unexpected(std::string("request already sent")));
    if (t->cancelled) return done(std::unexpected(std::string("Request cancelled")));
    t->started = true;
    t->on_head = std::move(done);
  }
  log(LogLevel::Debug, kTarget, fmt::format("{} {}", t->req.method, net::url_for_log(t->url)));
  std::thread(&Impl::run, impl_, t).detach();
}

void Client::read_body(std::uint32_t body_rid, const std::string& owner, ChunkCallback done) {
  auto t = impl_->find(impl_->by_body, body_rid, owner);
  if (!t) return done(std::unexpected(std::string("invalid body id")));
  std::unique_lock lock(t->mu);
  if (!t->head_done) return done(std::unexpected(std::string("the response has not arrived yet")));
  if (t->on_chunk)
    return done(std::unexpected(std::string("a read of this body is already waiting")));
  if (!t->chunks.empty()) {
    std::string out;
    while (!t->chunks.empty() &&
           out.size() + t->chunks.front().size() <= std::max(kMaxChunk, t->chunks.front().size())) {
      out += t->chunks.front();
      t->queued -= t->chunks.front().size();
      t->chunks.pop_front();
      if (out.size() >= kMaxChunk) break;
    }
    t->last_activity = Clock::now();
    t->cv.notify_all();
    lock.unlock();
    return done(std::optional<std::string>(std::move(out)));
  }
  if (t->error) {
    std::string e = *t->error;
    lock.unlock();
    impl_->forget(*t);
    return done(std::unexpected(e));
  }
  if (t->finished) {
    lock.unlock();
    impl_->forget(*t);
    return done(std::optional<std::string>());
  }
  t->on_chunk = std::move(done);
}

void Client::cancel(std::uint32_t rid, const std::string& owner) {
  auto t = impl_->find(impl_->by_rid, rid, owner);
  if (!t) t = impl_->find(impl_->by_body, rid, owner);
  if (!t) return;
  HeadCallback head_cb;
  ChunkCallback chunk_cb;
  {
    std::lock_guard lock(t->mu);
    t->cancelled = true;
    t->cv.notify_all();
    head_cb = std::move(t->on_head);
    chunk_cb = std::move(t->on_chunk);
    t->on_head = nullptr;
    t->on_chunk = nullptr;
  }
  impl_->forget(*t);
  if (head_cb) head_cb(std::unexpected(std::string("Request cancelled")));
  if (chunk_cb) chunk_cb(std::unexpected(std::string("Request cancelled")));
}

}  // namespace murmur::shell::http

// ---------------------------------------------------------------- the service

namespace murmur::shell {

class HttpService {
 public:
  explicit HttpService(http::ClientOptions o) : client(std::move(o)) {}
  http::Client client;
};

namespace {

std::optional<std::uint32_t> rid_arg(const Json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
      it->get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return it->get<std::uint32_t>();
}

std::expected<http::Request, std::string> request_from(const Json& args) {
  auto cfg = args.find("clientConfig");
  if (cfg == args.end() || !cfg->is_object())
    return std::unexpected(std::string("invalid fetch request: no clientConfig"));
  http::Request r;
  if (auto m = cfg->find("method"); m != cfg->end() && !m->is_null()) {
    if (!m->is_string()) return std::unexpected(std::string("invalid fetch request: method"));
    r.method = m->get<std::string>();
  }
  auto u = cfg->find("url");
  if (u == cfg->end() || !u->is_string())
    return std::unexpected(std::string("invalid fetch request: url"));
  r.url = u->get<std::string>();
  if (auto h = cfg->find("headers"); h != cfg->end() && !h->is_null()) {
    if (h->is_array()) {
      for (const auto& kv : *h) {
        if (!kv.is_array() || kv.size() != 2 || !kv[0].is_string() || !kv[1].is_string())
          return std::unexpected(std::string("invalid fetch request: headers"));
        r.headers.emplace_back(kv[0].get<std::string>(), kv[1].get<std::string>());
      }
    } else if (h->is_object()) {
      for (const auto& [k, v] : h->items()) {
        if (!v.is_string()) return std::unexpected(std::string("invalid fetch request: headers"));
        r.headers.emplace_back(k, v.get<std::string>());
      }
    } else {
      return std::unexpected(std::string("invalid fetch request: headers"));
    }
  }
  if (auto d = cfg->find("data"); d != cfg->end() && !d->is_null()) {
    if (d->is_string()) {
      auto bytes = murmur::base::base64_decode_lenient(d->get<std::string>());
      if (!bytes) return std::unexpected(std::string("invalid fetch request: data is not base64"));
      r.body = std::move(*bytes);
    } else if (d->is_array()) {
      std::string bytes;
      for (const auto& b : *d) {
        if (!b.is_number_integer() || b.get<int>() < 0 || b.get<int>() > 255)
          return std::unexpected(std::string("invalid fetch request: data"));
        bytes.push_back(static_cast<char>(b.get<int>()));
      }
      r.body = std::move(bytes);
    } else {
      return std::unexpected(std::string("invalid fetch request: data"));
    }
  }
  return r;
}

Json head_json(const http::ResponseHead& h, std::uint32_t body_rid) {
  Json headers = Json::array();
  for (const auto& [k, v] : h.headers) headers.push_back(Json::array({k, v}));
  return Json{{"status", h.status},
              {"statusText", h.status_text},
              {"url", h.url},
              {"headers", headers},
              {"rid", body_rid}};
}

}  // namespace

void install_http_service(AppImpl& app, plugins::Http plugin) {
  http::ClientOptions o;
  o.connect_timeout = plugin.connect_timeout;
  o.idle_timeout = plugin.idle_timeout;
  o.test_ca_file = plugin.test_ca_file;
  o.user_agent = app.config.product_name.empty()
                     ? "murmur-shell"
                     : app.config.product_name + "/" + app.config.version;
  auto svc = std::make_shared<HttpService>(std::move(o));
  app.http = svc;
  app.services["http"] = [svc](PluginCall& call) {
    const std::string& c = call.command;
    if (c == "fetch") {
      auto req = request_from(call.args);
      if (!req) {
        call.responder.reject(req.error());
        return true;
      }
      std::vector<Scope> scopes;
      for (const Scope* s : call.scopes) scopes.push_back(*s);
      auto rid = svc->client.create(std::move(*req), std::move(scopes), call.window);
      if (rid)
        call.responder.resolve(*rid);
      else
        call.responder.reject(rid.error());
      return true;
    }
    auto rid = rid_arg(call.args);
    if (!rid) {
      call.responder.reject("invalid fetch request: rid");
      return true;
    }
    if (c == "fetch_send") {
      auto r = std::make_shared<Responder>(std::move(call.responder));
      svc->client.send(*rid, call.window, [r](auto result) {
        if (result)
          r->resolve(head_json(result->first, result->second));
        else
          r->reject(result.error());
      });
    } else if (c == "fetch_read_body") {
      auto r = std::make_shared<Responder>(std::move(call.responder));
      svc->client.read_body(*rid, call.window, [r](auto result) {
        if (!result)
          r->reject(result.error());
        else if (!*result)
          r->resolve(nullptr);
        else
          r->resolve(murmur::base::base64_encode(**result));
      });
    } else if (c == "fetch_cancel" || c == "fetch_cancel_body") {
      svc->client.cancel(*rid, call.window);
      call.responder.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  };
}

}  // namespace murmur::shell
