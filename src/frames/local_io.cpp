#include "frames/local_io.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "support/error.h"

namespace vostrelin::frames {
namespace {

using namespace asio::experimental::awaitable_operators;

// Bytes handed to one write at most, so that the queue learns of progress
// while a large backlog goes out.
constexpr size_t WRITE_BATCH_BYTES = 256 * 1024;
// Datagrams sent to a local UDP socket before its reading direction gets a
// turn: the answers arrive on the same socket, whose receive buffer holds
// a few hundred, so a burst would otherwise overflow it.
constexpr size_t SENDS_PER_TURN = 64;

enum class LocalError { WriteZero = 1, TooSlow, TooSlowDatagrams };

class LocalErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "vostrelin.local"; }
  std::string message(int code) const override {
    switch (static_cast<LocalError>(code)) {
      case LocalError::WriteZero:
        return "write zero";
      case LocalError::TooSlow:
        return std::string(TOO_SLOW_STREAM);
      case LocalError::TooSlowDatagrams:
        return std::string(TOO_SLOW_DATAGRAMS);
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

// Waits until `socket` may take more, has finished connecting (or has an
// error to report), or until the tunnel has given the connection up: then
// `too_slow`.
template <class Socket>
awaitable<std::error_code> wait_writable(Socket& socket, LocalQueue& queue, std::error_code too_slow) {
  auto writable = socket.async_wait(Socket::wait_write, as_tuple_awaitable);
  auto first = std::move(writable) || queue.until_given_up();
  std::variant<std::tuple<asio::error_code>, bool> woke = co_await std::move(first);
  if (woke.index() == 0) co_return std::get<0>(std::get<0>(woke));
  if (std::get<1>(woke)) co_return too_slow;
  co_return asio::error::operation_aborted;
}

// What take() found, as the writing direction ends: success at the end of
// the input, the verdict of the judge, or a stop.
std::error_code end_of_take(Take took, std::error_code too_slow) {
  if (took == Take::End) return {};
  if (took == Take::GivenUp) return too_slow;
  return asio::error::operation_aborted;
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

uint64_t UnreadProbe::unread(int fd) {
  // Bytes sent and not yet acknowledged are in the local service's receive
  // queue already (or read): only those never sent are counted here, so
  // that none counts twice.
  int unsent = 0;
  uint64_t held = ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0 ? static_cast<uint64_t>(unsent) : 0;
  return held + peer_receive_queue(fd).value_or(0);
}

std::optional<uint64_t> UnreadProbe::peer_receive_queue(int fd) {
  sockaddr_in ours{}, theirs{};
  socklen_t size = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &size) != 0 || ours.sin_family != AF_INET) {
    return std::nullopt;
  }
  size = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &size) != 0) return std::nullopt;
  // The local service's socket, named as it sees itself: its address is
  // our peer's.
  TcpEnds ends{theirs.sin_addr.s_addr, ntohs(theirs.sin_port), ours.sin_addr.s_addr, ntohs(ours.sin_port)};
  Result<std::optional<TcpSocketState>> looked = diag_.look(ends);
  if (!looked || !*looked) return std::nullopt;
  return (*looked)->receive_queue;
}

std::error_code too_slow_error() { return local_error(LocalError::TooSlow); }
std::error_code too_slow_datagrams_error() { return local_error(LocalError::TooSlowDatagrams); }
bool is_too_slow(const std::error_code& ec) { return ec == too_slow_error() || ec == too_slow_datagrams_error(); }

LocalStream::LocalStream(const asio::any_io_executor& executor, QueueConsumer queue)
    : queue_(std::move(queue)), socket_(executor) {}

LocalStream::~LocalStream() {
  // The judge no longer looks at a socket about to close.
  queue_->watch_socket(-1);
  // An input the service did not end is never left to look complete. (A
  // socket that closes as it is destroyed lingers no more, whatever it was
  // told: the reset is a close of its own.)
  if (!input_ended_) reset();
}

awaitable<std::error_code> LocalStream::connect(uint16_t port) {
  asio::error_code ec;
  socket_.open(asio::ip::tcp::v4(), ec);
  // Non-blocking from the start: the connect returns at once and the
  // socket's later reads and writes need no switch of mode.
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) co_return ec;
  const int fd = socket_.native_handle();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    if (errno != EINPROGRESS) co_return errno_code(errno);
    // Over loopback the kernel has nearly always finished the handshake (or
    // had it refused) by the time connect returns; only a connect still
    // under way waits.
    pollfd done{fd, POLLOUT, 0};
    if (::poll(&done, 1, 0) != 1) {
      std::error_code waited = co_await wait_writable(socket_, *queue_, too_slow_error());
      if (waited) co_return waited;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) co_return errno_code(error);
  }
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  queue_->watch_socket(fd);
  co_return std::error_code();
}

void LocalStream::end_input() {
  input_ended_ = true;
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void LocalStream::reset() {
  reset_ = true;
  queue_->watch_socket(-1);
  asio::error_code ignored;
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

namespace {

// How the writing direction ends, once the queue has no more for it (`ec`
// success: the input is complete; else why it stopped): what
// write_to_local returns.
std::error_code end_writing(LocalStream& stream, std::error_code ec) {
  if (!ec) {
    stream.end_input();
    return {};
  }
  stream.queue().abandon();
  // The reading direction has ended the connection and said why, or the
  // session has stopped.
  if (stream.was_reset() || is_stop(ec)) return {};
  if (is_too_slow(ec)) stream.reset();
  return ec;
}

}  // namespace

awaitable<std::error_code> write_to_local(LocalStream& stream, const std::function<void(size_t)>& item_written) {
  LocalQueue& queue = stream.queue();
  asio::ip::tcp::socket& socket = stream.socket();
  std::vector<std::string> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    batch.clear();
    Take took = co_await queue.take(batch, WRITE_BATCH_BYTES);
    if (took != Take::Items) co_return end_writing(stream, end_of_take(took, too_slow_error()));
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
        std::error_code waited = co_await wait_writable(socket, queue, too_slow_error());
        if (waited) co_return end_writing(stream, waited);
        continue;
      }
      if (ec) co_return end_writing(stream, ec);
      if (n == 0) co_return end_writing(stream, write_zero_error());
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
  std::vector<std::string> batch;
  size_t since_turn = 0;
  for (;;) {
    batch.clear();
    Take took = co_await queue.take(batch, WRITE_BATCH_BYTES);
    if (took != Take::Items) co_return end_of_take(took, too_slow_datagrams_error());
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
          std::error_code waited = co_await wait_writable(socket, queue, too_slow_datagrams_error());
          if (waited) co_return waited;
          continue;
        }
        queue.written(datagram.size());
        if (ec) co_return ec;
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

}  // namespace vostrelin::frames
