#pragma once
// The command line against the real IPC server of the IPC tests (stand-in speech engine,
// private HOME, a free loopback port).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "support/ipc_test_support.hpp"

namespace murmurline::cli::test {
namespace stdfs = std::filesystem;
using ipc::test::write_wav;

inline std::string slurp(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

struct CliRun {
  std::optional<int> status;
  std::string out, err;
};

inline CliRun run_cli(const std::vector<std::string>& args, const ClientOptions& options) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  CliRun r;
  r.status = run_command_line(args, Io{0, out, err}, options);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// A loopback port with a socket bound to it but not listening: a connection is refused at
// once, and no other program can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class CliServerTest : public ipc::test::IpcServerTest {
 protected:
  void SetUp() override {
    IpcServerTest::SetUp();
    media_ = home_.home() / "media";
    stdfs::create_directories(media_);
    write_wav(media_ / "one.wav", {100, -200, 300});
    write_wav(media_ / "two.wav", {400, 500, 600});
    write_wav(media_ / "quiet.wav", std::vector<std::int16_t>(1600, 0));
    write_wav(media_ / "fail.wav", {1, 2, 3});
    testing::write_text(media_ / "notes.txt", "not audio");
    options_.port = port_;
  }
  std::string in_media(const std::string& name) const { return (media_ / name).string(); }

  stdfs::path media_;
  ClientOptions options_;
};

}  // namespace murmurline::cli::test
