#pragma once
// The command line's side of the local API: finds the running app through the run
// directory's `ipc-state.json` and `ipc-token` (the same resolution the app writes them
// with, ipc/ipc.hpp) and talks HTTP to 127.0.0.1 only.
//
// Rules:
//   - the state file decides first: no file means the app is not running, "disabled" that its
//     server is off; only "running" leads on. The run files are read bounded (regular files of
//     a few hundred bytes, opened without blocking);
//   - nothing is sent on a connection until the kernel says that its other end is held by this
//     user's Murmurline (listener.hpp), checked for every request on the very connection it
//     goes out on, after connecting and before the first byte: run files left by a killed app
//     must not hand the token or a path to whoever took the port since, nor may a port that
//     changes hands between two requests;
//   - where the kernel's tables cannot show the process at the other end (a sandbox's own
//     process namespace, /proc showing only some processes, no /proc), the connection is
//     proven instead: the health probe carries a fresh random challenge, the answer must carry
//     its HMAC keyed by the token and bound to the connection's two ports (ipc/proof.hpp), and
//     only then does a request with the token or a path go out, on that same connection (the
//     cache keeps it; a new connection on its port is not trusted by it). The /proc check
//     stays first wherever it can see: it alone tells another build of this program or another
//     program of this user from the app;
//   - every connection attempt and the health probe have a time limit, so a stale state file
//     or a stranger on the port never hangs the command; a transcription itself has none (a
//     model may still be loading): the app sends a sign of life on the very connection every
//     liveness_interval while it works (ipc/proof.hpp), and only silence for health_timeout
//     (the app stopped or hung) ends the wait. No second connection is opened for it: another
//     user holding as many connections as the app serves could deny that one. TCP keep-alive
//     covers a vanished peer;
//   - one client keeps one connection for all its requests (the server keeps connections alive);
//   - a refused token is read again once: the app may have restarted its server in between.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ipc/ipc.hpp"

namespace murmurline::cli {

// The app's reply text for a file in which it found no speech.
inline constexpr const char* kNoSpeechText = "No speech detected";

struct ClientOptions {
  std::uint16_t port = ipc::kIpcPort;  // tests run the server on a free port
  std::chrono::milliseconds connect_timeout{3000};
  // The health probe's limit, and the longest silence of the app while it transcribes.
  std::chrono::milliseconds health_timeout{10000};
  // How often the app is asked to send a sign of life while it transcribes.
  std::chrono::milliseconds liveness_interval{5000};
  // For tests: called after a connection's other end was found to be the app (or proved it),
  // before a request with the token is written on it; and on each sign of life while a
  // transcription runs (true), or when silence ends the wait (false).
  std::function<void()> after_peer_check;
  std::function<void(bool alive)> after_liveness_probe;
};

// Why a request did not give a transcript. A caller branches on the kind: the app-level
// ones (everything but FileRefused) stop a run of several files.
struct ClientError {
  enum class Kind { NotRunning, ServerOff, TokenRefused, FileRefused, Broken };
  Kind kind;
  std::string message;
};

// A reply of POST /v1/transcribe: the status and the body exactly as sent.
struct TranscribeReply {
  long status = 0;
  std::string body;
  std::string text;  // the transcript of a 200 reply
};

class IpcClient {
 public:
  explicit IpcClient(ClientOptions options = {});
  ~IpcClient();
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  // The running app's version when its server answers the health probe.
  std::expected<std::string, ClientError> health();

  // Probes the app once per client (see recheck()), then asks for one file. `wav` is made
  // absolute against this process's working directory: the app has its own. A reply that
  // refuses the file is a value with its status (FileRefused in `refusal`); so is a path the
  // API cannot carry (not UTF-8), refused here unsent, with status 0.
  struct Outcome {
    TranscribeReply reply;
    std::optional<ClientError> refusal;  // set for any status but 200
    // The app found no speech in the file: its reply's text is then that status
    // (kNoSpeechText), not words spoken, and reply.text is empty.
    bool no_speech = false;
  };
  std::expected<Outcome, ClientError> transcribe(const std::filesystem::path& wav);

  // The next transcribe() probes the app again and re-reads the token (a long-lived MCP
  // session outlives app restarts).
  void recheck() { ready_ = false; }

  const ClientOptions& options() const { return options_; }

 private:
  struct Http;
  std::expected<void, ClientError> ensure_ready();
  std::expected<std::string, ClientError> read_token() const;
  std::string address() const;

  ClientOptions options_;
  std::unique_ptr<Http> http_;
  bool ready_ = false;
  std::string token_;
};

}  // namespace murmurline::cli
