// The reader's side of an id's requests, without sockets: each head parsed
// from the collected bytes, the decision to hold a body back, the rewritten
// heads and bodies handed to the local connection, where each request ends
// and the next begins, the memory held for unfinished requests, and the
// records in the order they are made.
#include "http_proxy/request_machine.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frames/local_queue.h"

namespace vostrelin::http_proxy {
namespace {

using Lines = std::vector<std::string>;

// Records as text lines, in order, each request's apart.
struct RecordLog final : RecordSink {
  std::map<std::string, Lines> by_request;
  void begin(std::string_view r, std::string_view m, std::string_view p) override {
    add(r, "begin " + std::string(m) + " " + std::string(p));
  }
  void req_headers(std::string_view r, std::string_view k, std::string_view h) override {
    add(r, "req_headers " + std::string(k) + " " + std::string(h));
  }
  void req_body(std::string_view r, std::string_view k, std::string_view b) override {
    add(r, "req_body " + std::string(k) + " " + std::string(b));
  }
  void res_headers(std::string_view r, uint16_t s, std::string_view h) override {
    add(r, "res_headers " + std::to_string(s) + " " + std::string(h));
  }
  void res_body(std::string_view r, std::string_view b) override { add(r, "res_body " + std::string(b)); }
  void end(std::string_view r, uint16_t s, uint64_t t) override {
    add(r, "end " + std::to_string(s) + " " + std::to_string(t));
  }
  void add(std::string_view req, std::string line) { by_request[std::string(req)].push_back(std::move(line)); }
};

Rule header_rule(RuleAction action, std::string from, std::string to, bool upgrade = false) {
  return {RuleType::HEADER, RuleDataType::PLAIN, action, std::move(from), std::move(to), upgrade};
}
Rule body_rule(std::string from, std::string to) {
  return {RuleType::BODY, RuleDataType::PLAIN, RuleAction::UPDATE, std::move(from), std::move(to), false};
}
Rule json_rule(std::string path, std::string to) {
  return {RuleType::BODY, RuleDataType::JSON, RuleAction::UPDATE, std::move(path), std::move(to), false};
}

// What the reader did with the frames of one id, as text.
struct Trace {
  // One line a frame: "wait" for nothing; "forward <head>|<body>" for a
  // request (its record id in brackets after the id's first), "push
  // <bytes>" for bytes of a body forwarded before, "; " between them;
  // then ", owes 100 Continue", ", refuses <status> (<record id>)" and
  // ", input ends".
  Lines actions;
  Lines messages;
  // The records of the id's first request; all of them by record id.
  Lines records;
  std::map<std::string, Lines> all_records;
  RequestPhase phase;
  std::string local;  // every byte for the local connection, in order
};

std::string describe(const ChunkOutcome& out) {
  std::string line;
  bool in_request = false;
  for (const ChunkOutcome::Step& step : out.steps) {
    if (step.request) {
      if (!line.empty()) line += "; ";
      line += "forward ";
      if (step.request->record_id != "7") line += "[" + step.request->record_id + "] ";
      line += step.bytes + "|";
      in_request = true;
    } else if (in_request) {
      line += step.bytes;
    } else {
      if (!line.empty()) line += "; ";
      line += "push " + step.bytes;
    }
  }
  if (line.empty()) line = "wait";
  if (out.continue_owed) line += ", owes 100 Continue";
  if (out.refused) {
    line += ", refuses " + std::to_string(out.refused->status);
    if (out.refused->request.record_id != "7") line += " (" + out.refused->request.record_id + ")";
  }
  if (out.input_ended) line += ", input ends";
  return line;
}

Trace feed(const std::vector<std::string>& chunks, const std::vector<Rule>& rules, size_t max_held = 1 << 20,
           bool recording = true, RequestState state = RequestState()) {
  SessionRules compiled(rules);
  state.has_body_rules = compiled.has_body_rules;
  RecordLog log;
  Trace t;
  for (const std::string& chunk : chunks) {
    ChunkOutcome out = advance_request(state, "7", chunk, compiled, recording ? &log : nullptr, max_held);
    t.actions.push_back(describe(out));
    for (const ChunkOutcome::Step& step : out.steps) t.local += step.bytes;
    for (std::string& m : out.messages) t.messages.push_back(std::move(m));
    if (out.refused) break;
  }
  t.records = log.by_request["7"];
  t.all_records = log.by_request;
  t.phase = state.phase;
  return t;
}

// One request fed chunk by chunk, and all it must give: what the reader
// does with each chunk, the messages and the records.
struct Fed {
  const char* name;
  std::vector<std::string> chunks;
  Lines actions;
  Lines messages;
  Lines records;
};

void expect_fed(const std::vector<Fed>& cases, const std::vector<Rule>& rules, size_t max_held = 1 << 20) {
  for (const Fed& c : cases) {
    Trace t = feed(c.chunks, rules, max_held);
    EXPECT_EQ(t.actions, c.actions) << c.name;
    EXPECT_EQ(t.messages, c.messages) << c.name;
    EXPECT_EQ(t.records, c.records) << c.name;
  }
}

TEST(HttpRequest, ParseHeaders) {
  using F = BodyFraming;
  struct Case {
    const char* name;
    std::string head;
    std::string method, path;
    F framing;
    uint64_t content_length;
    bool websocket;
    bool asks_upgrade;
  };
  const std::string get = "GET /p?q HTTP/1.1\r\n";
  const Case cases[] = {
      {"plain", get + "Host: h\r\n\r\n", "GET", "/p?q", F::None, 0, false, false},
      {"any method token", "BREW /pot HTTP/1.1\r\n\r\n", "BREW", "/pot", F::None, 0, false, false},
      {"content length", get + "Content-Length: 12\r\n\r\n", "GET", "/p?q", F::Length, 12, false, false},
      {"spaces and tabs around it", get + "content-length: \t7 \t\r\n\r\n", "GET", "/p?q", F::Length, 7, false, false},
      {"largest length", get + "Content-Length: 18446744073709551615\r\n\r\n", "GET", "/p?q", F::Length,
       18446744073709551615u, false, false},
      {"length 0", get + "Content-Length: 0\r\n\r\n", "GET", "/p?q", F::Length, 0, false, false},
      {"the same length twice", get + "Content-Length: 5\r\ncontent-length: 5\r\n\r\n", "GET", "/p?q", F::Length, 5,
       false, false},
      {"chunked", get + "Transfer-Encoding: Chunked\r\n\r\n", "GET", "/p?q", F::Chunked, 0, false, false},
      {"chunked among empty list items", get + "Transfer-Encoding: , chunked ,\r\n\r\n", "GET", "/p?q",
       F::Chunked, 0, false, false},
      {"chunked after another coding", get + "Transfer-Encoding: gzip, chunked\r\n\r\n", "GET", "/p?q",
       F::Coded, 0, false, false},
      {"codings over two lines", get + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", "GET",
       "/p?q", F::Coded, 0, false, false},
      {"upgrade in any case, among others", get + "Upgrade: h2c, WebSocket\r\n\r\n", "GET", "/p?q", F::None, 0,
       true, true},
      {"a later upgrade does not undo it", get + "Upgrade: websocket\r\nUpgrade: h2c\r\n\r\n", "GET", "/p?q",
       F::None, 0, true, true},
      {"other upgrade", get + "Upgrade: h2c\r\n\r\n", "GET", "/p?q", F::None, 0, false, true},
      // An HTTP/1.0 server ignores Upgrade, and reads on.
      {"upgrade in HTTP/1.0", "GET /p?q HTTP/1.0\r\nUpgrade: websocket\r\n\r\n", "GET", "/p?q", F::None, 0, true,
       false},
  };
  for (const Case& c : cases) {
    HeadReading reading = parse_headers(c.head + "BODY");
    ASSERT_EQ(reading.verdict, HeadReading::Verdict::Complete) << c.name;
    const ParsedHead* parsed = &reading.head;
    EXPECT_EQ(parsed->method, c.method) << c.name;
    EXPECT_EQ(parsed->path, c.path) << c.name;
    EXPECT_EQ(parsed->header_len, c.head.size()) << c.name;
    EXPECT_EQ(parsed->framing, c.framing) << c.name;
    EXPECT_EQ(parsed->content_length, c.content_length) << c.name;
    EXPECT_EQ(parsed->is_websocket_upgrade, c.websocket) << c.name;
    EXPECT_EQ(parsed->asks_upgrade, c.asks_upgrade) << c.name;
  }
}

// A body whose length cannot be read one way only is refused with 400: a
// local service might read it otherwise than the client does.
TEST(HttpRequest, AmbiguousFramingIsRefused) {
  const std::string unreadable = "Content-Length не читается или задан по-разному";
  const std::string post = "POST / HTTP/1.1\r\n";
  struct Case {
    std::string head;
    std::string reason;
  } cases[] = {
      {post + "Content-Length: 1x\r\n\r\n", unreadable},
      {post + "Content-Length: 12abc\r\n\r\n", unreadable},
      {post + "Content-Length: -1\r\n\r\n", unreadable},
      {post + "Content-Length: ++1\r\n\r\n", unreadable},
      {post + "Content-Length: 18446744073709551616\r\n\r\n", unreadable},
      {post + "Content-Length:\r\n\r\n", unreadable},
      {post + "Content-Length: 5, 5\r\n\r\n", unreadable},
      {post + "Content-Length: 1 0\r\nContent-Length: 10\r\n\r\n", unreadable},
      {post + "Content-Length: 10\r\nContent-Length: 1 0\r\n\r\n", unreadable},
      {post + "Content-Length: 5\r\nContent-Length: 9\r\n\r\n", unreadable},
      {post + "Content-Length: 5\r\nContent-Length: \xff\r\n\r\n", unreadable},
      // Only plain digits: each of these reads as 10 somewhere, or as
      // something else.
      {post + "Content-Length: +10\r\n\r\n", unreadable},
      {post + "Content-Length: 10\xc2\xa0\r\n\r\n", unreadable},
      {post + "Content-Length: 10\xc2\x85\r\n\r\n", unreadable},
      {post + "Content-Length: 10\xe3\x80\x80\r\n\r\n", unreadable},
      {post + "Content-Length:\xc2\xa0" "10\r\n\r\n", unreadable},
      {post + "Content-Length: 010\r\n\r\n", unreadable},
      {post + "Content-Length: 00\r\n\r\n", unreadable},
      {post + "Content-Length: 5\r\nContent-Length: 05\r\n\r\n", unreadable},
      {post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "заданы и Content-Length, и Transfer-Encoding"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "Transfer-Encoding в запросе HTTP/1.0"},
      {post + "Transfer-Encoding: gzip\r\n\r\n", "Transfer-Encoding не оканчивается на chunked"},
      {post + "Transfer-Encoding: chunked, gzip\r\n\r\n", "Transfer-Encoding не оканчивается на chunked"},
      {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       "Transfer-Encoding не оканчивается на chunked"},
      {post + "Transfer-Encoding:\r\n\r\n", "Transfer-Encoding не оканчивается на chunked"},
  };
  for (const Case& c : cases) {
    HeadReading reading = parse_headers(c.head);
    EXPECT_EQ(reading.verdict, HeadReading::Verdict::Refused) << c.head;
    EXPECT_EQ(reading.refusal, 400) << c.head;
    EXPECT_EQ(reading.reason, c.reason) << c.head;
    EXPECT_EQ(reading.head.method, "POST") << c.head;
  }
  // Refused with or without body rules, before anything is held back.
  const std::string head = post + "Content-Length: 1 0\r\nContent-Length: 10\r\n\r\n";
  for (const std::vector<Rule>& rules : {std::vector<Rule>{}, std::vector<Rule>{body_rule("a", "b")}}) {
    Trace t = feed({head + "0123456789"}, rules);
    EXPECT_EQ(t.actions, Lines{"wait, refuses 400"});
    EXPECT_EQ(t.messages, Lines{"reqId=7: " + unreadable + "\n"});
    EXPECT_EQ(t.records, (Lines{"begin POST /", "req_headers pre " + head}));
  }
}

// Heads that can never become a request are answered by the client at
// once: 400 for what is not HTTP/1.x, 431 for a head over its bounds. The
// request is recorded as it came, as far as a head may reach, and goes no
// further; an incomplete head waits.
TEST(HttpRequest, HeadsThatCannotBecomeARequest) {
  auto head_with = [](int lines) {
    std::string h = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < lines; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
    return h + "\r\n";
  };
  const std::string bad = "reqId=7: заголовки запроса не разобраны как HTTP/1.x\n";
  expect_fed({
      {"space inside the target", {"GET /a b HTTP/1.1\r\nHost: h\r\n\r\n"}, {"wait, refuses 400"}, {bad},
       {"begin GET /a", "req_headers pre GET /a b HTTP/1.1\r\nHost: h\r\n\r\n"}},
      {"control byte in the target", {"GET /a\x01 HTTP/1.1\r\n\r\n"}, {"wait, refuses 400"}, {bad},
       {"begin GET ", "req_headers pre GET /a\x01 HTTP/1.1\r\n\r\n"}},
      {"HTTP/2.0", {"GET / HTTP/2.0\r\n\r\n"}, {"wait, refuses 400"}, {bad},
       {"begin GET /", "req_headers pre GET / HTTP/2.0\r\n\r\n"}},
      {"white space before a colon", {"GET / HTTP/1.1\r\nHost : h\r\n\r\n"}, {"wait, refuses 400"}, {bad},
       {"begin GET /", "req_headers pre GET / HTTP/1.1\r\nHost : h\r\n\r\n"}},
      {"no request line", {"HELLO\r\n\r\n"}, {"wait, refuses 400"}, {bad}, {"begin  ", "req_headers pre HELLO\r\n\r\n"}},
      {"a fault seen as soon as it comes", {"GET /a b", " HTTP/1.1", "\r\n"}, {"wait, refuses 400"}, {bad},
       {"begin GET /a", "req_headers pre GET /a b"}},
      {"64 header lines", {head_with(64)}, {"forward " + head_with(64) + "|"}, {},
       {"begin GET /", "req_headers pre " + head_with(64), "req_headers post " + head_with(64)}},
      {"65 header lines", {head_with(65)}, {"wait, refuses 431"}, {"reqId=7: строк заголовков больше 64\n"},
       {"begin GET /", "req_headers pre " + head_with(65)}},
      {"incomplete: waits", {"GET / HTTP/1.1\r\nHost: h\r\n", "X: 1\r\n"}, {"wait", "wait"}, {}, {}},
  }, {});
}

// Requests forwarded as soon as their head is complete: the header rules
// only, the rest of the chunk as the first body bytes, later chunks queued
// to the body's end.
TEST(HttpRequest, ForwardedAtOnce) {
  const std::string post = "POST /u HTTP/1.1\r\nContent-Length: 6\r\n\r\n";
  const std::vector<Rule> no_rules;
  const std::vector<Rule> add_header = {header_rule(RuleAction::CREATE, "", "X-A: 1")};
  const std::vector<Rule> with_body_rule = {body_rule("a", "b")};
  const std::string post_with_a = "POST /u HTTP/1.1\r\nContent-Length: 6\r\nX-A: 1\r\n\r\n";
  const std::string ws = "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nContent-Length: 2\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Rule> rules;
    Lines actions;
    Lines records;
    RequestPhase phase = RequestPhase::ReadingHeaders;
  } cases[] = {
      {"head split over frames, body with its end", {"POST /u HT", "TP/1.1\r\nContent-Len", "gth: 6\r\n\r\nab", "cdef"},
       no_rules, {"wait", "wait", "forward " + post + "|ab", "push cdef"},
       {"begin POST /u", "req_headers pre " + post, "req_headers post " + post, "req_body pre ab",
        "req_body post ab", "req_body pre cdef", "req_body post cdef"}},
      {"header rule applied and recorded post", {post, "abcdef"}, add_header,
       {"forward " + post_with_a + "|", "push abcdef"},
       {"begin POST /u", "req_headers pre " + post, "req_headers post " + post_with_a, "req_body pre abcdef",
        "req_body post abcdef"}},
      {"no body rule: the body streams", {post + "aaa", "aaa"}, add_header,
       {"forward " + post_with_a + "|aaa", "push aaa"},
       {"begin POST /u", "req_headers pre " + post, "req_headers post " + post_with_a, "req_body pre aaa",
        "req_body post aaa", "req_body pre aaa", "req_body post aaa"}},
      {"content length 0", {"POST /z HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}, with_body_rule,
       {"forward POST /z HTTP/1.1\r\nContent-Length: 0\r\n\r\n|"},
       {"begin POST /z", "req_headers pre POST /z HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "req_headers post POST /z HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}},
      {"chunked, no body rule", {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n"},
       no_rules, {"forward POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n|1\r\na\r\n"},
       {"begin POST /c", "req_headers pre POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
        "req_headers post POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "req_body pre 1\r\na\r\n",
        "req_body post 1\r\na\r\n"},
       RequestPhase::ForwardingBody},
      {"websocket upgrade never held back", {ws + "aa"}, with_body_rule, {"forward " + ws + "|aa"},
       {"begin GET /ws", "req_headers pre " + ws, "req_headers post " + ws, "req_body pre aa", "req_body post aa"},
       RequestPhase::Streaming},
      {"an empty later frame changes nothing", {post, ""}, no_rules, {"forward " + post + "|", "wait"},
       {"begin POST /u", "req_headers pre " + post, "req_headers post " + post}, RequestPhase::ForwardingBody},
  };
  for (const Case& c : cases) {
    Trace t = feed(c.chunks, c.rules);
    EXPECT_EQ(t.actions, c.actions) << c.name;
    EXPECT_EQ(t.records, c.records) << c.name;
    EXPECT_EQ(t.phase, c.phase) << c.name;
    // Without a recorder the same happens, unrecorded.
    Trace quiet = feed(c.chunks, c.rules, 1 << 20, false);
    EXPECT_EQ(quiet.actions, c.actions) << c.name;
  }
}

// Bodies held back for the body rules, rewritten whole with their
// Content-Length set to the new length.
TEST(HttpRequest, HeldBackForTheBodyRules) {
  const std::vector<Rule> a_to_bb = {body_rule("a", "bb"), header_rule(RuleAction::CREATE, "", "X-R: 1")};
  const std::string head3 = "POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
  const std::string out5 = "POST /b HTTP/1.1\r\nContent-Length: 5\r\nX-R: 1\r\n\r\n";
  const std::string json_head = "PUT /j HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Rule> rules;
    Lines actions;
    Lines records;
  } cases[] = {
      // What follows the body is the start of the next request's head.
      {"body over two frames", {head3 + "a", "ba", "later"}, a_to_bb, {"wait", "forward " + out5 + "|bbbbb", "wait"},
       {"begin POST /b", "req_headers pre " + head3, "req_body pre aba", "req_headers post " + out5,
        "req_body post bbbbb"}},
      {"body in the head's chunk", {head3 + "aba"}, a_to_bb, {"forward " + out5 + "|bbbbb"},
       {"begin POST /b", "req_headers pre " + head3, "req_body pre aba", "req_headers post " + out5,
        "req_body post bbbbb"}},
      {"bytes past the declared length start the next request", {head3 + "abaGET /"}, a_to_bb,
       {"forward " + out5 + "|bbbbb"},
       {"begin POST /b", "req_headers pre " + head3, "req_body pre aba", "req_headers post " + out5,
        "req_body post bbbbb"}},
      {"a head that is not UTF-8, its body over two frames",
       {"POST /caf\xe9 HTTP/1.1\r\nX-Pad: caf\xe9\r\nContent-Length: 3\r\n\r\na", "ba"}, a_to_bb,
       {"wait", "forward POST /caf\xe9 HTTP/1.1\r\nX-Pad: caf\xe9\r\nContent-Length: 5\r\nX-R: 1\r\n\r\n|bbbbb"},
       {"begin POST /caf\xe9", "req_headers pre POST /caf\xe9 HTTP/1.1\r\nX-Pad: caf\xe9\r\nContent-Length: 3\r\n\r\n",
        "req_body pre aba",
        "req_headers post POST /caf\xe9 HTTP/1.1\r\nX-Pad: caf\xe9\r\nContent-Length: 5\r\nX-R: 1\r\n\r\n",
        "req_body post bbbbb"}},
      {"JSON path compiled once for the session", {json_head + "{\"k\":\"v\",\"n\":1}"}, {json_rule("$.k", "\"w\"")},
       {"forward PUT /j HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n|{\"k\":\"w\",\"n\":1}"},
       {"begin PUT /j", "req_headers pre " + json_head, "req_body pre {\"k\":\"v\",\"n\":1}",
        "req_headers post PUT /j HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n",
        "req_body post {\"k\":\"w\",\"n\":1}"}},
      {"the same length twice: one line goes", {"POST /d HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\naba"},
       a_to_bb, {"forward POST /d HTTP/1.1\r\nContent-Length: 5\r\nX-R: 1\r\n\r\n|bbbbb"},
       {"begin POST /d", "req_headers pre POST /d HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\n",
        "req_body pre aba", "req_headers post POST /d HTTP/1.1\r\nContent-Length: 5\r\nX-R: 1\r\n\r\n",
        "req_body post bbbbb"}},
  };
  for (const Case& c : cases) {
    Trace t = feed(c.chunks, c.rules);
    EXPECT_EQ(t.actions, c.actions) << c.name;
    EXPECT_EQ(t.records, c.records) << c.name;
    EXPECT_TRUE(t.messages.empty()) << c.name;
  }
}

// A chunked body is held back like a sized one: its chunks' data is
// rewritten and sent with Content-Length, Transfer-Encoding gone; one
// that outgrows the bound, or is coded otherwise too, goes as it comes.
TEST(HttpRequest, ChunkedBodies) {
  const std::vector<Rule> a_to_bb = {body_rule("a", "bb"), header_rule(RuleAction::CREATE, "", "X-R: 1")};
  const std::string head = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: h\r\n\r\n";
  const std::string sent = "POST /c HTTP/1.1\r\nHost: h\r\nX-R: 1\r\nContent-Length: 8\r\n\r\n";
  const std::string head_as_is = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: h\r\nX-R: 1\r\n\r\n";
  const std::string ten_a = "a\r\n" + std::string(10, 'a') + "\r\n";
  const std::string coded = "POST /z HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n";
  const std::string coded_sent = "POST /z HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nX-R: 1\r\n\r\n";
  expect_fed({
      {"chunks over frames, extensions, trailer, then the next request",
       {head + "3\r\nab", "a\r\n2;x=1\r\nca\r\n0\r\nT: 1\r\n\r\nGET /", "next"},
       {"wait", "forward " + sent + "|bbbbbcbb", "wait"}, {},
       {"begin POST /c", "req_headers pre " + head, "req_body pre 3\r\naba\r\n2;x=1\r\nca\r\n0\r\nT: 1\r\n\r\n",
        "req_headers post " + sent, "req_body post bbbbbcbb"}},
      {"bare LF line ends, whole in the head's frame", {head + "5\nabaca\n0\n\n"}, {"forward " + sent + "|bbbbbcbb"},
       {}, {"begin POST /c", "req_headers pre " + head, "req_body pre 5\nabaca\n0\n\n", "req_headers post " + sent,
            "req_body post bbbbbcbb"}},
      {"an empty body", {head + "0\r\n\r\n"},
       {"forward POST /c HTTP/1.1\r\nHost: h\r\nX-R: 1\r\nContent-Length: 0\r\n\r\n|"}, {},
       {"begin POST /c", "req_headers pre " + head, "req_body pre 0\r\n\r\n",
        "req_headers post POST /c HTTP/1.1\r\nHost: h\r\nX-R: 1\r\nContent-Length: 0\r\n\r\n"}},
      {"not chunked after all", {head + "3\r\nab", "cd\r\n"}, {"wait", "wait, refuses 400"},
       {"reqId=7: тело запроса в chunked не разобрано\n"},
       {"begin POST /c", "req_headers pre " + head, "req_body pre 3\r\nabcd"}},
      {"over the bound: as it comes", {head + ten_a, ten_a, ten_a, "0\r\n\r\n"},
       {"wait", "wait", "forward " + head_as_is + "|" + ten_a + ten_a + ten_a, "push 0\r\n\r\n"},
       {"reqId=7: тело запроса больше 32 байт, передаю его без правил для тела\n"},
       {"begin POST /c", "req_headers pre " + head, "req_headers post " + head_as_is,
        "req_body pre " + ten_a + ten_a, "req_body post " + ten_a + ten_a, "req_body pre " + ten_a,
        "req_body post " + ten_a, "req_body pre 0\r\n\r\n", "req_body post 0\r\n\r\n"}},
      // The same whether the fault comes in the frame that passes the
      // bound or in a later one: as it comes, as far as the fault.
      {"past the bound, then not chunked after all", {head + ten_a + ten_a + ten_a + "x"},
       {"forward " + head_as_is + "|" + ten_a + ten_a + ten_a + ", input ends"},
       {"reqId=7: тело запроса больше 32 байт, передаю его без правил для тела\n",
        "reqId=7: тело запроса в chunked не разобрано\n"},
       {"begin POST /c", "req_headers pre " + head, "req_headers post " + head_as_is,
        "req_body pre " + ten_a + ten_a + ten_a, "req_body post " + ten_a + ten_a + ten_a}},
      {"coded otherwise too: as it comes", {coded + "1\r\na\r\n"}, {"forward " + coded_sent + "|1\r\na\r\n"},
       {"reqId=7: тело запроса закодировано не только chunked, передаю его без правил для тела\n"},
       {"begin POST /z", "req_headers pre " + coded, "req_headers post " + coded_sent, "req_body pre 1\r\na\r\n",
        "req_body post 1\r\na\r\n"}},
  }, a_to_bb, 32);
}

// A sender that waits for "100 Continue" before its body gets it from the
// client while the body is held back; the request then leaves without its
// Expect line. Where nothing is held back, the local service answers it.
TEST(HttpRequest, ContinueWhileTheBodyIsHeldBack) {
  const std::vector<Rule> a_to_bb = {body_rule("a", "bb")};
  const std::string go_on = "wait, owes 100 Continue";
  const std::string sized = "POST /s HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
  const std::string chunked = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nexpect: 100-Continue\r\n\r\n";
  const std::string old_version = "POST /o HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Rule> rules;
    Lines actions;
  } cases[] = {
      {"sized body", {sized, "aba"}, a_to_bb,
       {go_on, "forward POST /s HTTP/1.1\r\nContent-Length: 5\r\n\r\n|bbbbb"}},
      {"chunked body", {chunked, "3\r\naba\r\n", "0\r\n\r\n"}, a_to_bb,
       {go_on, "wait", "forward POST /c HTTP/1.1\r\nContent-Length: 5\r\n\r\n|bbbbb"}},
      {"body past the bound after the answer", {chunked, "28\r\n" + std::string(40, 'a')}, a_to_bb,
       {go_on, "forward POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n|28\r\n" + std::string(40, 'a')}},
      {"the body came with the head: nothing to wait for", {sized + "aba"}, a_to_bb,
       {"forward POST /s HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n|bbbbb"}},
      {"HTTP/1.0 ignores the expectation", {old_version, "aba"}, a_to_bb,
       {"wait", "forward POST /o HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n|bbbbb"}},
      {"no body rule: the local service answers", {sized, "aba"}, {}, {"forward " + sized + "|", "push aba"}},
  };
  for (const Case& c : cases) {
    Trace t = feed(c.chunks, c.rules, 32);
    EXPECT_EQ(t.actions, c.actions) << c.name;
  }
}

// A body longer than may be held back reaches the local service whole,
// unrewritten, with one message naming the request.
TEST(HttpRequest, BodyOverTheHoldBackBound) {
  const std::vector<Rule> rules = {body_rule("a", "b")};
  const std::string message = "reqId=7: тело запроса больше 8 байт, передаю его без правил для тела\n";
  const std::string big = "POST /big HTTP/1.1\r\nContent-Length: 20\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines actions;
    Lines records;
  } cases[] = {
      {"declared longer than the bound", {big + "aaaa", "aaaa"}, {"forward " + big + "|aaaa", "push aaaa"},
       {"begin POST /big", "req_headers pre " + big, "req_headers post " + big, "req_body pre aaaa",
        "req_body post aaaa", "req_body pre aaaa", "req_body post aaaa"}},
  };
  for (const Case& c : cases) {
    Trace t = feed(c.chunks, rules, 8);
    EXPECT_EQ(t.actions, c.actions) << c.name;
    EXPECT_EQ(t.records, c.records) << c.name;
    EXPECT_EQ(t.messages, Lines{message}) << c.name;
  }
}

