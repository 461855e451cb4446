// The updater service: update checks, HTTPS-only downloads and the atomic replacement of a
// self-contained program file, installed only after its minisign signature checks out
// (signature.cpp).
#include "murmur_shell/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "curl_util.hpp"
#include "internal.hpp"
#include "murmur_base/base64.hpp"
#include "murmur_base/text.hpp"
#include "murmur_http/http.hpp"

namespace murmur::shell::updater {
namespace {

// Looks for a newer release at the configured endpoints and, when asked, swaps the running
// program's file for it. A page's check command runs updater::check on a thread of its own, stores
// the Release found under a number and returns that number; download_and_install takes the number
// back, so a check has to come first. Both go through https_get, which follows redirects itself to
// hold every hop to HTTPS. The download lands in a temporary file beside the target, is verified
// there, and is renamed over the target as the last step that can fail. UpdaterState is what the
// calls share.
constexpr std::string_view kTarget = "murmur_shell::updater";
constexpr int kMaxRedirects = 10;

// The search resumes behind the inserted text, so a value that itself contains the pattern is not
// expanded again and the loop ends.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// The version split for comparison: for 1.2.3-beta.4, core is 1, 2, 3 and pre is "beta", "4". An
// empty pre means a full release.
struct SemVer {
  std::vector<unsigned long long> core;
  std::vector<std::string> pre;
};

// Accepts a leading v and ignores build metadata: "v1.2.3-rc.1+b7" gives core 1, 2, 3 and pre
// "rc", "1". It wants exactly three numbers, so "1.2" is refused, as is "1.2.3-" with nothing
// behind the dash.
std::optional<SemVer> parse_semver(std::string_view v) {
  v = std::string_view(v);
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  // Cut before looking for the dash, as build metadata may contain dashes of its own: "1.2.3+a-b"
  // is a full release.
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  SemVer s;
  std::string_view core = v, pre;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    core = v.substr(0, dash);
    pre = v.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  std::size_t start = 0;
  while (true) {
    auto dot = core.find('.', start);
    std::string_view part =
        core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Eighteen digits stay below 10^18, which fits unsigned long long, so stoull below cannot
    // throw.
    if (part.empty() || part.size() > 18) return std::nullopt;
    for (char c : part)
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    s.core.push_back(std::stoull(std::string(part)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (s.core.size() != 3) return std::nullopt;
  start = 0;
  // The condition only skips versions without a pre-release, since pre does not change; the loop
  // ends at the last identifier or at an empty one, as in "a..b".
  while (!pre.empty()) {
    auto dot = pre.find('.', start);
    std::string part(
        pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (part.empty()) return std::nullopt;
    s.pre.push_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return s;
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// ---------------------------------------------------------------- HTTPS transfers

struct Fetched {
  long status = 0;
  // The URL that gave the final answer, after any redirects.
  std::string url;
};

// GET over https only, also after every redirect. `total` bounds the whole transfer (checks);
// without it only a stalled transfer times out (downloads).
// One hop: the request as the settings make it.
murmur::http::Request hop_request(const Settings& s, const std::string& url, bool total) {
  murmur::http::Request req;
  req.url = url;
  req.protocols = "https";
  req.connect_timeout = s.timeout;
  if (total) {
    req.total_timeout = s.timeout;
  } else {
    // A transfer counts as stalled when it stays below one byte a second for this long. The time
    // is in whole seconds: 2500 ms becomes 2 s, and 400 ms would become 0 but for the minimum of
    // 1.
    req.low_speed_bytes = 1;
    req.low_speed_time = std::max(std::chrono::seconds(1),
                                  std::chrono::duration_cast<std::chrono::seconds>(s.timeout));
  }
  if (s.test_ca_file) req.ca_file = s.test_ca_file->string();
  req.user_agent = "murmur-shell-updater/" + s.current_version;
  // A header whose name is not a token, or whose value holds a line break, is left out without an
  // error; a line break would otherwise begin another header line.
  for (const auto& [k, v] : s.headers)
    if (net::is_token(k) && v.find_first_of("\r\n") == std::string::npos)
      req.headers.push_back(k + ": " + v);
  return req;
}

// Sends one request per hop. The sink receives body blocks of a 2xx answer only, and returns false
// with errno set to stop the transfer. on_start runs once, before the first block. Success means
// that an answer arrived, whatever its status, so callers must check the status themselves.
std::expected<Fetched, std::string> https_get(
    const Settings& s, std::string url, bool total, std::function<bool(std::string_view)> sink,
    std::function<void(std::optional<std::uint64_t>)> on_start = {}) {
  for (int hop = 0;; ++hop) {
    // Checked at the top of the loop, so the first URL and every redirect target pass through the
    // same test before a request is made.
    auto u = parse_url(url);
    if (!u || u->scheme != "https")
      return std::unexpected(
          hop == 0
              ? fmt::format("refusing a non-HTTPS update URL: {}", net::url_for_log(url))
              : fmt::format("refusing a redirect to a non-HTTPS URL: {}", net::url_for_log(url)));
    // Bodies of redirects and error answers are not the package.
    bool package = false, started = false;
    std::optional<int> sink_error;
    murmur::http::Handlers handlers;
    handlers.on_head = [&](const murmur::http::Response& head) {
      package = head.status >= 200 && head.status < 300;
      if (package && !started) {
        started = true;
        // A negative length means that the server did not state one; on_start then gets nullopt.
        if (on_start)
          on_start(head.content_length >= 0 ? std::optional<std::uint64_t>(head.content_length)
                                            : std::nullopt);
      }
      return true;
    };
    handlers.on_data = [&](std::string_view block) {
      // Blocks of other answers are swallowed with true, so the request completes and its status
      // can be read.
      if (!package || sink(block)) return true;
      // Kept at once, before later calls can overwrite errno.
      sink_error = errno;
      return false;
    };
    auto got = murmur::http::perform(hop_request(s, url, total), handlers);
    // Looked at before the transfer's own result, because the sink's reason, such as a full disk,
    // is the real cause of the stop.
    if (sink_error)
      return std::unexpected(
          fmt::format("could not write the update: {}", std::strerror(*sink_error)));
    if (!got) {
      std::string why = got.error().text;
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
      return std::unexpected(fmt::format("request to {} failed: {}", net::url_for_log(url), why));
    }
    // A 3xx answer without a redirect URL is returned to the caller as it is.
    if (got->status >= 300 && got->status < 400 && got->redirect_url) {
      // Ten redirects are followed, which makes at most eleven requests; a redirect in answer to
      // the eleventh is refused.
      if (hop >= kMaxRedirects)
        return std::unexpected(fmt::format("too many redirects ({})", net::url_for_log(url)));
      url = *got->redirect_url;
      continue;
    }
    return Fetched{got->status, url};
  }
}

}  // namespace

std::string host_arch() {
  struct utsname u {};
  if (uname(&u) != 0) return "x86_64";
  // The names release manifests use.
  std::string m = u.machine;
  // arm64 has to be tested before the "arm" prefix, or it would be taken for 32-bit ARM. A name
  // such as armv7l becomes armv7; names not listed here, x86_64 among them, pass unchanged.
  if (m == "aarch64" || m == "arm64") return "aarch64";
  if (m.starts_with("arm")) return "armv7";
  if (m == "i686" || m == "i386") return "i686";
  return m;
}

// Fills the placeholders of an endpoint: "/{{target}}/{{arch}}/{{current_version}}" with linux,
// x86_64 and 1.2.3 becomes "/linux/x86_64/1.2.3". The braces are also recognised percent-encoded,
// in either letter case, as a URL may have been encoded before it got here. The values are
// inserted as they stand.
std::string fill_endpoint(std::string_view url, std::string_view target, std::string_view arch,
                          std::string_view version) {
  std::string out(url);
  for (auto [name, value] :
       {std::pair{"target", target}, {"arch", arch}, {"current_version", version}}) {
    replace_all(out, "{{" + std::string(name) + "}}", value);
    replace_all(out, "%7B%7B" + std::string(name) + "%7D%7D", value);
    replace_all(out, "%7b%7b" + std::string(name) + "%7d%7d", value);
  }
  return out;
}

// Gives -1, 0 or 1 as a comes before, equals or comes after b, and nullopt if either is not a
// valid version. For example, 2.0.0-rc.9 comes before 2.0.0-rc.10, which comes before 2.0.0.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i)
    if (x->core[i] != y->core[i]) return x->core[i] < y->core[i] ? -1 : 1;
  // A pre-release comes before its release.
  if (x->pre.empty() || y->pre.empty())
    return x->pre.empty() == y->pre.empty() ? 0 : (x->pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    const auto &p = x->pre[i], &q = y->pre[i];
    if (p == q) continue;
    bool pn = all_digits(p), qn = all_digits(q);
    if (pn && qn) {
      // Numbers are compared as text to avoid any overflow: the shorter one is smaller, so 9 comes
      // before 10, and at equal length the order of the text is the order of the numbers.
      if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
      return p < q ? -1 : 1;
    }
    // A numeric identifier comes before one with letters: 1.0.0-5 is older than 1.0.0-beta.
    if (pn != qn) return pn ? -1 : 1;
    return p < q ? -1 : 1;
  }
  // Here the shared identifiers are equal, so the version with more of them is the later one: rc
  // comes before rc.1.
  if (x->pre.size() == y->pre.size()) return 0;
  return x->pre.size() < y->pre.size() ? -1 : 1;
}

// Has three outcomes: an error for unusable JSON, an empty optional when the version is not newer
// than current, and otherwise the release for the platform.
std::expected<std::optional<Release>, std::string> parse_release(std::string_view text,
                                                                 std::string_view platform,
                                                                 std::string_view current) {
  // Parsing without exceptions: malformed text comes back as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return std::unexpected(std::string("the release JSON is not a JSON object"));
  auto str = [](const nlohmann::json& o, const char* k) -> std::optional<std::string> {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = str(j, "version");
  if (!version) return std::unexpected(std::string("the release JSON has no version"));
  auto order = compare_versions(*version, current);
  if (!order)
    return std::unexpected(fmt::format("the release JSON has an invalid version: {}", *version));
  // Decided before the download entry is read, so a manifest for the current or an older version
  // needs no entry for this platform.
  if (*order <= 0) return std::optional<Release>();
  Release r;
  r.version = *version;
  if (r.version.starts_with('v') || r.version.starts_with('V')) r.version.erase(0, 1);
  r.notes = str(j, "notes").value_or("");
  r.pub_date = str(j, "pub_date").value_or("");
  const nlohmann::json* entry = &j;
  // Two layouts are read: a URL at the top level describes the one package there is; without it
  // the entry comes from "platforms" under a key such as "linux-x86_64".
  if (!str(j, "url")) {
    auto p = j.find("platforms");
    if (p == j.end() || !p->is_object() || !p->contains(platform) ||
        !(*p)[std::string(platform)].is_object())
      return std::unexpected(
          fmt::format("the release JSON has no entry for the platform {}", platform));
    entry = &(*p)[std::string(platform)];
  }
  auto url = str(*entry, "url");
  if (!url || url->empty())
    return std::unexpected(fmt::format("the release JSON has no download URL for {}", platform));
  r.url = *url;
  // A missing signature is no error yet; it becomes an empty string, which download_and_install
  // refuses.
  r.signature = str(*entry, "signature").value_or("");
  return std::optional<Release>(std::move(r));
}

// Asks the endpoints in order and stops at the first usable answer, which includes "nothing
// newer": status 204 or a manifest whose version is not newer. Failures are logged and the next
// endpoint is tried; if none answers usefully, the error carries the last reason.
std::expected<std::optional<Release>, std::string> check(const Settings& s) {
  std::string arch = s.arch.empty() ? host_arch() : s.arch;
  std::string platform = s.target + "-" + arch;
  std::string last = "no update endpoint is configured";
  for (const auto& tmpl : s.endpoints) {
    std::string url = fill_endpoint(tmpl, s.target, arch, s.current_version);
    std::string body;
    constexpr std::size_t kMaxManifest = 1 << 20;
    auto got = https_get(s, url, /*total=*/true, [&](std::string_view chunk) {
      if (body.size() + chunk.size() > kMaxManifest) {
        // https_get builds its message from errno, so the size limit of 1 MiB has to be reported
        // that way.
        errno = EFBIG;
        return false;
      }
      body.append(chunk);
      return true;
    });
    if (!got) {
      last = got.error();
    } else if (got->status == 204) {
      return std::optional<Release>();
    } else if (got->status < 200 || got->status >= 300) {
      last = fmt::format("the update endpoint answered with status code {}", got->status);
    } else {
      auto r = parse_release(body, platform, s.current_version);
      // Tests for an error, not for a release: an empty optional is a valid answer and ends the
      // search as well.
      if (r) return r;
      last = r.error();
    }
    log(LogLevel::Warn, kTarget,
        fmt::format("update endpoint {}: {}", net::url_for_log(url), last));
  }
  return std::unexpected(
      fmt::format("Could not fetch a valid release JSON from the remote: {}", last));
}

// Finds the file to replace: the configured path first, then the APPIMAGE variable, which the
// AppImage runtime sets to the image's path. A program with neither is left to its package
// manager.
std::expected<std::filesystem::path, std::string> install_target(const Settings& s) {
  namespace fs = std::filesystem;
  fs::path target;
  if (s.install_path) {
    target = *s.install_path;
  } else if (const char* appimage = std::getenv("APPIMAGE");
             appimage && fs::path(appimage).is_absolute()) {
    target = appimage;
  } else {
    return std::unexpected(
        std::string("This installation is managed elsewhere (it is not a self-contained AppImage): "
                    "update it with the "
                    "package manager that installed it"));
  }
  std::error_code ec;
  // Resolves symbolic links, so the later rename replaces the program itself and not a link that
  // points to it.
  fs::path real = fs::canonical(target, ec);
  if (ec || !fs::is_regular_file(real, ec))
    return std::unexpected(
        fmt::format("cannot install the update: {} is not a file", target.string()));
  // The folder must be writable as well as the file: the temporary file is created there, and a
  // rename changes the folder.
  if (::access(real.c_str(), W_OK) != 0 || ::access(real.parent_path().c_str(), W_OK | X_OK) != 0)
    return std::unexpected(fmt::format(
        "cannot install the update: {} is not writable; this installation is managed elsewhere",
        real.string()));
  return real;
}

std::expected<void, std::string> download_and_install(const Settings& s, const Release& release,
                                                      const Progress& progress) {
  namespace fs = std::filesystem;
  // Everything that can be refused is refused before a byte is downloaded.
  auto key = parse_public_key(s.pubkey);
  if (!key) return std::unexpected(key.error());
  if (release.signature.empty())
    return std::unexpected(std::string("the update has no signature; nothing was installed"));
  auto target = install_target(s);
  if (!target) return std::unexpected(target.error());
  auto u = parse_url(release.url);
  if (!u || u->scheme != "https")
    return std::unexpected(
        fmt::format("refusing a non-HTTPS update URL: {}", net::url_for_log(release.url)));

  // Placed in the target's own folder because rename cannot cross file systems. For app.AppImage
  // the name is .app.AppImage.update- with six characters that mkstemp picks.
  std::string tmpl =
      (target->parent_path() / ("." + target->filename().string() + ".update-XXXXXX")).string();
  // mkstemp writes the chosen name into its argument, so it needs a writable buffer that ends in a
  // null character.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0)
    return std::unexpected(fmt::format("cannot install the update: {}", std::strerror(errno)));
  fs::path temp(name.data());
  // The temporary file goes away on every path but the successful rename.
  struct Guard {
    int fd;
    fs::path path;
    bool keep = false;
    ~Guard() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } guard{fd, temp};

  auto got = https_get(
      s, release.url, /*total=*/false,
      [&](std::string_view chunk) {
        const char* p = chunk.data();
        std::size_t left = chunk.size();
        // write may take part of a block or be interrupted by a signal, so the rest is offered
        // again until the block is through. On an error, errno is left as it is for https_get to
        // report.
        while (left) {
          ssize_t w = ::write(fd, p, left);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) return false;
          p += w;
          left -= static_cast<std::size_t>(w);
        }
        if (progress.chunk) progress.chunk(chunk.size());
        return true;
      },
      progress.started);
  if (!got) return std::unexpected(fmt::format("update download failed: {}", got.error()));
  if (got->status < 200 || got->status >= 300)
    return std::unexpected(fmt::format("update download failed: status code {}", got->status));
  if (::fsync(fd) != 0)
    return std::unexpected(fmt::format("cannot install the update: {}", std::strerror(errno)));
  // Tells that the download is complete, not that it is installed: the signature check and the
  // rename are still to come and may fail.
  if (progress.finished) progress.finished();

  // Checks the bytes in the temporary file before the target is touched; on a refusal the old
  // program stays and the guard deletes the download.
  if (auto ok = verify_file(temp, release.signature, *key); !ok) {
    log(LogLevel::Error, kTarget,
        fmt::format("update {} refused: {}", release.version, ok.error()));
    return std::unexpected(ok.error() + "; nothing was installed");
  }
  struct stat st {};
  // mkstemp creates the file readable and writable by its owner alone, so without the old
  // program's mode the update could not be run.
  mode_t mode = ::stat(target->c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)
    return std::unexpected(fmt::format("cannot install the update: {}", std::strerror(errno)));
  ::close(guard.fd);
  // Tells the guard that the descriptor is closed; a second close could hit a descriptor opened
  // since by another thread.
  guard.fd = -1;
  // Replaces the target in one step: whoever opens the path gets the old program or the new one,
  // not a mixture, and the running process keeps the old file it has open.
  if (::rename(temp.c_str(), target->c_str()) != 0)
    return std::unexpected(fmt::format("cannot install the update: {}", std::strerror(errno)));
  guard.keep = true;
  // Syncing the folder makes the rename itself last through a power cut. A failure here is
  // ignored, as the new program is already in place.
  if (int dir = ::open(target->parent_path().c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  log(LogLevel::Info, kTarget,
      fmt::format("update {} installed to {}", release.version, target->string()));
  return {};
}

}  // namespace murmur::shell::updater

// ---------------------------------------------------------------- the service

namespace murmur::shell {
namespace {

// Shared by the service handler and its detached threads, each holding a shared_ptr to it. The
// mutex guards next and releases; installing is atomic and needs no lock.
struct UpdaterState {
  std::mutex mu;
  std::uint32_t next = 1;
  std::map<std::uint32_t, updater::Release> releases;
  std::atomic<bool> installing{false};
};

// Built anew for each call, so a timeout or headers given to a check do not change the
// configuration.
updater::Settings settings_from(const Config& c) {
  updater::Settings s;
  s.endpoints = c.updater.endpoints;
  s.pubkey = c.updater.pubkey;
  s.current_version = c.version;
  s.install_path = c.updater.install_path;
  s.test_ca_file = c.updater.test_ca_file;
  s.timeout = c.updater.timeout;
  return s;
}

// Progress events, at most one per 100 ms or 256 KiB, so a big download does not flood the page.
class ProgressEmitter {
 public:
  ProgressEmitter(App app, std::string window, std::string channel)
      : app_(std::move(app)), window_(std::move(window)), channel_(std::move(channel)) {}
  void started(std::optional<std::uint64_t> len) {
    Json data = Json::object();
    if (len) data["contentLength"] = *len;
    send(Json{{"event", "Started"}, {"data", data}});
  }
  // Gathers blocks until either limit is reached: 16 blocks of 16 KiB arriving within 100 ms go
  // out as one event with a chunkLength of 262144. The length is what was added since the last
  // event, not a running total.
  void chunk(std::uint64_t n) {
    pending_ += n;
    auto now = std::chrono::steady_clock::now();
    if (pending_ >= (256u << 10) || now - last_ >= std::chrono::milliseconds(100)) flush(now);
  }
  void finished() {
    // Sends the remainder first, so the lengths reported add up to the whole download before
    // Finished arrives.
    flush(std::chrono::steady_clock::now());
    send(Json{{"event", "Finished"}});
  }

 private:
  void flush(std::chrono::steady_clock::time_point now) {
    last_ = now;
    if (!pending_) return;
    send(Json{{"event", "Progress"}, {"data", {{"chunkLength", pending_}}}});
    pending_ = 0;
  }
  void send(const Json& payload) {
    // Without a channel, progress is dropped. A failed emit is ignored, so a page that has gone
    // away does not stop the installation.
    if (!channel_.empty()) (void)app_.emit_to(window_, channel_, payload);
  }
  App app_;
  std::string window_, channel_;
  std::uint64_t pending_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

// Registers the handler for the page's updater commands. It returns true for a command it takes,
// even one it rejects, and false for a name it does not know. Network and disk work runs on
// detached threads that answer through the responder, so the caller is not held up.
void install_updater_service(AppImpl& app) {
  auto state = std::make_shared<UpdaterState>();
  app.services["updater"] = [state](PluginCall& call) {
    const std::string& c = call.command;
    updater::Settings s = settings_from(call.app.config());
    if (c == "check") {
      // A timeout in milliseconds; a missing, non-numeric, zero or negative one leaves the
      // configured value.
      if (auto t = call.args.find("timeout");
          t != call.args.end() && t->is_number() && t->get<double>() > 0)
        s.timeout = std::chrono::milliseconds(static_cast<long long>(t->get<double>()));
      if (auto h = call.args.find("headers"); h != call.args.end() && h->is_object())
        for (const auto& [k, v] : h->items())
          if (v.is_string()) s.headers.emplace_back(k, v.get<std::string>());
      // The thread owns copies and the moved responder and does not refer to call, since the
      // handler returns while the thread is still running.
      std::thread([state, s, r = std::move(call.responder)]() mutable {
        auto found = updater::check(s);
        if (!found) return r.reject(found.error());
        // Null tells the page that it is up to date.
        if (!*found) return r.resolve(nullptr);
        std::uint32_t rid;
        {
          std::lock_guard lock(state->mu);
          rid = state->next++;
          // The page is given the number and some descriptive fields; the URL and signature stay
          // here, so what gets installed is what a check found.
          state->releases[rid] = **found;
        }
        Json meta{
            {"rid", rid}, {"version", (*found)->version}, {"currentVersion", s.current_version}};
        if (!(*found)->pub_date.empty()) meta["date"] = (*found)->pub_date;
        if (!(*found)->notes.empty()) meta["body"] = (*found)->notes;
        r.resolve(meta);
      }).detach();
      return true;
    }
    if (c == "download_and_install") {
      auto rid = call.args.find("rid");
      std::optional<updater::Release> release;
      if (rid != call.args.end() && rid->is_number_unsigned()) {
        // The release is copied under the lock, and the installing thread then works on its own
        // copy.
        std::lock_guard lock(state->mu);
        if (auto it = state->releases.find(rid->get<std::uint32_t>()); it != state->releases.end())
          release = it->second;
      }
      if (!release) {
        call.responder.reject("unknown update; check for updates first");
        return true;
      }
      // exchange returns the old value, so of two calls at the same moment just one goes on. It
      // comes after the lookup because a rejection for an unknown number would otherwise leave the
      // flag set.
      if (state->installing.exchange(true)) {
        call.responder.reject("an update is already being installed");
        return true;
      }
      std::string channel = call.args.value("channel", std::string());
      // A channel that is not a valid event name does not fail the call; the update is installed
      // without progress events.
      if (!channel.empty() && !protocol::valid_event_name(channel)) channel.clear();
      std::thread([state, s, rel = *release, app = call.app, window = call.window, channel,
                   r = std::move(call.responder)]() mutable {
        // Shared because the three callbacks must add to the same pending count and std::function
        // needs them to be copyable.
        auto events = std::make_shared<ProgressEmitter>(app, window, channel);
        updater::Progress p{[events](auto len) { events->started(len); },
                            [events](std::uint64_t n) { events->chunk(n); },
                            [events] { events->finished(); }};
        auto ok = updater::download_and_install(s, rel, p);
        // Cleared before the answer is sent, so a page that tries again as soon as it hears of a
        // failure is not turned away.
        state->installing = false;
        if (ok)
          r.resolve(nullptr);
        else
          r.reject(ok.error());
      }).detach();
      return true;
    }
    if (c == "download" || c == "install") {
      call.responder.reject("updater." + c + " is not supported: use download_and_install");
      return true;
    }
    return false;
  };
}

}  // namespace murmur::shell
