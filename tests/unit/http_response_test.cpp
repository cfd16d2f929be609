// The tunnel's reading of a local response (status, head recorded once,
// body records), the trace line and the client's own answers, without
// sockets.
#include "http_proxy/response.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "frames/local_queue.h"
#include "http_proxy/trace.h"
#include "support/capture.h"
#include "support/output.h"

namespace vostrelin::http_proxy {
namespace {

using Lines = std::vector<std::string>;

// Records as text lines, in order; those of a named request start with its
// record id.
struct RecordLog final : RecordSink {
  Lines lines;
  void begin(std::string_view r, std::string_view, std::string_view) override { add(r, "begin"); }
  void req_headers(std::string_view r, std::string_view, std::string_view) override { add(r, "req_headers"); }
  void req_body(std::string_view r, std::string_view, std::string_view) override { add(r, "req_body"); }
  void res_headers(std::string_view r, uint16_t s, std::string_view h) override {
    add(r, "res_headers " + std::to_string(s) + " " + std::string(h));
  }
  void res_body(std::string_view r, std::string_view b) override { add(r, "res_body " + std::string(b)); }
  void end(std::string_view r, uint16_t s, uint64_t t) override {
    add(r, "end " + std::to_string(s) + " " + std::to_string(t));
  }
  void add(std::string_view req, std::string line) {
    lines.push_back(req.empty() ? std::move(line) : std::string(req) + " " + line);
  }
};

TEST(HttpResponse, ParseStatusCode) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uint16_t> code;
  } cases[] = {
      {"ordinary", "HTTP/1.1 200 OK\r\n", 200},
      {"no reason", "HTTP/1.1 204\r\n", 204},
      {"bare LF", "HTTP/1.0 404 Not Found\n", 404},
      {"CR alone ends the line", "HTTP/1.1 301 Moved\rX", 301},
      {"plus sign", "HTTP/1.1 +302 Found\r\n", 302},
      {"zero", "HTTP/1.1 0 Zero\r\n", 0},
      {"largest", "HTTP/1.1 65535 X\r\n", 65535},
      {"too large", "HTTP/1.1 65536 X\r\n", std::nullopt},
      {"any protocol text", "ICY 200 OK\r\n", 200},
      {"two spaces", "HTTP/1.1  200 OK\r\n", std::nullopt},
      {"letters", "HTTP/1.1 2OO OK\r\n", std::nullopt},
      {"no space", "HTTP/1.1\r\n", std::nullopt},
      {"no line end yet", "HTTP/1.1 200 OK", std::nullopt},
      {"empty", "", std::nullopt},
      // The reason phrase may hold any bytes.
      {"reason phrase not UTF-8", "HTTP/1.1 200 Ok\xe9\r\n", 200},
      {"reason phrase of stray bytes", "HTTP/1.1 404 \xff\xfe\x80\r\n", 404},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_status_code(c.bytes), c.code) << c.name;
}

// The reads of one response, then what was recorded and the status the
// trace line gets. A tracker without records must read the same status and
// count the same bytes.
struct TrackerCase {
  const char* name;
  Lines reads;
  Lines records;
  uint16_t status;
};

void expect_tracked(const TrackerCase& c) {
  RecordLog log;
  ResponseTracker tracker(&log);
  // Each case is one response, its end the last byte or the connection's.
  for (const std::string& read : c.reads) EXPECT_EQ(tracker.take(read), read.size()) << c.name;
  tracker.finish();
  EXPECT_EQ(log.lines, c.records) << c.name;
  EXPECT_EQ(tracker.status(), c.status) << c.name;

  ResponseTracker quiet(nullptr);
  uint64_t total = 0;
  for (const std::string& read : c.reads) {
    quiet.take(read);
    total += read.size();
  }
  quiet.finish();
  EXPECT_EQ(quiet.status(), c.status) << c.name;
  EXPECT_EQ(quiet.total(), total) << c.name;
  EXPECT_EQ(tracker.total(), total) << c.name;
}

std::string end_of(const Lines& reads, uint16_t status) {
  size_t total = 0;
  for (const std::string& read : reads) total += read.size();
  return "end " + std::to_string(status) + " " + std::to_string(total);
}

