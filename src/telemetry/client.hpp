#pragma once
// The anonymous usage-event client: one per process, created by the set-up hook.
//
// Events that passed the gate (events.hpp) are queued here, stamped with the time, the
// telemetry session and the system properties, and sent one POST each to
// "{base_url}/api/v0/event" with the "App-Key" header: every 60 s once the user has been idle
// for 600 s, after each settings change (flush_telemetry_queue), and synchronously at the
// shell's exit event and after a panic (flush_telemetry_blocking, bounded in time).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline::telemetry {

inline constexpr const char* kTarget = "murmurline_lib::telemetry";
inline constexpr const char* kClientTarget = "murmurline_lib::telemetry::client";

struct TelemetryConfig {
  std::string app_version = "0.0.0";
  std::string base_url;  // https (or http on loopback), no trailing slash
  std::string app_key;
  std::string locale = "en-US";
  std::string os_name = "Linux";
  std::string os_version = "unknown";
  bool is_debug = false;
  std::chrono::milliseconds loop_interval{60000};
  std::chrono::seconds idle_flush{600};
  std::chrono::seconds session_timeout{3600};
  // The exit and panic flushes give up after this long in total.
  std::chrono::milliseconds blocking_flush_limit{5000};
};

// Whether events can go anywhere: an address and a key, and not the placeholder key (all
// zeros after its region prefix) that older build folders carry. Without that the client
// stays idle: no periodic task, and a flush drops what it takes instead of sending it.
bool telemetry_endpoint_configured(std::string_view base_url, std::string_view app_key);

// The build's endpoint and key, the locale of the environment and the given version and
// system properties.
TelemetryConfig default_telemetry_config(std::string app_version, std::string os_name,
                                         std::string os_version);

struct TelemetryEvent {
  std::string timestamp;
  std::string session_id;
  std::string event_name;
  std::string locale, os_name, os_version, app_version, sdk_version;
  bool is_debug = false;
  std::optional<nlohmann::json> props;  // an object; keys are sent in byte order
};

// The request body: compact, keys in wire order, "props" left out when there are none.
std::string event_body(const TelemetryEvent& event);
// RFC 3339 in UTC with +00:00 and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
// Seconds since 1970 followed by `random` as 8 digits.
std::string session_id_from(std::int64_t unix_seconds, std::uint32_t random);
std::string telemetry_new_session_id();
// LANGUAGE (first entry), LC_ALL, LC_MESSAGES, LANG as a language tag; "en-US" by default.
std::string locale_tag_from_env();
std::string locale_tag(std::string_view posix_locale);

class TelemetryClient {
 public:
  explicit TelemetryClient(TelemetryConfig config);
  const TelemetryConfig& config() const { return config_; }
  // False: the build names no endpoint or key, and the client sends nothing.
  bool configured() const { return configured_; }
  std::string sdk_version() const;

  void enqueue(std::string name, std::optional<nlohmann::json> props,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
               std::chrono::system_clock::time_point wall = std::chrono::system_clock::now());
  void mark_activity(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Whether the periodic check flushes at `now`.
  bool idle_flush_due(std::chrono::steady_clock::time_point now) const;
  std::vector<TelemetryEvent> take_queue();
  std::size_t queued() const;
  std::string session_id() const;

  // The periodic task's turn: flushes if the user is idle at `now`, then counts the turn.
  void periodic_check(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Turns taken so far: a test waits on them instead of on the clock.
  std::uint64_t periodic_checks() const { return periodic_checks_.load(); }

  // Sends what is queued on the async runtime; returns at once.
  void flush();
  // Sends what is queued on this thread, within blocking_flush_limit.
  void flush_blocking();
  // Sends `events` one after the other; a deadline drops what it has not reached.
  void post_events(const std::vector<TelemetryEvent>& events,
                   std::optional<std::chrono::steady_clock::time_point> deadline) const;

  // POSTs this client has begun, answered or not: what a test checks that nothing more went,
  // once the flushes that could send have ended.
  std::uint64_t requests_started() const { return sends_->requests.load(); }
  // Blocks until every flush begun so far on the async runtime has ended.
  void wait_for_flushes() const;

 private:
  TelemetryConfig config_;
  bool configured_;
  mutable std::mutex session_mu_;
  std::string session_id_;
  std::chrono::steady_clock::time_point last_event_at_;
  mutable std::mutex queue_mu_;
  std::vector<TelemetryEvent> queue_;
  mutable std::mutex activity_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_activity_;
  std::atomic<std::uint64_t> periodic_checks_{0};
  // Shared with the sending tasks, which may outlive the client.
  struct Sends {
    std::atomic<std::uint64_t> requests{0};
    std::mutex mu;
    std::condition_variable done;
    std::uint64_t running = 0;
  };
  std::shared_ptr<Sends> sends_ = std::make_shared<Sends>();
};

// One POST per event, oldest first, each finished before the next; a transport failure is
// logged at debug and the event dropped; past `deadline` the rest are dropped. Returns how many
// requests it began.
std::size_t post_telemetry_event(const TelemetryConfig& config,
                                 const std::vector<TelemetryEvent>& events,
                                 std::optional<std::chrono::steady_clock::time_point> deadline);

// ---- the process's client -----------------------------------------------------------------

// Stores the client and starts its periodic task; a second call warns and changes nothing.
// Returns whether this call stored it.
bool init_telemetry_client(TelemetryConfig config);
std::shared_ptr<TelemetryClient> telemetry_client();
// Requires the client (callers check); does nothing without one.
void enqueue_telemetry_event(const std::string& name,
                             std::optional<nlohmann::json> props = std::nullopt);
void mark_telemetry_activity();
void flush_telemetry_queue();
void flush_telemetry_blocking();

}  // namespace murmurline::telemetry
