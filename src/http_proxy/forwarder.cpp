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

std::string write_failed(std::string_view id, std::string_view why) {
  return "reqId=" + std::string(id) + ": ошибка записи в local: " + std::string(why) + "\n";
}

// The records of the session's requests, when the session records.
std::optional<RecorderSink> sink_for(const HttpSession& session) {
  if (!session.recorder) return std::nullopt;
  return RecorderSink(*session.recorder);
}

// The request held back in a state the service has ended, if any, ends
// unanswered.
void end_held_back_request(RequestState& state, const HttpSession& session) {
  std::optional<RecorderSink> sink = sink_for(session);
  std::optional<ForwardedRequest> held = end_held_back(state, sink ? &*sink : nullptr);
  if (held) end_unanswered(*held, sink ? &*sink : nullptr);
}

// Answers the request with the client's own page for its status, recorded
// like a response: the trace line, the response records, then the page (its
// head alone for HEAD) as one "MESG." frame for the id and the close.
awaitable<void> send_own_answer(const std::string& id, const RefusedRequest& answered, const HttpSession& session,
                                frames::FrameSender frame_tx) {
  const ForwardedRequest& request = answered.request;
  std::string response = own_answer(answered.status, request.method);
  print_trace(answered.status, request.method, request.path, response.size());
  if (session.recorder) {
    size_t head_size = response.find("\r\n\r\n") + 4;
    session.recorder->res_headers(request.record_id, answered.status, std::string_view(response).substr(0, head_size));
    // Nothing is recorded for the empty rest of a HEAD answer.
    session.recorder->res_body(request.record_id, std::string_view(response).substr(head_size));
    session.recorder->end(request.record_id, answered.status, response.size());
  }
  // The writer has ended: the session is over.
  if (!co_await frame_tx.send(frames::data_frame(id, response))) co_return;
  co_await frame_tx.send(frames::http_close_frame(id));
}

// The local port refused the connection: the first request is answered
// with the 504 page, and any after it get no answer.
awaitable<void> answer_gateway_timeout(const RequestJob& job, const std::error_code& ec) {
  write_stderr("reqId=" + job.id + ": не удалось подключиться к :" + std::to_string(job.session->local_port) +
               " — " + ec.message() + "\n");
  std::optional<ForwardedRequest> first;
  job.exchange->begin_answer(first);
  if (first) {
    // Built apart: g++ 12 destroys a braced temporary inside co_await twice
    // (support/README.md).
    RefusedRequest answered{std::move(*first), 504};
    co_await send_own_answer(job.id, answered, *job.session, job.frame_tx);
  } else {
    frames::FrameSender frame_tx = job.frame_tx;
    co_await frame_tx.send(frames::http_close_frame(job.id));
  }
  // The page closes the connection: nothing after the first request is
  // answered.
  std::optional<RecorderSink> sink = sink_for(*job.session);
  end_unanswered(job.exchange->end(), sink ? &*sink : nullptr);
}