TEST(HttpResponse, TrackerRecordsTheHeadOnce) {
  const std::string head = "HTTP/1.1 201 Created\r\nA: b\r\n\r\n";
  const std::string long_status_line = "HTTP/1.1 200 " + std::string(60, 'x') + "\r\n\r\n";
  const std::string no_end(65537, 'h');
  const TrackerCase cases[] = {
      {"head and body in one read", {head + "body"},
       {"res_headers 201 " + head, "res_body body", "end 201 " + std::to_string(head.size() + 4)}, 201},
      {"head over several reads, the blank line split", {"HTTP/1.1 201 Cre", "ated\r\nA: b\r\n\r", "\nbo", "dy"},
       {"res_headers 201 " + head, "res_body bo", "res_body dy", "end 201 " + std::to_string(head.size() + 4)}, 201},
      {"blank line split two and two", {"HTTP/1.1 201 Created\r\nA: b\r\n", "\r\nbody"},
       {"res_headers 201 " + head, "res_body body", "end 201 " + std::to_string(head.size() + 4)}, 201},
      {"blank line split one byte a read", {"HTTP/1.1 201 Created\r\nA: b", "\r", "\n", "\r", "\n", "body"},
       {"res_headers 201 " + head, "res_body body", "end 201 " + std::to_string(head.size() + 4)}, 201},
      {"status line longer than the window", {long_status_line},
       {"res_headers 0 " + long_status_line, "end 0 " + std::to_string(long_status_line.size())}, 0},
      {"ends before the blank line", {"HTTP/1.1 500 E\r\nX: y"},
       {"res_headers 500 HTTP/1.1 500 E\r\nX: y", "end 500 20"}, 500},
      {"no blank line past the limit", {no_end.substr(0, 40000), no_end.substr(40000), "tail"},
       {"res_headers 0 " + no_end, "res_body tail", "end 0 65541"}, 0},
      {"nothing at all", {}, {"end 0 0"}, 0},
      // Lines end with CR LF or a bare LF, as in request heads.
      {"bare LF line ends", {"HTTP/1.1 201 Created\nA: b\n\nbody"},
       {"res_headers 201 HTTP/1.1 201 Created\nA: b\n\n", "res_body body", "end 201 31"}, 201},
      {"mixed line ends, split", {"HTTP/1.1 201 Created\r\nA: b\n", "\r", "\nbody"},
       {"res_headers 201 HTTP/1.1 201 Created\r\nA: b\n\r\n", "res_body body", "end 201 33"}, 201},
      {"a CR alone ends no line", {"HTTP/1.1 201 Created\r\nA: b\r\r\nB\r\n\r\nbody"},
       {"res_headers 201 HTTP/1.1 201 Created\r\nA: b\r\r\nB\r\n\r\n", "res_body body", "end 201 38"}, 201},
  };
  for (const TrackerCase& c : cases) expect_tracked(c);
}

