/*
 * Queues usage events in memory and posts them one by one as JSON. Enqueueing stamps an event with
 * the time, session and system properties; a flush takes the whole queue and sends it either on
 * the async runtime or, against a deadline, on the calling thread. A periodic task flushes when no
 * recent activity has been marked. Session, queue and activity have separate mutexes, and none is
 * held during a request. The free functions at the end work on one process-wide client and do
 * nothing until it has been stored.
 */
#include "telemetry/client.hpp"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

#include "core/log.hpp"
#include "murmur_http/http.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/build_config.hpp"

namespace murmurline::telemetry {
namespace log = core::log;

// ---- texts ---------------------------------------------------------------------------------

std::string event_body(const TelemetryEvent& e) {
  // ordered_json keeps insertion order, so the order of these assignments is the order on the
  // wire.
  nlohmann::ordered_json j;
  j["timestamp"] = e.timestamp;
  j["sessionId"] = e.session_id;
  j["eventName"] = e.event_name;
  j["systemProps"] = {{"isDebug", e.is_debug},       {"locale", e.locale},
                      {"osName", e.os_name},         {"osVersion", e.os_version},
                      {"appVersion", e.app_version}, {"sdkVersion", e.sdk_version}};
  if (e.props) {
    // nlohmann::json keeps object keys sorted by their bytes.
    nlohmann::json sorted = *e.props;
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    // key() throws unless the value is an object, so props must hold one; a JSON null has nothing
    // to iterate and gives an empty object.
    for (auto it = sorted.begin(); it != sorted.end(); ++it)
      props[it.key()] = nlohmann::ordered_json(it.value());
    j["props"] = std::move(props);
  }
  // Strings must be valid UTF-8, since dump() throws on others.
  return j.dump();
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t ns = ns_total % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 leave a negative rest. One nanosecond
  // before the epoch gives secs 0 and ns -1, turned here into -1 and 999999999, which prints as
  // 23:59:59.999999999 of the day before.
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ns != 0) {
    // Picks the shortest group that loses nothing: 500000000 ns gives .500, 1500000 ns gives
    // .001500 and 1 ns gives .000000001.
    if (ns % 1'000'000 == 0)
      out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0)
      out += fmt::format(".{:06}", ns / 1'000);
    else
      out += fmt::format(".{:09}", ns);
  }
  return out + "+00:00";
}

// 1234567890 and 42 give "123456789000000042"; times before 1970 count as 0. The width is only a
// minimum, so `random` must stay below 100000000 to keep eight digits.
std::string session_id_from(std::int64_t unix_seconds, std::uint32_t random) {
  return fmt::format("{}{:08}", unix_seconds < 0 ? 0 : unix_seconds, random);
}

std::string telemetry_new_session_id() {
  // One generator per thread, seeded on first use, needs no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> dist(0, 99'999'999);  // uniform, no modulo bias
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return session_id_from(secs.count(), dist(gen));
}

// Drops the encoding and the modifier, then turns underscores into hyphens: "de_DE.UTF-8@euro"
// becomes "de-DE".
std::string locale_tag(std::string_view v) {
  auto cut = v.find_first_of(".@");
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  std::string out(v);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

std::string locale_tag_from_env() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* raw = std::getenv(name);
    if (!raw || !*raw) continue;
    std::string_view v(raw);
    // LANGUAGE may list several entries, as in "sv:de"; without a colon find gives npos and substr
    // keeps everything.
    if (std::string_view(name) == "LANGUAGE") v = v.substr(0, v.find(':'));
    std::string tag = locale_tag(v);
    // Tested after trimming, so "C.UTF-8" is passed over like "C" and the next variable gets its
    // turn.
    if (tag.empty() || tag == "C" || tag == "POSIX") continue;
    return tag;
  }
  return "en-US";
}

bool telemetry_endpoint_configured(std::string_view base_url, std::string_view app_key) {
  if (base_url.empty() || app_key.empty()) return false;
  // Only the part after the last hyphen is tested, or the whole key if it has none: "x-100"
  // passes, while "x-000" and "x-" do not.
  auto dash = app_key.find_last_of('-');
  std::string_view serial = dash == std::string_view::npos ? app_key : app_key.substr(dash + 1);
  return serial.find_first_not_of('0') != std::string_view::npos;
}

TelemetryConfig default_telemetry_config(std::string app_version, std::string os_name,
                                         std::string os_version) {
  TelemetryConfig c;
  c.app_version = app_version.empty() ? "0.0.0" : std::move(app_version);
  c.base_url = MURMURLINE_TELEMETRY_BASE_URL;
  c.app_key = MURMURLINE_TELEMETRY_APP_KEY;
  c.locale = locale_tag_from_env();
  c.os_name = std::move(os_name);
  c.os_version = std::move(os_version);
#ifdef NDEBUG
  c.is_debug = false;
#else
  c.is_debug = true;
#endif
  return c;
}

// ---- the client ----------------------------------------------------------------------------

