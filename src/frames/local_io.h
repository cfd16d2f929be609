// Moving bytes between a local connection and the tunnel. The writing
// direction drains the connection's queue into its socket; the reading
// direction reads the socket once it is readable into the calling thread's
// buffer, from which the bytes are copied once, into the frame for the
// service. An idle connection holds no read buffer of its own.
//
// How a TCP connection ends says what its local service got. Its input ends
// with an ordinary end of stream only when the service ended it (the queue
// closed and drained); when the tunnel gives the connection up (the judge
// of local_queue.h, a failed read) or its session stops, it is reset, so
// the local service sees an error, never an input that looks complete.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "frames/forwarder.h"
#include "frames/local_queue.h"
#include "frames/session_tasks.h"
#include "support/runtime.h"
#include "support/sock_diag.h"

namespace vostrelin::frames {

// Bytes one read from a local TCP connection takes at most.
inline constexpr size_t LOCAL_READ_BYTES = 32768;
// Bytes one UDP datagram may hold.
inline constexpr size_t DATAGRAM_BYTES = 65535;

// Why the tunnel gave up on a local connection, or a local UDP socket, that
// took too little while the tunnel waited for room (local_queue.h).
inline constexpr std::string_view TOO_SLOW_STREAM = "локальная сторона не успевает принимать данные";
inline constexpr std::string_view TOO_SLOW_DATAGRAMS = "локальный UDP-сокет не успевает принимать датаграммы";

// The calling thread's read buffer, at least `size` bytes. Its bytes are
// valid until the caller next suspends; copy them out before any co_await.
std::span<char> thread_read_buffer(size_t size);

// The errors of a connection and a UDP socket given up as too slow, whose
// texts are TOO_SLOW_STREAM and TOO_SLOW_DATAGRAMS.
std::error_code too_slow_error();
std::error_code too_slow_datagrams_error();
bool is_too_slow(const std::error_code& ec);

// Looks at what local services have read of what was written to their
// connections. Their receive queues are read through sock_diag, as `ss`
// shows them, on a netlink socket the probe opens at its first look and
// closes when it goes: a look costs a few system calls. Where sock_diag
// cannot be had, what waits there counts as read.
class UnreadProbe {
 public:

  // Bytes written to the connected loopback socket `fd` that its local side
  // has not read: not yet sent by our kernel, or waiting unread in the
  // local service's receive queue.
  uint64_t unread(int fd);

 private:
  std::optional<uint64_t> peer_receive_queue(int fd);

  SockDiag diag_;
};

// One local TCP connection as the two directions of its task hold it: the
// socket, the queue the writing direction drains into it, and whether the
// tunnel has reset it. The direction that resets the connection says why;
// the other one, whose socket is then gone, ends without a word of its own.
// Both directions run on the task's loop, one step at a time. A connection
// whose input the service has not ended when the stream goes (the session
// stopped, however the task unwound) is reset.
class LocalStream {
 public:
  LocalStream(const asio::any_io_executor& executor, QueueConsumer queue);
  ~LocalStream();
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;

  asio::ip::tcp::socket& socket() { return socket_; }
  LocalQueue& queue() { return *queue_; }

  // Opens the socket in non-blocking mode and connects it to 127.0.0.1 at
  // `port`. Fails with too_slow_error() when the tunnel gives the
  // connection up before the connect has finished: a local service that
  // does not accept counts as one that takes nothing.
  awaitable<std::error_code> connect(uint16_t port);

  // The input is complete: the local service reads its end.
  void end_input();
  // Ends the connection at once with a reset.
  void reset();
  bool was_reset() const { return reset_; }