// Interim heads (100 to 199 but 101) are passed over for the status, and
// recorded with the final head as one head; the final head is read with a
// status window of its own.
TEST(HttpResponse, TrackerReadsTheFinalHeadAfterInterimOnes) {
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: <" + std::string(3000, 'l') + ">; rel=preload\r\n\r\n";
  const std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\n";
  const std::string processing = "HTTP/1.1 102 Processing\r\n\r\n";
  const std::string created = "HTTP/1.1 201 Created\r\n\r\n";
  const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  const std::string bad_line = "HTTP/1.1  200 OK\r\n\r\n";
  const std::string long_line = "HTTP/1.1 200 " + std::string(60, 'x') + "\r\n\r\n";
  // A status line that ends at the last byte of its head's window.
  const std::string fits = "HTTP/1.1 202 " + std::string(64 - 13 - 2, 'y') + "\r\n\r\n";
  // Interim heads until just past the head limit; the reads cut heads in
  // the middle.
  std::string many;
  while (many.size() <= RESPONSE_HEAD_RECORD_LIMIT) many += go_on;
  const std::string before_limit = many.substr(0, 40001);
  const std::string crossing = many.substr(40001);

  const TrackerCase cases[] = {
      {"100 then 200, separate reads", {go_on, ok + "body"},
       {"res_headers 200 " + go_on + ok, "res_body body", end_of({go_on, ok + "body"}, 200)}, 200},
      {"100 then 200, one read", {go_on + ok + "body"},
       {"res_headers 200 " + go_on + ok, "res_body body", end_of({go_on + ok + "body"}, 200)}, 200},
      {"103 with a long Link header, then 404", {hints + missing + "gone"},
       {"res_headers 404 " + hints + missing, "res_body gone", end_of({hints + missing + "gone"}, 404)}, 404},
      {"100, 102, then 201", {go_on, processing, created + "x"},
       {"res_headers 201 " + go_on + processing + created, "res_body x",
        end_of({go_on, processing, created + "x"}, 201)},
       201},
      {"101 is final; what follows it is body", {upgrade + ok + "frames"},
       {"res_headers 101 " + upgrade, "res_body " + ok + "frames", end_of({upgrade + ok + "frames"}, 101)}, 101},
      {"heads split across reads, blank lines straddling",
       {"HTTP/1.1 1", "00 Continue\r\n\r", "\nHTTP/1.1 2", "00 OK\r\nContent-Length: 4\r\n\r", "\nbo", "dy"},
       {"res_headers 200 " + go_on + ok, "res_body bo", "res_body dy", end_of({go_on, ok, "body"}, 200)}, 200},
      {"interim blank line split one byte a read", {"HTTP/1.1 100 Continue", "\r", "\n", "\r", "\n", ok},
       {"res_headers 200 " + go_on + ok, end_of({go_on, ok}, 200)}, 200},
      {"the final head starts with the interim head's last read", {go_on + "HTTP/1.1 2", "00 OK\r\n\r\n"},
       {"res_headers 200 " + go_on + "HTTP/1.1 200 OK\r\n\r\n", end_of({go_on, "HTTP/1.1 200 OK\r\n\r\n"}, 200)},
       200},
      {"final status line whole within its own window", {go_on + fits + "z"},
       {"res_headers 202 " + go_on + fits, "res_body z", end_of({go_on + fits + "z"}, 202)}, 202},
      {"final status line longer than its window", {go_on + long_line + ok},
       {"res_headers 0 " + go_on + long_line, "res_body " + ok, end_of({go_on + long_line + ok}, 0)}, 0},
      {"bad code after an interim head: final, status 0", {go_on + bad_line + ok},
       {"res_headers 0 " + go_on + bad_line, "res_body " + ok, end_of({go_on + bad_line + ok}, 0)}, 0},
      {"ends after an interim head", {go_on}, {"res_headers 0 " + go_on, end_of({go_on}, 0)}, 0},
      {"ends with the final status line read, its head not ended", {go_on + "HTTP/1.1 500 E\r\nX: y"},
       {"res_headers 500 " + go_on + "HTTP/1.1 500 E\r\nX: y", end_of({go_on + "HTTP/1.1 500 E\r\nX: y"}, 500)},
       500},
      {"ends within the final status line", {go_on + "HTTP/1.1 20"},
       {"res_headers 0 " + go_on + "HTTP/1.1 20", end_of({go_on + "HTTP/1.1 20"}, 0)}, 0},
      {"100 then 202, bare LF line ends", {"HTTP/1.1 100 Continue\n\nHTTP/1.1 202 Accepted\nX: y\n\nok"},
       {"res_headers 202 HTTP/1.1 100 Continue\n\nHTTP/1.1 202 Accepted\nX: y\n\n", "res_body ok",
        "end 202 53"},
       202},
      {"bare LF blank line split from its head", {"HTTP/1.1 100 Continue\n", "\n", "HTTP/1.1 204 No Content\n\n"},
       {"res_headers 204 HTTP/1.1 100 Continue\n\nHTTP/1.1 204 No Content\n\n", "end 204 48"}, 204},
      {"interim heads count against the head limit", {before_limit, crossing, ok + "body"},
       {"res_headers 0 " + many, "res_body " + ok + "body", end_of({many, ok + "body"}, 0)}, 0},
      {"a final head in the read that crosses the limit is found", {before_limit, crossing + ok + "body"},
       {"res_headers 200 " + many + ok, "res_body body", end_of({many, ok + "body"}, 200)}, 200},
  };
  for (const TrackerCase& c : cases) expect_tracked(c);
}

