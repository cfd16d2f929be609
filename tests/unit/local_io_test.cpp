// When the writing direction of a local connection gives it up as stalled:
// only while the server reader waits for room that its queue takes, only
// once its local side has taken nothing for the stall limit, judged by what
// the kernel takes (a reader that takes a little at a time is no stall),
// and with the clock running from when the local side stopped, not from
// when the wait began. A connect that does not finish counts the same way.
#include "frames/local_io.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "frames/local_queue.h"
#include "support/runtime_fixture.h"
#include "support/socket_pair.h"

namespace vostrelin::frames {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto LIMIT = 400ms;

class LocalWriting : public test::RuntimeTest {
 protected:
  LocalWriting() { ::setenv("VOSTRELIN_TEST_STALL_MS", std::to_string(LIMIT.count()).c_str(), 1); }
  ~LocalWriting() override { ::unsetenv("VOSTRELIN_TEST_STALL_MS"); }

  // Runs write_queue over `socket` on the socket's own loop.
  std::future<std::error_code> write(std::shared_ptr<LocalQueue> queue, asio::ip::tcp::socket& socket) {
    socket.non_blocking(true);
    auto task = [](std::shared_ptr<LocalQueue> q, asio::ip::tcp::socket& s) -> awaitable<std::error_code> {
      co_return co_await write_queue(*q, s, [](size_t) {});
    };
    return asio::co_spawn(socket.get_executor(), task(std::move(queue), socket), asio::use_future);
  }

  // The server reader's wait for room in `queue`, as a future.
  std::future<void> reader_waits(std::shared_ptr<LocalQueue> queue) {
    auto task = [](std::shared_ptr<LocalQueue> q) -> awaitable<void> { co_await q->wait_for_room(); };
    return asio::co_spawn(worker_strand(), task(std::move(queue)), asio::use_future);
  }

  // The reader comes to wait for `queue`, past its bound, whose local side
  // stopped taking bytes long ago: the writer gives the connection up at
  // once, which ends the wait.
  void expect_given_up_once_waited_for(std::shared_ptr<LocalQueue> queue, std::future<std::error_code>& writer) {
    Clock::time_point wait_began = Clock::now();
    std::future<void> waiting = reader_waits(queue);
    ASSERT_EQ(writer.wait_for(5 * LIMIT), std::future_status::ready);
    EXPECT_LT(Clock::now() - wait_began, LIMIT / 2);
    EXPECT_EQ(writer.get(), stalled_error());
    queue->abandon();
    EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
  }
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 7);
  return s;
}

TEST_F(LocalWriting, StalledOnlyWhenNothingIsTakenWhileTheReaderWaits) {
  enum class Peer { NeverReads, ReadsALittleAtATime };
  struct Case {
    const char* name;
    Peer peer;
    bool reader_waits;
    bool stalled;
  } cases[] = {
      {"never reads, the reader waits", Peer::NeverReads, true, true},
      {"takes a little at a time, the reader waits", Peer::ReadsALittleAtATime, true, false},
      {"never reads, nobody waits", Peer::NeverReads, false, false},
  };
  const std::string sent = pattern(8 << 20);
  for (const Case& c : cases) {
    test::SocketPair pair = test::socket_pair();
    auto backlog = std::make_shared<Backlog>();
    // Past its bound once the bytes are queued, unless nobody waits.
    auto queue = std::make_shared<LocalQueue>(backlog, c.reader_waits ? 64 * 1024 : sent.size());
    std::string bytes = sent;
    ASSERT_TRUE(queue->push(bytes));
    std::future<void> waiting;
    if (c.reader_waits) waiting = reader_waits(queue);
    Clock::time_point start = Clock::now();
    std::future<std::error_code> writer = write(queue, pair.ours);
    std::string received;
    if (c.peer == Peer::ReadsALittleAtATime) {
      // Far less a turn than the kernel needs drained before it reports
      // the socket writable again.
      while (Clock::now() - start < 4 * LIMIT && received.size() < sent.size() * 3 / 4) {
        received += test::peer_read(pair.peer, 32768);
        std::this_thread::sleep_for(LIMIT / 16);
      }
    }
    if (c.stalled) {
      ASSERT_EQ(writer.wait_for(10 * LIMIT), std::future_status::ready) << c.name;
      EXPECT_GE(Clock::now() - start, LIMIT) << c.name;
      EXPECT_EQ(writer.get(), stalled_error()) << c.name;
      queue->abandon();
      continue;
    }
    // Still writing after four stall limits.
    EXPECT_EQ(writer.wait_for(c.peer == Peer::NeverReads ? 4 * LIMIT : 0ms), std::future_status::timeout) << c.name;
    EXPECT_GE(Clock::now() - start, 4 * LIMIT) << c.name;
    // Everything is taken in the end, in order.
    queue->close();
    received += test::peer_read(pair.peer, sent.size() - received.size());
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_EQ(writer.get(), std::error_code()) << c.name;
    EXPECT_TRUE(received == sent) << c.name;
    if (c.reader_waits) {
      EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready) << c.name;
    }
  }
}

