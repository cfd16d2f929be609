#include "http_proxy/request_machine.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "http_proxy/header_rules.h"
#include "support/http_head.h"
#include "support/text.h"

namespace vostrelin::http_proxy {
namespace {

using Step = ChunkOutcome::Step;

// A string's own heap memory: none while its bytes fit inside it.
size_t heap_bytes(const std::string& s) {
  static const size_t inline_capacity = std::string().capacity();
  return s.capacity() > inline_capacity ? s.capacity() : 0;
}

// Small bytes of a held body are gathered into pieces of this size.
constexpr size_t BODY_PIECE_BYTES = 65536;

// The memory the state holds bytes in, counted in its charge; shrinking
// always succeeds.
void recount(RequestState& state) { state.held.set(heap_bytes(state.head_buf) + state.body.memory); }

void drop(std::string& s) { std::string().swap(s); }

void drop(HeldBody& body) { body = HeldBody(); }

// Makes room in the state's head_buf for n more bytes, counted in the
// state's charge: it grows by half at a time, never past `most` (the most
// it will hold) unless the bytes need it. False when the session has no
// room for them.
bool make_room(RequestState& state, size_t n, size_t most) {
  std::string& buf = state.head_buf;
  size_t needed = buf.size() + n;
  if (needed <= buf.capacity()) return true;
  size_t want = std::max(needed, std::min(buf.capacity() + buf.capacity() / 2, most));
  if (!state.held.set(state.body.memory + want)) {
    want = needed;
    if (!state.held.set(state.body.memory + want)) return false;
  }
  // A fresh string takes exactly the capacity it is asked for.
  std::string grown;
  grown.reserve(want);
  grown.append(buf);
  buf.swap(grown);
  recount(state);
  return true;
}

// Adds bytes to the state's held body, counted in its charge: gathered
// into the last piece while it has room, or a piece of their own (the
// string itself, moved in, when it is large). False, and bytes left as
// they are, when the session has no room for them.
bool hold(RequestState& state, std::string& bytes) {
  HeldBody& body = state.body;
  if (!body.pieces.empty() && body.pieces.back().capacity() - body.pieces.back().size() >= bytes.size()) {
    body.pieces.back() += bytes;
    body.size += bytes.size();
    return true;
  }
  bool gathered = bytes.size() < BODY_PIECE_BYTES;
  size_t memory = gathered ? BODY_PIECE_BYTES : heap_bytes(bytes);
  if (!state.held.set(heap_bytes(state.head_buf) + body.memory + memory)) return false;
  body.memory += memory;
  body.size += bytes.size();
  if (gathered) {
    std::string piece;
    piece.reserve(BODY_PIECE_BYTES);
    piece += bytes;
    body.pieces.push_back(std::move(piece));
  } else {
    body.pieces.push_back(std::move(bytes));
  }
  return true;
}

// Why a head (or a request waiting for its answer) was refused 503.
std::string no_room_for_head(const RequestState& state) {
  return "заголовки не уместились в " + std::to_string(state.held.bound()) + " байт, общих для сеанса";
}

std::string joined(const HeldBody& body) {
  std::string all;
  all.reserve(body.size);
  for (const std::string& piece : body.pieces) all += piece;
  return all;
}

// The reading of one frame's payload: the request state moved on, request
// after request, and the outcome filled.
class Reader {
 public:
  Reader(RequestState& state, std::string_view id, std::string payload, const SessionRules& rules,
         RecordSink* records, size_t max_held_body, ChunkOutcome& out)
      : s_(state), id_(id), payload_(std::move(payload)), rules_(rules), records_(records),
        max_held_body_(max_held_body), out_(out) {}

  void run();

 private:
  std::string_view rest() const { return std::string_view(payload_).substr(at_); }
  // The next n bytes of the payload, moved out when they are all of it.
  std::string take(size_t n);

  void read_head();
  void begin_request(std::string_view method, std::string_view path);
  void start_body(const ParsedHead& parsed, std::string head);
  void take_held_body();
  void forward_body();
  void finalize_held();
  void forward_unheld(std::string why, std::string body, bool body_done);
  void after_body();

