/*
 * Thin POSIX wrappers for loopback sockets, bounded sends, readiness waits, per-thread CPU time
 * and small-stack threads. Each socket helper returns a descriptor or -1, and closes the socket if
 * a later step fails. Both send_all overloads share one non-blocking send loop and differ only in
 * how long it may keep waiting. A spawned thread gets its body through a heap copy that the thread
 * frees itself.
 */
#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace vostrelin::bench {

namespace {
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}
}  // namespace

// `port` is in-out: 0 lets the kernel pick a free port, and getsockname writes the chosen one
// back, e.g. 0 in, 41237 out.
int bind_loopback(int type, uint16_t& port, int backlog) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  // Only stream sockets listen; a datagram socket is just bound.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, backlog) != 0)) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int udp_connected(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {
// Sends every byte; while the peer has no room, waits for it as long as
// `wait_ms()` says (at most 100 ms at a time), giving up when it says 0.
template <class WaitMs>
bool send_waiting(int fd, const void* data, size_t size, WaitMs wait_ms) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error (false) instead of SIGPIPE.
    // MSG_DONTWAIT makes a full buffer return EAGAIN, so the wait policy gets consulted.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    // EAGAIN, EINTR and a zero-byte send fall through to the wait below.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const long long wait = wait_ms();
    if (wait <= 0) return false;
    pollfd pf{fd, POLLOUT, 0};
    ::poll(&pf, 1, static_cast<int>(std::min<long long>(wait, 100)));
  }
  return true;
}
}  // namespace

bool send_all(int fd, const void* data, size_t size, Clock::time_point deadline) {
  return send_waiting(fd, data, size, [&] {
    // Goes to zero or negative once the deadline has passed, which ends the send with false.
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  });
}

bool send_all(int fd, const void* data, size_t size, const std::atomic<bool>& stop) {
  // Keeps polling in 100 ms steps until `stop` is set.
  return send_waiting(fd, data, size, [&] { return stop.load() ? 0LL : 100LL; });
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd pf{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&pf, 1, static_cast<int>(timeout.count()));
    // An interrupted poll restarts with the full timeout.
    if (r < 0 && errno == EINTR) continue;
    // Both a timeout (0) and a poll error (-1) give false.
    return r > 0;
  }
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void large_buffers(int fd, int bytes) {
  // The forcing variants need privileges; the plain ones are capped by the
  // system's limits, which is still the most we can have.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  // Each direction falls back on its own, so one may be forced and the other capped.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

namespace {
void* run_body(void* arg) {
  // Owns the heap copy made by spawn_small_thread, freeing it when the body returns.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}
}  // namespace

unsigned long spawn_small_thread(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t{};
  // A heap copy, because the thread entry takes only a void*; run_body frees it.
  auto* arg = new std::function<void()>(std::move(body));
  if (pthread_create(&t, &attr, run_body, arg) != 0) {
    delete arg;
    // 0 marks a failed start, and join_thread then does nothing.
    t = 0;
  }
  pthread_attr_destroy(&attr);
  return static_cast<unsigned long>(t);
}

void join_thread(unsigned long handle) {
  if (handle != 0) pthread_join(static_cast<pthread_t>(handle), nullptr);
}

}  // namespace vostrelin::bench
