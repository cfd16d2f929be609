// The HTTP forwarder: every request the service relays is rewritten by the
// session's rules and sent over a local TCP connection to 127.0.0.1 at the
// local port, one connection per id, which carries the id's requests one
// after another as a keep-alive connection does; the responses stream back
// unchanged.
//
// The server reader does the pure work of each request (collects and
// parses the head, holds a body back for the body rules, rewrites and
// records it) and never waits for a local connection. Once an id's first
// request is forwarded, its head and body, then everything forwarded after
// them, wait in the id's queue, in frame order, and a task of its own on
// its own loop owns its local socket: it connects (or answers with the 504
// page) and writes the queue, while it relays the responses as "MESG."
// frames from the connect on, pairs each with its request (exchange.h),
// and finally closes the id with "HTPC.". One local service that accepts
// or reads slowly holds up no other id and no PING, but while the
// session's queues are full (frames/local_queue.h).
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "frames/forwarder.h"
#include "frames/frame.h"
#include "frames/local_io.h"
#include "frames/local_queue.h"
#include "frames/session_tasks.h"
#include "http_proxy/request_machine.h"
#include "http_proxy/request_table.h"
#include "inspector/recorder.h"
#include "rules/rule.h"
#include "support/error.h"
#include "support/runtime.h"

namespace vostrelin::http_proxy {

// What the handler and the request tasks of one HTTP session share.
struct HttpSession {
  uint16_t local_port = 0;
  std::shared_ptr<const SessionRules> rules;
  std::shared_ptr<inspector::Recorder> recorder;  // absent when nothing is recorded
  std::shared_ptr<frames::SessionTasks> tasks;    // request tasks are started here
  // The bytes waiting in all the session's local queues.
  std::shared_ptr<frames::Backlog> backlog = std::make_shared<frames::Backlog>();
  RequestMap request_map;
};

// Acts on one frame from the service (PING and PONG are answered before
// it): Open makes a fresh request, Close ends its input, Data goes to
// process_request_chunk.
awaitable<Result<void>> handle_server_message(frames::ServerMessage message, frames::FrameSender& frame_tx,
                                              const std::shared_ptr<HttpSession>& session);

// One "MESG." payload for request id. Waits only while the session's queues
// are full.
awaitable<Result<void>> process_request_chunk(std::string id, std::string payload, frames::FrameSender& frame_tx,
                                              const std::shared_ptr<HttpSession>& session);

// What a request task starts with.
struct RequestJob {
  std::string id;
  uint64_t serial = 0;
  // The id's requests as they are forwarded, and their answers.
  std::shared_ptr<Exchange> exchange;
  frames::FrameSender frame_tx;
  std::shared_ptr<HttpSession> session;
};

// The request task: connects to the local port (a refused connection is
// answered with the 504 page), then writes the id's queue (its first
// request's head and body first) until its input ends, while
// relay_response relays the responses from the connect on. A failed write
// ends the writing only: the responses still go out. The local service
// reads an ordinary end of the input only when the service closed the id;
// an id given up on (too slow, a failed read or write) or cut by the end
// of the session ends its local connection with a reset.
awaitable<void> request_task(RequestJob job, frames::QueueConsumer queue);

// The responses of an id's requests, read from the id's connection until
// the local service ends it (or the id is given up): each read goes out as
// one "MESG." frame at once, and each response, as it ends, gets its trace
// line and its "end" record; then the requests left unanswered get theirs,
// and "HTPC." ends the id. Answers the client owes itself (a
// "100 Continue", a refused request's page) go out in their turn.
awaitable<void> relay_response(frames::LocalStream& stream, const RequestJob& job);

// Prints the mode line (and the inspector address line when there is one),
// then forwards until the service connection ends.
awaitable<void> run(asio::ip::tcp::socket service, uint16_t local_port, std::vector<Rule> rules,
                    std::shared_ptr<inspector::Recorder> recorder, std::optional<std::string> inspector_line);

}  // namespace vostrelin::http_proxy