  void refuse(uint16_t status, std::string_view reason, std::string_view as_received);
  void forward_head(std::string_view head, bool is_websocket_upgrade, bool takes_rest);
  void push(std::string bytes);
  std::string rewrite_head(std::string_view head, bool is_websocket_upgrade);
  // The head as it goes to the local service, before the rules: without
  // its Expect line once the client has answered "100 Continue" itself.
  std::string outgoing_head(std::string_view head) const;
  std::string message(std::string_view text) const {
    return "reqId=" + std::string(id_) + ": " + std::string(text) + "\n";
  }
  // Why a body is not held back after all.
  std::string too_long() const {
    return message("тело запроса больше " + std::to_string(max_held_body_) + " байт, передаю его без правил для тела");
  }
  std::string no_room() const {
    return message("тело запроса не уместилось в " + std::to_string(s_.held.bound()) +
                   " байт, общих для сеанса, передаю его без правил для тела");
  }

  RequestState& s_;
  std::string_view id_;
  std::string payload_;
  size_t at_ = 0;
  const SessionRules& rules_;
  RecordSink* records_;
  size_t max_held_body_;
  ChunkOutcome& out_;
  // The request held back last in this frame waits for "100 Continue".
  bool expecting_ = false;
};

std::string Reader::take(size_t n) {
  std::string bytes;
  if (at_ == 0 && n == payload_.size()) {
    bytes = std::move(payload_);
    payload_.clear();
    at_ = 0;
    return bytes;
  }
  bytes = payload_.substr(at_, n);
  at_ += n;
  return bytes;
}

void Reader::run() {
  for (;;) {
    if (rest().empty() || out_.refused) break;
    switch (s_.phase) {
      case RequestPhase::ReadingHeaders:
        read_head();
        break;
      case RequestPhase::BufferingBody:
        take_held_body();
        break;
      case RequestPhase::ForwardingBody:
        forward_body();
        break;
      case RequestPhase::Streaming:
        push(take(rest().size()));
        break;
      case RequestPhase::Stopped:
        return;
    }
  }
  // Only a sender whose body is still incomplete after the head's frame
  // waits for the answer.
  if (expecting_ && s_.phase == RequestPhase::BufferingBody && !out_.refused) {
    out_.continue_owed = true;
    s_.continue_sent = true;
  }
}

void Reader::read_head() {
  std::string_view fresh = rest();
  size_t before = s_.head_buf.size();  // bytes of this head from earlier frames
  std::string_view bytes = fresh;
  // Where the bytes are read when the session has no room to keep them.
  std::string unkept;
  bool out_of_room = false;
  if (before > 0) {
    if (make_room(s_, fresh.size(), MAX_HEAD_BYTES + 1)) {
      s_.head_buf.append(fresh);
      bytes = s_.head_buf;
    } else {
      unkept = s_.head_buf + std::string(fresh);
      bytes = unkept;
      out_of_room = true;
    }
  }
  // The reader goes on where it stopped: a head costs its bytes once,
  // however its frames cut it.
  HttpHeadStatus status = s_.head_reader.read(bytes.substr(0, MAX_HEAD_BYTES));
  if (status == HttpHeadStatus::Partial && bytes.size() <= MAX_HEAD_BYTES) {
    if (out_of_room || (before == 0 && !make_room(s_, fresh.size(), MAX_HEAD_BYTES + 1))) {
      HeadReading partial = parse_headers(bytes);
      begin_request(partial.head.method, partial.head.path);
      return refuse(503, no_room_for_head(s_), bytes);
    }
    if (before == 0) s_.head_buf.append(fresh);
    at_ = payload_.size();
    return;
  }
  HeadReading reading = parse_headers(bytes);
  begin_request(reading.head.method, reading.head.path);
  if (reading.verdict != HeadReading::Verdict::Complete) {
    // The head, or what came as far as a head may reach.
    size_t head_len = reading.head.header_len != 0 ? reading.head.header_len : MAX_HEAD_BYTES;
    std::string as_received(bytes.substr(0, head_len));
    return refuse(reading.refusal, reading.reason, as_received);
  }
  const ParsedHead& parsed = reading.head;
  std::string head(bytes.substr(0, parsed.header_len));
  at_ += parsed.header_len - before;
  drop(s_.head_buf);
  recount(s_);
  s_.head_reader = HttpHeadReader();
  if (records_ != nullptr) records_->req_headers(s_.record_id, "pre", head);
  start_body(parsed, std::move(head));
}

void Reader::begin_request(std::string_view method, std::string_view path) {
  ++s_.requests;
  s_.record_id = std::string(id_);
  if (s_.requests > 1) {
    s_.record_id += '.';
    s_.record_id += std::to_string(s_.requests);
  }
  s_.method = std::string(method);
  s_.path = std::string(path);
  s_.continue_sent = false;
  if (records_ != nullptr) records_->begin(s_.record_id, s_.method, s_.path);
}

void Reader::start_body(const ParsedHead& parsed, std::string head) {
  // One reading of the body's length decides whether it is held back,
  // where it ends and what Content-Length it is sent with.
  bool rules_apply = s_.has_body_rules && !parsed.is_websocket_upgrade;
  bool hold_back = rules_apply && ((parsed.framing == BodyFraming::Length && parsed.content_length > 0) ||
                                   parsed.framing == BodyFraming::Chunked);
  s_.chunked_body = parsed.framing == BodyFraming::Chunked || parsed.framing == BodyFraming::Coded;
  s_.body_length = parsed.framing == BodyFraming::Length ? parsed.content_length : 0;
  s_.chunked = ChunkedReader();
  s_.upgrade_after_body = parsed.asks_upgrade;
  expecting_ = false;
  if (!hold_back) {
    if (rules_apply && parsed.framing == BodyFraming::Coded) {
      out_.messages.push_back(
          message("тело запроса закодировано не только chunked, передаю его без правил для тела"));
    }
    forward_head(head, parsed.is_websocket_upgrade, parsed.asks_upgrade);
    if (parsed.asks_upgrade) {
      s_.phase = RequestPhase::Streaming;
    } else if (s_.chunked_body || s_.body_length > 0) {
      s_.phase = RequestPhase::ForwardingBody;
    } else {
      s_.phase = RequestPhase::ReadingHeaders;
    }
    return;
  }
  s_.head_buf = std::move(head);
  if (parsed.framing == BodyFraming::Length && parsed.content_length > max_held_body_) {
    return forward_unheld(too_long(), std::string(), false);
  }
  if (!s_.held.set(heap_bytes(s_.head_buf))) return forward_unheld(no_room(), std::string(), false);
  s_.phase = RequestPhase::BufferingBody;
  expecting_ = parsed.expects_continue;
}

void Reader::take_held_body() {
  std::string_view fresh = rest();
  size_t n = fresh.size();
  bool done = false;
  if (!s_.chunked_body) {
    n = static_cast<size_t>(std::min<uint64_t>(s_.body_length - s_.body.size, n));
    done = s_.body.size + n == s_.body_length;
  } else {
    ChunkedReader::Step step = s_.chunked.read(fresh);
    if (step.status == ChunkedReader::Status::Invalid) {
      // Past the bound before the fault: it goes as it comes, as far as
      // the fault, as it would have had it come in smaller frames.
      if (s_.body.size + step.used > max_held_body_) return forward_unheld(too_long(), take(step.used), false);
      // Recorded as far as it came: to the byte that cannot be part of it.
      if (records_ != nullptr) {
        std::string held = joined(s_.body);
        held += fresh.substr(0, step.used + 1);
        records_->req_body(s_.record_id, "pre", held);
      }
      return refuse(400, "тело запроса в chunked не разобрано", {});
    }
    done = step.status == ChunkedReader::Status::Done;
    if (done) n = step.used;
    // A chunked body is counted as it comes, its chunk framing included.
    if (s_.body.size + n > max_held_body_) return forward_unheld(too_long(), take(n), done);
  }
  std::string piece = take(n);
  if (!hold(s_, piece)) return forward_unheld(no_room(), std::move(piece), done);
  if (done) finalize_held();
}

void Reader::forward_body() {
  std::string_view fresh = rest();
  if (!s_.chunked_body) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(s_.body_length, fresh.size()));
    s_.body_length -= n;
    push(take(n));
    if (s_.body_length == 0) after_body();
    return;
  }
  ChunkedReader::Step step = s_.chunked.read(fresh);
  switch (step.status) {
    case ChunkedReader::Status::Invalid:
      // Where the body ends cannot be known, so neither can where a next
      // request would begin: nothing past the last byte that could be part
      // of it reaches the local service.
      push(take(step.used));
      out_.messages.push_back(message("тело запроса в chunked не разобрано"));
      out_.input_ended = true;
      s_.phase = RequestPhase::Stopped;
      return;
    case ChunkedReader::Status::Done:
      push(take(step.used));
      after_body();
      return;
    case ChunkedReader::Status::NeedMore:
      push(take(fresh.size()));
      return;
  }
}

