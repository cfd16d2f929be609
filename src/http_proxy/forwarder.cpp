#include "http_proxy/forwarder.h"

#include <asio/strand.hpp>

#include <functional>
#include <utility>
#include <variant>

#include "frames/local_io.h"
#include "http_proxy/records.h"
#include "http_proxy/response.h"
#include "http_proxy/trace.h"
#include "support/output.h"

namespace vostrelin::http_proxy {
namespace {

using Action = ChunkOutcome::Action;

std::string write_failed(std::string_view id, std::string_view why) {
  return "reqId=" + std::string(id) + ": ошибка записи в local: " + std::string(why) + "\n";
}

// The request's records, when the session records.
std::optional<RecorderSink> sink_for(const HttpSession& session, const std::string& id) {
  if (!session.recorder) return std::nullopt;
  return RecorderSink(*session.recorder, id);
}

// Answers the request with the client's own page for status, recorded like
// a response: the trace line, the response records, then the page (its head
// alone for HEAD) as one "MESG." frame and the close.
awaitable<void> send_own_answer(const std::string& id, uint16_t status, const std::string& method,
                                const std::string& path, const HttpSession& session, frames::FrameSender frame_tx) {
  std::string response = own_answer(status, method);
  print_trace(status, method, path, response.size());
  if (session.recorder) {
    size_t head_size = response.find("\r\n\r\n") + 4;
    session.recorder->res_headers(id, status, std::string_view(response).substr(0, head_size));
    // Nothing is recorded for the empty rest of a HEAD answer.
    session.recorder->res_body(id, std::string_view(response).substr(head_size));
    session.recorder->end(id, status, response.size());
  }
  // The writer has ended: the session is over.
  if (!co_await frame_tx.send(frames::data_frame(id, response))) co_return;
  co_await frame_tx.send(frames::http_close_frame(id));
}

// The local port refused the connection: the request is answered with the
// 504 page.
awaitable<void> answer_gateway_timeout(const RequestJob& job, const std::error_code& ec) {
  write_stderr("reqId=" + job.id + ": не удалось подключиться к :" + std::to_string(job.session->local_port) +
               " — " + ec.message() + "\n");
  co_await send_own_answer(job.id, 504, job.method, job.path, *job.session, job.frame_tx);
}

// The end of a response, however it ended: the trace line, the "end"
// record and "HTPC.".
awaitable<void> end_response(const RequestJob& job, ResponseTracker& response) {
  print_trace(response.status(), job.method, job.path, response.total());
  response.finish();
  frames::FrameSender frame_tx = job.frame_tx;
  // A failed send means the writer has ended; the session is over anyway.
  co_await frame_tx.send(frames::http_close_frame(job.id));
}

// The request, queue to socket (head and body first), until its input
// ends; then the sending direction is shut down (frames::write_to_local).
awaitable<void> send_request(frames::LocalStream& stream, const RequestJob& job) {
  std::function<void(size_t)> nothing = [](size_t) {};
  std::error_code ec = co_await frames::write_to_local(stream, nothing);
  if (!ec) co_return;
  write_stderr(write_failed(job.id, ec.message()));
  job.session->request_map.remove_own(job.id, job.serial);
}

}  // namespace

awaitable<void> relay_response(frames::LocalStream& stream, const RequestJob& job) {
  std::optional<RecorderSink> sink = sink_for(*job.session, job.id);
  ResponseTracker response(sink ? &*sink : nullptr);
  frames::FrameSender frame_tx = job.frame_tx;
  auto make_frame = [&](std::string_view bytes) {
    response.take(bytes);
    return frames::data_frame(job.id, bytes);
  };
  auto on_end = [&](frames::ReadEnd end) -> awaitable<void> {
    if (end.how == frames::ReadEnd::Failed) {
      write_stderr("reqId=" + job.id + ": ошибка чтения от local: " + end.error.message() + "\n");
    }
    co_await end_response(job, response);
  };
  co_await frames::read_from_local(stream, frame_tx, make_frame, on_end);
}

awaitable<void> request_task(RequestJob job, frames::QueueConsumer queue) {
  frames::LocalStream stream(co_await asio::this_coro::executor, std::move(queue));
  std::error_code ec = co_await stream.connect(job.session->local_port);
  if (ec) {
    if (frames::is_stop(ec)) co_return;
    stream.queue().abandon();
    if (frames::is_too_slow(ec)) {
      write_stderr(write_failed(job.id, ec.message()));
      job.session->request_map.remove_own(job.id, job.serial);
      std::optional<RecorderSink> sink = sink_for(*job.session, job.id);
      ResponseTracker nothing(sink ? &*sink : nullptr);
      co_await end_response(job, nothing);
      co_return;
    }
    co_await answer_gateway_timeout(job, ec);
    co_return;
  }
  co_await frames::both_directions(send_request(stream, job), relay_response(stream, job));
}

awaitable<Result<void>> process_request_chunk(std::string id, std::string payload, frames::FrameSender& frame_tx,
                                              const std::shared_ptr<HttpSession>& session) {
  std::optional<RecorderSink> sink = sink_for(*session, id);
  RecordSink* records = sink ? &*sink : nullptr;
  ChunkOutcome out;
  RequestState gone;  // destroyed after the lock is released
  std::shared_ptr<frames::LocalQueue> queue;
  // The server reader's loop: a request's task runs elsewhere, so its
  // connect and close never hold up the frames of every other request.
  asio::any_io_executor reader = co_await asio::this_coro::executor;
  // The reader's own work on the request runs under the table's lock; the
  // only other user of the table is a request task removing its own entry.
  session->request_map.with([&](RequestMap::Map& map) {
    auto it = map.find(id);
    // Never opened, closed, or removed: the bytes are dropped.
    if (it == map.end()) return;
    RequestState& state = it->second;
    out = advance_request(state, id, std::move(payload), *session->rules, records);
    switch (out.action) {
      case Action::None:
        break;
      case Action::Refuse:
        gone = std::move(state);
        map.erase(it);
        break;
      case Action::Forward: {
        // Head and body are the first bytes the request's task writes.
        queue = std::make_shared<frames::LocalQueue>(session->backlog);
        queue->push(out.head);
        if (!out.body.empty()) queue->push(out.body);
        state.local_writer = frames::QueueProducer(queue);
        RequestJob job{id, state.serial, state.method, state.path, frame_tx, session};
        session->tasks->spawn(worker_strand_apart_from(reader),
                              request_task(std::move(job), frames::QueueConsumer(queue)));
        break;
      }
      case Action::Push:
        queue = state.local_writer.queue();
        // A queue whose task has ended (a 504 answer, a failed write)
        // drops the bytes.
        if (queue && !queue->push(out.body)) queue.reset();
        break;
    }
  });
  for (const std::string& message : out.messages) write_stderr(message);
  if (!out.interim.empty()) co_await frame_tx.send(frames::data_frame(id, out.interim));
  if (out.action == Action::Refuse) {
    co_await send_own_answer(id, out.refusal, gone.method, gone.path, *session, frame_tx);
    co_return Result<void>();
  }
  if (queue && queue->over_bound()) co_await queue->wait_for_room();
  co_return Result<void>();
}

awaitable<Result<void>> handle_server_message(frames::ServerMessage message, frames::FrameSender& frame_tx,
                                              const std::shared_ptr<HttpSession>& session) {
  if (frames::Open* open = std::get_if<frames::Open>(&message)) {
    RequestState fresh;
    fresh.head_buf.reserve(2048);
    fresh.has_body_rules = session->rules->has_body_rules;
    fresh.serial = session->request_map.next_serial();
    RequestState replaced;
    session->request_map.with([&](RequestMap::Map& map) {
      RequestState& entry = map[open->id];
      replaced = std::move(entry);
      entry = std::move(fresh);
    });
    // An earlier request under the id: its input ends here, while its
    // response still goes out under the same id.
    co_return Result<void>();
  }
  if (frames::Close* close = std::get_if<frames::Close>(&message)) {
    session->request_map.take(close->id);
    co_return Result<void>();
  }
  if (frames::Data* data = std::get_if<frames::Data>(&message)) {
    co_return co_await process_request_chunk(std::move(data->id), std::move(data->payload), frame_tx, session);
  }
  co_return Result<void>();
}

awaitable<void> run(asio::ip::tcp::socket service, uint16_t local_port, std::vector<Rule> rules,
                    std::shared_ptr<inspector::Recorder> recorder, std::optional<std::string> inspector_line) {
  write_stdout("HTTP режим: проброс HTTP трафика на локальный порт " + std::to_string(local_port) + " (правил: " +
               std::to_string(rules.size()) + ")\n");
  if (inspector_line) write_stdout(*inspector_line + "\n");

  auto session = std::make_shared<HttpSession>();
  session->local_port = local_port;
  // Compiled once: every request of the session uses the same rules.
  session->rules = std::make_shared<const SessionRules>(std::move(rules));
  session->recorder = std::move(recorder);

  frames::Mode mode = frames::mode_for(frames::HTTP_TAGS, session, &handle_server_message);
  co_await frames::forward(std::move(service), std::move(mode));
}

}  // namespace vostrelin::http_proxy