 private:
  QueueConsumer queue_;
  asio::ip::tcp::socket socket_;
  bool input_ended_ = false;
  bool reset_ = false;
};

// The writing direction of a local TCP connection: writes what the queue
// hands out, in order, calling item_written(its size) after every item
// written whole (also an empty one), until the input ends; then shuts the
// sending direction down. Returns the error to report: too slow (the
// connection is reset at once, which ends the reading too) or a failed
// write (the reading goes on, and the stream resets the connection as it
// goes); success when there is nothing to report: the input is complete,
// the session has stopped (the stream resets the connection as it goes),
// or the reading direction had already reset it and said why.
awaitable<std::error_code> write_to_local(LocalStream& stream, const std::function<void(size_t)>& item_written);

// The same for a UDP socket: each item is one datagram, and
// `datagram_sent(its size)` runs after each. Returns the first send error,
// too_slow_datagrams_error(), success at the queue's end, or
// operation_aborted when the task is stopped; the rest of the queue is left
// to the caller. The socket is in non-blocking mode.
awaitable<std::error_code> send_queue(LocalQueue& queue, asio::ip::udp::socket& socket,
                                      const std::function<void(size_t)>& datagram_sent);

// Runs the two directions of one connection side by side until both have
// ended. A direction that the stop of the task ends (its next wait throws)
// ends quietly.
awaitable<void> both_directions(awaitable<void> to_local, awaitable<void> from_local);

// Waits until `socket` has bytes, its end or an error, then reads once, at
// most LOCAL_READ_BYTES, into the calling thread's buffer and hands the
// bytes to take(bytes) before anything else can run on this thread; take
// copies what it keeps. Returns the read's error (eof at the end) or
// success. With `wait_first` it waits before it reads: a socket just
// connected has nothing to read yet, and a read would only find that out.
// Pass `take` as a named object: g++ 12 mishandles a lambda temporary
// inside a co_await expression (support/README.md).
template <class Take>
awaitable<asio::error_code> read_local(asio::ip::tcp::socket& socket, Take& take, bool wait_first = false) {
  for (bool wait = wait_first;; wait = true) {
    if (wait) {
      auto [waited] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, as_tuple_awaitable);
      if (waited) co_return waited;
    }
    std::span<char> buffer = thread_read_buffer(LOCAL_READ_BYTES);
    asio::error_code ec;
    size_t n = socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (ec != asio::error::would_block) {
      if (!ec) take(std::string_view(buffer.data(), n));
      co_return ec;
    }
  }
}

// How the reading direction of a local TCP connection ended.
struct ReadEnd {
  enum How {
    Eof,      // the local service ended what it sends
    Failed,   // a read failed (`error`); the connection has been reset
    Reset,    // the tunnel had reset the connection; the other direction has said why
  } how;
  asio::error_code error;
};

// For read_from_local: nothing to do after a frame has gone out.
struct NothingAfterSend {};

// The reading direction of a local TCP connection: reads until the local
// side ends, sending the frame make_frame(bytes) returns for each read into
// frame_tx (an empty one sends nothing); then co_awaits on_end(how it
// ended), unless the session has stopped (or its writer has ended), when
// nothing more is said. After each frame sent, co_awaits after_send() when
// one is given: false ends the reading there, without on_end. All are kept
// for as long as the direction runs.
template <class MakeFrame, class OnEnd, class AfterSend = NothingAfterSend>
awaitable<void> read_from_local(LocalStream& stream, FrameSender& frame_tx, MakeFrame make_frame, OnEnd on_end,
                                AfterSend after_send = {}) {
  std::string frame;
  auto take = [&](std::string_view bytes) { frame = make_frame(bytes); };
  for (bool first = true;; first = false) {
    asio::error_code ec = co_await read_local(stream.socket(), take, first);
    if (!ec) {
      if (frame.empty()) continue;
      if (!co_await frame_tx.send(std::move(frame))) co_return;
      if constexpr (!std::is_same_v<AfterSend, NothingAfterSend>) {
        if (!co_await after_send()) co_return;
      }
      continue;
    }
    if (is_stop(ec)) {
      // Stopped with the session, or the socket closed under the wait.
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
    ReadEnd end{ReadEnd::Failed, ec};
    if (stream.was_reset()) {
      end.how = ReadEnd::Reset;
    } else if (ec == asio::error::eof) {
      end.how = ReadEnd::Eof;
    } else {
      stream.reset();
    }
    co_await on_end(end);
    co_return;
  }
}

}  // namespace vostrelin::frames
