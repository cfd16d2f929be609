// The request table of an HTTP session: one RequestState per request id
// the service has opened, from its Open to its Close. The server reader is
// the only task that creates, fills and closes entries; a request's own
// task removes its entry (by its serial) only when it gives the request up
// (a failed write to the local connection, a stall).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frames/connection_table.h"
#include "frames/local_queue.h"
#include "support/http_chunked.h"

namespace vostrelin::http_proxy {

enum class RequestPhase {
  ReadingHeaders,  // collecting the head
  BufferingBody,   // collecting a body that the body rules will rewrite
  Streaming,       // forwarded: later bytes go to the local connection
};

struct RequestState {
  // ReadingHeaders: every byte received so far; BufferingBody: the head.
  std::string head_buf;
  // BufferingBody: the body bytes received so far.
  std::string body_buf;
  // From the request line, for the trace line.
  std::string method;
  std::string path;
  // The way into the request's local connection, set when the request is
  // forwarded. Dropping it (Close, a new Open of the id, removal) ends the
  // request's input: what is queued is written, then the sending direction
  // of the local connection is shut down.
  frames::QueueProducer local_writer;
  bool has_body_rules = false;
  RequestPhase phase = RequestPhase::ReadingHeaders;
  // BufferingBody: the body's length, as the head reader read it; absent
  // for a chunked body, whose end `chunked` finds.
  std::optional<uint64_t> declared_length;
  ChunkedReader chunked;
  // The client has answered "100 Continue" itself: the request leaves
  // without its Expect line.
  bool continue_sent = false;

  uint64_t serial = 0;
};

using RequestMap = frames::ConnectionTable<RequestState>;

}  // namespace vostrelin::http_proxy
