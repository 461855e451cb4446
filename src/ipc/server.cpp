#include "ipc/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/log.hpp"
#include "core/socket_diag.hpp"
#include "ipc/api.hpp"
#include "ipc/proof.hpp"
#include "murmur_base/text.hpp"
#include "runtime/runtime.hpp"

namespace murmurline::ipc::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr const char* kLog = "murmurline_lib::ipc";
constexpr const char* kLogServer = "murmurline_lib::ipc::server";

// After an answer that ends the connection, unread request bytes are drained for a while so
// that closing does not reset the connection before the client has read the answer.
constexpr std::chrono::milliseconds kLingerMax{2000};
constexpr std::size_t kLingerMaxBytes = 8 * 1024 * 1024;

std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return murmur::base::os_error_text(ec.value());
  return ec.message();
}

// Descriptors kept for everything else the process opens (models, settings, the web view).
constexpr std::size_t kReservedFiles = 256;

void raise_open_files_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The user of the process at the other end of a loopback connection: the uid of the peer's
// own socket, asked of the kernel by the exact address pair. nullopt when it does not say.
std::optional<uid_t> loopback_peer_uid(const tcp::endpoint& peer, const tcp::endpoint& local) {
  if (!peer.address().is_v4() || !local.address().is_v4()) return std::nullopt;
  auto found = core::socket_diag::find_tcp4(peer.address().to_v4().to_uint(), peer.port(),
                                            local.address().to_v4().to_uint(), local.port());
  if (!found) return std::nullopt;
  return found->uid;
}

// Of the connections served at once, those of other users (and of users the kernel does not
// name) together hold at most this many: the rest stay free for the app's own user.
std::size_t others_share(std::size_t max_connections) {
  return max_connections - std::max<std::size_t>(1, max_connections / 4);
}

class Connection;
}  // namespace