// Only the head counts against its bound: body bytes in the chunk that
// ends a short head do not.
TEST(HttpRequest, HeadLimit) {
  const std::string message = "reqId=7: заголовки не уместились в 65536 байт\n";
  const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  const std::string pad_to_limit(65536 - start.size(), 'p');
  const std::string head_65536 = start + std::string(65536 - start.size() - 4, 'p') + "\r\n\r\n";
  const std::string short_head = "POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n";
  const std::string body(65537 - short_head.size(), 'b');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines actions;
    Lines messages;
  } cases[] = {
      {"65536 bytes collected wait", {start, pad_to_limit}, {"wait", "wait"}, {}},
      {"a head of 65536 bytes is forwarded", {head_65536.substr(0, 30000), head_65536.substr(30000)},
       {"wait", "forward " + head_65536 + "|"}, {}},
      {"65537 without the end of the head", {start, pad_to_limit, "x"}, {"wait", "wait", "wait, refuses 431"}, {message}},
      {"in one chunk", {start + pad_to_limit + "x"}, {"wait, refuses 431"}, {message}},
      {"a head that ends past the limit", {start + pad_to_limit + "\r\n\r\n"}, {"wait, refuses 431"}, {message}},
      {"a short head whose body brings the count past the limit", {short_head + body},
       {"forward " + short_head + "|" + body}, {}},
  };
  for (const Case& c : cases) {
    Trace t = feed(c.chunks, {});
    EXPECT_EQ(t.actions, c.actions) << c.name;
    EXPECT_EQ(t.messages, c.messages) << c.name;
    if (c.actions.back() == "wait, refuses 431") {
      EXPECT_EQ(t.records, (Lines{"begin GET /", "req_headers pre " + start + pad_to_limit})) << c.name;
    }
  }
}

