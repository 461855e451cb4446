#include "cli/client.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>

#include "cli/listener.hpp"
#include "ipc/proof.hpp"
#include "ipc/run_dir.hpp"
#include "murmur_base/text.hpp"
#include "murmur_base/utf8.hpp"
#include "murmur_http/http.hpp"

namespace murmurline::cli {
namespace stdfs = std::filesystem;
using json = nlohmann::json;
using Kind = ClientError::Kind;

namespace {

constexpr const char* kStartHint = "start the Murmurline app and turn on Settings > MCP Server";

// The run files hold a 64-character token and a state object of a few dozen bytes; anything
// bigger, or anything but a regular file, is not one the app wrote.
constexpr std::size_t kMaxRunFileBytes = 512;

enum class FileRead { Ok, Missing, Failed };

// Under the run directory's rule (ipc/run_dir.hpp): only this user's private directory and
// this user's regular files in it are read.
FileRead read_run_file(const stdfs::path& p, std::string& out, std::string& error) {
  auto dir = ipc::open_run_dir(/*create=*/false);
  auto got = dir ? ipc::read_run_file(*dir, p.filename().c_str(), kMaxRunFileBytes)
                 : std::unexpected(std::move(dir.error()));
  if (got) {
    out = std::move(*got);
    return FileRead::Ok;
  }
  error = std::move(got.error().reason);
  return got.error().missing ? FileRead::Missing : FileRead::Failed;
}

bool is_token(const std::string& t) {
  if (t.size() != 64) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

namespace {

// What the user reads about a failed request: libcurl's words for a transport failure, and for
// a client that could not be set up its short reason (no option names; without libcurl, why
// it could not be opened).
std::string describe(const murmur::http::Error& e) {
  if (e.kind == murmur::http::ErrorKind::Setup)
    return "could not start an HTTP client: " + e.summary;
  return e.text;
}

// Why nothing was sent on a connection whose other end is not this user's Murmurline.
std::string refusal_text(const listener::Verdict& v, const std::string& address,
                         std::chrono::milliseconds wait) {
  using listener::Owner;
  switch (v.owner) {
    case Owner::OtherBuild:
      if (v.holder.self_replaced)
        return fmt::format(
            "this murmurline (process {}) was replaced by another build since it started, and "
            "the Murmurline app listening on {} (process {}) is of another build: start this "
            "command again (for an AI agent: restart its MCP server); nothing was sent to the app",
            ::getpid(), address, v.holder.pid);
      return fmt::format(
          "the Murmurline app listening on {} (process {}) is another build of this program, "
          "replaced since it started (an update): restart the Murmurline app; nothing was sent "
          "to it",
          address, v.holder.pid);
    case Owner::Gone:
      return fmt::format(
          "the connection to {} ended before its other end could be checked; nothing was sent",
          address);
    case Owner::Unanswered:
      return fmt::format(
          "what listens on {} did not take up the connection within {} ms; nothing was sent "
          "(the app may be stopped or hung, or holding as many connections as it can)",
          address, wait.count());
    case Owner::Unseen:
      return fmt::format("cannot see which process holds {} from here: {}; nothing was sent",
                         address, v.detail);
    case Owner::Ours:
    case Owner::Stranger:
      break;
  }
  return fmt::format(
      "something else is listening on {}, not this user's Murmurline ({}); nothing was sent to "
      "it",
      address, v.detail);
}

std::optional<std::string> header_value(const murmur::http::Response& r, std::string_view name) {
  for (const auto& [key, value] : r.headers)
    if (murmur::base::ascii_iequals(key, name)) return value;
  return std::nullopt;
}

}  // namespace

// One connection cache: the connection stays open between requests. Every request goes out
// only on a connection whose other end was checked just before (listener.hpp), or that proved
// it holds the token when the check cannot see it (ipc/proof.hpp).
struct IpcClient::Http {
  const ClientOptions& options;
  std::function<std::expected<std::string, ClientError>()> token;  // read when a proof needs it
  murmur::http::ConnectionCache connections;
  listener::PeerCache peer;
  std::optional<listener::Verdict> refused;  // of the last request, when it was refused
  // Local ports of the cached connections whose other end gave the proof. A new connection
  // on a port drops it: only the very connection that proved it is trusted by it.
  std::set<int> proven;

  Http(const ClientOptions& o, std::function<std::expected<std::string, ClientError>()> t)
      : options(o), token(std::move(t)) {}

  std::string address() const { return fmt::format("127.0.0.1:{}", options.port); }

  // `timeout` zero: none. `token`: sent with a POST body; such a request goes out only on a
  // connection found to be the app's or proven, while one without secrets (the health probe)
  // carries a challenge and may go where nothing can be seen, its answer then proving it.
  std::expected<murmur::http::Response, murmur::http::Error> request(
      const std::string& url, const std::optional<std::string>& post_body,
      const std::string& bearer, std::chrono::milliseconds timeout,
      const murmur::http::Handlers& handlers = {},
      std::chrono::milliseconds poll = std::chrono::milliseconds(0),
      std::vector<std::string> extra_headers = {}) {
    namespace layer = murmur::http;
    const bool secret = post_body.has_value();
    layer::Request req;
    req.url = url;
    req.protocols = "http";
    req.direct = true;  // the app is on this machine: never through a proxy from the environment
    req.tcp_keepalive = true;
    req.connect_timeout = options.connect_timeout;
    req.total_timeout = timeout;
    req.poll_interval = poll;
    req.share = &connections;
    std::string challenge;
    if (secret) {
      req.method = "POST";
      req.body = std::string_view(*post_body);
      req.headers = {"Content-Type: application/json", "Authorization: Bearer " + bearer};
    } else {
      auto fresh = ipc::random_hex_256();
      if (!fresh)
        return std::unexpected(layer::Error{layer::ErrorKind::Setup,
                                            "cannot draw a random challenge: " + fresh.error(),
                                            fresh.error(), 0, 0});
      challenge = std::move(*fresh);
      req.headers.push_back(fmt::format("{}: {}", ipc::kChallengeHeader, challenge));
    }
    for (auto& h : extra_headers) req.headers.push_back(std::move(h));
    // A body of a few hundred bytes: no "Expect: 100-continue" round trip.
    req.headers.push_back("Expect:");
    std::optional<listener::Verdict> verdict, unseen;
    layer::ConnectionEnds sent_on;
    req.before_sending = [&](const layer::ConnectionEnds& ends) -> std::optional<std::string> {
      sent_on = ends;
      if (!ends.reused) proven.erase(ends.local_port);
      if (ends.reused && proven.contains(ends.local_port)) {
        if (options.after_peer_check) options.after_peer_check();
        return std::nullopt;
      }
      auto v = listener::check_connected_peer(static_cast<std::uint16_t>(ends.local_port),
                                              static_cast<std::uint16_t>(ends.remote_port),
                                              options.connect_timeout, &peer);
      if (v.owner == listener::Owner::Ours) {
        if (options.after_peer_check) options.after_peer_check();
        return std::nullopt;
      }
      // A challenge tells a stranger nothing: it may go out to learn who answers.
      if (v.owner == listener::Owner::Unseen && !secret) {
        unseen = std::move(v);
        return std::nullopt;
      }
      std::string text = refusal_text(v, address(), options.connect_timeout);
      verdict = std::move(v);
      return text;
    };
    for (int attempt = 0;; ++attempt) {
      verdict.reset();
      unseen.reset();
      auto r = layer::perform(req, handlers);
      // A kept connection the app closed just as it was picked: once more, on a new one.
      if (!r && verdict && verdict->owner == listener::Owner::Gone && attempt == 0) continue;
      // Where nothing can be seen, the connection is proven first, then the request goes out
      // on it (the cache keeps it).
      if (!r && verdict && verdict->owner == listener::Owner::Unseen && attempt < 2) {
        auto proof = request(fmt::format("http://{}/v1/health", address()), std::nullopt, {},
                             options.health_timeout);
        if (!proof) return proof;
        continue;
      }
      refused = !r && r.error().kind == layer::ErrorKind::Refused ? verdict : std::nullopt;
      if (r && unseen) {
        if (auto why = check_proof(*r, challenge, sent_on); !why.empty()) {
          refused = unseen;
          return std::unexpected(
              layer::Error{layer::ErrorKind::Refused,
                           fmt::format("cannot see which process holds {} from here: {}; and it "
                                       "gave no proof that it holds this user's token ({}); "
                                       "nothing was sent to it",
                                       address(), unseen->detail, why),
                           "refused", 0, r->status});
        }
        proven.insert(sent_on.local_port);
        if (options.after_peer_check) options.after_peer_check();
      }
      return r;
    }
  }

  // Empty when the answer carries the proof for `challenge` on that connection; else why not.
  std::string check_proof(const murmur::http::Response& r, const std::string& challenge,
                          const murmur::http::ConnectionEnds& ends) {
    auto proof = header_value(r, ipc::kProofHeader);
    if (!proof) return fmt::format("its answer (HTTP {}) carries none", r.status);
    auto t = token();
    if (!t) return "there is no token here to check it against: " + t.error().message;
    if (!ipc::proof_matches(*proof, *t, challenge, static_cast<std::uint16_t>(ends.local_port),
                            static_cast<std::uint16_t>(ends.remote_port)))
      return "its proof is not the one for this user's token";
    return {};
  }
};

IpcClient::IpcClient(ClientOptions options)
    : options_(options), http_(std::make_unique<Http>(options_, [this] { return read_token(); })) {}
IpcClient::~IpcClient() = default;

std::string IpcClient::address() const { return fmt::format("127.0.0.1:{}", options_.port); }

std::expected<std::string, ClientError> IpcClient::health() {
  stdfs::path dir = ipc::ipc_runtime_dir();
  stdfs::path state_file = dir / ipc::kStateFileName;
  std::string text, error;
  switch (read_run_file(state_file, text, error)) {
    case FileRead::Missing:
      return std::unexpected(ClientError{
          Kind::NotRunning,
          fmt::format("Murmurline is not running (no {}): {}", state_file.string(), kStartHint)});
    case FileRead::Failed:
      return std::unexpected(
          ClientError{Kind::Broken, fmt::format("cannot read {}: {}", state_file.string(), error)});
    case FileRead::Ok:
      break;
  }
  std::string state;
  try {
    auto j = json::parse(text);
    if (j.is_object() && j.contains("state") && j["state"].is_string())
      state = j["state"].get<std::string>();
  } catch (const json::exception&) {
  }
  if (state == "disabled")
    return std::unexpected(ClientError{Kind::ServerOff,
                                       "Murmurline's local server is off: turn on the MCP server "
                                       "in Settings (Settings > MCP Server)"});
  if (state != "running")
    return std::unexpected(ClientError{
        Kind::Broken,
        fmt::format("{} is not a state file of Murmurline: {}", state_file.string(), text)});

  // The state file outlives an app that was killed: whoever holds the port now must be this
  // user's Murmurline before it hears from us at all (checked on the connection itself).
  auto r = http_->request(fmt::format("http://{}/v1/health", address()), std::nullopt, {},
                          options_.health_timeout);
  if (!r && http_->refused) return std::unexpected(ClientError{Kind::NotRunning, r.error().text});
  // No client at all (libcurl missing or broken) says nothing of the app: say what is wrong here.
  if (!r && r.error().kind == murmur::http::ErrorKind::Setup)
    return std::unexpected(ClientError{Kind::Broken, describe(r.error())});
  if (!r)
    return std::unexpected(
        ClientError{Kind::NotRunning,
                    fmt::format("Murmurline is not running: {} says its server runs, but "
                                "nothing answers on {} ({}); the app "
                                "may have crashed: {}",
                                state_file.string(), address(), describe(r.error()), kStartHint)});
  std::string version;
  if (r->status == 200) {
    try {
      auto j = json::parse(r->body);
      if (j.is_object() && j.contains("version") && j["version"].is_string())
        version = j["version"].get<std::string>();
    } catch (const json::exception&) {
    }
  }
  if (version.empty())
    return std::unexpected(
        ClientError{Kind::NotRunning,
                    fmt::format("what answers on {} is not Murmurline's local server (HTTP {})",
                                address(), r->status)});
  return version;
}

std::expected<std::string, ClientError> IpcClient::read_token() const {
  stdfs::path token_file = ipc::ipc_runtime_dir() / ipc::kTokenFileName;
  std::string token, error;
  switch (read_run_file(token_file, token, error)) {
    case FileRead::Missing:
      return std::unexpected(ClientError{
          Kind::TokenRefused,
          fmt::format("Murmurline's local server has no token file ({}): turn the MCP server "
                      "off and on again in Settings",
                      token_file.string())});
    case FileRead::Failed:
      return std::unexpected(ClientError{
          Kind::TokenRefused,
          fmt::format("cannot read the token file {}: {}", token_file.string(), error)});
    case FileRead::Ok:
      break;
  }
  if (!is_token(token))
    return std::unexpected(
        ClientError{Kind::TokenRefused,
                    fmt::format("the token file {} does not hold a token", token_file.string())});
  return token;
}

std::expected<void, ClientError> IpcClient::ensure_ready() {
  if (ready_) return {};
  if (auto h = health(); !h) return std::unexpected(h.error());
  auto token = read_token();
  if (!token) return std::unexpected(token.error());
  token_ = *token;
  ready_ = true;
  return {};
}

std::expected<IpcClient::Outcome, ClientError> IpcClient::transcribe(const stdfs::path& wav) {
  std::error_code ec;
  stdfs::path absolute = wav.is_absolute() ? wav : stdfs::absolute(wav, ec);
  if (ec) absolute = wav;
  // The API carries the path as JSON text: a name that is not UTF-8 would reach the app
  // altered, and the app would then call an existing file missing.
  if (!murmur::base::valid_utf8(absolute.native())) {
    Outcome out;
    out.refusal = ClientError{
        Kind::FileRefused,
        "the path is not valid UTF-8, and the app takes paths as UTF-8 text only: rename the "
        "file, or give a link to it whose path is UTF-8"};
    return out;
  }
  if (auto ready = ensure_ready(); !ready) return std::unexpected(ready.error());
  std::string body = json{{"wav_path", absolute.string()}}.dump();
  const std::string url = fmt::format("http://{}/v1/transcribe", address());

  // The wait has no time limit, but an app that sends no sign of life on the connection for
  // health_timeout (stopped, hung) ends it: the app sends one every liveness_interval while it
  // works. Nothing else is asked for: a new connection is one that others can deny.
  const auto interval = std::max(options_.liveness_interval, std::chrono::milliseconds(1));
  const auto silence_limit = std::max(options_.health_timeout, std::chrono::milliseconds(1));
  const auto poll = std::max(std::min(interval, silence_limit / 4), std::chrono::milliseconds(1));
  const std::string heartbeat = fmt::format(
      "{}: {}", ipc::kHeartbeatHeader,
      std::min<std::int64_t>(interval.count(), static_cast<std::int64_t>(ipc::kMaxHeartbeatMs)));
  for (int attempt = 0;; ++attempt) {
    bool silent = false;
    auto last_heard = std::chrono::steady_clock::now();
    murmur::http::Handlers handlers;
    handlers.on_header = [&](std::string_view line) {
      last_heard = std::chrono::steady_clock::now();
      if (line.starts_with("HTTP/1.1 102") && options_.after_liveness_probe)
        options_.after_liveness_probe(true);
      return true;
    };
    handlers.on_poll = [&] {
      if (std::chrono::steady_clock::now() - last_heard < silence_limit) return true;
      silent = true;
      if (options_.after_liveness_probe) options_.after_liveness_probe(false);
      return false;
    };
    auto r = http_->request(url, body, token_, std::chrono::milliseconds(0), handlers, poll,
                            {heartbeat});
    if (!r && silent) {
      ready_ = false;
      return std::unexpected(ClientError{
          Kind::NotRunning,
          fmt::format("Murmurline on {} stopped answering while transcribing {}: no sign of "
                      "life from it on the connection for {} ms; the app may be stopped or "
                      "hung, gave up",
                      address(), wav.string(), silence_limit.count())});
    }
    if (!r && http_->refused) {
      ready_ = false;
      return std::unexpected(ClientError{Kind::NotRunning, r.error().text});
    }
    if (!r) {
      ready_ = false;
      return std::unexpected(ClientError{
          Kind::NotRunning,
          fmt::format("lost the connection to Murmurline on {} while transcribing {} ({})",
                      address(), wav.string(), describe(r.error()))});
    }
    if (r->status == 401) {
      // The server may have been restarted (a new token) since the token was read.
      auto fresh = read_token();
      if (attempt == 0 && fresh && *fresh != token_) {
        token_ = *fresh;
        continue;
      }
      ready_ = false;
      return std::unexpected(
          ClientError{Kind::TokenRefused,
                      fmt::format("the running Murmurline app refused the token in {}: turn the "
                                  "MCP server off and on again "
                                  "in Settings, or restart the app",
                                  (ipc::ipc_runtime_dir() / ipc::kTokenFileName).string())});
    }
    Outcome out;
    out.reply.status = r->status;
    out.reply.body = r->body;
    std::optional<json> parsed;
    try {
      parsed = json::parse(r->body);
    } catch (const json::exception&) {
    }
    if (r->status == 200 && parsed && parsed->is_object() && parsed->contains("text") &&
        (*parsed)["text"].is_string()) {
      out.reply.text = (*parsed)["text"].get<std::string>();
      if (out.reply.text == kNoSpeechText) {
        out.no_speech = true;
        out.reply.text.clear();
      }
      return out;
    }
    // The server's own words: {"error": …}, or the plain text of the request reader.
    std::string message = r->body;
    if (parsed && parsed->is_object() && parsed->contains("error") &&
        (*parsed)["error"].is_string())
      message = (*parsed)["error"].get<std::string>();
    if (message.empty()) message = fmt::format("HTTP {}", r->status);
    out.refusal = ClientError{Kind::FileRefused, message};
    return out;
  }
}

}  // namespace murmurline::cli
