// Fuzz target for what the HTTP forwarder reads from the bytes it relays:
// the request head it rewrites (parse_headers) and the status code of a
// response (parse_status_code, and the response tracker that reads the
// final head's code from a response arriving in pieces).
//
// parse_headers: a head it reads lies within the input and its bound, reads
// the same from exactly its own bytes and from any longer input, and agrees
// with the tokenizer on the method; a head it refuses stays refused, with
// 400 or 431, whatever follows; only a head within the bound waits; a
// length it reads is plain digits. An id's requests (advance_request): the
// same bytes for the local service, the same records and the same refusal
// whatever frames carry the input, whole, cut in three or a byte at a
// time. parse_status_code: only the first line matters. The tracker: the
// same end of the response whatever the pieces, and within its head limit
// the same status and records, the status of the first head that is not
// interim (each head's status line read from its own first bytes), and
// records that hold every byte of the response once, the head first;
// heads end at a blank line, its lines ended by CR LF or a bare LF. The
// chunked-body reader: the same verdict, end (or place of the fault) and
// data whatever the pieces, and a body it finds whole decodes to that
// data.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "http_proxy/request_machine.h"
#include "http_proxy/response.h"
#include "support/http_chunked.h"
#include "support/http_head.h"
#include "support/text.h"

namespace {

using namespace vostrelin;
using namespace vostrelin::http_proxy;

bool same(const ParsedHead& a, const ParsedHead& b) {
  return a.method == b.method && a.path == b.path && a.header_len == b.header_len && a.framing == b.framing &&
         a.content_length == b.content_length && a.is_websocket_upgrade == b.is_websocket_upgrade;
}

void check_request_head(std::string_view bytes) {
  HeadReading reading = parse_headers(bytes);
  if (reading.verdict == HeadReading::Verdict::Partial) {
    FUZZ_CHECK(bytes.size() <= MAX_HEAD_BYTES);
    return;
  }
  if (reading.verdict == HeadReading::Verdict::Refused) {
    FUZZ_CHECK(reading.refusal == 400 || reading.refusal == 431);
    FUZZ_CHECK(!reading.reason.empty());
    // Refused once, refused whatever follows.
    HeadReading longer = parse_headers(std::string(bytes) + "\r\n\r\n");
    FUZZ_CHECK(longer.verdict == HeadReading::Verdict::Refused && longer.refusal == reading.refusal);
    return;
  }
  const ParsedHead& head = reading.head;
  FUZZ_CHECK(head.framing == BodyFraming::Length || head.content_length == 0);
  FUZZ_CHECK(head.header_len >= 4 && head.header_len <= bytes.size() && head.header_len <= MAX_HEAD_BYTES);
  FUZZ_CHECK(!head.method.empty());
  HeadReading own = parse_headers(bytes.substr(0, head.header_len));
  FUZZ_CHECK(own.verdict == HeadReading::Verdict::Complete && same(own.head, head));
  HeadReading longer = parse_headers(std::string(bytes) + "\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  FUZZ_CHECK(longer.verdict == HeadReading::Verdict::Complete && same(longer.head, head));
  std::array<HttpHeaderField, 64> slots;
  HttpRequestHead raw = parse_request_head(bytes, slots);
  FUZZ_CHECK(raw.status == HttpHeadStatus::Complete && raw.method && *raw.method == head.method);
  FUZZ_CHECK(raw.length == head.header_len);
  // A length is read only from plain digits, written as the length reads.
  for (const HttpHeaderField& field : raw.headers) {
    if (ascii_iequals(field.name, "content-length")) {
      FUZZ_CHECK(head.framing == BodyFraming::Length && field.value == std::to_string(head.content_length));
    }
  }
}

// Where the head at the start of bytes ends: just past the first line
// that holds nothing but its end (LF, or CR LF), or npos.
size_t head_end(std::string_view bytes) {
  for (size_t start = 0;;) {
    size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) return lf;
    if (lf == start || (lf == start + 1 && bytes[start] == '\r')) return lf + 1;
    start = lf + 1;
  }
}

// The status of the response in bytes, read head by head: the first head
// whose status line does not read, or reads a code that is not interim.
uint16_t final_status(std::string_view bytes) {
  for (;;) {
    std::optional<uint16_t> code = parse_status_code(bytes.substr(0, STATUS_WINDOW_BYTES));
    if (!code) return 0;
    if (!is_interim_status(*code)) return *code;
    size_t end = head_end(bytes);
    if (end == std::string_view::npos) return 0;
    bytes.remove_prefix(end);
  }
}

struct Records final : RecordSink {
  std::vector<std::string> heads;
  std::vector<uint16_t> head_status;
  std::string bodies;
  std::vector<uint16_t> end_status;
  std::vector<uint64_t> totals;
  bool body_before_head = false;
  // Request records, each request's as one text, its body records joined.
  std::map<std::string, std::string> requests;
  void begin(std::string_view r, std::string_view m, std::string_view p) override {
    request(r) += "begin " + std::string(m) + " " + std::string(p) + "\n";
  }
  void req_headers(std::string_view r, std::string_view k, std::string_view h) override {
    request(r) += "head " + std::string(k) + " " + std::string(h) + "\n";
  }
  void req_body(std::string_view r, std::string_view k, std::string_view b) override {
    (k == "pre" ? pre : post)[std::string(r)] += b;
  }
  void res_headers(std::string_view, uint16_t status, std::string_view head) override {
    heads.emplace_back(head);
    head_status.push_back(status);
  }
  void res_body(std::string_view, std::string_view body) override {
    if (heads.empty()) body_before_head = true;
    bodies.append(body);
  }
  void end(std::string_view, uint16_t status, uint64_t total) override {
    end_status.push_back(status);
    totals.push_back(total);
  }
  std::string& request(std::string_view r) { return requests[std::string(r)]; }
  std::map<std::string, std::string> pre, post;
};

// The input as the frames of one id: what the reader makes of it.
struct IdRun {
  std::string local;   // every byte for the local connection
  std::vector<std::string> forwarded;  // the record ids of the requests forwarded
  uint16_t refused = 0;
  std::string refused_id;
  bool input_ended = false;
  Records records;
};

IdRun run_id(const std::vector<std::string_view>& frames, const SessionRules& rules) {
  IdRun run;
  RequestState state;
  state.has_body_rules = rules.has_body_rules;
  for (std::string_view frame : frames) {
    ChunkOutcome out = advance_request(state, "7", std::string(frame), rules, &run.records, 64);
    for (const ChunkOutcome::Step& step : out.steps) {
      if (step.request) run.forwarded.push_back(step.request->record_id);
      run.local += step.bytes;
    }
    if (out.refused) {
      run.refused = out.refused->status;
      run.refused_id = out.refused->request.record_id;
      // A refused head is recorded as far as it had come: that depends on
      // the frames, its begin does not.
      std::string& refused = run.records.request(run.refused_id);
      refused.resize(refused.find('\n') + 1);
    }
    run.input_ended = run.input_ended || out.input_ended;
  }
  return run;
}

// The same requests reach the local service, with the same records, however
// the input is cut into frames. ("100 Continue" is owed, and the Expect
// line dropped, only when a body is not in the head's frame.)
void check_requests(std::string_view bytes, size_t cut) {
  static const SessionRules header_rules({Rule{RuleType::HEADER, RuleDataType::PLAIN, RuleAction::CREATE, "",
                                               "X-T: 1", false}});
  static const SessionRules body_rules({Rule{RuleType::BODY, RuleDataType::PLAIN, RuleAction::UPDATE, "a", "bb",
                                             false}});
  if (bytes.size() > 4096) return;
  for (const SessionRules* rules : {&header_rules, &body_rules}) {
    if (rules == &body_rules && ascii_lowered(bytes).find("continue") != std::string::npos) continue;
    IdRun whole = run_id({bytes}, *rules);
    size_t a = bytes.empty() ? 0 : cut % (bytes.size() + 1);
    size_t b = a + (bytes.size() - a) / 2;
    IdRun three = run_id({bytes.substr(0, a), bytes.substr(a, b - a), bytes.substr(b)}, *rules);
    std::vector<std::string_view> single;
    for (size_t i = 0; i < bytes.size(); ++i) single.push_back(bytes.substr(i, 1));
    IdRun bytewise = run_id(single, *rules);
    for (const IdRun* other : {&three, &bytewise}) {
      FUZZ_CHECK(other->local == whole.local);
      FUZZ_CHECK(other->forwarded == whole.forwarded);
      FUZZ_CHECK(other->refused == whole.refused && other->refused_id == whole.refused_id);
      FUZZ_CHECK(other->input_ended == whole.input_ended);
      FUZZ_CHECK(other->records.requests == whole.records.requests);
      FUZZ_CHECK(other->records.pre == whole.records.pre && other->records.post == whole.records.post);
    }
    // Request by request, in order: the first is the id's own.
    for (size_t i = 0; i < whole.forwarded.size(); ++i) {
      FUZZ_CHECK(whole.forwarded[i] == (i == 0 ? std::string("7") : "7." + std::to_string(i + 1)));
    }
  }
}

void check_status(std::string_view bytes, size_t cut) {
  std::optional<uint16_t> code = parse_status_code(bytes);
  size_t line_end = bytes.find_first_of("\r\n");
  if (code) FUZZ_CHECK(line_end != std::string_view::npos);
  if (line_end != std::string_view::npos) {
    std::string rest_changed(bytes.substr(0, line_end + 1));
    rest_changed += "HTTP/1.1 999 X\r\n";
    FUZZ_CHECK(parse_status_code(rest_changed) == code);
  }

  cut = bytes.empty() ? 0 : cut % (bytes.size() + 1);
  // Two pieces, as they come: the second is taken only while the
  // response goes on.
  auto take = [&](ResponseTracker& tracker, bool whole) {
    if (whole) return tracker.take(bytes);
    size_t used = tracker.take(bytes.substr(0, cut));
    if (used < cut) return used;
    return used + tracker.take(bytes.substr(cut));
  };
  ResponseTracker whole(nullptr);
  size_t whole_used = take(whole, true);
  ResponseTracker split(nullptr);
  size_t split_used = take(split, false);
  Records whole_log, split_log;
  ResponseTracker whole_recorded(&whole_log);
  FUZZ_CHECK(take(whole_recorded, true) == whole_used);
  whole_recorded.finish();
  ResponseTracker split_recorded(&split_log);
  FUZZ_CHECK(take(split_recorded, false) == split_used);
  split_recorded.finish();
  // A response ends where its framing says, whatever the reads.
  FUZZ_CHECK(whole.total() == whole_used && split.total() == split_used);
  if (whole_used < bytes.size() || split_used < bytes.size()) {
    FUZZ_CHECK(whole.complete() && split.complete());
    if (bytes.size() <= RESPONSE_HEAD_RECORD_LIMIT) FUZZ_CHECK(whole_used == split_used);
  }
  const std::string_view response = bytes.substr(0, whole_used);

  for (const Records* log : {&whole_log, &split_log}) {
    // Every byte of the response recorded once, the head first and once;
    // "end" carries the head's status and the total.
    FUZZ_CHECK(log->heads.size() == (bytes.empty() ? 0u : 1u));
    FUZZ_CHECK(!log->body_before_head);
    FUZZ_CHECK(log->end_status.size() == 1 && log->totals.size() == 1);
    if (!log->heads.empty()) FUZZ_CHECK(log->head_status[0] == log->end_status[0]);
  }
  FUZZ_CHECK((whole_log.heads.empty() ? std::string() : whole_log.heads[0]) + whole_log.bodies == response);
  FUZZ_CHECK(whole_log.totals[0] == whole_used && split_log.totals[0] == split_used);
  FUZZ_CHECK(whole_log.end_status[0] == whole.status() && whole_recorded.status() == whole.status());
  FUZZ_CHECK(split_log.end_status[0] == split.status() && split_recorded.status() == split.status());

  // Past the head limit, where heads stop being looked for depends on the
  // reads.
  if (bytes.size() > RESPONSE_HEAD_RECORD_LIMIT) return;
  FUZZ_CHECK(whole.status() == split.status());
  FUZZ_CHECK(whole.status() == final_status(bytes));
  FUZZ_CHECK(whole_log.heads == split_log.heads);
  // The recorded head is the response up to the final head's blank line,
  // or all of it when that never came.
  if (!whole_log.heads.empty() && whole_log.heads[0].size() < bytes.size()) {
    const std::string& head = whole_log.heads[0];
    FUZZ_CHECK(head.ends_with("\n\n") || head.ends_with("\n\r\n") || head == "\n" || head == "\r\n");
  }
}

// The chunked-body reader gives the same verdict, end and data whatever the
// pieces; a body it finds whole decodes to that data.
void check_chunked(std::string_view bytes, size_t cut) {
  cut = bytes.empty() ? 0 : cut % (bytes.size() + 1);
  ChunkedReader whole;
  std::string whole_data;
  ChunkedReader::Step w = whole.read(bytes, &whole_data);
  ChunkedReader split;
  std::string split_data;
  ChunkedReader::Step first = split.read(bytes.substr(0, cut), &split_data);
  ChunkedReader::Step s = first;
  size_t end = first.used;
  if (first.status == ChunkedReader::Status::NeedMore) {
    s = split.read(bytes.substr(cut), &split_data);
    end = cut + s.used;
  }
  FUZZ_CHECK(s.status == w.status && whole_data == split_data);
  // Where it ends, or where it goes wrong, whatever the pieces.
  if (w.status != ChunkedReader::Status::NeedMore) FUZZ_CHECK(end == w.used && w.used <= bytes.size());
  if (w.status == ChunkedReader::Status::Done) {
    FUZZ_CHECK(end == w.used && w.used <= bytes.size());
    FUZZ_CHECK(dechunk(bytes.substr(0, w.used)) == whole_data);
  } else {
    FUZZ_CHECK(!dechunk(bytes).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_request_head(bytes);
  check_requests(bytes, size > 0 ? data[size / 2] : 0);
  check_status(bytes, size > 0 ? data[size - 1] : 0);
  check_chunked(bytes, size > 0 ? data[0] : 0);
  return 0;
}
