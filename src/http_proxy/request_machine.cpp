#include "http_proxy/request_machine.h"

#include <array>
#include <optional>
#include <vector>

#include "http_proxy/header_rules.h"
#include "support/http_head.h"
#include "support/text.h"

namespace vostrelin::http_proxy {
namespace {

using Action = ChunkOutcome::Action;

constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

// The head as it goes to the local service, before the rules: without its
// Expect line once the client has answered "100 Continue" itself.
std::string outgoing_head(const RequestState& state, std::string_view head) {
  if (state.continue_sent) return remove_header(head, "expect");
  return std::string(head);
}

// The header rules on head; their warnings become the outcome's messages.
std::string rewrite_head(std::string_view head, const SessionRules& rules, bool is_websocket_upgrade,
                         ChunkOutcome& out) {
  HeaderRewrite rewrite = rewrite_header_lines(head, rules.list, is_websocket_upgrade);
  for (std::string& warning : rewrite.warnings) out.messages.push_back(std::move(warning));
  return std::move(rewrite.head);
}

// The request goes to the local service as it came, with the header rules
// only; what follows streams through.
ChunkOutcome forward_at_once(RequestState& state, std::string_view head, std::string body,
                             bool is_websocket_upgrade, const SessionRules& rules, RecordSink* records,
                             ChunkOutcome out = {}) {
  out.head = rewrite_head(head, rules, is_websocket_upgrade, out);
  if (records != nullptr) {
    records->req_headers("post", out.head);
    if (!body.empty()) {
      records->req_body("pre", body);
      records->req_body("post", body);
    }
  }
  out.action = Action::Forward;
  out.body = std::move(body);
  state.phase = RequestPhase::Streaming;
  return out;
}

// The items of a comma-separated header value, without the white space
// around them; empty items are passed over.
void append_list_items(std::string_view value, std::vector<std::string_view>& items) {
  for (;;) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    size_t first = item.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      items.push_back(item.substr(first, item.find_last_not_of(" \t") + 1 - first));
    }
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// The request is answered by the client itself and never forwarded; its
// answer is recorded as a response.
ChunkOutcome refuse(std::string_view id, uint16_t status, std::string_view reason) {
  ChunkOutcome out;
  out.action = Action::Refuse;
  out.refusal = status;
  out.messages.push_back("reqId=" + std::string(id) + ": " + std::string(reason) + "\n");
  return out;
}

// A body too long to hold back: forwarded unrewritten, and the user told.
ChunkOutcome forward_unheld(RequestState& state, std::string_view id, std::string_view head, std::string body,
                            const SessionRules& rules, RecordSink* records, size_t max_held_body) {
  ChunkOutcome out;
  out.messages.push_back("reqId=" + std::string(id) + ": тело запроса больше " + std::to_string(max_held_body) +
                         " байт, передаю его без правил для тела\n");
  std::string sent = outgoing_head(state, head);
  state.head_buf.clear();
  state.body_buf.clear();
  state.declared_length.reset();
  return forward_at_once(state, sent, std::move(body), false, rules, records, std::move(out));
}

// The held-back request complete: the body rules on its body (the data of
// its chunks, for a chunked body), the header rules on its head and its
// framing made one Content-Length, the new body's length.
// Bytes past the body (the start of whatever follows it on the public
// connection) go after it as they came.
ChunkOutcome finalize_buffered_request(RequestState& state, size_t body_end, const SessionRules& rules,
                                       RecordSink* records) {
  ChunkOutcome out;
  std::string body = std::move(state.body_buf);
  state.body_buf.clear();
  std::string after = body.substr(body_end);
  body.resize(body_end);
  if (records != nullptr && !body.empty()) records->req_body("pre", body);
  if (!state.declared_length) {
    // The chunks' data; the reader has found the body whole.
    body = dechunk(body).value_or(std::string());
  }
  std::string new_body = rules.body.apply(std::move(body));
  std::string head = rewrite_head(outgoing_head(state, state.head_buf), rules, false, out);
  out.head = set_content_length(std::move(head), new_body.size());
  state.head_buf.clear();
  state.declared_length.reset();
  if (records != nullptr) {
    records->req_headers("post", out.head);
    if (!new_body.empty()) records->req_body("post", new_body);
    if (!after.empty()) {
      records->req_body("pre", after);
      records->req_body("post", after);
    }
  }
  out.action = Action::Forward;
  out.body = std::move(new_body);
  out.body += after;
  state.phase = RequestPhase::Streaming;
  return out;
}

// More bytes of a held-back body: wait for the rest, or forward the request
// once the body is complete (a chunked body also when it outgrows the
// bound, then without the body rules).
ChunkOutcome take_body(RequestState& state, std::string_view id, std::string_view bytes, const SessionRules& rules,
                       RecordSink* records, size_t max_held_body) {
  size_t before = state.body_buf.size();
  state.body_buf += bytes;
  if (state.declared_length) {
    if (*state.declared_length > state.body_buf.size()) return {};
    return finalize_buffered_request(state, *state.declared_length, rules, records);
  }
  ChunkedReader::Step step = state.chunked.read(std::string_view(state.body_buf).substr(before));
  if (step.status == ChunkedReader::Status::Invalid) {
    if (records != nullptr) records->req_body("pre", state.body_buf);
    return refuse(id, 400, "тело запроса в chunked не разобрано");
  }
  size_t end = step.status == ChunkedReader::Status::Done ? before + step.used : state.body_buf.size();
  if (end > max_held_body) {
    std::string head = std::move(state.head_buf);
    std::string body = std::move(state.body_buf);
    return forward_unheld(state, id, head, std::move(body), rules, records, max_held_body);
  }
  if (step.status == ChunkedReader::Status::NeedMore) return {};
  return finalize_buffered_request(state, end, rules, records);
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
      std::optional<uint64_t> value = parse_unsigned(trim_unicode_whitespace(field.value), UINT64_MAX);
      if (!value || (length && *length != *value)) length_read = false;
      length = value;
    } else if (ascii_iequals(field.name, "transfer-encoding")) {
      transfer_encoding = true;
      append_list_items(field.value, codings);
    } else if (ascii_iequals(field.name, "expect")) {
      if (head.minor_version >= 1 && ascii_iequals(field.value, "100-continue")) parsed.expects_continue = true;
    } else if (ascii_iequals(field.name, "upgrade")) {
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
  switch (state.phase) {
    case RequestPhase::ReadingHeaders: {
      state.head_buf += payload;
      // A head ends with a line feed: without one in the new bytes it
      // cannot have become complete, nor have gone wrong in a way a whole
      // line would show.
      if (state.head_buf.size() <= MAX_HEAD_BYTES && payload.find('\n') == std::string::npos) return {};
      HeadReading reading = parse_headers(state.head_buf);
      if (reading.verdict == HeadReading::Verdict::Partial) return {};
      state.method = std::move(reading.head.method);
      state.path = std::move(reading.head.path);
      if (reading.verdict == HeadReading::Verdict::Refused) {
        // The head, or what came as far as a head may reach.
        size_t head_len = reading.head.header_len != 0 ? reading.head.header_len : MAX_HEAD_BYTES;
        if (records != nullptr) {
          records->begin(state.method, state.path);
          records->req_headers("pre", std::string_view(state.head_buf).substr(0, head_len));
        }
        return refuse(id, reading.refusal, reading.reason);
      }
      const ParsedHead& parsed = reading.head;
      std::string head = state.head_buf.substr(0, parsed.header_len);
      std::string rest = state.head_buf.substr(parsed.header_len);
      std::string().swap(state.head_buf);
      if (records != nullptr) {
        records->begin(state.method, state.path);
        records->req_headers("pre", head);
      }
      // One reading of the body's length decides whether it is held back,
      // when it is complete and what Content-Length it is sent with.
      bool rules_apply = state.has_body_rules && !parsed.is_websocket_upgrade;
      bool hold_back = rules_apply && ((parsed.framing == BodyFraming::Length && parsed.content_length > 0) ||
                                       parsed.framing == BodyFraming::Chunked);
      if (!hold_back) {
        ChunkOutcome out;
        if (rules_apply && parsed.framing == BodyFraming::Coded) {
          out.messages.push_back("reqId=" + std::string(id) +
                                 ": тело запроса закодировано не только chunked, передаю его без правил для тела\n");
        }
        return forward_at_once(state, head, std::move(rest), parsed.is_websocket_upgrade, rules, records,
                               std::move(out));
      }
      if (parsed.framing == BodyFraming::Length && parsed.content_length > max_held_body) {
        return forward_unheld(state, id, head, std::move(rest), rules, records, max_held_body);
      }
      state.declared_length.reset();
      if (parsed.framing == BodyFraming::Length) state.declared_length = parsed.content_length;
      state.chunked = ChunkedReader();
      state.head_buf = std::move(head);
      state.phase = RequestPhase::BufferingBody;
      ChunkOutcome out = take_body(state, id, rest, rules, records, max_held_body);
      // A sender that waits for "100 Continue" before its body would wait
      // for nothing: the local service sees the request only with its body.
      if (out.action == Action::None && parsed.expects_continue) {
        out.interim = CONTINUE;
        state.continue_sent = true;
      }
      return out;
    }
    case RequestPhase::BufferingBody:
      return take_body(state, id, payload, rules, records, max_held_body);
    case RequestPhase::Streaming: {
      if (records != nullptr && !payload.empty()) {
        records->req_body("pre", payload);
        records->req_body("post", payload);
      }
      ChunkOutcome out;
      out.action = Action::Push;
      out.body = std::move(payload);
      return out;
    }
  }
  return {};
}

}  // namespace vostrelin::http_proxy
