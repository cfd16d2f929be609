// Moving bytes between a local connection and the tunnel. The writing
// direction drains the connection's queue into its socket; the reading
// direction reads the socket once it is readable into the calling thread's
// buffer, from which the bytes are copied once, into the frame for the
// service. An idle connection holds no read buffer of its own.
//
// A connection is stalled once its local side has taken nothing for the
// stall limit while the server reader waits for room that its queue takes
// (local_queue.h). What the local side takes is judged by what the kernel
// accepts: a write that goes through, or the socket's send queue shrinking
// (SIOCOUTQ). Linux reports a socket writable only once a good part of its
// send buffer has drained, which a slow reader may take longer than the
// limit to do. The clock runs from when the local side stopped taking
// bytes, so a connection that stopped long before the reader came to wait
// for it is given up at once. Connecting counts the same way: a local
// service that does not accept holds its queue as one that does not read.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>

#include "frames/local_queue.h"
#include "support/runtime.h"

namespace vostrelin::frames {

// Bytes one read from a local TCP connection takes at most.
inline constexpr size_t LOCAL_READ_BYTES = 32768;
// Bytes one UDP datagram may hold.
inline constexpr size_t DATAGRAM_BYTES = 65535;

// Why the tunnel gave up on a local connection, or a local UDP socket, that
// took nothing for the stall limit while the tunnel waited for it.
inline constexpr std::string_view STALLED_STREAM = "локальная сторона не принимает данные";
inline constexpr std::string_view STALLED_DATAGRAMS = "локальный UDP-сокет не принимает датаграммы";

// The calling thread's read buffer, at least `size` bytes. Its bytes are
// valid until the caller next suspends; copy them out before any co_await.
std::span<char> thread_read_buffer(size_t size);

// The errors of a stalled connection and a stalled UDP socket, whose texts
// are STALLED_STREAM and STALLED_DATAGRAMS.
std::error_code stalled_error();
std::error_code stalled_datagrams_error();
bool is_stalled(const std::error_code& ec);

// Opens `socket` in non-blocking mode and connects it to 127.0.0.1 at
// `port`. Fails with stalled_error() when the connect has not finished
// within the stall limit while the reader waits for room in `queue`.
awaitable<std::error_code> connect_local(asio::ip::tcp::socket& socket, uint16_t port, LocalQueue& queue);

// Writes what `queue` hands out to `socket`, in order, until the queue ends
// (it is closed and drained, or the task is stopped): then success. After
// every item written whole, `item_written(its size)` runs, also for an
// empty item. Returns the first write error, or stalled_error(); the rest
// of the queue is left to the caller. The socket is in non-blocking mode.
awaitable<std::error_code> write_queue(LocalQueue& queue, asio::ip::tcp::socket& socket,
                                       const std::function<void(size_t)>& item_written);

// The same for a UDP socket: each item is one datagram, and
// `datagram_sent(its size)` runs after each. Stalls with
// stalled_datagrams_error().
awaitable<std::error_code> send_queue(LocalQueue& queue, asio::ip::udp::socket& socket,
                                      const std::function<void(size_t)>& datagram_sent);

// Runs the two directions of one connection side by side until both have
// ended. A direction that the stop of the task ends (its next wait throws)
// ends quietly.
awaitable<void> both_directions(awaitable<void> to_local, awaitable<void> from_local);

// The tunnel gives up on a local connection: it ends with a reset, never
// with an ordinary end of stream, so that the local service sees an error
// rather than an input that looks complete. reset_now() closes the socket
// at once; give_up() does so for a stall, which ends the reading too, and
// after any other failed write leaves the reset for the close that ends
// the reading.
void reset_now(asio::ip::tcp::socket& socket);
void give_up(asio::ip::tcp::socket& socket, const std::error_code& write_error);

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

}  // namespace vostrelin::frames