// The held-back request complete: the body rules on its body (the data of
// its chunks, for a chunked body), the header rules on its head and its
// framing made one Content-Length, the new body's length.
void Reader::finalize_held() {
  std::string body = joined(s_.body);
  drop(s_.body);
  if (records_ != nullptr && !body.empty()) records_->req_body(s_.record_id, "pre", body);
  // The chunks' data; the reader has found the body whole.
  if (s_.chunked_body) body = dechunk(body).value_or(std::string());
  std::string new_body = rules_.body.apply(std::move(body));
  std::string head = set_content_length(rewrite_head(outgoing_head(s_.head_buf), false), new_body.size());
  drop(s_.head_buf);
  recount(s_);
  if (records_ != nullptr) {
    records_->req_headers(s_.record_id, "post", head);
    if (!new_body.empty()) records_->req_body(s_.record_id, "post", new_body);
  }
  out_.steps.push_back(Step{ForwardedRequest{s_.record_id, s_.method, s_.path, s_.upgrade_after_body}, std::move(head)});
  if (!new_body.empty()) out_.steps.push_back(Step{std::nullopt, std::move(new_body)});
  after_body();
}

// A body that is not to be held back after all: the request goes as it
// came, with the header rules only, what was held of the body and `body`
// after it, and the user is told why. Its body goes on as it comes.
void Reader::forward_unheld(std::string why, std::string body, bool body_done) {
  out_.messages.push_back(std::move(why));
  HeldBody held = std::move(s_.body);
  drop(s_.body);
  forward_head(outgoing_head(s_.head_buf), false, s_.upgrade_after_body);
  drop(s_.head_buf);
  recount(s_);
  if (!s_.chunked_body) s_.body_length -= held.size + body.size();
  for (std::string& piece : held.pieces) push(std::move(piece));
  push(std::move(body));
  if (body_done || (!s_.chunked_body && s_.body_length == 0)) return after_body();
  s_.phase = s_.upgrade_after_body ? RequestPhase::Streaming : RequestPhase::ForwardingBody;
}

