// A local connection as the tunnel writes to it: what its local service has
// read (not what the kernels hold for it), the judge giving up one that
// reads too little while the tunnel waits, how the input ends (an ordinary
// end only when the service ended it, a reset otherwise), and a connect
// that does not finish.
#include "frames/local_io.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

constexpr auto WINDOW = 400ms;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 7);
  return s;
}

// A loopback listener that the test accepts from by hand.
class Listener {
 public:
  explicit Listener(int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  uint16_t port() const { return port_; }
  // The next connection, or -1 after the time-out.
  int accept(std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Reads up to `n` bytes (all there is when 0), at most `per_read` a read;
// how the input ended, if it did.
struct Read {
  std::string bytes;
  bool eof = false;
  bool reset = false;
};
Read read_from(int fd, size_t n, std::chrono::milliseconds timeout = 10s, size_t per_read = 65536) {
  Read r;
  std::string chunk(per_read, '\0');
  const Clock::time_point deadline = Clock::now() + timeout;
  while ((n == 0 || r.bytes.size() < n) && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    size_t want = n == 0 ? per_read : std::min(per_read, n - r.bytes.size());
    ssize_t got = ::recv(fd, chunk.data(), want, 0);
    if (got < 0 && errno == ECONNRESET) {
      r.reset = true;
      break;
    }
    if (got <= 0) {
      r.eof = true;
      break;
    }
    r.bytes.append(chunk.data(), static_cast<size_t>(got));
  }
  return r;
}

class LocalWriting : public test::RuntimeTest {
 protected:
  // A connection's task: connects its stream to `port` and writes the
  // queue to it until write_to_local ends. Stopped through `stop`.
  std::future<std::error_code> connect_and_write(std::shared_ptr<LocalQueue> queue, uint16_t port,
                                                 asio::cancellation_signal& stop) {
    auto task = [](std::shared_ptr<LocalQueue> q, uint16_t p) -> awaitable<std::error_code> {
      // A stop shows as an error where the task waits, or as the throw of
      // its next co_await.
      try {
        LocalStream stream(co_await asio::this_coro::executor, QueueConsumer(q));
        std::error_code ec = co_await stream.connect(p);
        if (ec) co_return ec;
        std::function<void(size_t)> nothing = [](size_t) {};
        ec = co_await write_to_local(stream, nothing);
        co_return ec;
      } catch (const std::system_error& e) {
        if (!is_stop(e.code())) throw;
      }
      co_return asio::error::operation_aborted;
    };
    loop_ = worker_strand();
    return asio::co_spawn(loop_, task(std::move(queue), port), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  }
  void stop(asio::cancellation_signal& signal) {
    asio::post(loop_, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  }

  // The server reader's wait for room in a full session, as a future.
  std::future<void> reader_waits(std::shared_ptr<LocalQueue> queue) {
    auto task = [](std::shared_ptr<LocalQueue> q) -> awaitable<void> { co_await q->wait_for_room(); };
    return asio::co_spawn(worker_strand(), task(std::move(queue)), asio::use_future);
  }

  asio::any_io_executor loop_;
};

// What a local service has not read is what waits for it in the two
// kernels, however the bytes are spread between them.
TEST_F(LocalWriting, UnreadIsWhatTheLocalServiceHasNotReadYet) {
  test::SocketPair pair = test::socket_pair();
  const int ours = pair.ours.native_handle();
  const int theirs = pair.peer.native_handle();
  const std::string sent = pattern(1 << 20);
  size_t written = 0;
  while (written < sent.size()) {
    ssize_t n = ::send(ours, sent.data() + written, sent.size() - written, MSG_DONTWAIT);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ASSERT_GT(written, 0u);
  UnreadProbe probe;
  auto unread_becomes = [&](uint64_t expected) {
    for (int i = 0; i < 100; ++i) {
      if (probe.unread(ours) == expected) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(unread_becomes(written)) << probe.unread(ours) << " of " << written;
  Read some = read_from(theirs, 100'000);
  ASSERT_EQ(some.bytes.size(), 100'000u);
  EXPECT_TRUE(unread_becomes(written - 100'000)) << probe.unread(ours) << " of " << written - 100'000;
  Read rest = read_from(theirs, written - 100'000);
  EXPECT_TRUE(unread_becomes(0)) << probe.unread(ours);
}

// A session full past its bound with one connection's bytes: its local
// service is given up once it has read too little over a window, counted
// by what it read, never by what the kernels took for it; one that reads
// enough is not.
TEST_F(LocalWriting, GivenUpForWhatItReadWhileTheTunnelWaits) {
  enum class Peer { NeverReads, ReadsFastThenStops, ReadsTwiceTheRate };
  struct Case {
    const char* name;
    Peer peer;
  } cases[] = {
      {"never reads: the bytes its kernels hold are not taken", Peer::NeverReads},
      {"reads fast, then stops", Peer::ReadsFastThenStops},
      {"reads at twice the least rate", Peer::ReadsTwiceTheRate},
  };
  const std::string sent = pattern(24 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    auto backlog = std::make_shared<Backlog>(256 * 1024, WINDOW);
    auto queue = std::make_shared<LocalQueue>(backlog);
    for (size_t at = 0; at < sent.size(); at += 65536) {
      std::string item = sent.substr(at, 65536);
      ASSERT_TRUE(queue->push(item));
    }
    asio::cancellation_signal stop_signal;
    std::future<std::error_code> writer = connect_and_write(queue, listener.port(), stop_signal);
    int peer = listener.accept();
    ASSERT_GE(peer, 0);
    std::future<void> waiting = reader_waits(queue);
    Clock::time_point stopped_reading = Clock::now();
    std::string received;
    if (c.peer == Peer::ReadsFastThenStops) {
      received = read_from(peer, 12 << 20).bytes;
      stopped_reading = Clock::now();
    }
    if (c.peer == Peer::ReadsTwiceTheRate) {
      // 2 MiB a second, 64 KiB at a time, for four windows.
      const size_t step = 65536;
      const auto every = std::chrono::microseconds(step * 1'000'000 / (2 * LOCAL_TAKE_RATE));
      for (Clock::time_point until = Clock::now() + 4 * WINDOW; Clock::now() < until;) {
        received += read_from(peer, step).bytes;
        std::this_thread::sleep_for(every);
      }
      EXPECT_EQ(writer.wait_for(0ms), std::future_status::timeout);
      queue->close();
      received += read_from(peer, 0, 20s).bytes;
      ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(writer.get(), std::error_code());
      EXPECT_TRUE(received == sent);
      EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
      ::close(peer);
      continue;
    }
    // One window after it stopped reading, or two when it stopped within a
    // window that its reading kept healthy, never more: what its kernels
    // took meanwhile counts for nothing.
    ASSERT_EQ(writer.wait_for(5 * WINDOW), std::future_status::ready);
    const auto after = Clock::now() - stopped_reading;
    EXPECT_EQ(writer.get(), too_slow_error());
    EXPECT_GE(after, WINDOW * 9 / 10);
    EXPECT_LT(after, c.peer == Peer::NeverReads ? WINDOW * 7 / 4 : WINDOW * 11 / 4);
    EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
    // Reset, not ended: a local service never reads a cut input as whole.
    Read rest = read_from(peer, 0, 10s);
    EXPECT_TRUE(rest.reset);
    EXPECT_FALSE(rest.eof);
    ::close(peer);
  }
}

// The input ends with an ordinary end of stream only when the service ended
// it; when the session stops first, the local service is reset.
TEST_F(LocalWriting, InputEndsWithAnEndOfStreamOnlyWhenTheServiceEndedIt) {
  struct Case {
    const char* name;
    bool service_ends;
  } cases[] = {{"the service ended the input", true}, {"the session stopped", false}};
  const std::string sent = pattern(100'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    auto backlog = std::make_shared<Backlog>(1 << 20, WINDOW);
    auto queue = std::make_shared<LocalQueue>(backlog);
    std::string bytes = sent;
    ASSERT_TRUE(queue->push(bytes));
    asio::cancellation_signal stop_signal;
    std::future<std::error_code> writer = connect_and_write(queue, listener.port(), stop_signal);
    int peer = listener.accept();
    ASSERT_GE(peer, 0);
    Read first = read_from(peer, sent.size());
    EXPECT_TRUE(first.bytes == sent);
    if (c.service_ends) {
      queue->close();
    } else {
      stop(stop_signal);
    }
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    std::error_code ended = writer.get();
    EXPECT_TRUE(!ended || (!c.service_ends && is_stop(ended))) << ended.message();
    Read rest = read_from(peer, 0, 5s);
    EXPECT_EQ(rest.bytes, "");
    EXPECT_EQ(rest.eof, c.service_ends);
    EXPECT_EQ(rest.reset, !c.service_ends);
    ::close(peer);
  }
}

// A listener whose queue of connections is full and which never accepts:
// a connect to it does not finish.
class FullListener {
 public:
  FullListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener_.port());
    // Connections that fill the queue, then one more that waits.
    for (int& c : fillers_) {
      c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
  }
  uint16_t port() const { return listener_.port(); }

 private:
  Listener listener_{0};
  int fillers_[2] = {-1, -1};
};

// A local service that does not accept takes nothing: its connection is
// given up like one that does not read, and only while the tunnel waits.
TEST_F(LocalWriting, ConnectThatDoesNotFinishIsGivenUpOnlyWhileTheTunnelWaits) {
  FullListener listener;
  for (bool waited : {false, true}) {
    SCOPED_TRACE(waited ? "the tunnel waits" : "nobody waits");
    auto backlog = std::make_shared<Backlog>(1, WINDOW);
    auto queue = std::make_shared<LocalQueue>(backlog);
    std::string bytes = "hello";
    ASSERT_TRUE(queue->push(bytes));
    std::future<void> waiting;
    if (waited) waiting = reader_waits(queue);
    asio::cancellation_signal stop_signal;
    std::future<std::error_code> connected = connect_and_write(queue, listener.port(), stop_signal);
    if (!waited) {
      EXPECT_EQ(connected.wait_for(3 * WINDOW), std::future_status::timeout);
      stop(stop_signal);
      ASSERT_EQ(connected.wait_for(5s), std::future_status::ready);
      EXPECT_TRUE(is_stop(connected.get()));
      continue;
    }
    ASSERT_EQ(connected.wait_for(5 * WINDOW), std::future_status::ready);
    EXPECT_EQ(connected.get(), too_slow_error());
    EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace vostrelin::frames