std::size_t open_files_connection_bound() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const auto limit = static_cast<std::size_t>(rl.rlim_cur);
  return limit > 2 * kReservedFiles ? limit - kReservedFiles : limit / 2;
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o)
      : options(o),
        accept_strand(asio::make_strand(io)),
        acceptor(accept_strand),
        retry_timer(accept_strand) {
    listener_closed_future = listener_closed.get_future().share();
    stopped_future = stopped.get_future().share();
  }

  void do_accept();
  void on_accept(const error_code& ec, tcp::socket socket);
  void connection_ended(Connection* c, bool registered, bool other_user);
  void shutdown();
  void thread_main();

  ServerOptions options;
  std::size_t max_connections = 0;  // options.max_connections, or the open-files bound
  ServerState state;
  std::function<void()> on_stopped;

  asio::io_context io;
  asio::strand<asio::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;

  std::mutex mutex;
  std::atomic<bool> stopping{false};
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  std::size_t others = 0;  // of them, connections of other users
  bool accept_paused = false;
  uid_t own_uid = ::geteuid();
  std::once_flag unknown_peer_logged;

  std::atomic<unsigned> threads_left{0};
  std::once_flag listener_closed_once;
  std::promise<void> listener_closed;
  std::shared_future<void> listener_closed_future;
  std::promise<void> stopped;
  std::shared_future<void> stopped_future;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Server::Impl> server)
      : stream_(std::move(socket)),
        server_(std::move(server)),
        request_timer_(stream_.get_executor()),
        heartbeat_timer_(stream_.get_executor()) {}
  ~Connection() { server_->connection_ended(this, registered_, other_user_); }

  void mark_registered(bool other_user) {
    registered_ = true;
    other_user_ = other_user;
  }
  asio::any_io_executor executor() { return stream_.get_executor(); }

  void start() {
    asio::dispatch(stream_.get_executor(),
                   [self = shared_from_this()] { self->wait_for_request(); });
  }

  // Part of the shutdown trigger: a connection waiting for its next request goes now; one
  // in the middle of a request finishes it first.
  void close_if_idle() {
    if (phase_ == Phase::Waiting ||
        (phase_ == Phase::Reading && head_parser_ && !head_parser_->got_some()))
      close();
  }

 private:
  enum class Phase { Waiting, Reading, Busy, Closing };

  const ServerOptions& options() const { return server_->options; }

  void set_deadline(std::chrono::milliseconds limit) {
    if (limit.count() > 0)
      stream_.expires_after(limit);
    else
      stream_.expires_never();
  }

  // Until the next request's first bytes arrive the connection holds no parser and no buffer:
  // the wait is a readiness wait on the socket.
  void wait_for_request() {
    if (server_->stopping) return close();
    body_parser_.reset();
    head_parser_.reset();
    res_ = {};
    start_request_bound();
    if (buffer_.size() > 0) return read_head();  // the next request is already here
    buffer_.shrink_to_fit();
    phase_ = Phase::Waiting;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec) return self->close();
      self->read_head();
    });
  }

  // The time the next request may take to arrive in full; one that does not is closed.
  void start_request_bound() {
    awaiting_request_ = true;
    const auto limit = options().request_timeout;
    if (limit.count() <= 0) return;
    request_timer_.expires_after(limit);
    request_timer_.async_wait([self = shared_from_this(), gen = ++request_gen_](error_code ec) {
      if (ec || gen != self->request_gen_ || !self->awaiting_request_) return;
      self->close();
    });
  }
  // The request is in: what follows (the transcription, the answer) is not bounded by it.
  void end_request_bound() {
    awaiting_request_ = false;
    ++request_gen_;
    request_timer_.cancel();
  }

  void read_head() {
    if (server_->stopping) return close();
    phase_ = Phase::Reading;
    body_parser_.reset();
    head_parser_.emplace();
    // The declared length is judged after the content type, not by the parser. (An empty
    // optional here would compare as "exceeded" in this Beast version.)
    head_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    set_deadline(options().io_timeout);
    http::async_read_header(stream_, buffer_, *head_parser_,
                            beast::bind_front_handler(&Connection::on_head, shared_from_this()));
  }

  void on_head(error_code ec, std::size_t) {
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == http::error::partial_message ||
          ec == asio::error::connection_reset || ec == asio::error::eof)
        return close();
      // An unreadable request head.
      keep_alive_ = false;
      version_ = 11;
      return write(Reply{.status = 400, .close = true});
    }
    phase_ = Phase::Busy;
    auto& req = head_parser_->get();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    Head head;
    head.method = req.method();
    head.target = std::string_view(req.target().data(), req.target().size());
    if (auto it = req.find(http::field::content_type); it != req.end())
      head.content_type = std::string_view(it->value().data(), it->value().size());
    if (auto len = head_parser_->content_length()) head.content_length = *len;
    head.has_body = !head_parser_->is_done();
    if (auto reply = answer_head(head, server_->state.version)) {
      // This program's own command line asks the health probe for a proof (proof.hpp).
      if (auto it = req.find(kChallengeHeader); reply->status == 200 && it != req.end())
        add_proof(*reply, std::string_view(it->value().data(), it->value().size()));
      return write(std::move(*reply));
    }

    bool expect_continue = false;
    if (auto it = req.find(http::field::expect); it != req.end())
      expect_continue = beast::iequals(it->value(), "100-continue");
    body_parser_.emplace(std::move(*head_parser_));
    head_parser_.reset();
    body_parser_->body_limit(kMaxBodyBytes);
    if (expect_continue && version_ >= 11) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code wec, std::size_t) {
                          if (wec) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *body_parser_,
                     beast::bind_front_handler(&Connection::on_body, shared_from_this()));
  }

  void on_body(error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return write(body_read_failure(true, {}));
    // A time-out has already closed the socket: nobody to answer.
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return close();
    if (ec) return write(body_read_failure(false, ec.message()));

    auto& req = body_parser_->get();
    std::optional<std::string_view> auth;
    if (auto it = req.find(http::field::authorization); it != req.end())
      auth = std::string_view(it->value().data(), it->value().size());
    TranscribeCheck check = check_transcribe_request(req.body(), auth, server_->state.token);
    if (check.reply) return write(std::move(*check.reply));
    std::uint32_t heartbeat_ms = 0;
    if (auto it = req.find(kHeartbeatHeader); it != req.end() && version_ >= 11)
      heartbeat_ms = heartbeat_interval(std::string_view(it->value().data(), it->value().size()));
    transcribe(std::move(check.wav_path), heartbeat_ms);
  }

  void add_proof(Reply& reply, std::string_view challenge) {
    if (!is_challenge(challenge)) return;
    error_code peer_ec, local_ec;
    const auto peer = stream_.socket().remote_endpoint(peer_ec);
    const auto local = stream_.socket().local_endpoint(local_ec);
    if (peer_ec || local_ec) return;
    reply.proof = connection_proof(server_->state.token, challenge, peer.port(), local.port());
  }

  // While the transcriber works, an interim answer every interval tells the client that the
  // app is alive and at work (proof.hpp); the final answer waits for one being written.
  void next_heartbeat() {
    heartbeat_timer_.expires_after(heartbeat_every_);
    heartbeat_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->result_ || self->phase_ == Phase::Closing) return;
      static constexpr std::string_view kProcessing = "HTTP/1.1 102 Processing\r\n\r\n";
      self->heartbeat_writing_ = true;
      asio::async_write(self->stream_, asio::buffer(kProcessing.data(), kProcessing.size()),
                        [self](error_code wec, std::size_t) {
                          self->heartbeat_writing_ = false;
                          if (wec) return self->close();
                          if (self->result_) return self->write_result();
                          self->next_heartbeat();
                        });
    });
  }

  void write_result() {
    heartbeat_timer_.cancel();
    Reply reply = std::move(*result_);
    result_.reset();
    write(std::move(reply));
  }

  void transcribe(std::filesystem::path wav, std::uint32_t heartbeat_ms) {
    end_request_bound();
    // A model load may take minutes: the wait is not a read.
    stream_.expires_never();
    if (heartbeat_ms > 0) {
      heartbeat_every_ = std::chrono::milliseconds(heartbeat_ms);
      next_heartbeat();
    }
    auto work = asio::prefer(stream_.get_executor(), asio::execution::outstanding_work.tracked);
    runtime::spawn_blocking([self = shared_from_this(), wav = std::move(wav), work]() mutable {
      std::expected<std::string, std::string> result;
      try {
        result = (*self->server_->state.transcriber)(wav);
      } catch (const std::exception& e) {
        result = std::unexpected(std::string("Task join error: ") + e.what());
      } catch (...) {
        result = std::unexpected(std::string("Task join error: task panicked"));
      }
      asio::post(work, [self, result = std::move(result)] {
        self->result_ =
            result ? transcript_reply(*result) : transcription_error_reply(result.error());
        if (!self->heartbeat_writing_) self->write_result();
      });
    });
  }

  void write(Reply reply) {
    end_request_bound();
    phase_ = Phase::Busy;
    res_ = {};
    res_.version(version_);
    res_.result(reply.status);
    if (!reply.content_type.empty()) res_.set(http::field::content_type, reply.content_type);
    if (!reply.allow.empty()) res_.set(http::field::allow, reply.allow);
    if (!reply.proof.empty()) res_.set(kProofHeader, reply.proof);
    close_after_ = reply.close || !keep_alive_ || server_->stopping;
    res_.keep_alive(!close_after_);
    if (reply.head_only) {
      res_.content_length(reply.body.size());
    } else {
      res_.body() = std::move(reply.body);
      res_.prepare_payload();
    }
    set_deadline(options().io_timeout);
    http::async_write(stream_, res_,
                      beast::bind_front_handler(&Connection::on_write, shared_from_this()));
  }

  void on_write(error_code ec, std::size_t) {
    if (ec) return close();
    if (close_after_ || server_->stopping) return linger();
    wait_for_request();
  }

  void linger() {
    phase_ = Phase::Closing;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    const auto limit =
        options().io_timeout.count() > 0 ? std::min(options().io_timeout, kLingerMax) : kLingerMax;
    stream_.expires_after(limit);
    scratch_ = std::make_unique<std::array<char, 16384>>();
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(*scratch_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerMaxBytes) return self->close();
                              self->drain();
                            });
  }

  void close() {
    end_request_bound();
    phase_ = Phase::Closing;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Server::Impl> server_;
  asio::steady_timer request_timer_;
  bool awaiting_request_ = false;
  std::uint64_t request_gen_ = 0;
  asio::steady_timer heartbeat_timer_;
  std::chrono::milliseconds heartbeat_every_{0};
  bool heartbeat_writing_ = false;
  std::optional<Reply> result_;  // the transcription's answer, until it can be written
  bool registered_ = false;
  bool other_user_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_parser_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  http::response<http::string_body> res_;
  Phase phase_ = Phase::Reading;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool close_after_ = false;
  std::unique_ptr<std::array<char, 16384>> scratch_;  // only while lingering
  std::size_t drained_ = 0;
};

}  // namespace

