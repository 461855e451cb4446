#pragma once
// One TCP socket of this network namespace looked up by its exact address pair, through the
// kernel's socket diagnostics (netlink): a single question, however many sockets the machine
// has (reading /proc/net/tcp is a walk through all of them, which a flood of connections makes
// long), and it needs no /proc.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

namespace murmurline::core::socket_diag {

struct TcpSocket {
  uid_t uid = 0;            // the user of the process that made it
  std::uint64_t inode = 0;  // 0 while it waits in a listener's queue
  int state = 0;            // the kernel's TCP state: 1 ESTABLISHED, 3 SYN_RECV, 10 LISTEN
};

// The IPv4 socket whose own end is local_address:local_port and whose other end is
// remote_address:remote_port (addresses in host order). Unexpected: "missing" when the
// kernel knows no such socket, else the reason it could not be asked.
struct LookupError {
  bool missing = false;
  std::string reason;
};
std::expected<TcpSocket, LookupError> find_tcp4(std::uint32_t local_address,
                                                std::uint16_t local_port,
                                                std::uint32_t remote_address,
                                                std::uint16_t remote_port);

}  // namespace murmurline::core::socket_diag