TelemetryClient::TelemetryClient(TelemetryConfig config)
    : config_(std::move(config)),
      configured_(telemetry_endpoint_configured(config_.base_url, config_.app_key)),
      session_id_(telemetry_new_session_id()),
      last_event_at_(std::chrono::steady_clock::now()) {}

std::string TelemetryClient::sdk_version() const {
  return "murmurline-native/" + config_.app_version;
}

void TelemetryClient::enqueue(std::string name, std::optional<nlohmann::json> props,
                              std::chrono::steady_clock::time_point now,
                              std::chrono::system_clock::time_point wall) {
  TelemetryEvent e;
  e.timestamp = rfc3339_utc(wall);
  {
    std::lock_guard lock(session_mu_);
    // Callers read the clock before they get the lock, so `now` can be earlier than the stored
    // time; that counts as no time passed.
    auto elapsed =
        now > last_event_at_ ? now - last_event_at_ : std::chrono::steady_clock::duration::zero();
    // The gap is measured from the previous event, not from the session's start, so steady use
    // keeps one session however long. A gap of exactly session_timeout still keeps it.
    if (elapsed > config_.session_timeout) session_id_ = telemetry_new_session_id();
    last_event_at_ = now;
    e.session_id = session_id_;
  }
  e.event_name = std::move(name);
  e.locale = config_.locale;
  e.os_name = config_.os_name;
  e.os_version = config_.os_version;
  e.app_version = config_.app_version;
  e.sdk_version = sdk_version();
  e.is_debug = config_.is_debug;
  e.props = std::move(props);
  // The session lock is already released, so the two are never held together and need no fixed
  // order. Concurrent callers may therefore queue events slightly out of time order.
  std::lock_guard lock(queue_mu_);
  queue_.push_back(std::move(e));
}

void TelemetryClient::mark_activity(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(activity_mu_);
  last_activity_ = now;
}

bool TelemetryClient::idle_flush_due(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(activity_mu_);
  // Without any marked activity the user counts as idle, so events can go out before the first
  // mark.
  if (!last_activity_) return true;
  if (now < *last_activity_) return false;
  // The cast drops fractions: with a limit of 600 s, 599.9 s counts as 599 and is not yet due.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last_activity_) >=
         config_.idle_flush;
}

std::vector<TelemetryEvent> TelemetryClient::take_queue() {
  std::lock_guard lock(queue_mu_);
  // Swapping in an empty queue under the lock hands each event to exactly one taker.
  return std::exchange(queue_, {});
}

std::size_t TelemetryClient::queued() const {
  std::lock_guard lock(queue_mu_);
  return queue_.size();
}

std::string TelemetryClient::session_id() const {
  std::lock_guard lock(session_mu_);
  return session_id_;
}

namespace {
namespace http = murmur::http;

// Plain http passes only for loopback hosts. The host must be followed by a port, a path or
// nothing, so a longer name that merely begins with one of them is refused. The match is
// case-sensitive.
bool endpoint_allowed(std::string_view url) {
  if (url.starts_with("https://")) return true;
  for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (url.starts_with(host)) {
      auto rest = url.substr(host.size());
      if (rest.empty() || rest[0] == ':' || rest[0] == '/') return true;
    }
  }
  return false;
}
}  // namespace

std::size_t post_telemetry_event(const TelemetryConfig& config_,
                                 const std::vector<TelemetryEvent>& events,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::size_t started = 0;
  // A request cut off by the time left means the time is spent, even when libcurl's clock ends
  // it a fraction of a millisecond before ours reaches the deadline: no request starts after it
  // with the crumb that is left.
  bool out_of_time = false;
  const std::string url = fmt::format("{}/api/v0/event", config_.base_url);
  const std::string user_agent = "murmurline/" + config_.app_version;
  for (const auto& e : events) {
    long budget_ms = 60000;  // an unanswered request never holds a worker for ever
    if (deadline) {
      // The time left is worked out anew for each event, so all requests share one deadline; less
      // than a millisecond counts as none.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (out_of_time || left.count() <= 0) {
        log::debug(kClientTarget, "Aptabase event '{}' failed: {}", e.event_name,
                   "exit flush time limit reached");
        // Going on instead of leaving the loop logs every dropped event by name.
        continue;
      }
      budget_ms = static_cast<long>(left.count());
    }
    if (!endpoint_allowed(config_.base_url)) {
      log::debug(kClientTarget, "Aptabase event '{}' failed: {}", e.event_name,
                 "endpoint is not https");
      continue;
    }
    const std::string body = event_body(e);
    http::Request req;
    req.method = "POST";
    req.url = url;
    // The empty Expect header stops libcurl from adding its own, which can make a request wait for
    // an interim answer before the body is sent.
    req.headers = {"App-Key: " + config_.app_key, "Content-Type: application/json", "Expect:"};
    req.body = body;
    req.user_agent = user_agent;
    req.total_timeout = std::chrono::milliseconds(budget_ms);
    // Connecting gets at most 30 s and never more than the whole request: 60000 ms gives 30000,
    // 4000 ms gives 4000.
    req.connect_timeout = std::chrono::milliseconds(std::min(budget_ms, 30000L));
    // Counted before the attempt, so failed requests are included, while events skipped above are
    // not.
    ++started;
    auto r = http::perform(req, {.on_data = [](std::string_view) { return true; }});
    // Any HTTP status counts as delivered; only a transport failure is logged.
    if (!r) {
      if (deadline && r.error().kind == http::ErrorKind::Timeout) out_of_time = true;
      // The pointer may refer to text inside `r`, so it must not outlive it.
      const char* why =
          r.error().kind == http::ErrorKind::Setup ? "no HTTP client" : r.error().summary.c_str();
      log::debug(kClientTarget, "Aptabase event '{}' failed: {}", e.event_name, why);
    }
  }
  return started;
}

