#include "inspector/connection_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vostrelin::inspector {
namespace {

// A kernel that answers at all answers at once; this only keeps a broken
// one from holding a blocking thread.
constexpr timeval REPLY_TIMEOUT{2, 0};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// How a netlink lookup ended: found or not, or the interface cannot be
// used (errno in `error`).
struct Asked {
  bool answered = false;
  PeerSocket socket;
  int error = 0;
};

// One exact lookup of the TCP socket whose local end is the connection's
// peer and whose remote end is the connection's local end.
Asked ask_sock_diag(const ConnectionEnds& ends, bool v6) {
  Asked asked;
  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) {
    asked.error = errno;
    return asked;
  }
  ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &REPLY_TIMEOUT, sizeof REPLY_TIMEOUT);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  inet_diag_req_v2& r = message.request;
  r.sdiag_family = v6 ? AF_INET6 : AF_INET;
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  r.id.idiag_sport = htons(ends.peer_port);
  r.id.idiag_dport = htons(ends.local_port);
  if (v6) {
    // ::ffff:a.b.c.d
    r.id.idiag_src[2] = htonl(0xFFFF);
    r.id.idiag_dst[2] = htonl(0xFFFF);
    r.id.idiag_src[3] = ends.peer_address;
    r.id.idiag_dst[3] = ends.local_address;
  } else {
    r.id.idiag_src[0] = ends.peer_address;
    r.id.idiag_dst[0] = ends.local_address;
  }
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    asked.error = errno;
    return asked;
  }
  char reply[8192];
  ssize_t n = ::recv(nl.fd, reply, sizeof reply, 0);
  if (n < 0) {
    asked.error = errno;
    return asked;
  }
  // The messages of the reply, each a header and its data, one after
  // another at aligned places.
  constexpr size_t HEADER = NLMSG_ALIGN(sizeof(nlmsghdr));
  const auto got = static_cast<size_t>(n);
  for (size_t at = 0; at + HEADER <= got;) {
    nlmsghdr h{};
    std::memcpy(&h, reply + at, sizeof h);
    if (h.nlmsg_len < HEADER || h.nlmsg_len > got - at) break;
    const char* data = reply + at + HEADER;
    const size_t length = h.nlmsg_len - HEADER;
    if (h.nlmsg_type == NLMSG_ERROR && length >= sizeof(nlmsgerr)) {
      nlmsgerr e{};
      std::memcpy(&e, data, sizeof e);
      // No such socket: its program has closed it and it is gone.
      if (e.error == -ENOENT) {
        asked.answered = true;
        return asked;
      }
      asked.error = e.error < 0 ? -e.error : EPROTO;
      return asked;
    }
    if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY && length >= sizeof(inet_diag_msg)) {
      inet_diag_msg m{};
      std::memcpy(&m, data, sizeof m);
      asked.answered = true;
      asked.socket.found = true;
      asked.socket.uid = m.idiag_uid;
      asked.socket.inode = m.idiag_inode;
      return asked;
    }
    at += NLMSG_ALIGN(h.nlmsg_len);
  }
  asked.error = EPROTO;
  return asked;
}

std::string hex32(uint32_t raw) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", raw);
  return text;
}

// An end as the kernel writes it in /proc/net/tcp{,6}: each 32 bits of the
// address as the number they hold in memory, in hexadecimal, then ":" and
// the port.
std::string table_end(uint32_t address, uint16_t port, bool v6) {
  char p[5];
  std::snprintf(p, sizeof p, "%04X", port);
  std::string text = v6 ? hex32(0) + hex32(0) + hex32(htonl(0xFFFF)) + hex32(address) : hex32(address);
  return text + ":" + p;
}

Result<std::string> read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(std::string(path) + ": " + std::strerror(errno));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

Result<ConnectionEnds> connection_ends(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return errno_error(errno);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return errno_error(errno);
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return Error("not an IPv4 connection");
  return ConnectionEnds{local.sin_addr.s_addr, ntohs(local.sin_port), peer.sin_addr.s_addr, ntohs(peer.sin_port)};
}

PeerSocket peer_socket_in_table(std::string_view table, const ConnectionEnds& ends, bool v6) {
  const std::string peer = table_end(ends.peer_address, ends.peer_port, v6);
  const std::string local = table_end(ends.local_address, ends.local_port, v6);
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string sl, from, to, st, queues, timer, retransmits, timeout;
    uint64_t uid = 0, inode = 0;
    if (!(fields >> sl >> from >> to >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (from == peer && to == local) return PeerSocket{true, static_cast<uid_t>(uid), inode};
  }
  return PeerSocket{};
}

Result<PeerSocket> peer_socket(const ConnectionEnds& ends) {
  Asked asked = ask_sock_diag(ends, false);
  // A socket of the IPv6 family that connected to the mapped address is
  // found by the same lookup on most kernels; asked once more for the
  // others.
  if (asked.answered && !asked.socket.found) asked = ask_sock_diag(ends, true);
  if (asked.answered && asked.socket.found) return asked.socket;
  // Not found, or the interface cannot be asked: the same table as text. A
  // kernel without the interface's TCP part also says that no such socket
  // exists, so a socket not found is looked for there too.
  Result<std::string> table = read_whole("/proc/net/tcp");
  if (!table) {
    if (asked.answered) return PeerSocket{};
    return Error("sock_diag: " + std::string(std::strerror(asked.error)) + "; " + table.error().message());
  }
  PeerSocket found = peer_socket_in_table(*table, ends, false);
  if (found.found) return found;
  Result<std::string> table6 = read_whole("/proc/net/tcp6");
  if (table6) return peer_socket_in_table(*table6, ends, true);
  return found;
}

}  // namespace vostrelin::inspector
