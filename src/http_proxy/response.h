// What the tunnel reads of a local response, which it relays unchanged:
// the status code of its final head for the trace line and the records,
// where it ends (the next response on the connection answers the next
// request), the response head recorded once and the rest as body records;
// and the answers the tunnel gives itself, when nothing accepts the local
// connection or a request cannot be forwarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_proxy/exchange.h"
#include "http_proxy/records.h"
#include "support/http_chunked.h"

namespace vostrelin::http_proxy {

// The status code of a head is looked for in this many of its first bytes.
inline constexpr size_t STATUS_WINDOW_BYTES = 64;
// Heads are looked for in this many first bytes of a response and the read
// that crosses them; a response head without its blank line by then is
// recorded as it stands.
inline constexpr size_t RESPONSE_HEAD_RECORD_LIMIT = 65536;

// The code of the status line at the start of bytes: the field after the
// first space, up to the next space or the line end, one optional "+" and
// digits up to 65535, whatever bytes the rest of the line holds. Nothing
// without a whole line, or for a field that does not read.
std::optional<uint16_t> parse_status_code(std::string_view bytes);

// A head with this status is followed by another head of the same
// response: 100 to 199, except 101, which switches protocols.
constexpr bool is_interim_status(uint16_t code) { return code >= 100 && code <= 199 && code != 101; }

// The client's own answer with this status to a request with this method:
// 504 when nothing accepts the local connection, 400 to a request it
// cannot read, 431 to a head over its bounds, 503 to a head the session has
// no room left to hold (any other status is taken for 504). A small page of the same make for each: the head with the
// page's Content-Length and "Connection: close", then the page; for HEAD
// the head alone, since an answer to HEAD has no content.
std::string own_answer(uint16_t status, std::string_view method);

// How the body of a response ends, read from its final head and from the
// request it answers.
struct ResponseFraming {
  enum class Body {
    None,        // the head is the whole response
    Length,      // Content-Length bytes
    Chunked,     // chunked, to its last chunk and trailer
    UntilClose,  // whatever comes until the local service ends the connection
  };
  Body body = Body::UntilClose;
  uint64_t length = 0;  // Body::Length
};

// The framing of a response with this status and final head (its status
// line first) to a request with this method: no body after HEAD, 1xx, 204
// and 304; the rest of the connection after 101 and after a 2xx to
// CONNECT; chunked when the last transfer coding is chunked, else until
// the close when there are any; then Content-Length (until the close when
// its values do not read as one length); and until the close without.
ResponseFraming response_framing(uint16_t status, std::string_view head, std::string_view method);

// Follows one response read by read: counts its bytes, reads the status of
// its final head, passing over interim heads, finds where the response
// ends, and records everything up to the end of the final head once as
// the head and the rest as body, under the request's record id.
class ResponseTracker {
 public:
  // The response to `request`; without one (bytes no request waits for)
  // it is read like the answer to a GET. Nothing is recorded without a
  // sink.
  explicit ResponseTracker(RecordSink* records, const ForwardedRequest* request = nullptr);

  // The next bytes of the local connection: how many of them belong to
  // this response, all of them unless it ends within them.
  size_t take(std::string_view bytes);
  // The response has ended, by its framing or by the connection's end: a
  // head still unrecorded is recorded as it is, then "end".
  void finish();

  // Its framing says it is whole.
  bool complete() const { return complete_; }
  // The final head's status; 0 while none has been read, and for a status
  // line that does not read.
  uint16_t status() const { return status_; }
  uint64_t total() const { return total_; }

 private:
  // Reads heads from the start of bytes: how many bytes the heads take,
  // all of them while the final head goes on.
  size_t read_heads(std::string_view bytes);
  // Reads the current head's status line from the start of bytes, which
  // continue the head; true once its status is known.
  bool read_status_line(std::string_view bytes);
  // Where the current head ends in bytes, which continue it from `from`:
  // the offset just past its blank line, or npos. Reads each byte once.
  size_t find_head_end(std::string_view bytes, size_t from);
  // The head part of the response is over: `head_end` bytes of the read
  // belong to it, and the framing of what follows is known.
  void close_head(std::string_view bytes, size_t head_end);
  // Body bytes: how many belong to the response.
  size_t read_body(std::string_view bytes);

  RecordSink* records_;
  std::string record_id_;
  std::string method_;
  bool takes_rest_ = false;
  uint16_t status_ = 0;
  // Still reading heads: set until the final head has ended or the head
  // limit has passed.
  bool in_head_ = true;
  // The current head's status line has been read.
  bool line_read_ = false;
  // The current head is interim: another head follows it.
  bool interim_ = false;
  // The current head's first bytes, for its status line.
  std::string window_;
  // What the current head's current line holds so far, carried across
  // reads: lines end with CR LF or a bare LF, as in request heads, and a
  // line with nothing before its end ends the head.
  enum class Line { Empty, Cr, Text };
  Line line_ = Line::Empty;
  // The response's bytes while its head part lasts and goes on past a
  // read, and where in them the current head begins.
  std::string head_;
  size_t head_start_ = 0;
  ResponseFraming framing_;
  uint64_t body_left_ = 0;  // Body::Length
  ChunkedReader chunked_;   // Body::Chunked
  bool complete_ = false;
  uint64_t total_ = 0;
};

// The responses read from one id's local connection, in order, each paired
// with the request it answers (exchange.h): as each ends, its trace line
// and its "end" record. Bytes that come while no request waits for an
// answer are relayed but belong to no request: they get no trace line and
// no records.
class ResponseStream {
 public:
  ResponseStream(std::shared_ptr<Exchange> exchange, RecordSink* records)
      : exchange_(std::move(exchange)), records_(records) {}

  // One read of the local connection. False when it is not to be relayed:
  // the id's answers are over.
  bool take(std::string_view bytes);
  // The read's frame has gone out: what the client owes now.
  Exchange::Owed sent() { return exchange_->sent(current_.has_value()); }
  // The local connection has ended, or never came: the response under way
  // ends with what came, then each request left unanswered ends with none
  // (status 0, 0 bytes).
  Exchange::Ending finish();

 private:
  void end_current();

  std::shared_ptr<Exchange> exchange_;
  RecordSink* records_;
  std::optional<ForwardedRequest> request_;  // what the response under way answers
  std::optional<ResponseTracker> current_;
};

// The trace line and the "end" record of a request that got no answer.
void end_unanswered(const ForwardedRequest& request, RecordSink* records);
// The same for every request an ending hands over, the refused one too:
// nothing will answer them now.
void end_unanswered(const Exchange::Ending& ending, RecordSink* records);

}  // namespace vostrelin::http_proxy