// Ten connections that stopped at once hold the reader up one stall limit
// in all: one whose local side stopped long before the reader came to wait
// for it is given up at once.
TEST_F(LocalWriting, StallClockRunsFromWhenTheLocalSideStopped) {
  test::SocketPair pair = test::socket_pair();
  auto backlog = std::make_shared<Backlog>();
  const std::string sent = pattern(8 << 20);
  auto queue = std::make_shared<LocalQueue>(backlog, sent.size());
  std::string bytes = sent;
  ASSERT_TRUE(queue->push(bytes));  // at its bound: nobody waits
  std::future<std::error_code> writer = write(queue, pair.ours);
  EXPECT_EQ(writer.wait_for(3 * LIMIT), std::future_status::timeout);
  // Past its bound now: what the kernel took has left the queue.
  std::string more(sent.size() - queue->waiting() + 1, 'y');
  ASSERT_TRUE(queue->push(more));
  expect_given_up_once_waited_for(queue, writer);
}

// A local side that stopped taking bytes while the input paused: its clock
// keeps the start it had at the last write the kernel took whole, so once
// the reader waits for it, it is given up at once.
TEST_F(LocalWriting, StallClockKeepsItsStartAcrossAPauseInTheInput) {
  test::SocketPair pair = test::socket_pair();
  auto backlog = std::make_shared<Backlog>();
  const size_t bound = 1 << 20;
  auto queue = std::make_shared<LocalQueue>(backlog, bound);
  std::string first = "hello";
  ASSERT_TRUE(queue->push(first));
  std::future<std::error_code> writer = write(queue, pair.ours);
  for (int i = 0; i < 200 && queue->waiting() > 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(queue->waiting(), 0u);
  // While the writer waits for input, the kernel's buffers fill up behind
  // its back and the local side reads nothing. The kernel may still make a
  // little room of its own during the pause: that is filled too.
  auto fill = [&pair] {
    const std::string filler(65536, 'f');
    for (int full = 0; full < 2;) {
      if (::send(pair.ours.native_handle(), filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
        full = 0;
      } else {
        ++full;
        std::this_thread::sleep_for(20ms);
      }
    }
  };
  fill();
  std::this_thread::sleep_for(2 * LIMIT);
  fill();
  std::string more(bound + 1, 'y');
  ASSERT_TRUE(queue->push(more));
  expect_given_up_once_waited_for(queue, writer);
}

// A listener whose queue of connections is full and which never accepts:
// a connect to it does not finish.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Connections that fill the queue, then one more that waits.
    for (int i = 0; i < 2; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_[i] = c;
    }
    std::this_thread::sleep_for(50ms);
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int fillers_[2] = {-1, -1};
  uint16_t port_ = 0;
};

TEST_F(LocalWriting, ConnectThatDoesNotFinishStallsOnlyWhileTheReaderWaits) {
  FullListener listener;
  for (bool waited : {false, true}) {
    auto backlog = std::make_shared<Backlog>();
    auto queue = std::make_shared<LocalQueue>(backlog, 1);
    std::string bytes = "hello";
    ASSERT_TRUE(queue->push(bytes));
    std::future<void> waiting;
    if (waited) waiting = reader_waits(queue);
    asio::ip::tcp::socket socket(worker_strand());
    auto task = [](std::shared_ptr<LocalQueue> q, asio::ip::tcp::socket& s, uint16_t port)
        -> awaitable<std::error_code> { co_return co_await connect_local(s, port, *q); };
    std::future<std::error_code> connected =
        asio::co_spawn(socket.get_executor(), task(queue, socket, listener.port()), asio::use_future);
    if (!waited) {
      EXPECT_EQ(connected.wait_for(3 * LIMIT), std::future_status::timeout);
      // Ends with the session's stop.
      asio::post(socket.get_executor(), [&] { socket.close(); });
      ASSERT_EQ(connected.wait_for(5s), std::future_status::ready);
      EXPECT_NE(connected.get(), stalled_error());
      continue;
    }
    ASSERT_EQ(connected.wait_for(10 * LIMIT), std::future_status::ready);
    EXPECT_EQ(connected.get(), stalled_error());
    queue->abandon();
    EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace vostrelin::frames