TEST(HttpRequest, ProtectedHeaderWarningOnUpgrade) {
  const std::string ws = "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  Trace t = feed({ws}, {header_rule(RuleAction::UPDATE, "Host", "other", true)});
  EXPECT_EQ(t.actions, Lines{"forward " + ws + "|"});
  EXPECT_EQ(t.messages, Lines{"rule skipped for websocket upgrade: 'host' is a protected header\n"});
}

// The requests of one id, read one after another as a keep-alive server
// reads them: every head takes the header rules and every body the body
// rules' decision; what comes after a request that asks for an upgrade,
// and only that, goes unread.
TEST(HttpRequest, SeveralRequestsInOneId) {
  const std::vector<Rule> rules = {header_rule(RuleAction::DELETE, "X-Internal-Admin", ""),
                                   header_rule(RuleAction::CREATE, "", "X-From-Tunnel: yes"),
                                   body_rule("a", "b")};
  const std::vector<Rule> header_only(rules.begin(), rules.begin() + 2);
  const std::string smug = "GET /smug HTTP/1.1\r\nHost: x\r\nX-Internal-Admin: 1\r\n\r\n";
  const std::string smug_sent = "GET /smug HTTP/1.1\r\nHost: x\r\nX-From-Tunnel: yes\r\n\r\n";
  const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
  const std::string post_sent = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nX-From-Tunnel: yes\r\n\r\n";
  const std::string chunked = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string ws = "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::vector<Rule> rules;
    Lines actions;
    Lines messages;
    RequestPhase phase;
  } cases[] = {
      {"held-back POST, then GET, in one frame", {post + "aaaaa" + smug}, rules,
       {"forward " + post_sent + "|bbbbb; forward [7.2] " + smug_sent + "|"}, {}, RequestPhase::ReadingHeaders},
      {"chunked POST, then GET", {chunked + "5\r\naaaaa\r\n0\r\n\r\n" + smug}, rules,
       {"forward POST /c HTTP/1.1\r\nX-From-Tunnel: yes\r\nContent-Length: 5\r\n\r\n|bbbbb; forward [7.2] " +
        smug_sent + "|"},
       {}, RequestPhase::ReadingHeaders},
      {"Content-Length 0, then GET", {"POST /z HTTP/1.1\r\nContent-Length: 0\r\n\r\n" + smug}, rules,
       {"forward POST /z HTTP/1.1\r\nContent-Length: 0\r\nX-From-Tunnel: yes\r\n\r\n|; forward [7.2] " + smug_sent +
        "|"},
       {}, RequestPhase::ReadingHeaders},
      {"two GETs, no body rules", {smug + smug}, header_only,
       {"forward " + smug_sent + "|; forward [7.2] " + smug_sent + "|"}, {}, RequestPhase::ReadingHeaders},
      {"a streamed body, then the next head over two frames", {post + "aaa", "aa" + smug.substr(0, 20), smug.substr(20)},
       header_only, {"forward " + post_sent + "|aaa", "push aa", "forward [7.2] " + smug_sent + "|"}, {},
       RequestPhase::ReadingHeaders},
      {"a streamed chunked body, then GET", {chunked + "3\r\naaa\r\n", "0\r\n\r\n" + smug}, header_only,
       {"forward POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-From-Tunnel: yes\r\n\r\n|3\r\naaa\r\n",
        "push 0\r\n\r\n; forward [7.2] " + smug_sent + "|"},
       {}, RequestPhase::ReadingHeaders},
      {"empty lines between requests", {smug + "\r\n\r\n", "\n" + smug}, header_only,
       {"forward " + smug_sent + "|", "forward [7.2] \r\n\r\n\n" + smug_sent + "|"}, {},
       RequestPhase::ReadingHeaders},
      // (The rules leave a websocket upgrade alone.)
      {"after an upgrade, everything streams", {ws + "xx" + smug}, rules, {"forward " + ws + "|xx" + smug}, {},
       RequestPhase::Streaming},
      {"a second head that is no request is refused, and nothing after it read", {smug + "BAD\r\n\r\n" + smug, smug},
       header_only, {"forward " + smug_sent + "|, refuses 400 (7.2)"},
       {"reqId=7: заголовки запроса не разобраны как HTTP/1.x\n"}, RequestPhase::Stopped},
      {"body bytes where no body was declared are no request", {"GET / HTTP/1.1\r\n\r\nxyz\r\n"}, header_only,
       {"forward GET / HTTP/1.1\r\nX-From-Tunnel: yes\r\n\r\n|, refuses 400 (7.2)"},
       {"reqId=7: заголовки запроса не разобраны как HTTP/1.x\n"}, RequestPhase::Stopped},
      // Where it ends is not known, so neither is where a next request
      // starts: the local service gets nothing more.
      {"a streamed chunked body that is not one", {chunked + "3\r\naaa", "x\r\n0\r\n\r\n" + smug, smug}, header_only,
       {"forward POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-From-Tunnel: yes\r\n\r\n|3\r\naaa",
        "wait, input ends", "wait"},
       {"reqId=7: тело запроса в chunked не разобрано\n"}, RequestPhase::Stopped},
  };
  for (const Case& c : cases) {
    Trace t = feed(c.frames, c.rules);
    EXPECT_EQ(t.actions, c.actions) << c.name;
    EXPECT_EQ(t.messages, c.messages) << c.name;
    EXPECT_EQ(t.phase, c.phase) << c.name;
  }
  // Each request is recorded on its own, as it came and as it went.
  Trace t = feed({post + "aaaaa" + smug}, rules);
  EXPECT_EQ(t.all_records["7.2"],
            (Lines{"begin GET /smug", "req_headers pre " + smug, "req_headers post " + smug_sent}));
  EXPECT_EQ(t.all_records.size(), 2u);
}

