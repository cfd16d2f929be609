#include "frames/local_io.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "frames/session_tasks.h"
#include "support/build_settings.h"
#include "support/error.h"

namespace vostrelin::frames {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Bytes handed to one write at most, so that the queue learns of progress
// while a large backlog goes out.
constexpr size_t WRITE_BATCH_BYTES = 256 * 1024;
// Datagrams sent to a local UDP socket before its reading direction gets a
// turn: the answers arrive on the same socket, whose receive buffer holds
// a few hundred, so a burst would otherwise overflow it.
constexpr size_t SENDS_PER_TURN = 64;

enum class LocalError { WriteZero = 1, Stalled, StalledDatagrams };

class LocalErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "vostrelin.local"; }
  std::string message(int code) const override {
    switch (static_cast<LocalError>(code)) {
      case LocalError::WriteZero:
        return "write zero";
      case LocalError::Stalled:
        return std::string(STALLED_STREAM);
      case LocalError::StalledDatagrams:
        return std::string(STALLED_DATAGRAMS);
    }
    return "local error";
  }
};

std::error_code local_error(LocalError code) {
  static const LocalErrorCategory category;
  return {static_cast<int>(code), category};
}

// The error of a write that accepted no bytes.
std::error_code write_zero_error() { return local_error(LocalError::WriteZero); }

// What the writing direction has seen of its local side taking bytes.
struct Progress {
  Clock::time_point since = Clock::now();  // the last time it was seen taking some
  // The socket's send queue when last looked at; none since the last write.
  std::optional<size_t> unsent;

  void wrote() {
    since = Clock::now();
    unsent.reset();
  }
  // The send queue shrinking means the local side has taken bytes. The
  // first look after a write only notes where the queue stands: a socket
  // that takes nothing of a write after a pause in the input has taken
  // nothing during the pause either (whatever it took would have made
  // room), so the clock keeps its start at that write.
  void look(int fd) {
    int n = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return;
    if (unsent && static_cast<size_t>(n) < *unsent) since = Clock::now();
    unsent = static_cast<size_t>(n);
  }
};

// Returns true once the local side has taken nothing for the stall limit
// while the reader waits for room that `queue` takes; false when stopped.
// `fd` is the socket to look at, or -1 while it connects.
awaitable<bool> stall_watch(LocalQueue& queue, Progress& progress, int fd) {
  const Clock::duration limit = local_stall_limit();
  // Looked at often enough that a wait the reader begins is seen soon.
  const Clock::duration tick = std::max<Clock::duration>(limit / 20, std::chrono::milliseconds(10));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(tick);
    auto [ec] = co_await timer.async_wait(as_tuple_awaitable);
    if (ec) co_return false;
    progress.look(fd);
    if (Clock::now() - progress.since >= limit && queue.waited_for()) co_return true;
  }
}

// Waits until `socket` may take more, has finished connecting (or has an
// error to report), or until it has stalled: then `stalled`. `fd` is the
// socket to look at, or -1 while it connects.
template <class Socket>
awaitable<std::error_code> wait_writable(Socket& socket, LocalQueue& queue, Progress& progress, int fd,
                                         std::error_code stalled) {
  progress.look(fd);
  auto writable = socket.async_wait(Socket::wait_write, as_tuple_awaitable);
  auto watch = stall_watch(queue, progress, fd);
  auto first = std::move(writable) || std::move(watch);
  std::variant<std::tuple<asio::error_code>, bool> woke = co_await std::move(first);
  if (woke.index() == 0) co_return std::get<0>(std::get<0>(woke));
  if (std::get<1>(woke)) co_return stalled;
  co_return asio::error::operation_aborted;
}

}  // namespace

std::span<char> thread_read_buffer(size_t size) {
  // Never zero-filled: every read overwrites what it reports.
  thread_local std::unique_ptr<char[]> buffer;
  thread_local size_t capacity = 0;
  if (capacity < size) {
    buffer.reset(new char[size]);
    capacity = size;
  }
  return {buffer.get(), size};
}

std::error_code stalled_error() { return local_error(LocalError::Stalled); }
std::error_code stalled_datagrams_error() { return local_error(LocalError::StalledDatagrams); }
bool is_stalled(const std::error_code& ec) { return ec == stalled_error() || ec == stalled_datagrams_error(); }

