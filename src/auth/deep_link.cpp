/*
 * Carries the result of a browser sign-in from a link to the pages. Links enter through
 * on_deep_link_urls or trigger_auth_callback and meet in handle_deep_link, which parses the text,
 * checks scheme, host and path, and passes the result to handle_auth_callback. That one emits the
 * event and closes the sign-in window, but takes the link only while the start time kept under
 * g_sign_in_mu is recent enough, so expect_auth_callback(false) or note_sign_in_started has to
 * come first.
 */
#include "auth/deep_link.hpp"

#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "murmur_base/text.hpp"
#include "murmur_base/url.hpp"

namespace murmurline::auth {
namespace log = core::log;
using nlohmann::json;

namespace {
constexpr const char* kCommandTarget = "murmurline_lib::commands::auth";

// Escapes control bytes, DEL, bytes from 0x80 up and those in `extra`. The callers' sets leave out
// the percent sign, so escapes already in the link are not doubled. The bytes are read as
// unsigned, so the two bytes of "é" come out as %C3%A9.
std::string percent_encode(std::string_view s, std::string_view extra) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F || c >= 0x80 ||
        extra.find(static_cast<char>(c)) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Keeps a stack of segments: a single dot is dropped, a double dot pops the segment before it, or
// nothing at the root. Percent-encoded dots count as dots. "/a/b/../c" gives "/a/c".
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 1;  // path starts with '/'
  bool trailing = false;
  // The end position is included so that a final slash yields one last empty segment: "/a/" splits
  // into "a" and "", which join back to "/a/".
  while (i <= path.size()) {
    auto end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string seg(path.substr(i, end - i));
    const std::string lower = murmur::base::ascii_lower(seg);
    trailing = false;
    if (lower == "." || lower == "%2e") {
      trailing = true;
    } else if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = end + 1;
  }
  std::string r;
  for (const auto& s : out) r += "/" + s;
  // A path that ends in a dot segment names a directory and keeps its slash: "/a/." gives "/a/".
  if (trailing || r.empty()) r += "/";
  return r;
}

// Control characters in text that outside parties chose would forge log lines.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// A percent sign without two hex digits after it stays as it is. The UTF-8 repair runs on the
// finished text, because one character may be spread over several escapes.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return core::lossy_utf8(out);
}

// Guards the four values below. It is not recursive, so code that holds it must not call a
// function that locks it.
std::mutex g_sign_in_mu;
std::optional<std::chrono::steady_clock::time_point> g_sign_in_started;
std::chrono::steady_clock::duration g_sign_in_window = std::chrono::minutes(15);
std::chrono::milliseconds g_close_delay{2000};
std::function<std::chrono::steady_clock::time_point()> g_sign_in_clock;

// Under g_sign_in_mu.
std::chrono::steady_clock::time_point sign_in_now() {
  // A clock that was set runs with the mutex held, so it must not call back into the functions
  // that lock it.
  return g_sign_in_clock ? g_sign_in_clock() : std::chrono::steady_clock::now();
}

bool sign_in_pending() {
  std::lock_guard lock(g_sign_in_mu);
  // The end of the window still counts: at 15 minutes exactly a callback is taken. An expired
  // start stays stored and is refused by this comparison.
  return g_sign_in_started && sign_in_now() - *g_sign_in_started <= g_sign_in_window;
}
void end_sign_in() {
  std::lock_guard lock(g_sign_in_mu);
  g_sign_in_started.reset();
}
}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view raw) {
  auto start = murmur::base::url_start(raw, murmur::base::TabNewline::Remove);
  if (!start) return std::unexpected(std::string("relative URL without a base"));
  ParsedUrl url;
  url.scheme = std::move(start->scheme);
  std::string rest = std::move(start->rest);

  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (auto q = rest.find('?'); q != std::string::npos) {
    url.query = percent_encode(std::string_view(rest).substr(q + 1), " \"#<>");
    rest.resize(q);
  }
  if (rest.starts_with("//")) {
    std::string authority = rest.substr(2);
    std::string path;
    if (auto slash = authority.find('/'); slash != std::string::npos) {
      path = authority.substr(slash);
      authority.resize(slash);
    }
    bool had_credentials = false;
    if (auto at = authority.rfind('@'); at != std::string::npos) {
      authority = authority.substr(at + 1);
      had_credentials = true;
    }
    std::string host = authority;
    bool had_port = false;
    if (!host.starts_with('[')) {
      if (auto pc = host.rfind(':'); pc != std::string::npos) {
        std::string port = host.substr(pc + 1);
        host.resize(pc);
        had_port = true;
        // Leading zeros go before the length test: "00080" counts as 80. The tests below run in an
        // order that hands std::stoul at most five plain digits, so it neither throws nor
        // overflows. A colon with no port after it is accepted.
        auto digits = port.find_first_not_of('0') == std::string::npos
                          ? std::string("0")
                          : port.substr(port.find_first_not_of('0'));
        if (port.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5 ||
            (!port.empty() && std::stoul(digits) > 65535))
          return std::unexpected(std::string("invalid port number"));
      }
    }
    if (host.empty() && (had_credentials || had_port))
      return std::unexpected(std::string("empty host"));
    // The length is given because the list begins with a NUL byte, where a view made from the bare
    // literal would end.
    static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
    const bool bracketed = host.starts_with('[') && host.ends_with(']');
    for (char c : bracketed ? std::string() : host)
      if (kForbidden.find(c) != std::string_view::npos)
        return std::unexpected(std::string("invalid domain character"));
    url.host = percent_encode(host, "");
    // Escaping leaves "%2e" as written, so the dot removal that follows still sees it as a dot.
    url.path = path.empty() ? std::string() : remove_dot_segments(percent_encode(path, " \"<>`{}"));
  } else {
    // No authority: an opaque path ("murmurline:auth/success").
    url.path = percent_encode(rest, " \"<>`{}");
  }
  return url;
}

