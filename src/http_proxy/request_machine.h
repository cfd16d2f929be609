// What the server reader does with the bytes of an id, without any socket.
// An id carries the requests of one public connection, one after another,
// and is read the way an HTTP/1.1 server reads a keep-alive connection:
// each head is read (and the rules applied to it), each body read to the
// end its head gives it (held back for the body rules when they apply),
// and the next request starts where the body ends. Only after a request
// that asks for an upgrade does the rest stream unread. The outcome says
// what is to be sent to the local service and what the client answers
// itself; the forwarder acts on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http_proxy/body_rules.h"
#include "http_proxy/exchange.h"
#include "http_proxy/records.h"
#include "http_proxy/request_table.h"
#include "rules/rule.h"

namespace vostrelin::http_proxy {

// Bytes a request head may take; one that has not ended within them is
// answered with 431.
inline constexpr size_t MAX_HEAD_BYTES = 65536;
// Bytes of body held back for the body rules at most (a chunked body
// counted as it comes, its chunk framing included). A longer body is
// forwarded as it comes, without the body rules.
inline constexpr size_t MAX_HELD_BODY_BYTES = size_t{16} << 20;

// The rules of one session, compiled when it starts.
struct SessionRules {
  SessionRules() = default;
  explicit SessionRules(std::vector<Rule> rules)
      : list(std::move(rules)), body(list), has_body_rules(has_body_rule(list)) {}

  std::vector<Rule> list;
  BodyRules body;
  bool has_body_rules = false;  // at least one BODY rule, whether or not it can act

 private:
  static bool has_body_rule(std::span<const Rule> rules) {
    for (const Rule& rule : rules) {
      if (rule.type == RuleType::BODY) return true;
    }
    return false;
  }
};

// How the body of a request is framed, read once from its head; every
// decision on the body follows this one reading.
enum class BodyFraming {
  None,     // neither Content-Length nor Transfer-Encoding: no body
  Length,   // Content-Length bytes
  Chunked,  // Transfer-Encoding: chunked, and no other coding
  Coded,    // chunked after other transfer codings
};

struct ParsedHead {
  std::string method;
  std::string path;
  size_t header_len = 0;  // the head through its blank line
  BodyFraming framing = BodyFraming::None;
  uint64_t content_length = 0;  // BodyFraming::Length; 0 otherwise
  bool is_websocket_upgrade = false;
  // An HTTP/1.1 request with an Upgrade field: the local service may
  // switch protocols after it, so nothing after it is read as requests.
  bool asks_upgrade = false;
  // "Expect: 100-continue" in an HTTP/1.1 request: the client waits for a
  // "100 Continue" before it sends the body.
  bool expects_continue = false;
};

// What the bytes a request has collected make of its head.
struct HeadReading {
  enum class Verdict {
    Partial,   // not all there yet: wait for more bytes
    Complete,  // head holds the request's head
    Refused,   // it can never become a request that may be forwarded
  };
  Verdict verdict = Verdict::Partial;
  // Complete: the head. Refused: the method and path, as far as they were
  // read.
  ParsedHead head;
  // Refused: the status of the answer (400, or 431 for a head over its
  // bounds) and why, for the user.
  uint16_t refusal = 0;
  std::string reason;
};

// Reads the request head at the start of bytes. A head that has not ended
// within MAX_HEAD_BYTES, or has more than REQUEST_HEAD_SLOTS header lines,
// is refused with 431; one that is not HTTP/1.x, or whose body's framing
// is unreadable or ambiguous (Content-Length values that are not plain
// digits or differ, Transfer-Encoding beside Content-Length, in HTTP/1.0
// or without chunked last), with 400: a local service might read such a
// body otherwise than the client does.
HeadReading parse_headers(std::string_view bytes);

// What the bytes of one "MESG." frame come to.
struct ChunkOutcome {
  // Bytes for the local connection, in order. A step that starts a
  // request carries it, its bytes being the request's head; the request is
  // to be told to the response side before its bytes go.
  struct Step {
    std::optional<ForwardedRequest> request;
    std::string bytes;
  };
  std::vector<Step> steps;
  // A request that can never be forwarded: the client answers it with its
  // own page, in its turn, and reads nothing after it.
  std::optional<RefusedRequest> refused;
  // The request held back waits for "100 Continue" before its body: the
  // client owes it one.
  bool continue_owed = false;
  // Nothing more goes to the local connection: its input ends (a body that
  // cannot be read to its end).
  bool input_ended = false;
  // Lines for standard error, each ending in "\n".
  std::vector<std::string> messages;
};

// Takes the payload of one "MESG." frame for the id and reads on, request
// after request. Records go to records when it is given, each request's
// under its record id.
ChunkOutcome advance_request(RequestState& state, std::string_view id, std::string payload,
                             const SessionRules& rules, RecordSink* records,
                             size_t max_held_body = MAX_HELD_BODY_BYTES);

// The request held back when the service ends the id (Close, or a new
// Open of it): what it held of the body is recorded, and it is handed back
// to be ended unanswered (end_unanswered). Nothing for a state holding no
// such request.
std::optional<ForwardedRequest> end_held_back(RequestState& state, RecordSink* records);

// The session has no room to keep a request of the id waiting for its
// answer: nothing more of the id is read, what it holds goes, and the
// request is to be answered 503 like a head that finds no room. Returns
// the message for standard error.
std::string stop_for_room(RequestState& state, std::string_view id);

// What the client answers itself to a sender that waits before its body.
inline constexpr std::string_view CONTINUE_ANSWER = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace vostrelin::http_proxy