void Server::Impl::do_accept() {
  if (stopping) return;
  acceptor.async_accept(asio::make_strand(io),
                        beast::bind_front_handler(&Impl::on_accept, shared_from_this()));
}

void Server::Impl::on_accept(const error_code& ec, tcp::socket socket) {
  if (stopping) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors and the like: try again shortly rather than spin.
    core::log::warn(kLogServer, "ipc: accept failed: {}", error_text(ec));
    retry_timer.expires_after(std::chrono::milliseconds(100));
    retry_timer.async_wait([self = shared_from_this()](error_code tec) {
      if (!tec) self->do_accept();
    });
    return;
  }
  set_cloexec(socket.native_handle());
  // Whoever else on this machine opens connections never takes the last places: those are
  // kept for the app's own user, whose command line would otherwise be locked out.
  error_code peer_ec, local_ec;
  const auto peer = socket.remote_endpoint(peer_ec);
  const auto local = socket.local_endpoint(local_ec);
  std::optional<uid_t> uid;
  if (!peer_ec && !local_ec) uid = loopback_peer_uid(peer, local);
  if (!uid && !peer_ec)
    std::call_once(unknown_peer_logged, [] {
      core::log::warn(kLogServer,
                      "ipc: the kernel does not name the user of a connection; every "
                      "connection counts as another user's");
    });
  const bool other_user = !uid || *uid != own_uid;
  if (other_user) {
    std::lock_guard lock(mutex);
    if (others >= others_share(max_connections)) {
      // Reset rather than closed in order: no TIME_WAIT left behind for each one refused.
      error_code ec;
      socket.set_option(asio::socket_base::linger(true, 0), ec);
      socket.close(ec);
      return do_accept();
    }
  }
  auto conn = std::make_shared<Connection>(std::move(socket), shared_from_this());
  bool more;
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    connections.emplace(conn.get(), conn);
    if (other_user) ++others;
    conn->mark_registered(other_user);
    more = connections.size() < max_connections;
    // At the cap, new clients wait in the listen backlog until a connection ends.
    if (!more) accept_paused = true;
  }
  conn->start();
  if (more) do_accept();
}

