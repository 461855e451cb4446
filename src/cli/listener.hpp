#pragma once
// Who listens on the app's loopback port. The run files outlive an app that was killed or
// crashed, so a "running" state file proves nothing: before the client hands anything
// (the bearer token, a file path) to the port, it asks the kernel who owns the listening
// socket.
//
// Rules:
//   - every listening socket a connection to 127.0.0.1:port can reach counts: bound to
//     127.0.0.1 or 0.0.0.0 (/proc/net/tcp), or to ::, ::ffff:127.0.0.1 or ::ffff:0.0.0.0
//     (/proc/net/tcp6); all of them must be ours;
//   - ours means: the socket's uid is this process's effective uid, and a process holding it
//     (found through /proc/<pid>/fd; the app's helpers may hold it too, by inheritance) is
//     this user's process of this very program (program_identity.hpp);
//   - the tables are the ones of this process's network namespace, as the connection is.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline::cli::listener {

enum class Owner {
  Nobody,    // no socket listens there
  Ours,      // this user's Murmurline
  Stranger,  // anything else, or an owner that cannot be told
};

struct Verdict {
  Owner owner = Owner::Nobody;
  std::string detail;  // for a stranger: what gave it away (for logs, never a decision)
};

Verdict check_loopback_listener(std::uint16_t port);

// One row of /proc/net/tcp or tcp6.
struct SocketRow {
  std::vector<std::uint8_t> address;  // 4 or 16 bytes, network order
  std::uint16_t port = 0;
  int state = 0;  // the kernel's TCP state; 10 is LISTEN
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// The rows of such a table; lines that do not parse are skipped.
std::vector<SocketRow> parse_socket_table(std::string_view text);

}  // namespace murmurline::cli::listener
