#pragma once
// Browser sign-in ends with the desktop opening murmurline://auth/success?sid=... or
// murmurline://auth/error?sid=...&error=...; this tells the pages through
// "auth-callback-success" (payload: the sid) or "auth-callback-error" ("{error}: {description}")
// and closes the sign-in web view "oauth-window".
//
// Any local program can open such a link, so a callback is taken only while a sign-in that
// this application started is pending, and a success ends that sign-in: a forged or replayed
// link cannot sign the user into someone else's account. The pages open that window for
// every flow they start (browser sign-in, account linking, e-mail link) and keep it open
// while they poll the account service for the same outcome; a refused link loses nothing.
//
// Commands: trigger_auth_callback  url: text -> null, or the error text
//           expect_auth_callback   renew: optional bool -> null. Without renew a flow starts
//             now; with renew the window of a flow still open is pushed on (a poll), and
//             nothing happens when none is open.
#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmur::shell {
class App;
}

namespace murmurline::auth {

inline constexpr const char* kDeepLinkTarget = "murmurline_lib::auth::deep_link";

// A URL after the WHATWG rules, as far as this scheme needs them.
struct ParsedUrl {
  std::string scheme;  // lower-cased
  std::optional<std::string> host;
  std::string path;
  std::optional<std::string> query;
};
std::expected<ParsedUrl, std::string> parse_url(std::string_view text);
// application/x-www-form-urlencoded pairs, in order.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);
// The URL up to its first "?" (or "#"), then "?[redacted]".
std::string redact_url(std::string_view url);
// The first eight bytes (cut back to a whole character), then "***".
std::string sid_for_log(std::string_view sid);

// What the callback needs of the desktop shell.
class AuthWindows {
 public:
  virtual ~AuthWindows() = default;
  virtual bool has_window(std::string_view label) const = 0;
  virtual void destroy_window(std::string_view label) const = 0;  // failures ignored
  virtual std::expected<void, std::string> emit_to_window(std::string_view label,
                                                          std::string_view event,
                                                          const nlohmann::json& payload) const = 0;
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                const nlohmann::json& payload) const = 0;
  // Destroys that window (the one open now, not a later one of the same label).
  virtual std::function<void()> window_destroyer(std::string_view label) const = 0;
};

class ShellAuthWindows final : public AuthWindows {
 public:
  explicit ShellAuthWindows(const murmur::shell::App& app);
  bool has_window(std::string_view label) const override;
  void destroy_window(std::string_view label) const override;
  std::expected<void, std::string> emit_to_window(std::string_view label, std::string_view event,
                                                  const nlohmann::json& payload) const override;
  std::expected<void, std::string> emit(std::string_view event,
                                        const nlohmann::json& payload) const override;
  std::function<void()> window_destroyer(std::string_view label) const override;

 private:
  std::shared_ptr<murmur::shell::App> app_;
};

// A sign-in started now; callbacks are taken for `sign_in_window` after it.
void note_sign_in_started();
// A flow still waiting: its window starts again now. False when none is open.
bool renew_sign_in();
std::expected<nlohmann::json, std::string> expect_auth_callback(bool renew);
void set_sign_in_window(std::chrono::steady_clock::duration window);
// The clock the window is measured on (steady_clock when empty): tests move it by hand.
void set_sign_in_clock(std::function<std::chrono::steady_clock::time_point()> clock);
// How long after a successful callback the sign-in web view is closed (2 s).
void set_fallback_close_delay(std::chrono::milliseconds delay);

std::expected<void, std::string> handle_deep_link(const AuthWindows& shell, std::string_view url);
std::expected<void, std::string> handle_auth_callback(const AuthWindows& shell,
                                                      const ParsedUrl& url);
// The listener of "deep-link://new-url": a JSON array of URL texts.
void on_deep_link_urls(const AuthWindows& shell, const nlohmann::json& payload);
std::expected<nlohmann::json, std::string> trigger_auth_callback(const AuthWindows& shell,
                                                                 std::string_view url);

// The set-up hook's step: logs, and listens to "deep-link://new-url" for the process's life.
void init_deep_links(murmur::shell::App& app);

}  // namespace murmurline::auth