awaitable<std::error_code> connect_local(asio::ip::tcp::socket& socket, uint16_t port, LocalQueue& queue) {
  asio::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  // Non-blocking from the start: the connect returns at once and the
  // socket's later reads and writes need no switch of mode.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return ec;
  const int fd = socket.native_handle();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) co_return std::error_code();
  if (errno != EINPROGRESS) co_return errno_code(errno);
  // Over loopback the kernel has nearly always finished the handshake (or
  // had it refused) by the time connect returns; only a connect still
  // under way waits, watched for a stall.
  pollfd done{fd, POLLOUT, 0};
  if (::poll(&done, 1, 0) != 1) {
    Progress progress;
    std::error_code waited = co_await wait_writable(socket, queue, progress, -1, stalled_error());
    if (waited) co_return waited;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  co_return error == 0 ? std::error_code() : errno_code(error);
}

awaitable<std::error_code> write_queue(LocalQueue& queue, asio::ip::tcp::socket& socket,
                                       const std::function<void(size_t)>& item_written) {
  Progress progress;
  std::vector<std::string> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    batch.clear();
    if (!co_await queue.take(batch, WRITE_BATCH_BYTES)) co_return std::error_code();
    size_t item = 0;    // the first item not yet written whole
    size_t offset = 0;  // bytes of it already written
    for (;;) {
      // Items written whole (empty ones at once) are reported in order.
      while (item < batch.size() && offset == batch[item].size()) {
        item_written(batch[item].size());
        ++item;
        offset = 0;
      }
      if (item == batch.size()) break;
      buffers.clear();
      buffers.push_back(asio::buffer(batch[item].data() + offset, batch[item].size() - offset));
      for (size_t i = item + 1; i < batch.size(); ++i) buffers.push_back(asio::buffer(batch[i]));
      // Written at once where the socket takes the bytes, so each count is
      // on the terminal before the local service can have answered it (the
      // reading direction runs on the same loop).
      asio::error_code ec;
      size_t n = socket.write_some(buffers, ec);
      if (ec == asio::error::would_block) {
        std::error_code waited = co_await wait_writable(socket, queue, progress, socket.native_handle(), stalled_error());
        if (waited) co_return waited;
        continue;
      }
      if (ec) co_return ec;
      if (n == 0) co_return write_zero_error();
      progress.wrote();
      queue.written(n);
      while (n > 0) {
        size_t step = std::min(n, batch[item].size() - offset);
        offset += step;
        n -= step;
        if (offset == batch[item].size() && n > 0) {
          item_written(batch[item].size());
          ++item;
          offset = 0;
        }
      }
    }
  }
}

awaitable<std::error_code> send_queue(LocalQueue& queue, asio::ip::udp::socket& socket,
                                      const std::function<void(size_t)>& datagram_sent) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  Progress progress;
  std::vector<std::string> batch;
  size_t since_turn = 0;
  for (;;) {
    batch.clear();
    if (!co_await queue.take(batch, WRITE_BATCH_BYTES)) co_return std::error_code();
    for (const std::string& datagram : batch) {
      if (++since_turn == SENDS_PER_TURN) {
        since_turn = 0;
        co_await asio::post(executor, use_awaitable);
      }
      // Sent at once where the socket takes it; a wait only when it cannot.
      for (;;) {
        asio::error_code ec;
        size_t n = socket.send(asio::buffer(datagram), 0, ec);
        if (ec == asio::error::would_block) {
          std::error_code waited = co_await wait_writable(socket, queue, progress, socket.native_handle(), stalled_datagrams_error());
          if (waited) co_return waited;
          continue;
        }
        queue.written(datagram.size());
        if (ec) co_return ec;
        progress.wrote();
        datagram_sent(n);
        break;
      }
    }
  }
}

awaitable<void> both_directions(awaitable<void> to_local, awaitable<void> from_local) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto group =
      asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(to_local), asio::experimental::deferred),
                                              asio::co_spawn(executor, std::move(from_local), asio::experimental::deferred));
  auto [order, first, second] = co_await group.async_wait(asio::experimental::wait_for_one_error(), use_awaitable);
  (void)order;
  for (const std::exception_ptr& ended : {first, second}) {
    if (!ended) continue;
    try {
      std::rethrow_exception(ended);
    } catch (const std::system_error& stopped) {
      if (!is_stop(stopped.code())) throw;
    }
  }
}

void reset_now(asio::ip::tcp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

void give_up(asio::ip::tcp::socket& socket, const std::error_code& write_error) {
  if (is_stalled(write_error)) {
    reset_now(socket);
    return;
  }
  // Reset on close, once the reading has ended.
  asio::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
}

}  // namespace vostrelin::frames
