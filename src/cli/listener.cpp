#include "cli/listener.hpp"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "cli/program_identity.hpp"

namespace murmurline::cli::listener {
namespace {

constexpr int kTcpListen = 10;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string read_proc_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class T>
bool parse_hex(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

template <class T>
bool parse_dec(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

// The kernel prints an address as 32-bit words, each the word's value as it lies in memory:
// reading each word back into memory the same way gives the bytes in network order.
bool parse_address(std::string_view hex, std::vector<std::uint8_t>& out) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 8) {
    std::uint32_t word = 0;
    if (!parse_hex(hex.substr(i, 8), word)) return false;
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &word, 4);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return true;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Addresses from which a connection to 127.0.0.1 is accepted.
bool reaches_loopback(const std::vector<std::uint8_t>& a) {
  static constexpr std::uint8_t kLoopback[] = {127, 0, 0, 1};
  static constexpr std::uint8_t kAny[] = {0, 0, 0, 0};
  auto is = [](const std::uint8_t* p, const std::uint8_t* v) { return std::memcmp(p, v, 4) == 0; };
  if (a.size() == 4) return is(a.data(), kLoopback) || is(a.data(), kAny);
  if (a.size() != 16) return false;
  static constexpr std::uint8_t kZero[12] = {};
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const std::uint8_t* v4 = a.data() + 12;
  if (std::memcmp(a.data(), kZero, 12) == 0) return is(v4, kAny);  // "::"
  return std::memcmp(a.data(), kMapped, 12) == 0 && (is(v4, kLoopback) || is(v4, kAny));
}

// The processes holding the socket with this inode, among those this process may look at.
// The app's helpers may hold it too: they inherit its descriptors.
std::vector<long> socket_holders(std::uint64_t inode) {
  std::vector<long> holders;
  const std::string wanted = fmt::format("socket:[{}]", inode);
  Dir proc(::opendir("/proc"));
  if (!proc) return holders;
  while (dirent* e = ::readdir(proc.get())) {
    long pid = 0;
    if (!parse_dec(std::string_view(e->d_name), pid)) continue;
    const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
    Dir fds(::opendir(fd_dir.c_str()));
    if (!fds) continue;  // another user's process, or one that just ended
    while (dirent* f = ::readdir(fds.get())) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      ssize_t n = ::readlinkat(::dirfd(fds.get()), f->d_name, target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
        holders.push_back(pid);
        break;
      }
    }
  }
  return holders;
}

}  // namespace

std::vector<SocketRow> parse_socket_table(std::string_view text) {
  std::vector<SocketRow> rows;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    auto f = fields(line);
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
    if (f.size() < 10) continue;
    SocketRow row;
    auto colon = f[1].find(':');
    if (colon == std::string_view::npos || !parse_address(f[1].substr(0, colon), row.address) ||
        !parse_hex(f[1].substr(colon + 1), row.port) || !parse_hex(f[3], row.state) ||
        !parse_dec(f[7], row.uid) || !parse_dec(f[9], row.inode))
      continue;
    rows.push_back(std::move(row));
  }
  return rows;
}

Verdict check_loopback_listener(std::uint16_t port) {
  std::vector<SocketRow> listeners;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    for (auto& row : parse_socket_table(read_proc_file(table)))
      if (row.state == kTcpListen && row.port == port && reaches_loopback(row.address))
        listeners.push_back(std::move(row));
  if (listeners.empty()) return {Owner::Nobody, {}};
  const auto me = static_cast<std::uint32_t>(::geteuid());
  for (const auto& l : listeners) {
    if (l.uid != me) return {Owner::Stranger, fmt::format("the socket belongs to user {}", l.uid)};
    auto holders = socket_holders(l.inode);
    if (holders.empty()) return {Owner::Stranger, "no process of this user holds the socket"};
    std::string why;
    for (long pid : holders) {
      auto who = identity::identify_process(static_cast<pid_t>(pid));
      if (who.match == identity::Match::ThisProgram) {
        why.clear();
        break;
      }
      why = who.detail;
    }
    if (!why.empty()) return {Owner::Stranger, why};
  }
  return {Owner::Ours, {}};
}

}  // namespace murmurline::cli::listener
