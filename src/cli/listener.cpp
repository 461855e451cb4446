#include "cli/listener.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <expected>
#include <memory>
#include <thread>

#include "cli/program_identity.hpp"
#include "core/socket_diag.hpp"
#include "core/unique_fd.hpp"

namespace murmurline::cli::listener {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The whole file, or the reason it cannot be read.
std::expected<std::string, std::string> read_proc_file(const char* path) {
  core::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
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
    auto remote_colon = f[2].find(':');
    if (colon == std::string_view::npos || !parse_address(f[1].substr(0, colon), row.address) ||
        !parse_hex(f[1].substr(colon + 1), row.port) || remote_colon == std::string_view::npos ||
        !parse_address(f[2].substr(0, remote_colon), row.remote_address) ||
        !parse_hex(f[2].substr(remote_colon + 1), row.remote_port) || !parse_hex(f[3], row.state) ||
        !parse_dec(f[7], row.uid) || !parse_dec(f[9], row.inode))
      continue;
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

constexpr int kTcpEstablished = 1;
constexpr int kTcpSynRecv = 3;

bool is_loopback_v4(const std::vector<std::uint8_t>& a) {
  static constexpr std::uint8_t kLoopback[] = {127, 0, 0, 1};
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.size() == 4) return std::memcmp(a.data(), kLoopback, 4) == 0;
  return a.size() == 16 && std::memcmp(a.data(), kMapped, 12) == 0 &&
         std::memcmp(a.data() + 12, kLoopback, 4) == 0;
}

// The server's side of the connection from 127.0.0.1:client_port to 127.0.0.1:server_port, in
// this process's network namespace (/proc/self/net is there also where /proc shows only
// processes); the reason when the kernel's table cannot be read at all.
std::expected<std::optional<SocketRow>, std::string> server_side(std::uint16_t client_port,
                                                                 std::uint16_t server_port) {
  // Asked of the kernel directly first: one question, however many sockets there are.
  constexpr std::uint32_t kLoopback = 0x7f000001;
  if (auto found = core::socket_diag::find_tcp4(kLoopback, server_port, kLoopback, client_port)) {
    SocketRow row;
    row.address = {127, 0, 0, 1};
    row.port = server_port;
    row.remote_address = {127, 0, 0, 1};
    row.remote_port = client_port;
    row.state = found->state;
    row.uid = static_cast<std::uint32_t>(found->uid);
    row.inode = found->inode;
    return std::optional<SocketRow>(std::move(row));
  }
  // Not an IPv4 socket (one listening on :: takes 127.0.0.1 as ::ffff:127.0.0.1), or no
  // answer from the kernel: the tables.
  bool first = true;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    auto text = read_proc_file(table);
    // Without IPv6 there is no tcp6 table: only the first one must be there.
    if (!text && first)
      return std::unexpected(fmt::format("{} cannot be read ({})", table, text.error()));
    if (!text) break;
    first = false;
    for (auto& row : parse_socket_table(*text))
      if (row.port == server_port && row.remote_port == client_port &&
          is_loopback_v4(row.address) && is_loopback_v4(row.remote_address))
        return std::optional<SocketRow>(std::move(row));
  }
  return std::optional<SocketRow>();
}

// Does `pid` hold the socket with this inode?
bool holds(long pid, const std::string& wanted) {
  const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
  Dir fds(::opendir(fd_dir.c_str()));
  if (!fds) return false;
  while (dirent* f = ::readdir(fds.get())) {
    if (f->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = ::readlinkat(::dirfd(fds.get()), f->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) return true;
  }
  return false;
}

}  // namespace

Verdict check_connected_peer(std::uint16_t client_port, std::uint16_t server_port,
                             std::chrono::milliseconds wait, PeerCache* cache) {
  const auto me = static_cast<std::uint32_t>(::geteuid());
  if (client_port == server_port)
    return {Owner::Stranger, "the connection is one of this process with itself", {}};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto table = server_side(client_port, server_port);
    if (!table) return {Owner::Unseen, std::move(table.error()), {}};
    auto& row = *table;
    // Not in the table, or closing: the connection is over (or, for a moment after connecting,
    // not listed yet: looked for again until the deadline).
    if (!row && std::chrono::steady_clock::now() >= deadline)
      return {Owner::Gone, "the connection has already ended", {}};
    if (row && row->state != kTcpEstablished && row->state != kTcpSynRecv)
      return {Owner::Gone, "the connection has already ended", {}};
    if (row && row->uid != me)
      return {Owner::Stranger, fmt::format("its socket belongs to user {}", row->uid), {}};
    // Inode 0: the connection waits in the listener's queue; whoever takes it holds it.
    if (row && row->inode != 0 && row->state == kTcpEstablished) {
      const std::string wanted = fmt::format("socket:[{}]", row->inode);
      std::vector<long> holders;
      if (cache && cache->pid > 0 && holds(cache->pid, wanted))
        holders.push_back(cache->pid);
      else
        holders = socket_holders(row->inode);
      // Held by no process this one can see: one in a process namespace of its own, behind a
      // /proc that shows only some processes, or (for a moment inside accept) none yet.
      if (holders.empty())
        return {Owner::Unseen,
                "no process seen from here holds its socket (this process may run in a process "
                "namespace of its own, or see only part of /proc)",
                {}};
      Verdict best{Owner::Stranger, {}, {}};
      for (long pid : holders) {
        auto who = identity::identify_process(static_cast<pid_t>(pid));
        if (who.match == identity::Match::ThisProgram) {
          if (cache) cache->pid = pid;
          return {Owner::Ours, {}, std::move(who)};
        }
        // The message names another build of this program before anything else.
        if (best.detail.empty() || who.match == identity::Match::OtherBuild)
          best = {who.match == identity::Match::OtherBuild ? Owner::OtherBuild : Owner::Stranger,
                  who.detail, who};
      }
      if (!holders.empty()) return best;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return {Owner::Unanswered,
              fmt::format("the connection was not taken up within {} ms", wait.count()),
              {}};
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace murmurline::cli::listener