void Reader::after_body() {
  s_.phase = s_.upgrade_after_body ? RequestPhase::Streaming : RequestPhase::ReadingHeaders;
}

void Reader::refuse(uint16_t status, std::string_view reason, std::string_view as_received) {
  if (records_ != nullptr && !as_received.empty()) records_->req_headers(s_.record_id, "pre", as_received);
  out_.messages.push_back(message(reason));
  out_.refused = RefusedRequest{ForwardedRequest{s_.record_id, s_.method, s_.path, false}, status};
  drop(s_.head_buf);
  drop(s_.body);
  recount(s_);
  s_.phase = RequestPhase::Stopped;
}

void Reader::forward_head(std::string_view head, bool is_websocket_upgrade, bool takes_rest) {
  std::string sent = rewrite_head(head, is_websocket_upgrade);
  if (records_ != nullptr) records_->req_headers(s_.record_id, "post", sent);
  out_.steps.push_back(Step{ForwardedRequest{s_.record_id, s_.method, s_.path, takes_rest}, std::move(sent)});
}

void Reader::push(std::string bytes) {
  if (bytes.empty()) return;
  if (records_ != nullptr) {
    records_->req_body(s_.record_id, "pre", bytes);
    records_->req_body(s_.record_id, "post", bytes);
  }
  out_.steps.push_back(Step{std::nullopt, std::move(bytes)});
}

std::string Reader::rewrite_head(std::string_view head, bool is_websocket_upgrade) {
  HeaderRewrite rewrite = rewrite_header_lines(head, rules_.list, is_websocket_upgrade);
  for (std::string& warning : rewrite.warnings) out_.messages.push_back(std::move(warning));
  return std::move(rewrite.head);
}

std::string Reader::outgoing_head(std::string_view head) const {
  if (s_.continue_sent) return remove_header(head, "expect");
  return std::string(head);
}

}  // namespace

