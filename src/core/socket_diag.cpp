/*
 * Asks the kernel over a netlink socket about one IPv4 TCP connection and turns the answer into
 * its owner, inode and state. The request is zeroed, filled in and sent whole, one datagram comes
 * back, and its messages are walked until an error or a matching socket ends the search. ENOENT,
 * or a datagram without a match, comes back with missing set; other failures leave it false and
 * carry the system's error text.
 */
#include "core/socket_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/unique_fd.hpp"

namespace murmurline::core::socket_diag {

std::expected<TcpSocket, LookupError> find_tcp4(std::uint32_t local_address,
                                                std::uint16_t local_port,
                                                std::uint32_t remote_address,
                                                std::uint16_t remote_port) {
  auto fail = [](int e) { return std::unexpected(LookupError{false, std::strerror(e)}); };
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return fail(errno);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  // The kernel looks the socket up as it would for a packet arriving at it: "source" is the
  // socket's own end.
  ask.request.id.idiag_sport = htons(local_port);
  ask.request.id.idiag_dport = htons(remote_port);
  ask.request.id.idiag_src[0] = htonl(local_address);
  ask.request.id.idiag_dst[0] = htonl(remote_address);
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof ask))
    return fail(errno);
  // The cast to nlmsghdr below needs this alignment, which a plain char array does not promise.
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(errno);
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  for (int left = static_cast<int>(n); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
      // Netlink reports errors as negative errno values, so -2 here becomes 2, which is ENOENT.
      const int e = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (e == ENOENT) return std::unexpected(LookupError{true, std::strerror(e)});
      return fail(e);
    }
    // The length is checked before the cast so that reading inet_diag_msg cannot run past a short
    // message.
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      continue;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (ntohs(msg->id.idiag_sport) != local_port || ntohs(msg->id.idiag_dport) != remote_port)
      continue;
    return TcpSocket{static_cast<uid_t>(msg->idiag_uid), msg->idiag_inode, msg->idiag_state};
  }
  return std::unexpected(LookupError{true, "no answer names it"});
}

}  // namespace murmurline::core::socket_diag