TEST(HttpResponse, StatusReadOnceTheWindowHoldsTheLineEnd) {
  ResponseTracker tracker(nullptr);
  tracker.take("HTTP/1.1 4");
  EXPECT_EQ(tracker.status(), 0);
  tracker.take("04 Not Found\r\n");
  EXPECT_EQ(tracker.status(), 404);
  tracker.take("HTTP/1.1 200 OK\r\n");  // only the start of the response counts
  EXPECT_EQ(tracker.status(), 404);
}

// Where a response ends, from its final head and the request's method.
TEST(HttpResponse, Framing) {
  using B = ResponseFraming::Body;
  struct Case {
    const char* name;
    uint16_t status;
    std::string head;
    const char* method;
    B body;
    uint64_t length;
  } cases[] = {
      {"length", 200, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", "GET", B::Length, 12},
      {"length 0", 200, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "GET", B::None, 0},
      {"bare LF, white space, any case", 200, "HTTP/1.1 200 OK\ncontent-LENGTH:\t 7 \n\n", "POST", B::Length, 7},
      {"the same length twice", 200, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", "GET",
       B::Length, 3},
      {"two lengths", 200, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", "GET",
       B::UntilClose, 0},
      {"a length that is not plain digits", 200, "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\n", "GET",
       B::UntilClose, 0},
      {"chunked", 200, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", "GET", B::Chunked, 0},
      {"chunked wins over a length", 200,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", B::Chunked, 0},
      {"coded, not chunked last", 200, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "GET",
       B::UntilClose, 0},
      {"neither", 200, "HTTP/1.0 200 OK\r\n\r\n", "GET", B::UntilClose, 0},
      {"HEAD has no body", 200, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", "HEAD", B::None, 0},
      {"204", 204, "HTTP/1.1 204 No Content\r\nContent-Length: 12\r\n\r\n", "GET", B::None, 0},
      {"304", 304, "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", B::None, 0},
      {"101 takes the rest", 101, "HTTP/1.1 101 Switching Protocols\r\nContent-Length: 2\r\n\r\n", "GET",
       B::UntilClose, 0},
      {"2xx to CONNECT takes the rest", 200, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "CONNECT",
       B::UntilClose, 0},
      {"4xx to CONNECT", 405, "HTTP/1.1 405 No\r\nContent-Length: 2\r\n\r\n", "CONNECT", B::Length, 2},
      {"unread status", 0, "HTTP/1.1 2x OK\r\nContent-Length: 2\r\n\r\n", "GET", B::UntilClose, 0},
  };
  for (const Case& c : cases) {
    ResponseFraming framing = response_framing(c.status, c.head, c.method);
    EXPECT_EQ(framing.body, c.body) << c.name;
    EXPECT_EQ(framing.length, c.length) << c.name;
  }
}

// A response ends where its framing says, cut anywhere; the bytes after it
// are not its own.
TEST(HttpResponse, TrackerEndsWhereTheFramingSays) {
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nT: 1\r\n\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n";
  const std::string after = "HTTP/1.1 200 OK\r\n\r\nnext";
  for (const std::string& response : {sized, chunked, interim}) {
    const std::string bytes = response + after;
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      ResponseTracker tracker(nullptr);
      size_t used = tracker.take(std::string_view(bytes).substr(0, cut));
      if (!tracker.complete()) used += tracker.take(std::string_view(bytes).substr(cut));
      EXPECT_TRUE(tracker.complete()) << response << " cut at " << cut;
      EXPECT_EQ(used, response.size()) << response << " cut at " << cut;
      EXPECT_EQ(tracker.total(), response.size()) << response << " cut at " << cut;
    }
  }
  // HEAD: the head alone, whatever length it names.
  ForwardedRequest head_request{"7", "HEAD", "/", false};
  ResponseTracker head(nullptr, &head_request);
  EXPECT_EQ(head.take(sized), sized.size() - 5);
  EXPECT_TRUE(head.complete());
  // A request that asked for an upgrade keeps all that follows.
  ForwardedRequest upgrade{"7", "GET", "/ws", true};
  ResponseTracker rest(nullptr, &upgrade);
  EXPECT_EQ(rest.take(sized + after), sized.size() + after.size());
  EXPECT_FALSE(rest.complete());
}

// The responses of one local connection paired with the requests sent on
// it, in order: each request's trace line and records as its response
// ends, the reads cut anywhere; then the requests left unanswered.
TEST(HttpResponse, ResponsesPairedWithTheirRequests) {
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string second = "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nno\r\n0\r\n\r\n";
  const std::string head_answer = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n";
  const std::string closing = "HTTP/1.0 500 Oops\r\n\r\nuntil the close";
  const std::string all = first + second + head_answer + closing;
  for (size_t cut = 0; cut <= all.size(); cut += 7) {
    auto exchange = std::make_shared<Exchange>();
    for (const char* m : {"GET", "POST", "HEAD", "PUT", "DELETE"}) {
      std::string id = "7.";
      id += m;
      std::string path = "/";
      path += m;
      ASSERT_EQ(exchange->forward(ForwardedRequest{id, m, path, false}), Exchange::Forwarded::Waiting);
    }
    RecordLog log;
    test::CapturedStream out(STDOUT_FILENO);
    ResponseStream stream(exchange, &log);
    EXPECT_TRUE(stream.take(std::string_view(all).substr(0, cut)) || cut == 0);
    EXPECT_TRUE(stream.take(std::string_view(all).substr(cut)) || cut == all.size());
    Exchange::Ending ending = stream.finish();
    EXPECT_FALSE(ending.closed);
    EXPECT_EQ(out.text(), "200\tGET\t/GET\t" + std::to_string(first.size()) + "\n" +
                              "404\tPOST\t/POST\t" + std::to_string(second.size()) + "\n" +
                              "200\tHEAD\t/HEAD\t" + std::to_string(head_answer.size()) + "\n" +
                              "500\tPUT\t/PUT\t" + std::to_string(closing.size()) + "\n" +
                              "---\tDELETE\t/DELETE\t0\n")
        << "cut at " << cut;
    Lines ends;
    for (const std::string& line : log.lines) {
      if (line.find(" end ") != std::string::npos) ends.push_back(line);
    }
    EXPECT_EQ(ends, (Lines{"7.GET end 200 " + std::to_string(first.size()),
                           "7.POST end 404 " + std::to_string(second.size()),
                           "7.HEAD end 200 " + std::to_string(head_answer.size()),
                           "7.PUT end 500 " + std::to_string(closing.size()), "7.DELETE end 0 0"}))
        << "cut at " << cut;
  }
}

// What the client owes itself under an id goes out in the responses'
// order: after the responses before it, or at once when none is waiting
// or under way; a refused request's page ends the answers.
TEST(HttpResponse, OwedAnswersWaitTheirTurn) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const ForwardedRequest get{"7", "GET", "/", false};
  const ForwardedRequest next{"7.2", "POST", "/up", false};
  const std::string until_close = "HTTP/1.0 200 OK\r\n\r\nuntil the close";
  test::CapturedStream out(STDOUT_FILENO);
  {
    // Nothing waiting: the server reader answers at once.
    Exchange exchange;
    EXPECT_TRUE(exchange.owe_continue());
    EXPECT_EQ(exchange.refuse(RefusedRequest{next, 400}), Exchange::Turn::Now);
    EXPECT_EQ(exchange.forward(get), Exchange::Forwarded::Over);
    EXPECT_TRUE(exchange.end().closed);
  }
  {
    // Behind a response: sent as it ends, not while it is under way.
    auto exchange = std::make_shared<Exchange>();
    ASSERT_EQ(exchange->forward(get), Exchange::Forwarded::Waiting);
    EXPECT_FALSE(exchange->owe_continue());
    ResponseStream stream(exchange, nullptr);
    ASSERT_TRUE(stream.take(ok.substr(0, 10)));
    EXPECT_FALSE(stream.sent().continue_now);
    EXPECT_FALSE(exchange->owe_continue());
    ASSERT_TRUE(stream.take(ok.substr(10)));
    EXPECT_TRUE(stream.sent().continue_now);
    // Once only; the body's arrival settles it.
    EXPECT_FALSE(stream.sent().continue_now);
    ASSERT_EQ(exchange->forward(next), Exchange::Forwarded::Waiting);
    EXPECT_EQ(exchange->refuse(RefusedRequest{get, 431}), Exchange::Turn::Later);
    ASSERT_TRUE(stream.take(ok));
    Exchange::Owed owed = stream.sent();
    ASSERT_TRUE(owed.refused);
    EXPECT_EQ(owed.refused->status, 431);
    // The answers are over: nothing more is relayed or forwarded.
    EXPECT_FALSE(stream.take(ok));
    EXPECT_EQ(exchange->forward(next), Exchange::Forwarded::Over);
    EXPECT_TRUE(stream.finish().closed);
  }
  {
    // The connection ends before the requests ahead of a refused one are
    // answered: its page would answer the wrong request, so it gets none.
    auto exchange = std::make_shared<Exchange>();
    ASSERT_EQ(exchange->forward(get), Exchange::Forwarded::Waiting);
    EXPECT_EQ(exchange->refuse(RefusedRequest{next, 400}), Exchange::Turn::Later);
    ResponseStream stream(exchange, nullptr);
    Exchange::Ending ending = stream.finish();
    EXPECT_FALSE(ending.refused);
    ASSERT_EQ(ending.unanswered.size(), 2u);
    EXPECT_EQ(ending.unanswered[1].record_id, "7.2");
  }
  {
    // ...but its turn has come when they are.
    auto exchange = std::make_shared<Exchange>();
    ASSERT_EQ(exchange->forward(get), Exchange::Forwarded::Waiting);
    EXPECT_EQ(exchange->refuse(RefusedRequest{next, 400}), Exchange::Turn::Later);
    ResponseStream stream(exchange, nullptr);
    ASSERT_TRUE(stream.take(until_close));
    EXPECT_FALSE(stream.sent().refused);
    Exchange::Ending ending = stream.finish();
    ASSERT_TRUE(ending.refused);
    EXPECT_TRUE(ending.unanswered.empty());
  }
  // Bytes no request waits for are relayed, but belong to nothing.
  auto exchange = std::make_shared<Exchange>();
  RecordLog log;
  ResponseStream stream(exchange, &log);
  EXPECT_TRUE(stream.take(ok));
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(out.text(), "200\tGET\t/\t" + std::to_string(ok.size()) + "\n200\tPOST\t/up\t" +
                            std::to_string(ok.size()) + "\n---\tGET\t/\t0\n---\tPOST\t/up\t0\n200\tGET\t/\t" +
                            std::to_string(until_close.size()) + "\n");
}

// Requests waiting for their answers count against the session's bound:
// one that finds no room is not kept, and answers make room again.
TEST(HttpResponse, WaitingRequestsCountAgainstTheSession) {
  auto backlog = std::make_shared<frames::Backlog>(4096, std::chrono::seconds(10));
  auto exchange = std::make_shared<Exchange>(backlog);
  const ForwardedRequest request{"7", "GET", "/" + std::string(1000, 'p'), false};
  int kept = 0;
  while (exchange->forward(request) == Exchange::Forwarded::Waiting) ++kept;
  EXPECT_GE(kept, 2);
  EXPECT_LE(kept, 4);
  EXPECT_LE(backlog->bytes(), 4096u);
  ResponseStream stream(exchange, nullptr);
  test::CapturedStream out(STDOUT_FILENO);
  ASSERT_TRUE(stream.take("HTTP/1.1 204 No Content\r\n\r\n"));
  stream.sent();
  EXPECT_EQ(exchange->forward(request), Exchange::Forwarded::Waiting);
  stream.finish();
  EXPECT_EQ(backlog->bytes(), 0u);
}

TEST(HttpResponse, TraceLine) {
  struct Case {
    uint16_t status;
    const char* colour;
    const char* text;
  } cases[] = {
      {0, "\x1b[90m", "---"}, {101, "\x1b[32m", "101"}, {299, "\x1b[32m", "299"}, {300, "\x1b[33m", "300"},
      {399, "\x1b[33m", "399"}, {400, "\x1b[31m", "400"}, {504, "\x1b[31m", "504"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trace_line(c.status, "GET", "/a b", 12, false), std::string(c.text) + "\tGET\t/a b\t12\n");
    EXPECT_EQ(trace_line(c.status, "GET", "/a b", 12, true),
              std::string(c.colour) + c.text + "\tGET\x1b[0m\t/a b\t12\n");
  }
  EXPECT_EQ(trace_line(200, "", "", 18446744073709551615u, false), "200\t\t\t18446744073709551615\n");
  // A public client's target reaches the terminal with its C1 controls
  // (U+009B is CSI to some terminals) and stray bytes escaped.
  EXPECT_EQ(trace_line(200, "GET", "/caf\xe9/\xc2\x9b" "2J/\xd0\xb9\x1b]", 7, true),
            "\x1b[32m200\tGET\x1b[0m\t/caf\\xe9/\\xc2\\x9b2J/\xd0\xb9\\x1b]\t7\n");
}

// Colour goes to a terminal only, decided at each line: the same process
// writes a plain line into a file and a coloured one into a terminal.
TEST(HttpResponse, PrintTraceColoursOnlyATerminal) {
  {
    test::CapturedStream out(STDOUT_FILENO);
    print_trace(504, "GET", "/", 3);
    EXPECT_EQ(out.text(), "504\tGET\t/\t3\n");
  }
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(terminal, STDOUT_FILENO);
  print_trace(504, "GET", "/", 3);
  flush_output();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(terminal);
  std::string seen;
  char buffer[256];
  pollfd p{master, POLLIN, 0};
  while (seen.find('\n') == std::string::npos && ::poll(&p, 1, 2000) > 0) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  ::close(master);
  // The terminal turns "\n" into "\r\n" on its way out.
  EXPECT_EQ(seen, "\x1b[31m504\tGET\x1b[0m\t/\t3\r\n");
}

// The client's own answers: one page of the same make for each status.
// HEAD gets the head alone, still with the page's length; any other method
// (methods are case-sensitive) gets the page after it.
TEST(HttpResponse, OwnAnswers) {
  auto page = [](std::string title, std::string text) {
    return "<!DOCTYPE html><html><head><title>" + title + "</title></head><body><h1>" + title + "</h1><p>" + text +
           "</p><p><a href=\"https://vostrelin.example\">Vostrelin</a></p></body></html>";
  };
  auto head = [](std::string title, const std::string& page) {
    return "HTTP/1.1 " + title + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n";
  };
  const std::string gateway = page("504 Gateway Timeout", "Локальный сервер не отвечает.");
  const std::string bad = page("400 Bad Request", "Запрос не разобран.");
  const std::string large = page("431 Request Header Fields Too Large", "Заголовки запроса слишком велики.");
  const std::string busy = page("503 Service Unavailable", "Туннель перегружен, повторите запрос позже.");
  const std::string gateway_head = head("504 Gateway Timeout", gateway);
  struct Case {
    uint16_t status;
    const char* method;
    std::string answer;
  } cases[] = {
      {504, "GET", gateway_head + gateway},
      {504, "POST", gateway_head + gateway},
      {504, "HEAD", gateway_head},
      {504, "head", gateway_head + gateway},
      {504, "", gateway_head + gateway},
      {400, "GET", head("400 Bad Request", bad) + bad},
      {400, "HEAD", head("400 Bad Request", bad)},
      {431, "", head("431 Request Header Fields Too Large", large) + large},
      {503, "GET", head("503 Service Unavailable", busy) + busy},
  };
  for (const Case& c : cases) EXPECT_EQ(own_answer(c.status, c.method), c.answer) << c.status << c.method;
}

}  // namespace
}  // namespace vostrelin::http_proxy