HeadReading parse_headers(std::string_view bytes) {
  std::array<HttpHeaderField, REQUEST_HEAD_SLOTS> slots;
  // Whatever lies past the bound is never part of a head that may pass.
  HttpRequestHead head = parse_request_head(bytes.substr(0, MAX_HEAD_BYTES), slots);
  HeadReading reading;
  reading.head.method = std::string(head.method.value_or(""));
  reading.head.path = std::string(head.target.value_or(""));
  auto refuse = [&](uint16_t status, std::string reason) {
    reading.verdict = HeadReading::Verdict::Refused;
    reading.refusal = status;
    reading.reason = std::move(reason);
    return std::move(reading);
  };
  switch (head.status) {
    case HttpHeadStatus::Partial:
      if (bytes.size() <= MAX_HEAD_BYTES) return reading;
      return refuse(431, "заголовки не уместились в " + std::to_string(MAX_HEAD_BYTES) + " байт");
    case HttpHeadStatus::Invalid:
      if (head.out_of_slots) return refuse(431, "строк заголовков больше " + std::to_string(REQUEST_HEAD_SLOTS));
      return refuse(400, "заголовки запроса не разобраны как HTTP/1.x");
    case HttpHeadStatus::Complete:
      break;
  }
  ParsedHead& parsed = reading.head;
  parsed.header_len = head.length;
  std::optional<uint64_t> length;
  bool length_read = true;
  std::vector<std::string_view> codings;
  bool transfer_encoding = false;
  for (const HttpHeaderField& field : head.headers) {
    if (ascii_iequals(field.name, "content-length")) {
      // Plain digits only: "+10", "010" or a length with other white space
      // around it may be read as another length, or none, further on.
      std::optional<uint64_t> value = content_length_value(field.value);
      if (!value || (length && *length != *value)) length_read = false;
      length = value;
    } else if (ascii_iequals(field.name, "transfer-encoding")) {
      transfer_encoding = true;
      append_list_items(field.value, codings);
    } else if (ascii_iequals(field.name, "expect")) {
      if (head.minor_version >= 1 && ascii_iequals(field.value, "100-continue")) parsed.expects_continue = true;
    } else if (ascii_iequals(field.name, "upgrade")) {
      if (head.minor_version >= 1 && !field.value.empty()) parsed.asks_upgrade = true;
      if (is_valid_utf8(field.value) && ascii_lowered(field.value).find("websocket") != std::string::npos) {
        parsed.is_websocket_upgrade = true;
      }
    }
  }
  if (!length_read) return refuse(400, "Content-Length не читается или задан по-разному");
  if (transfer_encoding) {
    if (length) return refuse(400, "заданы и Content-Length, и Transfer-Encoding");
    if (head.minor_version == 0) return refuse(400, "Transfer-Encoding в запросе HTTP/1.0");
    if (codings.empty() || !ascii_iequals(codings.back(), "chunked")) {
      return refuse(400, "Transfer-Encoding не оканчивается на chunked");
    }
    parsed.framing = codings.size() == 1 ? BodyFraming::Chunked : BodyFraming::Coded;
  } else if (length) {
    parsed.framing = BodyFraming::Length;
    parsed.content_length = *length;
  }
  reading.verdict = HeadReading::Verdict::Complete;
  return reading;
}

ChunkOutcome advance_request(RequestState& state, std::string_view id, std::string payload,
                             const SessionRules& rules, RecordSink* records, size_t max_held_body) {
  ChunkOutcome out;
  Reader reader(state, id, std::move(payload), rules, records, max_held_body, out);
  reader.run();
  return out;
}

std::string stop_for_room(RequestState& state, std::string_view id) {
  drop(state.head_buf);
  drop(state.body);
  recount(state);
  state.phase = RequestPhase::Stopped;
  return "reqId=" + std::string(id) + ": " + no_room_for_head(state) + "\n";
}

std::optional<ForwardedRequest> end_held_back(RequestState& state, RecordSink* records) {
  if (state.phase != RequestPhase::BufferingBody) return std::nullopt;
  if (records != nullptr) {
    for (const std::string& piece : state.body.pieces) records->req_body(state.record_id, "pre", piece);
  }
  drop(state.head_buf);
  drop(state.body);
  recount(state);
  state.phase = RequestPhase::Stopped;
  return ForwardedRequest{state.record_id, state.method, state.path, false};
}

}  // namespace vostrelin::http_proxy
