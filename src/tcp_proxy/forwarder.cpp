#include "tcp_proxy/forwarder.h"

#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "frames/local_io.h"
#include "support/output.h"

namespace vostrelin::tcp_proxy {
namespace {

void write_failed(const std::string& id, const std::error_code& ec) {
  write_stderr("Ошибка записи в локальное подключение " + id + ": " + ec.message() + "\n");
}

// The service's bytes, queue to socket, until the queue ends; then the
// sending direction is shut down (frames::write_to_local).
awaitable<void> to_local(const std::string& id, uint64_t serial, frames::LocalStream& stream, TcpSession& session) {
  frames::ByteCounters& counters = *session.counters;
  // Named: g++ 12 mishandles a temporary inside co_await (support/README.md).
  std::function<void(size_t)> count = [&counters](size_t n) {
    counters.to_local += n;
    counters.print_stats();
  };
  std::error_code ec = co_await frames::write_to_local(stream, count);
  if (!ec) co_return;
  write_failed(id, ec);
  session.connections.remove_own(id, serial);
}

}  // namespace

awaitable<void> local_connection_task(std::string id, uint64_t serial, frames::QueueConsumer queue,
                                      frames::FrameSender frame_tx, std::shared_ptr<TcpSession> session) {
  frames::LocalStream stream(co_await asio::this_coro::executor, std::move(queue));
  std::error_code ec = co_await stream.connect(session->local_port);
  if (ec) {
    if (frames::is_stop(ec)) co_return;
    stream.queue().abandon();
    if (frames::is_too_slow(ec)) {
      write_failed(id, ec);
    } else {
      write_stderr("Не удалось подключиться к локальному порту " + std::to_string(session->local_port) + ": " +
                   ec.message() + "\n");
    }
    co_await frame_tx.send(frames::tcp_close_frame(id));
    session->connections.remove_own(id, serial);
    co_return;
  }
  // The local service's bytes, socket to frames, until its end of stream
  // (or until the writing direction gives the connection up); then "TCPC.".
  auto make_frame = [&id, &counters = *session->counters](std::string_view bytes) {
    counters.from_local += bytes.size();
    counters.print_stats();
    return frames::data_frame(id, bytes);
  };
  auto on_end = [&id, serial, &frame_tx, &session](frames::ReadEnd end) -> awaitable<void> {
    if (end.how == frames::ReadEnd::Failed) {
      write_stderr("Ошибка чтения от локального подключения " + id + ": " + end.error.message() + "\n");
    }
    co_await frame_tx.send(frames::tcp_close_frame(id));
    // Removing the entry ends the input: what is queued still goes out.
    session->connections.remove_own(id, serial);
  };
  co_await frames::both_directions(to_local(id, serial, stream, *session),
                                   frames::read_from_local(stream, frame_tx, make_frame, on_end));
}

awaitable<Result<void>> handle_server_message(frames::ServerMessage message, frames::FrameSender& frame_tx,
                                              const std::shared_ptr<TcpSession>& session) {
  if (frames::Open* open = std::get_if<frames::Open>(&message)) {
    auto queue = std::make_shared<frames::LocalQueue>(session->backlog);
    uint64_t serial = session->connections.next_serial();
    // The earlier connection of a reopened id: its input ends when this
    // goes, with the function.
    LocalConnection replaced;
    session->connections.with([&](auto& map) {
      LocalConnection& entry = map[open->id];
      replaced = std::move(entry);
      entry.to_local = frames::QueueProducer(queue);
      entry.serial = serial;
    });
    session->tasks->spawn(local_connection_task(open->id, serial, frames::QueueConsumer(queue), frame_tx, session));
    co_return Result<void>();
  }
  if (frames::Close* close = std::get_if<frames::Close>(&message)) {
    session->connections.take(close->id);
    co_return Result<void>();
  }
  if (frames::Data* data = std::get_if<frames::Data>(&message)) {
    std::shared_ptr<frames::LocalQueue> queue;
    session->connections.with([&](auto& map) {
      if (auto it = map.find(data->id); it != map.end()) queue = it->second.to_local.queue();
    });
    // Unknown ids drop their bytes, as do connections that have failed.
    if (!queue || !queue->push(data->payload)) co_return Result<void>();
    if (queue->over_bound()) co_await queue->wait_for_room();
    co_return Result<void>();
  }
  co_return Result<void>();
}

awaitable<void> run(asio::ip::tcp::socket service, uint16_t local_port) {
  write_stdout("TCP режим: проброс TCP трафика на локальный порт " + std::to_string(local_port) + "\n");
  auto session = std::make_shared<TcpSession>();
  session->local_port = local_port;
  session->counters = std::make_shared<frames::ByteCounters>();
  write_stdout(frames::stats_lines(0, 0));

  frames::Mode mode = frames::mode_for(frames::TCP_TAGS, session, &handle_server_message);
  co_await frames::forward(std::move(service), std::move(mode));
}

}  // namespace vostrelin::tcp_proxy
