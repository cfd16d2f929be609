/*
 * Sends one SOCK_DIAG_BY_FAMILY request that names a TCP socket by both of its ends, and reads the
 * kernel's reply on a netlink socket that SockDiag opens on its first look and then keeps. Each
 * look carries a new sequence number, so replies left over from an earlier look are skipped. The
 * first reply that matches becomes the socket's state, a kernel ENOENT becomes no value, and
 * anything else becomes an error.
 */
#include "support/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vostrelin {

SockDiag::~SockDiag() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<TcpSocketState>> SockDiag::look(const TcpEnds& ends, bool v6) {
  // The open is tried only once: its errno is kept, so every later look fails with that errno
  // without calling socket() again.
  if (fd_ < 0 && open_error_ == 0) {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) open_error_ = errno;
  }
  if (fd_ < 0) return errno_error(open_error_);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = ++sequence_;
  inet_diag_req_v2& r = ask.request;
  r.sdiag_family = v6 ? AF_INET6 : AF_INET;
  r.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state is asked for, so a socket in any state, closing ones included, matches.
  r.idiag_states = ~0u;
  r.id.idiag_sport = htons(ends.port);
  r.id.idiag_dport = htons(ends.peer_port);
  if (v6) {
    // ::ffff:a.b.c.d
    r.id.idiag_src[2] = htonl(0xFFFF);
    r.id.idiag_dst[2] = htonl(0xFFFF);
    r.id.idiag_src[3] = ends.address;
    r.id.idiag_dst[3] = ends.peer_address;
  } else {
    r.id.idiag_src[0] = ends.address;
    r.id.idiag_dst[0] = ends.peer_address;
  }
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return errno_error(errno);
  }

  // The messages of an answer, each a header and its data, one after
  // another at aligned places.
  constexpr size_t HEADER = NLMSG_ALIGN(sizeof(nlmsghdr));
  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    // MSG_DONTWAIT makes a receive that finds no reply fail at once with an error instead of
    // blocking.
    ssize_t n = ::recv(fd_, answer, sizeof answer, MSG_DONTWAIT);
    if (n < 0) return errno_error(errno);
    const auto got = static_cast<size_t>(n);
    for (size_t at = 0; at + HEADER <= got;) {
      nlmsghdr h{};
      std::memcpy(&h, answer + at, sizeof h);
      // A length shorter than a header, or one running past the bytes received, ends the walk of
      // this datagram, and the loop receives again.
      if (h.nlmsg_len < HEADER || h.nlmsg_len > got - at) break;
      const char* data = answer + at + HEADER;
      const size_t length = h.nlmsg_len - HEADER;
      // The offset moves on before the sequence check, so a skipped message does not stop the
      // walk.
      at += NLMSG_ALIGN(h.nlmsg_len);
      // An answer to an earlier look that came too late is passed over.
      if (h.nlmsg_seq != sequence_) continue;
      if (h.nlmsg_type == NLMSG_ERROR && length >= sizeof(nlmsgerr)) {
        nlmsgerr e{};
        std::memcpy(&e, data, sizeof e);
        // No such socket: its program has closed it and it is gone.
        if (e.error == -ENOENT) return std::optional<TcpSocketState>();
        // The kernel reports a negative errno; any other code becomes EPROTO.
        return errno_error(e.error < 0 ? -e.error : EPROTO);
      }
      if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || length < sizeof(inet_diag_msg)) return errno_error(EPROTO);
      inet_diag_msg m{};
      std::memcpy(&m, data, sizeof m);
      return std::optional<TcpSocketState>(TcpSocketState{m.idiag_uid, m.idiag_inode, m.idiag_rqueue});
    }
  }
}

}  // namespace vostrelin