// The end of the responses, however they ended: the response under way and
// the requests left unanswered end, a refused request whose turn has come
// gets its page, and "HTPC." closes the id, unless the server reader has
// closed it already.
awaitable<void> end_response(const RequestJob& job, ResponseStream& responses) {
  Exchange::Ending ending = responses.finish();
  if (ending.refused) {
    co_await send_own_answer(job.id, *ending.refused, *job.session, job.frame_tx);
    co_return;
  }
  if (ending.closed) co_return;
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
  std::optional<RecorderSink> sink = sink_for(*job.session);
  ResponseStream responses(job.exchange, sink ? &*sink : nullptr);
  frames::FrameSender frame_tx = job.frame_tx;
  auto make_frame = [&](std::string_view bytes) {
    // Past the answers' end (the client has answered and closed the id)
    // nothing more is relayed.
    return responses.take(bytes) ? frames::data_frame(job.id, bytes) : std::string();
  };
  // What the client owes once a response has gone out: its own
  // "100 Continue", or a refused request's page, which ends the id and the
  // reading of the local connection.
  auto after_send = [&]() -> awaitable<bool> {
    Exchange::Owed owed = responses.sent();
    if (owed.continue_now && !co_await frame_tx.send(frames::data_frame(job.id, CONTINUE_ANSWER))) co_return false;
    if (!owed.refused) co_return true;
    co_await send_own_answer(job.id, *owed.refused, *job.session, job.frame_tx);
    co_return false;
  };
  auto on_end = [&](frames::ReadEnd end) -> awaitable<void> {
    if (end.how == frames::ReadEnd::Failed) {
      write_stderr("reqId=" + job.id + ": ошибка чтения от local: " + end.error.message() + "\n");
    }
    co_await end_response(job, responses);
  };
  co_await frames::read_from_local(stream, frame_tx, make_frame, on_end, after_send);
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
      std::optional<RecorderSink> sink = sink_for(*job.session);
      ResponseStream nothing(job.exchange, sink ? &*sink : nullptr);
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
  std::optional<RecorderSink> sink = sink_for(*session);
  RecordSink* records = sink ? &*sink : nullptr;
  ChunkOutcome out;
  RequestState gone;  // destroyed after the lock is released
  std::shared_ptr<frames::LocalQueue> queue;
  // What the client answers itself once the lock is released.
  bool continue_now = false;
  bool refuse_now = false;
  std::vector<ForwardedRequest> unanswered;
  // The server reader's loop: a request's task runs elsewhere, so its
  // connect and close never hold up the frames of every other request.
  asio::any_io_executor reader = co_await asio::this_coro::executor;
  // The reader's own work on the id runs under the table's lock; the only
  // other user of the table is a request task removing its own entry.
  session->request_map.with([&](RequestMap::Map& map) {
    auto it = map.find(id);
    // Never opened, closed, or removed: the bytes are dropped.
    if (it == map.end()) return;
    RequestState& state = it->second;
    out = advance_request(state, id, std::move(payload), *session->rules, records);
    // Requests that nothing will answer: their bytes are dropped.
    bool dropping = false;
    for (ChunkOutcome::Step& step : out.steps) {
      if (step.request) {
        bool first = !state.exchange;
        if (first) state.exchange = std::make_shared<Exchange>(session->backlog);
        // Told to the response side before its bytes go, so that its
        // answer finds it waiting.
        Exchange::Forwarded forwarded = state.exchange->forward(*step.request);
        if (forwarded == Exchange::Forwarded::NoRoom) {
          // Refused in its turn, and nothing after it read.
          out.messages.push_back(stop_for_room(state, id));
          out.refused = RefusedRequest{std::move(*step.request), 503};
          out.continue_owed = false;
          out.input_ended = false;
          break;
        }
        dropping = forwarded == Exchange::Forwarded::Over;
        if (dropping) unanswered.push_back(std::move(*step.request));
        if (first) {
          // The id's first request: its task starts, and its head and
          // body are the first bytes the task writes.
          queue = std::make_shared<frames::LocalQueue>(session->backlog);
          state.local_writer = frames::QueueProducer(queue);
          RequestJob job{id, state.serial, state.exchange, frame_tx, session};
          session->tasks->spawn(worker_strand_apart_from(reader),
                                request_task(std::move(job), frames::QueueConsumer(queue)));
        }
      }
      if (dropping) continue;
      queue = state.local_writer.queue();
      // A queue whose task has ended (a 504 answer, a failed write) drops
      // the bytes.
      if (queue && !queue->push(step.bytes)) queue.reset();
    }
    if (out.continue_owed) continue_now = !state.exchange || state.exchange->owe_continue();
    if (out.input_ended) state.local_writer.release();
    if (out.refused) {
      Exchange::Turn turn = state.exchange ? state.exchange->refuse(*out.refused) : Exchange::Turn::Now;
      if (turn == Exchange::Turn::Over) unanswered.push_back(out.refused->request);
      if (turn == Exchange::Turn::Now) {
        // Answered and closed at once: the id is done with.
        refuse_now = true;
        gone = std::move(state);
        map.erase(it);
      }
    }
  });
  for (const std::string& message : out.messages) write_stderr(message);
  for (const ForwardedRequest& request : unanswered) end_unanswered(request, records);
  if (continue_now) co_await frame_tx.send(frames::data_frame(id, CONTINUE_ANSWER));
  if (refuse_now) {
    co_await send_own_answer(id, *out.refused, *session, frame_tx);
    co_return Result<void>();
  }
  if (queue && queue->over_bound()) co_await queue->wait_for_room();
  co_return Result<void>();
}

awaitable<Result<void>> handle_server_message(frames::ServerMessage message, frames::FrameSender& frame_tx,
                                              const std::shared_ptr<HttpSession>& session) {
  if (frames::Open* open = std::get_if<frames::Open>(&message)) {
    RequestState fresh(session->backlog);
    fresh.has_body_rules = session->rules->has_body_rules;
    fresh.serial = session->request_map.next_serial();
    RequestState replaced;
    session->request_map.with([&](RequestMap::Map& map) {
      RequestState& entry = map[open->id];
      replaced = std::move(entry);
      entry = std::move(fresh);
    });
    // Earlier requests under the id: their input ends here, while their
    // responses still go out under the same id; one held back ends.
    end_held_back_request(replaced, *session);
    co_return Result<void>();
  }
  if (frames::Close* close = std::get_if<frames::Close>(&message)) {
    RequestState closed = session->request_map.take(close->id);
    end_held_back_request(closed, *session);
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