// Splits before decoding, so an escaped "&" or "=" stays part of the data. The first "=" divides a
// piece: "a=b=c" gives "a" and "b=c". A piece without one gets an empty value, and empty pieces
// are skipped.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i <= query.size()) {
    auto end = query.find('&', i);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(i, end - i);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(form_decode(piece), "");
      else
        out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
    i = end + 1;
  }
  return out;
}

// The query can hold the session ID, so it stays out of the log. The marker is added even when
// nothing was cut.
std::string redact_url(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return printable(url.substr(0, cut)) + "?[redacted]";
}

std::string sid_for_log(std::string_view sid) {
  // The loop below steps back over UTF-8 continuation bytes. Seven ASCII letters and then "é"
  // would be cut inside that letter at eight bytes, so seven remain.
  std::size_t n = std::min<std::size_t>(8, sid.size());
  while (n > 0 && n < sid.size() && (static_cast<unsigned char>(sid[n]) & 0xC0) == 0x80) --n;
  return printable(sid.substr(0, n)) + "***";
}

void note_sign_in_started() {
  std::lock_guard lock(g_sign_in_mu);
  g_sign_in_started = sign_in_now();
}
bool renew_sign_in() {
  // Test and update share one lock. Taken separately, a success that ended the flow between them
  // would be undone by the poll.
  std::lock_guard lock(g_sign_in_mu);
  const auto now = sign_in_now();
  if (!g_sign_in_started || now - *g_sign_in_started > g_sign_in_window) return false;
  g_sign_in_started = now;
  return true;
}
std::expected<json, std::string> expect_auth_callback(bool renew) {
  if (!renew) {
    note_sign_in_started();
    log::info(kCommandTarget, "Sign-in started: its callback is expected");
  } else {
    (void)renew_sign_in();  // a poll after the flow ended opens nothing
  }
  return nullptr;
}
void set_sign_in_window(std::chrono::steady_clock::duration window) {
  std::lock_guard lock(g_sign_in_mu);
  g_sign_in_window = window;
}
void set_sign_in_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(g_sign_in_mu);
  g_sign_in_clock = std::move(clock);
}
void set_fallback_close_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(g_sign_in_mu);
  g_close_delay = delay;
}

