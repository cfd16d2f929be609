// What the server reader does with the bytes of one request, without any
// socket: collect the head, parse it, hold the body back for the body rules
// when they apply, rewrite and record the request, and say what is to be
// sent to the local service. The forwarder acts on the outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http_proxy/body_rules.h"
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
// is unreadable or ambiguous (Content-Length values that do not read or
// differ, Transfer-Encoding beside Content-Length, in HTTP/1.0 or without
// chunked last), with 400: a local service might read such a body
// otherwise than the client does.
HeadReading parse_headers(std::string_view bytes);

struct ChunkOutcome {
  enum class Action {
    None,     // wait for more bytes
    Refuse,   // answer the request with the client's own page, never forward it
    Forward,  // start the local connection: write head, then body
    Push,     // queue body for the local connection
  };
  Action action = Action::None;
  std::string head;
  std::string body;
  uint16_t refusal = 0;  // Refuse: the answer's status
  // Bytes for the service at once, before the response: the
  // "100 Continue" a held-back body's sender waits for.
  std::string interim;
  // Lines for standard error, each ending in "\n".
  std::vector<std::string> messages;
};

// Takes the payload of one "MESG." frame for the request and moves the
// request on by its phase. Records go to records when it is given.
ChunkOutcome advance_request(RequestState& state, std::string_view id, std::string payload,
                             const SessionRules& rules, RecordSink* records,
                             size_t max_held_body = MAX_HELD_BODY_BYTES);

}  // namespace vostrelin::http_proxy
