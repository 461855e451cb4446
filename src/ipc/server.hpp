#pragma once
// The loopback HTTP server of the IPC API: one instance per start, with its own I/O
// threads. Transcriptions run on the runtime's blocking pool, so a long model load never
// holds an I/O thread.
//
// Rules beyond the API (api.hpp):
//   - connections of users other than the app's own (the peer's user asked of the kernel at
//     accept; one it does not name counts as another's) together hold at most three quarters
//     of the connections served at once: one over that share is reset at once, so another
//     local user opening connections without end never locks the app's own user out;
//   - for this program's command line, and only when asked (proof.hpp): a health probe with
//     `Murmurline-Challenge` gets `Murmurline-Proof`, the HMAC of the challenge and the
//     connection's two ports keyed by the token; a transcription with `Murmurline-Heartbeat`
//     over HTTP/1.1 gets `HTTP/1.1 102 Processing` at that interval until its answer. Every
//     other caller's requests and answers are unchanged.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace murmurline::ipc::server {

using Transcriber =
    std::function<std::expected<std::string, std::string>(const std::filesystem::path&)>;

// What the handlers of one instance share; read-only while it lives.
struct ServerState {
  std::string token;
  std::shared_ptr<const Transcriber> transcriber;
  std::string version;
};

struct ServerOptions {
  // How long a connection may take to send its request, head and body, counted from the
  // moment the server waits for it (the connection's start, or the end of the previous
  // answer); one that is idle or drips its request for longer is closed without an answer.
  // The wait for the transcriber is never covered. 0: no bound.
  std::chrono::milliseconds request_timeout{20000};
  // When positive, reading one request (head and body) and writing one answer must finish
  // within this. The application sets none; the wait for the transcriber is never covered.
  std::chrono::milliseconds io_timeout{0};
  // Connections served at once; further ones wait in the listen backlog. 0: bounded only by
  // the open-files limit (raised to its hard limit at start), less a reserve for the rest of
  // the process. A connection waiting for its request holds no buffer and no thread. Other
  // users' connections get at most this less a quarter (at least one place is kept).
  std::size_t max_connections = 0;
  unsigned io_threads = 2;
  int backlog = 1024;
};

// The connection bound that max_connections 0 stands for, with the open-files limit as it is.
std::size_t open_files_connection_bound();

class Server {
 public:
  enum class Stage { Open, Bind, NonBlocking, Listen };
  struct BindError {
    Stage stage;
    std::string text;  // "<description> (os error N)"
  };

  // Opens and binds the listening socket on `address`:`port` (port 0 picks a free one).
  static std::expected<std::shared_ptr<Server>, BindError> bind(const std::string& address,
                                                                std::uint16_t port,
                                                                ServerOptions options);
  ~Server();

  std::uint16_t port() const;

  // Starts serving on the I/O threads. `on_stopped` runs once the last connection has
  // ended after shutdown() (on an I/O thread).
  void run(ServerState state, std::function<void()> on_stopped);

  // The shutdown trigger: stops accepting at once (the port is free once the listener has
  // closed), closes idle connections, lets every request in progress finish.
  void shutdown();
  // Waits until the listening socket is closed; false on time-out.
  bool wait_listener_closed(std::chrono::milliseconds timeout);
  // Waits until every connection has ended; false on time-out.
  bool wait_stopped(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace murmurline::ipc::server
