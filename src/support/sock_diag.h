// Asks the kernel about one TCP socket of this machine through its socket
// diagnostics interface (NETLINK_SOCK_DIAG, the table that `ss` shows),
// naming the socket by its own end and its peer's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "support/error.h"

namespace vostrelin {

// The ends of a TCP socket as it sees them: addresses in network byte
// order, ports in host byte order.
struct TcpEnds {
  uint32_t address = 0;
  uint16_t port = 0;
  uint32_t peer_address = 0;
  uint16_t peer_port = 0;
};

// What the kernel says of the socket.
struct TcpSocketState {
  uid_t uid = 0;
  // 0 when no program holds it open: it has been closed, and its owner
  // then means nothing.
  uint64_t inode = 0;
  // Bytes that have arrived and wait unread.
  uint32_t receive_queue = 0;
};

// One netlink socket, opened at the first look and closed with the object;
// a look costs a send and a receive, as the kernel answers a look at one
// socket before the send returns. Not for use from two threads at once.
class SockDiag {
 public:
  SockDiag() = default;
  ~SockDiag();
  SockDiag(const SockDiag&) = delete;
  SockDiag& operator=(const SockDiag&) = delete;

  // The socket with these ends, of the IPv4 family, or with `v6` of the
  // IPv6 family with IPv4-mapped ends. No value when there is no such
  // socket; an error when the kernel cannot be asked (a socket that cannot
  // be opened fails every later look the same way).
  Result<std::optional<TcpSocketState>> look(const TcpEnds& ends, bool v6 = false);

 private:
  int fd_ = -1;
  int open_error_ = 0;
  uint32_t sequence_ = 0;
};

}  // namespace vostrelin