void Server::Impl::connection_ended(Connection* c, bool registered, bool other_user) {
  if (!registered) return;
  bool resume = false;
  {
    std::lock_guard lock(mutex);
    connections.erase(c);
    if (other_user) --others;
    if (accept_paused && !stopping) {
      accept_paused = false;
      resume = true;
    }
  }
  if (resume) asio::post(accept_strand, [self = shared_from_this()] { self->do_accept(); });
}

void Server::Impl::shutdown() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mutex);
    if (stopping.exchange(true)) return;
    for (auto& [raw, weak] : connections)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  asio::post(accept_strand, [self = shared_from_this()] {
    error_code ec;
    self->retry_timer.cancel();
    self->acceptor.close(ec);
    std::call_once(self->listener_closed_once, [&] { self->listener_closed.set_value(); });
  });
  for (auto& c : live) asio::post(c->executor(), [c] { c->close_if_idle(); });
}

void Server::Impl::thread_main() {
  try {
    io.run();
  } catch (const std::exception& e) {
    core::log::error(kLog, "ipc: server exited with error: {}", e.what());
    io.stop();
  }
  if (threads_left.fetch_sub(1) == 1) {
    std::call_once(listener_closed_once, [&] { listener_closed.set_value(); });
    core::log::info(kLog, "ipc: listener stopped");
    if (on_stopped) on_stopped();
    stopped.set_value();
  }
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Never run: nothing holds the I/O threads, the listener simply closes.
  if (impl_ && impl_->threads_left == 0) {
    error_code ec;
    impl_->acceptor.close(ec);
  }
}

std::expected<std::shared_ptr<Server>, Server::BindError> Server::bind(const std::string& address,
                                                                       std::uint16_t port,
                                                                       ServerOptions options) {
  auto impl = std::make_shared<Impl>(options);
  error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(BindError{Stage::Bind, error_text(ec)});
  tcp::endpoint endpoint(addr, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return std::unexpected(BindError{Stage::Open, error_text(ec)});
  set_cloexec(impl->acceptor.native_handle());
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (ec) return std::unexpected(BindError{Stage::Bind, error_text(ec)});
  impl->acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected(BindError{Stage::NonBlocking, error_text(ec)});
  impl->acceptor.listen(options.backlog, ec);
  if (ec) return std::unexpected(BindError{Stage::Listen, error_text(ec)});
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::run(ServerState state, std::function<void()> on_stopped) {
  impl_->state = std::move(state);
  if (impl_->options.max_connections == 0) {
    raise_open_files_limit();
    impl_->max_connections = open_files_connection_bound();
  } else {
    impl_->max_connections = impl_->options.max_connections;
  }
  impl_->on_stopped = std::move(on_stopped);
  // Queue the first accept before any thread runs, so the context always has work.
  asio::post(impl_->accept_strand, [impl = impl_] { impl->do_accept(); });
  unsigned n = std::max(1u, impl_->options.io_threads);
  impl_->threads_left = n;
  for (unsigned i = 0; i < n; ++i) std::thread([impl = impl_] { impl->thread_main(); }).detach();
}

void Server::shutdown() { impl_->shutdown(); }

bool Server::wait_listener_closed(std::chrono::milliseconds timeout) {
  return impl_->listener_closed_future.wait_for(timeout) == std::future_status::ready;
}

bool Server::wait_stopped(std::chrono::milliseconds timeout) {
  return impl_->stopped_future.wait_for(timeout) == std::future_status::ready;
}

}  // namespace murmurline::ipc::server
