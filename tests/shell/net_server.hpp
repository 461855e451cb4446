/*
 * Accepts connections on one thread and serves each on a worker thread of its own. A worker does
 * the TLS handshake if there is one, reads and records the request, calls the handler, waits out
 * any delay and writes the answer before it closes. One mutex guards the stop flag, the recorded
 * requests and the worker list. Destruction stops the acceptor first and then joins the workers,
 * so a server can go away while an answer is still delayed.
 */
#pragma once
// A small real HTTP/1.1 server on 127.0.0.1 for the http and updater tests, plain or over TLS
// (OpenSSL, with a certificate the test makes). One request per connection; the handler
// decides the answer. Counts every accepted connection, so tests can show that a refused
// request never reached the network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nettest {

struct Req {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Compares names without regard to ASCII case and returns a copy of the first match, or nothing.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool eq = true;
      for (std::size_t i = 0; i < k.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(k[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
          eq = false;
      if (eq) return v;
    }
    return std::nullopt;
  }
};

struct Resp {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering (ends early when the server stops)
};

struct Tls {
  std::filesystem::path cert, key;
};

// A self-signed certificate for localhost and 127.0.0.1, made with the openssl program.
inline Tls make_certificate(const std::filesystem::path& dir) {
  Tls t{dir / "cert.pem", dir / "key.pem"};
  // The -nodes option leaves the key unencrypted, so neither openssl nor the server has to ask for
  // a passphrase. The quotes keep a path with spaces in one piece.
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "/CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
      t.key.string() + "' -out '" + t.cert.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0)
    throw std::runtime_error("openssl could not make a certificate");
  return t;
}

class Server {
 public:
  using Handler = std::function<Resp(const Req&)>;
  explicit Server(Handler handler, std::optional<Tls> tls = std::nullopt)
      : handler_(std::move(handler)) {
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, tls->cert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, tls->key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("TLS set-up failed");
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the system picks a free one and servers can run side by side;
    // getsockname below reads the choice back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("bind failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket, port and TLS context that the thread relies on are set.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Server() {
    {
      // Setting the flag under the mutex keeps a worker from missing the wake-up between its test
      // of stop_ and its sleep.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    // The acceptor appends to workers_, so it must end before that list is walked without the
    // lock. The TLS context is freed only after the last worker is done with it.
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  // Returns a copy made under the lock, so a test can poll it while workers are still adding
  // requests.
  std::vector<Req> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // "http://localhost:<port>" (or https).
  std::string origin(std::string_view host = "localhost") const {
    return std::string(ctx_ ? "https://" : "http://") + std::string(host) + ":" +
           std::to_string(port_);
  }

 private:
  void accept_loop() {
    for (;;) {
      // The 50 ms limit brings the loop back to the stop flag even when nobody connects.
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 50);
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      if (!(p.revents & POLLIN)) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Counted before the TLS handshake and before any byte is read, so a connection that sends
      // no request still shows up.
      ++connections_;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // Fails, for example, when the client rejects the certificate; such a connection is counted
      // but leaves no recorded request.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(c);
        return;
      }
    }
    // Both calls return a positive byte count on success and zero or less at the end or on error,
    // so the callers need not know which is in use.
    auto rd = [&](char* b, int n) {
      return ssl ? SSL_read(ssl, b, n) : static_cast<int>(::recv(c, b, n, 0));
    };
    // Loops because a send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
    // socket into an error instead of a SIGPIPE that would end the test program.
    auto wr = [&](const std::string& s) {
      std::size_t off = 0;
      while (off < s.size()) {
        int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                    : static_cast<int>(::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL));
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    };
    std::string buf;
    char tmp[16384];
    std::size_t end;
    // The header block may arrive in pieces, and the last piece may already hold body bytes; those
    // are kept in rest.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      int n = rd(tmp, sizeof tmp);
      if (n <= 0) return finish(ssl, c);
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    Req req;
    std::string head = buf.substr(0, end);
    std::string rest = buf.substr(end + 4);
    std::size_t pos = head.find("\r\n");
    std::string first = head.substr(0, pos);
    // For "GET /echo HTTP/1.1" the spaces are at 3 and 9, so the target is the 9 - 3 - 1 = 5
    // characters from index 4.
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // At each turn pos is at the line break before a header, so the text starts at pos + 2. The
    // last header has no break after it, which makes next npos and ends the loop.
    while (pos != std::string::npos && pos < head.size()) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), v);
      }
      pos = next;
    }
    // The body length comes from Content-Length alone; without that header the body is taken as
    // empty.
    std::size_t want = req.header("content-length") ? std::stoul(*req.header("content-length")) : 0;
    while (rest.size() < want) {
      int n = rd(tmp, sizeof tmp);
      if (n <= 0) break;
      rest.append(tmp, static_cast<std::size_t>(n));
    }
    req.body = rest.substr(0, want);
    {
      // Recorded before the handler and the delay, so a test can see that a request has arrived
      // while its answer is still pending.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    // Runs without the lock on the worker's thread, so handlers for several connections can run at
    // the same time.
    Resp resp = handler_(req);
    if (resp.delay.count()) {
      std::unique_lock lock(mu_);
      // True means the server is stopping, and the connection closes unanswered; false means the
      // delay has passed.
      if (cv_.wait_for(lock, resp.delay, [&] { return stop_; })) return finish(ssl, c);
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + resp.reason + "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    // A 204 or 304 has no body and so gets no length. HEAD does get the length of the body it
    // leaves out: a 3 MiB body is announced as 3145728.
    if (resp.status != 204 && resp.status != 304)
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (req.method != "HEAD") out += resp.body;
    wr(out);
    finish(ssl, c);
  }

  static void finish(SSL* ssl, int c) {
    if (ssl) {
      // Called once, this sends the closing alert without waiting for the client's, so a silent
      // client cannot hold up the worker.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(c);
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  // Mutable so that the const requests() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<Req> requests_;
  std::thread acceptor_;
  // Finished threads stay in this list until the destructor joins them.
  std::vector<std::thread> workers_;
};

}  // namespace nettest
