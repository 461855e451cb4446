#pragma once
// Who is at the other end of a connection to the app's loopback port. The run files outlive
// an app that was killed or crashed, and the port can change hands between two requests, so
// neither a "running" state file nor an earlier look at the port proves anything: every
// request (the health probe, each file of a transcription, each MCP call) asks the kernel who
// holds the server's side of the very connection it is about to write on, after connecting
// and before the first byte (the HTTP layer's before_sending check, client.cpp).
//
// Rules:
//   - the server's side is found in /proc/self/net/tcp or tcp6 by the connection's port pair
//     (127.0.0.1 or ::ffff:127.0.0.1 on both ends), in this process's network namespace, as
//     the connection is;
//   - where that table cannot be read, or no process holding the socket can be seen from here
//     (a sandbox's own process namespace, /proc mounted to show only some processes), the
//     verdict is Unseen at once, with the reason: the client then asks the other end for a
//     proof that it holds the token (client.hpp);
//   - ours means: that socket's uid is this process's effective uid, and a process holding it
//     (found through /proc/<pid>/fd; the app's helpers may hold it too, by inheritance) is
//     this user's process of this very program (program_identity.hpp);
//   - a connection still waiting in the listener's queue has no holder yet: the check waits
//     for it to be taken up (within `wait`), since whoever takes it reads what is sent; its
//     socket's uid, the listener's, is judged at once;
//   - a connection of this process with itself (both ends on one port) is never ours.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/program_identity.hpp"

namespace murmurline::cli::listener {

enum class Owner {
  Ours,        // this user's Murmurline
  OtherBuild,  // this user's process of another build of this program: not trusted either
  Stranger,    // anything else, or an owner that cannot be told
  Gone,        // the connection ended before it could be judged
  Unanswered,  // nobody took the connection up in time
  // This user's socket, but no process holding it can be seen from here (no /proc, a /proc
  // of another process namespace or one that shows only some processes): the other end must
  // prove on the connection that it holds the token (ipc/proof.hpp) before anything is sent.
  Unseen,
};

struct Verdict {
  Owner owner = Owner::Stranger;
  std::string detail;         // what gave it away (for messages and logs, never a decision)
  identity::Identity holder;  // for Ours and OtherBuild: the holding process
};

// The holder found last, looked at first the next time (one client, one app).
struct PeerCache {
  long pid = 0;
};

Verdict check_connected_peer(std::uint16_t client_port, std::uint16_t server_port,
                             std::chrono::milliseconds wait, PeerCache* cache = nullptr);

// One row of /proc/net/tcp or tcp6.
struct SocketRow {
  std::vector<std::uint8_t> address;  // 4 or 16 bytes, network order
  std::uint16_t port = 0;
  std::vector<std::uint8_t> remote_address;
  std::uint16_t remote_port = 0;
  int state = 0;  // the kernel's TCP state; 1 is ESTABLISHED, 10 LISTEN
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// The rows of such a table; lines that do not parse are skipped.
std::vector<SocketRow> parse_socket_table(std::string_view text);

}  // namespace murmurline::cli::listener