// The same requests reach the local service, with the same records,
// whatever frames carry them: whole, or a byte at a time.
TEST(HttpRequest, SameWhateverTheFraming) {
  const std::vector<Rule> rules = {header_rule(RuleAction::CREATE, "", "X-T: 1"), body_rule("a", "b")};
  const std::string ids[] = {
      "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\naaaaaGET /smug HTTP/1.1\r\nX-A: 1\r\n\r\n",
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;e=1\r\naaa\r\n0\r\nT: 1\r\n\r\n\r\nGET / HTTP/1.1\n\n",
      "GET /1 HTTP/1.1\r\n\r\nPUT /2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nabHEAD /3 HTTP/1.1\r\n\r\n",
      "GET /ws HTTP/1.1\r\nUpgrade: h2c\r\n\r\nPRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
  };
  for (const std::string& bytes : ids) {
    for (const std::vector<Rule>& with : {rules, std::vector<Rule>(rules.begin(), rules.begin() + 1)}) {
      Trace whole = feed({bytes}, with);
      std::vector<std::string> single;
      for (char c : bytes) single.emplace_back(1, c);
      Trace bytewise = feed(single, with);
      EXPECT_EQ(bytewise.local, whole.local) << bytes;
      EXPECT_EQ(bytewise.phase, whole.phase) << bytes;
      EXPECT_TRUE(bytewise.messages.empty() && whole.messages.empty()) << bytes;
      // Body records come a piece at a time: compared joined, after the
      // rest of each request's records.
      auto joined = [](const std::map<std::string, Lines>& records) {
        std::map<std::string, Lines> out;
        for (const auto& [req, lines] : records) {
          std::string pre = "req_body pre ", post = "req_body post ";
          for (const std::string& line : lines) {
            if (line.rfind("req_body pre ", 0) == 0) {
              pre += line.substr(13);
            } else if (line.rfind("req_body post ", 0) == 0) {
              post += line.substr(14);
            } else {
              out[req].push_back(line);
            }
          }
          out[req].push_back(pre);
          out[req].push_back(post);
        }
        return out;
      };
      EXPECT_EQ(joined(bytewise.all_records), joined(whole.all_records)) << bytes;
    }
  }
}

