// The inspector answers the account that runs the client alone: the
// program run as another user refuses this process (root, for it another
// account) with a page of its own and none of the recorded bytes, and
// answers a connection made by a program of its own account. The other way
// round, what the kernel's table says of a connection is read as the
// table's text too.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inspector/connection_owner.h"
#include "inspector/server.h"
#include "support/base64.h"
#include "support/fake_service.h"
#include "support/loopback.h"
#include "support/process.h"

namespace vostrelin {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr int NOBODY = 65534;

// What comes back for request on 127.0.0.1:port from a connection made by
// a child process running as user. The child makes system calls only, which
// is safe in the child of a process with threads.
std::string round_trip_as(int user, uint16_t port, const std::string& request) {
  std::vector<char> answer(1 << 20);
  int result[2];
  if (::pipe(result) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    ssize_t got = 0;
    if (::setgid(static_cast<gid_t>(user)) == 0 && ::setuid(static_cast<uid_t>(user)) == 0) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(port);
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        for (ssize_t n; got < static_cast<ssize_t>(answer.size()) &&
                        (n = ::recv(fd, answer.data() + got, answer.size() - static_cast<size_t>(got), 0)) > 0;) {
          got += n;
        }
      }
    }
    for (ssize_t at = 0, n; at < got && (n = ::write(result[1], answer.data() + at, static_cast<size_t>(got - at))) > 0;) {
      at += n;
    }
    ::_exit(0);
  }
  ::close(result[1]);
  std::string out;
  for (ssize_t n; (n = ::read(result[0], answer.data(), answer.size())) > 0;) out.append(answer.data(), static_cast<size_t>(n));
  ::close(result[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return out;
}

TEST(InspectorOwner, AnotherAccountGetsNoRecordedByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string bin = dir / "bin", home = dir / "home", sessions = home + "/.vostrelin/sessions";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(sessions);
  const std::string program = install_program(bin);
  write_file(home + "/vostrelin.key", "token\n");
  const std::string secret = "Authorization: Bearer s3cr3t-t0ken";
  const std::string id = "2025-03-14T09-26-53";
  write_file(sessions + "/" + id + ".jsonl",
             R"({"t":"session","ts":"2025-03-14T09:26:53+03:00","proto":"HTTP","hostname":"","local_port":8080,"remote_url":"https://x.example"})"
             "\n"
             R"({"t":"begin","req":"1","ts":"2025-03-14T09:26:54+03:00","method":"GET","path":"/private"})"
             "\n"
             R"({"t":"req_headers","req":"1","kind":"pre","b64":")" +
                 base64_encode("GET /private HTTP/1.1\r\n" + secret + "\r\n\r\n") + "\"}\n");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    ASSERT_EQ(::chown(entry.path().c_str(), NOBODY, NOBODY), 0);
  }
  ASSERT_EQ(::chown(home.c_str(), NOBODY, NOBODY), 0);
  ::chmod(bin.c_str(), 0755);

  FakeService service([](FakeConnection& conn) {
    if (play_handshake(conn, HandshakeScript{}).completed) conn.wait_closed(30s);
  });
  const uint16_t port = free_port();
  Process p({program, "HTTP", "8080"},
            {{"HOME", home},
             {"PATH", "/usr/bin:/bin"},
             {"VOSTRELIN_INSPECTOR_PORT", std::to_string(port)},
             {"VOSTRELIN_TEST_SERVICE_PORT", service.port_text()}},
            {}, NOBODY);
  ASSERT_TRUE(p.wait_for_stdout("Веб-инспектор: http://127.0.0.1:" + std::to_string(port) + "\n", 10s))
      << p.out() << p.err();

  // Root is another account for it: every address gets the client's own
  // page, before anything is read for it.
  const std::string forbidden = inspector::response_head(403, "text/html; charset=utf-8", inspector::OTHER_ACCOUNT_PAGE.size()) +
                                std::string(inspector::OTHER_ACCOUNT_PAGE);
  const std::vector<std::string> targets = {"/", "/s/" + id, "/s/" + id + "/r/1", "/logo.png", "/nowhere"};
  for (const std::string& target : targets) {
    std::string answer = round_trip(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(answer, forbidden) << target;
  }
  LoopbackClient huge(port);
  huge.send(std::string(70000, 'x'));
  EXPECT_EQ(huge.read_to_end(), forbidden);

  // Its own account is answered, the recorded head and all.
  std::string own = round_trip_as(NOBODY, port, "GET /s/" + id + "/r/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(own.substr(0, 17), "HTTP/1.1 200 OK\r\n") << own.substr(0, 200);
  EXPECT_NE(own.find(secret), std::string::npos);

  p.signal(SIGINT);
  ASSERT_TRUE(p.wait(10s));
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(p.err(), "");
}

TEST(InspectorOwner, KernelTableAsText) {
  // 127.0.0.1:40000 connected to 127.0.0.1:4040, in the byte order the
  // kernel writes (the address as the number it is in memory).
  char peer[9], local[9];
  uint32_t loopback = htonl(INADDR_LOOPBACK);
  std::snprintf(peer, sizeof peer, "%08X", loopback);
  std::snprintf(local, sizeof local, "%08X", loopback);
  inspector::ConnectionEnds ends{loopback, 4040, loopback, 40000};
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                             "inode\n";
  auto line = [](const std::string& from, const std::string& to, int uid, int inode) {
    return "   0: " + from + " " + to + " 01 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
           "        0 " + std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
  };
  const std::string v4_peer = std::string(peer) + ":9C40", v4_local = std::string(local) + ":0FC8";
  char mapped[33];
  std::snprintf(mapped, sizeof mapped, "0000000000000000%08X%08X", htonl(0xFFFF), loopback);
  const std::string v6_peer = std::string(mapped) + ":9C40", v6_local = std::string(mapped) + ":0FC8";
  struct Case {
    const char* name;
    std::string table;
    bool v6;
    inspector::PeerSocket want;
  } cases[] = {
      {"the peer's socket", header + line(v4_local, v4_peer, 0, 11) + line(v4_peer, v4_local, 1000, 12), false,
       {true, 1000, 12}},
      {"closed by its program", header + line(v4_peer, v4_local, 0, 0), false, {true, 0, 0}},
      {"only the accepted end", header + line(v4_local, v4_peer, 1000, 11), false, {}},
      {"an IPv6 socket on the mapped address", header + line(v6_peer, v6_local, 33, 7), true, {true, 33, 7}},
      {"empty", header, false, {}},
  };
  for (const Case& c : cases) {
    inspector::PeerSocket got = inspector::peer_socket_in_table(c.table, ends, c.v6);
    EXPECT_EQ(got.found, c.want.found) << c.name;
    EXPECT_EQ(got.uid, c.want.uid) << c.name;
    EXPECT_EQ(got.inode, c.want.inode) << c.name;
  }
}

// This process's own connection, as the kernel's socket diagnostics give
// it: its account, and a socket still held open.
TEST(InspectorOwner, OwnConnectionIsThisAccount) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  LoopbackClient client(ntohs(a.sin_port));
  int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  Result<inspector::ConnectionEnds> ends = inspector::connection_ends(accepted);
  ASSERT_TRUE(ends.ok()) << ends.error().describe();
  Result<inspector::PeerSocket> peer = inspector::peer_socket(*ends);
  ASSERT_TRUE(peer.ok()) << peer.error().describe();
  EXPECT_TRUE(peer->found);
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_NE(peer->inode, 0u);
  // The accepted end is not taken for the peer's.
  inspector::ConnectionEnds swapped{ends->peer_address, ends->peer_port, ends->local_address, ends->local_port};
  Result<inspector::PeerSocket> own = inspector::peer_socket(swapped);
  ASSERT_TRUE(own.ok());
  EXPECT_NE(own->inode, peer->inode);
  ::close(accepted);
  ::close(listener);
}

}  // namespace
}  // namespace vostrelin
