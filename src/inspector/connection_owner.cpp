#include "inspector/connection_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "support/sock_diag.h"

namespace vostrelin::inspector {
namespace {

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
  // The peer's socket, named as it sees itself.
  const TcpEnds peer{ends.peer_address, ends.peer_port, ends.local_address, ends.local_port};
  SockDiag diag;
  Result<std::optional<TcpSocketState>> asked = diag.look(peer);
  // A socket of the IPv6 family that connected to the mapped address is
  // found by the same lookup on most kernels; asked once more for the
  // others.
  if (asked && !*asked) asked = diag.look(peer, true);
  if (asked && *asked) return PeerSocket{true, (*asked)->uid, (*asked)->inode};
  // Not found, or the interface cannot be asked: the same table as text. A
  // kernel without the interface's TCP part also says that no such socket
  // exists, so a socket not found is looked for there too.
  Result<std::string> table = read_whole("/proc/net/tcp");
  if (!table) {
    if (asked) return PeerSocket{};
    return Error("sock_diag: " + asked.error().message() + "; " + table.error().message());
  }
  PeerSocket found = peer_socket_in_table(*table, ends, false);
  if (found.found) return found;
  Result<std::string> table6 = read_whole("/proc/net/tcp6");
  if (table6) return peer_socket_in_table(*table6, ends, true);
  return found;
}

}  // namespace vostrelin::inspector