std::expected<void, std::string> handle_auth_callback(const AuthWindows& shell,
                                                      const ParsedUrl& url) {
  std::optional<std::string> sid, error, description;
  // A repeated name keeps its last value: "sid=a&sid=b" gives "b".
  for (auto& [k, v] : parse_form(url.query.value_or(""))) {
    if (k == "sid")
      sid = v;
    else if (k == "error")
      error = v;
    else if (k == "error_description")
      description = v;
  }
  if (!sid) return std::unexpected(std::string("Missing session ID parameter"));
  log::info(kDeepLinkTarget, "Auth callback received with session ID: {}", sid_for_log(*sid));
  if (!sign_in_pending()) {
    log::warn(kDeepLinkTarget,
              "Auth callback ignored: no sign-in started from this application is pending");
    return std::unexpected(std::string("No sign-in in progress: callback ignored"));
  }

  // The error branch returns an error even when its event was delivered, and it leaves the sign-in
  // pending, so a later success inside the window is still taken.
  if (error) {
    std::string desc = description.value_or("Unknown error");
    log::error(kDeepLinkTarget, "Auth callback error: {} - {}", printable(*error), printable(desc));
    if (shell.has_window("oauth-window")) {
      shell.destroy_window("oauth-window");
      log::info(kDeepLinkTarget, "Destroyed OAuth window after error");
    }
    const std::string payload = fmt::format("{}: {}", *error, desc);
    if (shell.has_window("main")) {
      if (auto r = shell.emit_to_window("main", "auth-callback-error", payload); !r)
        return std::unexpected("Failed to emit error event to main window: " + r.error());
    } else if (auto r = shell.emit("auth-callback-error", payload); !r) {
      return std::unexpected("Failed to emit error event: " + r.error());
    }
    return std::unexpected("OAuth error: " + *error);
  }

  if (shell.has_window("main")) {
    if (auto r = shell.emit_to_window("main", "auth-callback-success", *sid); !r)
      return std::unexpected("Failed to emit success event to main window: " + r.error());
    log::info(kDeepLinkTarget, "Auth callback event emitted to main window");
  } else {
    if (auto r = shell.emit("auth-callback-success", *sid); !r)
      return std::unexpected("Failed to emit success event globally: " + r.error());
    log::info(kDeepLinkTarget, "Auth callback event emitted globally (fallback)");
  }
  end_sign_in();  // one success per sign-in: a replayed link finds nothing pending
  if (shell.has_window("oauth-window")) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(g_sign_in_mu);
      delay = g_close_delay;
    }
    // The destroyer is made before the wait, so it is bound to the window open now and not to one
    // opened by a later sign-in. The detached thread captures nothing that refers to `shell`,
    // which may be gone when it wakes.
    std::thread([destroy = shell.window_destroyer("oauth-window"), delay] {
      std::this_thread::sleep_for(delay);  // steady clock, resumed after signals
      // The function is empty if the window closed between the check above and the request for its
      // destroyer.
      if (destroy) destroy();
      log::info(kDeepLinkTarget, "OAuth window destroy attempted (backend fallback)");
    }).detach();
  }
  return {};
}

std::expected<void, std::string> handle_deep_link(const AuthWindows& shell, std::string_view text) {
  log::info(kDeepLinkTarget, "Received deep link: {}", redact_url(text));
  auto url = parse_url(text);
  if (!url) return std::unexpected("Invalid URL: " + url.error());
  if (url->scheme != "murmurline") return std::unexpected("Invalid scheme: " + url->scheme);
  const std::string host = url->host.value_or("");
  log::info(kDeepLinkTarget, "Deep link host: {}, path: {}", printable(host), printable(url->path));
  // Paths match by prefix, so "/success/" passes too. Whether the callback is a success is decided
  // later by the presence of an error parameter, not by the path. "murmurline:auth/success" has no
  // host and is refused.
  if (host == "auth" && (url->path.starts_with("/success") || url->path.starts_with("/error")))
    return handle_auth_callback(shell, *url);
  // The text leaves out the query, because callers log it or hand it on.
  return std::unexpected(
      fmt::format("Unrecognized deep link path: {}://{}{}", url->scheme, host, url->path));
}

void on_deep_link_urls(const AuthWindows& shell, const json& payload) {
  json urls = payload;
  // The payload may be the array or a string holding its JSON. With exceptions off, bad JSON gives
  // a discarded value, which is no array and ends at the warning.
  if (payload.is_string()) urls = json::parse(payload.get<std::string>(), nullptr, false);
  if (!urls.is_array()) {
    log::warn(kDeepLinkTarget, "Deep link event without a list of URLs ignored");
    return;
  }
  for (const auto& u : urls) {
    if (!u.is_string()) continue;
    const std::string text = u.get<std::string>();
    log::info(kDeepLinkTarget, "Deep link received: {}", redact_url(text));
    // A link that fails is logged and the loop goes on with the next one.
    if (auto r = handle_deep_link(shell, text); !r)
      log::error(kDeepLinkTarget, "Failed to handle deep link: {}", r.error());
  }
}

std::expected<json, std::string> trigger_auth_callback(const AuthWindows& shell,
                                                       std::string_view url) {
  log::info(kCommandTarget, "Manual auth callback triggered from webview: {}", redact_url(url));
  if (auto r = handle_deep_link(shell, url); !r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace murmurline::auth
