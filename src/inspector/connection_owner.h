// Which local account a loopback connection to the inspector comes from.
//
// The inspector shows recordings that hold whatever the tunnel's visitors
// sent, their credentials included, and session files are for the account
// that runs the client alone. Any local program may connect to 127.0.0.1,
// so each connection is answered only when the kernel says that the socket
// at its other end belongs to this process's account. The kernel is asked
// through the socket diagnostics interface (NETLINK_SOCK_DIAG, the table
// that `ss -e` shows), with the connection's addresses and ports; where
// that interface is missing, /proc/net/tcp and /proc/net/tcp6 hold the same
// table as text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace vostrelin::inspector {

// The two ends of an accepted IPv4 connection: addresses in network byte
// order, ports in host byte order.
struct ConnectionEnds {
  uint32_t local_address = 0;
  uint16_t local_port = 0;
  uint32_t peer_address = 0;
  uint16_t peer_port = 0;
};

// The ends of the connected socket fd; fails with the system's error.
Result<ConnectionEnds> connection_ends(int fd);

// What the kernel says of the socket at the peer's end.
struct PeerSocket {
  bool found = false;  // false: no socket has that end any more
  uid_t uid = 0;
  // 0 when no program holds it open: it has been closed, and what the
  // kernel then gives as its owner means nothing.
  uint64_t inode = 0;
};

// Looks the peer's socket up, as an IPv4 socket or as an IPv6 one that
// connected to the IPv4-mapped address. Blocking: a netlink round trip, or
// a read of /proc. Fails, saying why, when neither can be asked.
Result<PeerSocket> peer_socket(const ConnectionEnds& ends);

// The same lookup in the text of /proc/net/tcp (v6 false) or
// /proc/net/tcp6 (v6 true), given whole.
PeerSocket peer_socket_in_table(std::string_view table, const ConnectionEnds& ends, bool v6);

}  // namespace vostrelin::inspector