void TelemetryClient::post_events(
    const std::vector<TelemetryEvent>& events,
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  // Added once the batch is over; requests_started() does not move while it is being sent.
  sends_->requests += post_telemetry_event(config_, events, deadline);
}

void TelemetryClient::wait_for_flushes() const {
  std::unique_lock lock(sends_->mu);
  // Only flush() raises `running`, so a flush_blocking() on another thread is not waited for.
  sends_->done.wait(lock, [&] { return sends_->running == 0; });
}

void TelemetryClient::periodic_check(std::chrono::steady_clock::time_point now) {
  if (idle_flush_due(now)) flush();
  // Counted last, so whoever sees the new count knows that any flush of this turn has already been
  // registered in `running`.
  ++periodic_checks_;
}

void TelemetryClient::flush() {
  // Taken before the configuration is checked, so a flush empties the queue even when nothing can
  // be sent.
  auto events = take_queue();
  if (events.empty() || !configured_) return;  // nowhere to send them: dropped
  // Two flushes may send at the same time; each sends only what it took.
  {
    // Raised here rather than in the task; otherwise wait_for_flushes() called right after flush()
    // could see zero before the task has started.
    std::lock_guard lock(sends_->mu);
    ++sends_->running;
  }
  (void)runtime::spawn([config = config_, events = std::move(events), sends = sends_] {
    // The task works on its own copy of the configuration and a share of the counters, never on
    // the client. Requests are added before `running` drops, so a waiter that wakes sees the full
    // count.
    sends->requests += post_telemetry_event(config, events, std::nullopt);
    std::lock_guard lock(sends->mu);
    --sends->running;
    sends->done.notify_all();
  });
}

void TelemetryClient::flush_blocking() {
  auto events = take_queue();
  if (events.empty() || !configured_) return;
  // One limit covers the whole batch. Events not reached in time are lost, as they have already
  // left the queue.
  post_events(events, std::chrono::steady_clock::now() + config_.blocking_flush_limit);
}

// ---- the process's client -----------------------------------------------------------------

namespace {
// Guards only the pointer below; the client locks its own state.
std::mutex g_slot_mu;
std::shared_ptr<TelemetryClient> g_client;

void client_task(std::shared_ptr<TelemetryClient> client) {
  for (;;) {
    // Sleeping first puts the first check one interval after the start. The loop never ends, so
    // its shared pointer keeps the client alive and it holds on to the thread it runs on.
    std::this_thread::sleep_for(client->config().loop_interval);
    client->periodic_check();
  }
}
}  // namespace

bool init_telemetry_client(TelemetryConfig config) {
  auto client = std::make_shared<TelemetryClient>(std::move(config));
  {
    std::lock_guard lock(g_slot_mu);
    // The check and the store share one lock, so of two simultaneous calls only one wins; the
    // other's client is discarded without a task.
    if (g_client) {
      log::warn(kTarget, "Telemetry client already initialized");
      return false;
    }
    g_client = client;
  }
  // An unconfigured client stays stored and still accepts events, so true means stored, not that
  // anything will be sent.
  if (!client->configured()) {
    log::info(kTarget, "Telemetry is not configured in this build: no usage events are sent");
    return true;
  }
  (void)runtime::spawn([client] { client_task(client); });
  return true;
}

std::shared_ptr<TelemetryClient> telemetry_client() {
  std::lock_guard lock(g_slot_mu);
  // Returns a shared copy, so callers use the client without holding the slot's lock.
  return g_client;
}

void enqueue_telemetry_event(const std::string& name, std::optional<nlohmann::json> props) {
  if (auto c = telemetry_client()) c->enqueue(name, std::move(props));
}

void mark_telemetry_activity() {
  if (auto c = telemetry_client()) c->mark_activity();
}

void flush_telemetry_queue() {
  if (auto c = telemetry_client()) c->flush();
}

void flush_telemetry_blocking() {
  if (auto c = telemetry_client()) c->flush_blocking();
}

}  // namespace murmurline::telemetry