// Bytes held for unfinished requests (a head not yet whole, a body held
// back) count against the session's bound and are freed as they leave; a
// body that does not fit goes as it comes, a head that does not fit is
// answered 503.
TEST(HttpRequest, HeldBytesCountAgainstTheSession) {
  const std::vector<Rule> rules = {body_rule("a", "b")};
  const std::string head = "POST /p HTTP/1.1\r\nContent-Length: 150000\r\n\r\n";
  const std::string body_message =
      "reqId=7: тело запроса не уместилось в 200000 байт, общих для сеанса, передаю его без правил для тела\n";
  auto backlog = std::make_shared<frames::Backlog>(200000, std::chrono::seconds(10));
  {
    // Held while it comes, freed once it is forwarded.
    RequestState state(backlog);
    SessionRules compiled(rules);
    state.has_body_rules = true;
    advance_request(state, "7", head + std::string(100000, 'a'), compiled, nullptr);
    EXPECT_GE(backlog->bytes(), 100000u);
    EXPECT_LE(backlog->bytes(), 110000u);
    ChunkOutcome out = advance_request(state, "7", std::string(50000, 'a'), compiled, nullptr);
    ASSERT_EQ(out.steps.size(), 2u);
    EXPECT_EQ(out.steps[1].bytes, std::string(150000, 'b'));
    EXPECT_EQ(backlog->bytes(), 0u);
    // An unfinished head is held too, until the state goes.
    advance_request(state, "7", "GET / HTTP/1.1\r\nX-Pad: " + std::string(10000, 'p'), compiled, nullptr);
    EXPECT_GE(backlog->bytes(), 10000u);
  }
  EXPECT_EQ(backlog->bytes(), 0u);
  {
    // A body that does not fit beside what others hold goes as it comes.
    frames::BacklogCharge others(backlog);
    ASSERT_TRUE(others.set(100000));
    const std::string some(60000, 'a'), rest(30000, 'a');
    Trace t = feed({head + some, some, rest}, rules, 1 << 20, true, RequestState(backlog));
    EXPECT_EQ(t.actions, (Lines{"wait", "forward " + head + "|" + some + some, "push " + rest}));
    EXPECT_EQ(t.messages, Lines{body_message});
    EXPECT_EQ(backlog->bytes(), 100000u);
    // A head that does not fit is answered by the client...
    ASSERT_TRUE(others.set(180000));
    const std::string pad = "GET /big HTTP/1.1\r\nX-Pad: " + std::string(15000, 'p');
    Trace refused = feed({pad, std::string(10000, 'p'), "\r\n\r\n"}, {}, 1 << 20, true, RequestState(backlog));
    EXPECT_EQ(refused.actions, (Lines{"wait", "wait, refuses 503"}));
    EXPECT_EQ(refused.messages, Lines{"reqId=7: заголовки не уместились в 200000 байт, общих для сеанса\n"});
    EXPECT_EQ(refused.records, (Lines{"begin GET /big", "req_headers pre " + pad + std::string(10000, 'p')}));
    // ...unless the frame that does not fit completes it.
    Trace fits = feed({pad, std::string(10000, 'p') + "\r\n\r\n"}, {}, 1 << 20, true, RequestState(backlog));
    EXPECT_EQ(fits.actions, (Lines{"wait", "forward " + pad + std::string(10000, 'p') + "\r\n\r\n|"}));
    EXPECT_EQ(backlog->bytes(), 180000u);
  }
  EXPECT_EQ(backlog->bytes(), 0u);
}

// A request held back when the service ends its id is recorded as far as
// it came and handed back to be ended unanswered.
TEST(HttpRequest, HeldBackRequestEndsWithItsId) {
  SessionRules compiled({body_rule("a", "b")});
  RecordLog log;
  RequestState state;
  state.has_body_rules = true;
  advance_request(state, "7", "GET / HTTP/1.1\r\n\r\nPOST /p HTTP/1.1\r\nContent-Length: 9\r\n\r\naaa", compiled, &log);
  std::optional<ForwardedRequest> held = end_held_back(state, &log);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->record_id, "7.2");
  EXPECT_EQ(held->method, "POST");
  EXPECT_EQ(held->path, "/p");
  EXPECT_EQ(log.by_request["7.2"].back(), "req_body pre aaa");
  EXPECT_FALSE(end_held_back(state, &log));
  RequestState reading;
  advance_request(reading, "7", "GET / HTTP/1.1\r\n", compiled, &log);
  EXPECT_FALSE(end_held_back(reading, &log));
}

}  // namespace
}  // namespace vostrelin::http_proxy
