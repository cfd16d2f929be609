// The request table of an HTTP session: one RequestState per request id
// the service has opened, from its Open to its Close; an id carries the
// requests of one public connection, one after another. The server reader
// is the only task that creates, fills and closes entries; an id's own
// task removes its entry (by its serial) only when it gives the id up (a
// failed write to the local connection, a stall).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frames/connection_table.h"
#include "frames/local_queue.h"
#include "http_proxy/exchange.h"
#include "support/http_chunked.h"
#include "support/http_head.h"

namespace vostrelin::http_proxy {

enum class RequestPhase {
  ReadingHeaders,  // reading the head of the id's next request
  BufferingBody,   // collecting a body that the body rules will rewrite
  ForwardingBody,  // a forwarded request's body, read to its end as it goes
  Streaming,       // past a request that asks for an upgrade: bytes go as they come
  Stopped,         // a request was refused or its body unreadable: nothing more is read
};

// A body held back, in the pieces it came in: a frame's bytes are kept as
// they came, and small ones gathered into pieces of a fixed size, so the
// body grows without ever being copied and takes no more memory than it
// holds (a buffer grown by copies would leave a trail of freed ones the
// allocator keeps).
struct HeldBody {
  std::vector<std::string> pieces;
  size_t size = 0;    // the bytes held
  size_t memory = 0;  // the heap memory of the pieces
};

struct RequestState {
  RequestState() = default;
  explicit RequestState(std::shared_ptr<frames::Backlog> backlog) : held(std::move(backlog)) {}

  // ReadingHeaders: the bytes of a head that has not ended with the frame
  // that brought them (a head read whole from one frame is never copied
  // here); BufferingBody: the head.
  std::string head_buf;
  HttpHeadReader head_reader;
  // BufferingBody: the body bytes received so far.
  HeldBody body;
  // The memory head_buf and body take, counted against the session's
  // bound for bytes waiting for the local side.
  frames::BacklogCharge held;
  // The id's latest request, for its trace line and its records.
  std::string method;
  std::string path;
  std::string record_id;
  uint32_t requests = 0;  // requests begun under the id
  // The way into the id's local connection, set when its first request is
  // forwarded. Dropping it (Close, a new Open of the id, removal) ends the
  // connection's input: what is queued is written, then the sending
  // direction of the local connection is shut down.
  frames::QueueProducer local_writer;
  // Shared with the local connection's task from then on: the requests
  // waiting for their answers.
  std::shared_ptr<Exchange> exchange;
  bool has_body_rules = false;
  RequestPhase phase = RequestPhase::ReadingHeaders;
  // BufferingBody and ForwardingBody: the body's framing, as the head
  // reader read it. Sized: the length (BufferingBody) or what is left of it
  // (ForwardingBody); chunked: `chunked` finds its end.
  bool chunked_body = false;
  uint64_t body_length = 0;
  ChunkedReader chunked;
  // BufferingBody: the request asks for an upgrade, so what follows its
  // body streams.
  bool upgrade_after_body = false;
  // The client has answered "100 Continue" itself: the request leaves
  // without its Expect line.
  bool continue_sent = false;

  uint64_t serial = 0;
};

using RequestMap = frames::ConnectionTable<RequestState>;

}  // namespace vostrelin::http_proxy
