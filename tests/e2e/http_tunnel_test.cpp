// HTTP mode end to end: the program under test between the fake service
// and a local HTTP service started by the test. Requests relayed byte for
// byte with the rules applied, several requests in one id, the head
// limits, the 504 answer (its head alone for HEAD), the trace lines and
// records (the final status after interim heads), ids the service reuses
// or never opened, a local service that stops reading, and large bodies
// both ways.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.h"
#include "support/http_traffic.h"
#include "support/live_tunnel.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/tunnel_frames.h"

namespace vostrelin {
namespace {

using namespace test;

const std::string ADDRESS = "Для подключения используйте: demo.tunnel.example\n";

// Waits, bounded, until pred() holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A local service whose connections wait, unread, until the test lets
// them go.
class Gate {
 public:
  void hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    open_.wait_for(lock, 30s, [&] { return released_; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
    open_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  bool released_ = false;
};

// A local service that reads one request on each connection, keeps the last
// one read and answers it with a fixed reply.
class CapturingLocal {
 public:
  explicit CapturingLocal(std::string reply)
      : reply_(std::move(reply)), service_([this](FakeConnection& conn) {
          std::optional<LocalRequest> request = read_request(conn);
          {
            std::lock_guard<std::mutex> guard(mutex_);
            seen_ = request;
          }
          if (request) conn.send_now(reply_);
        }) {}

  uint16_t port() const { return service_.port(); }
  size_t connections() const { return service_.connections(); }
  std::optional<LocalRequest> seen() {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
  }

 private:
  std::string reply_;
  std::mutex mutex_;
  std::optional<LocalRequest> seen_;
  FakeService service_;
};

struct SessionRun {
  std::string out;
  std::string err;
  // Recorded sessions: each request's records as text, in order.
  std::map<std::string, std::vector<std::string>> records;
};

struct Options {
  std::vector<std::string> rules;  // JSON of each rule
  // Recorded sessions: how many "end" records the session file must hold
  // before it is read.
  std::optional<size_t> record_ends;
  Env env;
};

class HttpTunnel : public ::testing::Test {
 protected:
  HttpTunnel() {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(home);
    program = install_program(bin);
    write_file(home + "/vostrelin.key", "token-123\n");
  }

  // One tunnel session towards local_port: the handshake, then script on
  // the service's end. When the script returns the service closes the
  // connection, which ends the session; once the client has connected
  // again, Ctrl+C ends the program.
  SessionRun run(uint16_t local_port, const std::function<void(FakeConnection&)>& script,
                 const Options& options = {}) {
    HandshakeScript handshake;
    handshake.rule_writes.clear();
    for (const std::string& json : options.rules) handshake.rule_writes.push_back(rule_frame(json));
    handshake.rule_writes.push_back("RULE.0.");
    std::atomic<int> n{0};
    FakeService service([&](FakeConnection& conn) {
      int k = ++n;
      if (!play_handshake(conn, handshake).completed) return;
      if (k == 1) {
        script(conn);
        return;
      }
      conn.wait_closed(30s);
    });
    Env env{{"HOME", home},
            {"PATH", "/usr/bin:/bin"},
            {"VOSTRELIN_TEST_SERVICE_PORT", service.port_text()},
            {"VOSTRELIN_TEST_SECOND_MS", "10"}};
    if (options.record_ends) {
      env["VOSTRELIN_INSPECTOR_PORT"] = std::to_string(free_port());
    } else {
      env["VOSTRELIN_INSPECTOR"] = "off";
    }
    for (const auto& [name, value] : options.env) env[name] = value;
    Process p({program, "HTTP", std::to_string(local_port)}, env);
    SessionRun result;
    EXPECT_TRUE(service.wait_connections(2, 60s)) << p.out() << p.err();
    // The second session's address line: the first session has ended.
    EXPECT_TRUE(eventually(
        [&] {
          p.wait_for_stdout("\x01", 10ms);
          return count_address(p.out()) >= 2;
        },
        20s))
        << p.out() << p.err();
    if (options.record_ends) result.records = read_records(*options.record_ends);
    p.signal(SIGINT);
    EXPECT_TRUE(p.wait(10s));
    EXPECT_EQ(p.status(), 0);
    result.out = p.out();
    result.err = p.err();
    // What the session wrote, without the reconnect that ended it.
    const std::string lost = "Соединение с сервером потеряно, переподключаюсь…\nПовтор через 1 сек\n";
    if (size_t at = result.err.find(lost); at != std::string::npos) result.err.erase(at, lost.size());
    return result;
  }

  static size_t count_address(const std::string& out) {
    size_t k = 0;
    for (size_t at = out.find(ADDRESS); at != std::string::npos; at = out.find(ADDRESS, at + 1)) ++k;
    return k;
  }

  // The first session file, once it holds `ends` "end" records. Only the
  // first session has requests.
  std::map<std::string, std::vector<std::string>> read_records(size_t ends) {
    return read_session_records(home, ends);
  }

  TempDir dir;
  std::string bin = dir / "bin";
  std::string home = dir / "home";
  std::string program;
};

// The rules of the tables of several ids: a header the public must not
// set taken away, one added, and a body rule.
std::vector<std::string> table_rules(const char* body_from, const char* body_to) {
  return {rule("HEADER", "PLAIN", "DELETE", "X-Internal-Admin", ""),
          rule("HEADER", "PLAIN", "CREATE", "", "X-From-Tunnel: yes"),
          rule("BODY", "PLAIN", "UPDATE", body_from, body_to)};
}

// Opens an id for each row ("1", "2"…) and sends it the row's payloads;
// the ids, in order.
template <class Row>
std::vector<std::string> send_rows(FakeConnection& conn, const std::vector<Row>& rows) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string id = std::to_string(i + 1);
    ids.push_back(id);
    conn.send(open_frame(id));
    for (const std::string& payload : rows[i].payloads) conn.send(mesg(id, payload));
  }
  return ids;
}

// One request per case, id 1: what the service sends, what the local
// service must read (or that no connection comes), and what the service
// must get back.
TEST_F(HttpTunnel, RequestsRelayedByteForByte) {
  const std::string get = "GET /a?b HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string pad_start = "GET /big HTTP/1.1\r\nX-Pad: ";
  const std::string head_65536 = pad_start + std::string(65536 - pad_start.size() - 4, 'p') + "\r\n\r\n";
  const std::string no_end_65536 = pad_start + std::string(65536 - pad_start.size(), 'p');
  std::string head_65_lines = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 65; ++i) head_65_lines += "X-" + std::to_string(i) + ": v\r\n";
  head_65_lines += "\r\n";
  const std::string ws = "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nContent-Length: 2\r\n\r\n";

  struct Case {
    const char* name;
    std::vector<std::string> rules;
    std::vector<std::string> payloads;      // "MESG." frames for id 1, after its "HTPO."
    std::optional<LocalRequest> local;      // nothing: no local connection
    bool answered;                          // the client closes id 1
    std::string err;
    std::string trace;
    uint16_t own = 0;                       // the status of the client's own answer, if any
  } cases[] = {
      {"one request", {}, {get}, LocalRequest{get, ""}, true, "", "200\tGET\t/a?b\t"},
      {"head split over frames, body bytes with its end",
       {}, {"POST /p HTTP/1.1\r\nContent-Le", "ngth: 5\r\n\r\nab", "cde"},
       LocalRequest{"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "abcde"}, true, "", "200\tPOST\t/p\t"},
      {"header rules",
       {rule("HEADER", "PLAIN", "CREATE", "", "X-Tunnel: 1"), rule("HEADER", "PLAIN", "DELETE", "Cookie", "")},
       {"GET / HTTP/1.1\r\nCookie: c=1\r\nHost: h\r\n\r\n"},
       LocalRequest{"GET / HTTP/1.1\r\nHost: h\r\nX-Tunnel: 1\r\n\r\n", ""}, true, "", "200\tGET\t/\t"},
      {"body rules with Content-Length fixed", {rule("BODY", "PLAIN", "UPDATE", "cat", "tiger")},
       {"POST /b HTTP/1.1\r\nContent-Length: 7\r\n\r\na c", "at!!"},
       LocalRequest{"POST /b HTTP/1.1\r\nContent-Length: 9\r\n\r\n", "a tiger!!"}, true, "", "200\tPOST\t/b\t"},
      {"websocket upgrade never held back, protected header kept",
       {rule("BODY", "PLAIN", "UPDATE", "x", "y"), rule("HEADER", "PLAIN", "UPDATE", "Upgrade", "h2c", true)},
       {ws + "xx"}, LocalRequest{ws, "xx"}, true,
       "rule skipped for websocket upgrade: 'upgrade' is a protected header\n", "200\tGET\t/ws\t"},
      {"65536 collected bytes", {}, {head_65536.substr(0, 30000), head_65536.substr(30000)},
       LocalRequest{head_65536, ""}, true, "", "200\tGET\t/big\t"},
      {"65537 collected bytes", {}, {no_end_65536.substr(0, 30000), no_end_65536.substr(30000), "p"}, std::nullopt,
       true, "reqId=1: заголовки не уместились в 65536 байт\n", "431\tGET\t/big\t", 431},
      {"more than 64 header lines", {}, {head_65_lines}, std::nullopt, true, "reqId=1: строк заголовков больше 64\n",
       "431\tGET\t/\t", 431},
  };
  for (const Case& c : cases) {
    const std::string reply = response(200, std::string("answer to ") + c.name);
    CapturingLocal local(reply);
    Answers answers;
    SessionRun session = run(local.port(), [&](FakeConnection& conn) {
      conn.send(open_frame("1"));
      for (const std::string& payload : c.payloads) conn.send(mesg("1", payload));
      conn.send("PING.");
      ClientFrames frames(conn);
      std::vector<std::string> ids;
      if (c.answered) ids.push_back("1");
      EXPECT_TRUE(collect(frames, answers, ids, 1)) << c.name;
    }, {c.rules, std::nullopt, {}});
    EXPECT_EQ(local.connections(), c.local ? 1u : 0u) << c.name;
    std::optional<LocalRequest> seen = local.seen();
    if (c.local) {
      ASSERT_TRUE(seen) << c.name;
      EXPECT_EQ(seen->head, c.local->head) << c.name;
      EXPECT_EQ(seen->body, c.local->body) << c.name;
    }
    const Answer& answer = answers.by_id["1"];
    EXPECT_EQ(answer.closed, c.answered) << c.name;
    if (c.own != 0) {
      EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 " + std::to_string(c.own) + " ", 0), 0u) << c.name;
    } else {
      EXPECT_EQ(answer.bytes, c.local ? reply : "") << c.name;
    }
    EXPECT_FALSE(answer.after_close) << c.name;
    EXPECT_EQ(session.err, c.err) << c.name;
    EXPECT_EQ(trace_lines(session.out), c.answered ? c.trace + std::to_string(answer.bytes.size()) + "\n" : "")
        << c.name;
  }
}

// Heads as public clients send them, each under an id of its own in one
// session with header and body rules: what the local service reads, byte
// for byte, or the client's own answer at once, with its trace line (the
// target escaped), its message and its records, and nothing for the local
// service.
TEST_F(HttpTunnel, HeadsForwardedOrAnswered) {
  const std::string bad = "заголовки запроса не разобраны как HTTP/1.x";
  const std::string pad_start = "GET /big HTTP/1.1\r\nX-Pad: ";
  const std::string over_64k = pad_start + std::string(65536 - pad_start.size(), 'p') + "p\r\n\r\n";
  std::string head_65_lines = "GET /lines HTTP/1.1\r\n";
  for (int i = 0; i < 65; ++i) head_65_lines += "X-" + std::to_string(i) + ": v\r\n";
  head_65_lines += "\r\n";
  const std::string lf_reply = "HTTP/1.1 100 Continue\n\nHTTP/1.1 202 Accepted\nContent-Length: 2\n\nok";
  // A reason phrase may hold any bytes; the status is read all the same.
  const std::string latin1_reply = "HTTP/1.1 200 Ok\xe9\r\nContent-Length: 2\r\n\r\nok";
  auto reply_to = [&](const std::string& head) {
    if (head.find("/lf-reply") != std::string::npos) return lf_reply;
    if (head.find("/latin1") != std::string::npos) return latin1_reply;
    return response(200, "ok");
  };
  const std::string unreadable = "Content-Length не читается или задан по-разному";

  struct Row {
    const char* name;
    std::vector<std::string> payloads;  // "MESG." frames for the row's id
    std::optional<LocalRequest> local;  // what the local service reads
    uint16_t own;                       // otherwise: the status of the client's own answer
    std::string message;                // on standard error, after "reqId=<id>: "
    std::string trace;                  // the trace line up to its byte count
  };
  const std::vector<Row> rows = {
      // Bytes that are not UTF-8, and bare LF line ends, switch no rule off.
      {"target and value not UTF-8", {"GET /caf\xe9 HTTP/1.1\r\nX-Pad: caf\xe9\r\nX-Internal-Admin: 1\r\n\r\n"},
       LocalRequest{"GET /caf\xe9 HTTP/1.1\r\nX-Pad: caf\xe9\r\nX-From-Tunnel: yes\r\n\r\n", ""}, 0, "",
       "200\tGET\t/caf\\xe9\t"},
      {"bare LF line ends", {"GET /lf HTTP/1.1\nX-Internal-Admin: 1\nHost: h\n\n"},
       LocalRequest{"GET /lf HTTP/1.1\nHost: h\r\nX-From-Tunnel: yes\n\n", ""}, 0, "", "200\tGET\t/lf\t"},
      // One reading of the body's length serves every decision.
      {"not UTF-8, body held back for the body rules",
       {"POST /caf\xe9/up HTTP/1.1\r\nX-Pad: caf\xe9\r\nContent-Length: 10\r\n\r\na c", "at sat."},
       LocalRequest{"POST /caf\xe9/up HTTP/1.1\r\nX-Pad: caf\xe9\r\nContent-Length: 12\r\nX-From-Tunnel: yes\r\n\r\n",
                    "a tiger sat."},
       0, "", "200\tPOST\t/caf\\xe9/up\t"},
      {"a length that reads two ways", {"POST /len HTTP/1.1\r\nContent-Length: 1 0\r\nContent-Length: 10\r\n\r\n0123456789"},
       std::nullopt, 400, "Content-Length не читается или задан по-разному", "400\tPOST\t/len\t"},
      // A length is plain digits: these read as 10 somewhere, and as
      // something else elsewhere.
      {"a length with a sign", {"POST /plus HTTP/1.1\r\nContent-Length: +10\r\n\r\n0123456789"}, std::nullopt, 400,
       unreadable, "400\tPOST\t/plus\t"},
      {"a length beside a no-break space", {"POST /nbsp HTTP/1.1\r\nContent-Length: 10\xc2\xa0\r\n\r\n0123456789"},
       std::nullopt, 400, unreadable, "400\tPOST\t/nbsp\t"},
      {"a length with a leading zero", {"POST /zero HTTP/1.1\r\nContent-Length: 010\r\n\r\n0123456789"},
       std::nullopt, 400, unreadable, "400\tPOST\t/zero\t"},
      {"two lengths", {"POST /two-lengths HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nabcdefg"},
       std::nullopt, 400, "Content-Length не читается или задан по-разному", "400\tPOST\t/two-lengths\t"},
      {"length and chunked", {"POST /both HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
       std::nullopt, 400, "заданы и Content-Length, и Transfer-Encoding", "400\tPOST\t/both\t"},
      // Heads that can never become a request.
      {"space inside the target", {"GET /a b HTTP/1.1\r\nHost: h\r\n\r\n"}, std::nullopt, 400, bad, "400\tGET\t/a\t"},
      {"control byte in the target", {"GET /\x1b[2J HTTP/1.1\r\n\r\n"}, std::nullopt, 400, bad, "400\tGET\t\t"},
      {"HTTP/2.0", {"GET /two HTTP/2.0\r\n\r\n"}, std::nullopt, 400, bad, "400\tGET\t/two\t"},
      {"white space before a colon", {"GET /colon HTTP/1.1\r\nHost : h\r\n\r\n"}, std::nullopt, 400, bad,
       "400\tGET\t/colon\t"},
      {"no request line", {"HELLO\r\n\r\n"}, std::nullopt, 400, bad, "400\t\t\t"},
      {"65 header lines", {head_65_lines}, std::nullopt, 431, "строк заголовков больше 64", "431\tGET\t/lines\t"},
      {"head over 64 KiB", {over_64k.substr(0, 30000), over_64k.substr(30000)}, std::nullopt, 431,
       "заголовки не уместились в 65536 байт", "431\tGET\t/big\t"},
      // Response heads with bare LF line ends: the final head's status.
      {"response heads with bare LF", {"GET /lf-reply HTTP/1.1\r\n\r\n"},
       LocalRequest{"GET /lf-reply HTTP/1.1\r\nX-From-Tunnel: yes\r\n\r\n", ""}, 0, "", "202\tGET\t/lf-reply\t"},
      {"a reason phrase not UTF-8", {"GET /latin1 HTTP/1.1\r\n\r\n"},
       LocalRequest{"GET /latin1 HTTP/1.1\r\nX-From-Tunnel: yes\r\n\r\n", ""}, 0, "", "200\tGET\t/latin1\t"},
  };

  std::mutex mutex;
  std::vector<LocalRequest> seen;
  FakeService local([&](FakeConnection& conn) {
    std::optional<LocalRequest> request = read_request(conn);
    if (!request) return;
    {
      std::lock_guard<std::mutex> guard(mutex);
      seen.push_back(*request);
    }
    conn.send_now(reply_to(request->head));
  });
  Options options;
  options.rules = table_rules("cat", "tiger");
  options.record_ends = rows.size();
  Answers answers;
  SessionRun session = run(local.port(), [&](FakeConnection& conn) {
    std::vector<std::string> ids = send_rows(conn, rows);
    ClientFrames frames(conn);
    EXPECT_TRUE(collect(frames, answers, ids));
    for (const std::string& id : ids) conn.send(close_frame(id));
  }, options);

  std::vector<std::string> expected_traces, expected_messages;
  size_t forwarded = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const std::string id = std::to_string(i + 1);
    const Answer& answer = answers.by_id[id];
    EXPECT_TRUE(answer.closed) << row.name;
    if (row.local) {
      ++forwarded;
      std::lock_guard<std::mutex> guard(mutex);
      EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                              [&](const LocalRequest& r) { return r.head == row.local->head && r.body == row.local->body; }),
                1)
          << row.name;
      EXPECT_EQ(answer.bytes, reply_to(row.local->head)) << row.name;
    } else {
      // The page comes whole, in one frame, and says it closes.
      const std::string status_line = "HTTP/1.1 " + std::to_string(row.own) + " ";
      EXPECT_EQ(answer.bytes.rfind(status_line, 0), 0u) << row.name;
      EXPECT_NE(answer.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << row.name;
      EXPECT_EQ(answer.frames, 1u) << row.name;
    }
    expected_traces.push_back(row.trace + std::to_string(answer.bytes.size()) + "\n");
    if (!row.message.empty()) expected_messages.push_back("reqId=" + id + ": " + row.message + "\n");
  }
  EXPECT_EQ(local.connections(), forwarded);
  auto sorted_lines = [](const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end + 1 - start));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  std::sort(expected_traces.begin(), expected_traces.end());
  std::sort(expected_messages.begin(), expected_messages.end());
  EXPECT_EQ(sorted_lines(trace_lines(session.out)), expected_traces);
  EXPECT_EQ(sorted_lines(session.err), expected_messages);

  // A refused request is recorded as it came, and its answer as a 504 is.
  auto http2 = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.name == std::string("HTTP/2.0"); });
  const std::string http2_id = std::to_string(http2 - rows.begin() + 1);
  const std::string& page = answers.by_id[http2_id].bytes;
  const size_t head_size = page.find("\r\n\r\n") + 4;
  EXPECT_EQ(session.records[http2_id], (std::vector<std::string>{
                                      "begin GET /two",
                                      "req_headers pre GET /two HTTP/2.0\r\n\r\n",
                                      "res_headers 400 " + page.substr(0, head_size),
                                      "res_body " + page.substr(head_size),
                                      "end 400 " + std::to_string(page.size()),
                                  }));
  auto latin1 = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.name == std::string("a reason phrase not UTF-8"); });
  const std::string latin1_id = std::to_string(latin1 - rows.begin() + 1);
  EXPECT_EQ(session.records[latin1_id].back(), "end 200 " + std::to_string(latin1_reply.size()));
}

// Ids carrying several requests, as a public connection's keep-alive
// requests come, each id in one session with header and body rules: every
// request the local service reads took the rules, nothing reaches it that
// is not read as a request (but what follows an upgrade), and each request
// gets its trace line and records, its answer found in the local service's
// answers in order. A request still held back when its id closes ends.
TEST_F(HttpTunnel, SeveralRequestsInOneId) {
  const std::string smug = "GET /smug HTTP/1.1\r\nHost: x\r\nX-Internal-Admin: 1\r\n\r\n";
  const std::string smug_sent = "GET /smug HTTP/1.1\r\nHost: x\r\nX-From-Tunnel: yes\r\n\r\n";
  const std::string post = "POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\naaaaa" + smug;
  const std::string post_sent = "POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nX-From-Tunnel: yes\r\n\r\nbbbbb";
  const std::string ws = "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX-Internal-Admin: 1\r\n\r\n";
  const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  std::vector<std::string> split;
  std::string split_post = post;
  split_post.replace(6, 4, "split");
  for (char c : split_post) split.emplace_back(1, c);
  std::string split_sent = post_sent;
  split_sent.replace(6, 4, "split");

  struct Answered {
    std::string trace;     // up to its byte count
    std::string response;  // what the local service answers it with
  };
  struct Row {
    const char* name;
    std::vector<std::string> payloads;  // "MESG." frames for the row's id
    std::string local;                  // every byte the local service reads
    std::vector<Answered> answered;
    std::string refused;                // a later request answered by the client: its trace line's start
  };
  const std::vector<Row> rows = {
      {"two GETs", {"GET /gg HTTP/1.1\r\nHost: x\r\nX-Internal-Admin: 1\r\n\r\n" + smug},
       "GET /gg HTTP/1.1\r\nHost: x\r\nX-From-Tunnel: yes\r\n\r\n" + smug_sent,
       {{"200\tGET\t/gg\t", response(200, "one")}, {"201\tGET\t/smug\t", response(201, "two")}}, ""},
      {"held-back POST, then GET", {post}, post_sent + smug_sent,
       {{"200\tPOST\t/post\t", response(200, "one")}, {"201\tGET\t/smug\t", response(201, "two")}}, ""},
      {"chunked POST, then GET",
       {"POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\naaaaa\r\n0\r\n\r\n" + smug},
       "POST /chunked HTTP/1.1\r\nX-From-Tunnel: yes\r\nContent-Length: 5\r\n\r\nbbbbb" + smug_sent,
       {{"200\tPOST\t/chunked\t", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n0\r\n\r\n"},
        {"204\tGET\t/smug\t", "HTTP/1.1 204 No Content\r\n\r\n"}},
       ""},
      {"held-back POST, then GET, a byte a frame", split, split_sent + smug_sent,
       {{"200\tPOST\t/split\t", response(200, "one")}, {"201\tGET\t/smug\t", response(201, "two")}}, ""},
      {"what follows an upgrade streams unread", {ws + "xx" + smug}, ws + "xx" + smug,
       {{"101\tGET\t/ws\t", switching + "frames"}}, ""},
      {"a later head that is no request is answered in its turn", {"GET /first HTTP/1.1\r\n\r\nGET /a b HTTP/1.1\r\n\r\n" + smug},
       "GET /first HTTP/1.1\r\nX-From-Tunnel: yes\r\n\r\n", {{"200\tGET\t/first\t", response(200, "one")}},
       "400\tGET\t/a\t"},
  };
  const std::string held = "POST /held HTTP/1.1\r\nContent-Length: 10\r\n\r\naaa";

  std::mutex mutex;
  std::map<std::string, std::string> seen;  // by the path of the first request
  FakeService local([&](FakeConnection& conn) {
    // Everything first: the client ends its side once the service closes
    // the id.
    conn.wait_closed(20s);
    std::string got = conn.received();
    std::string path = got.substr(got.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    std::string reply;
    for (const Row& row : rows) {
      if (row.local.find(" " + path + " ") == std::string::npos) continue;
      for (const Answered& a : row.answered) reply += a.response;
    }
    {
      std::lock_guard<std::mutex> guard(mutex);
      seen[path] = got;
    }
    conn.send_now(reply);
  });
  Options options;
  options.rules = table_rules("a", "b");
  options.record_ends = 2 + 2 + 2 + 2 + 1 + 2 + 1;
  const std::string held_id = std::to_string(rows.size() + 1);
  Answers answers;
  SessionRun session = run(local.port(), [&](FakeConnection& conn) {
    std::vector<std::string> ids = send_rows(conn, rows);
    conn.send(open_frame(held_id));
    conn.send(mesg(held_id, held));
    std::string closes;
    for (const std::string& id : ids) closes += close_frame(id);
    conn.send(closes + close_frame(held_id) + "PING.");
    ClientFrames frames(conn);
    EXPECT_TRUE(collect(frames, answers, ids, 1));
  }, options);

  std::vector<std::string> expected_traces = {"---\tPOST\t/held\t0\n"};
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Answer& answer = answers.by_id[std::to_string(i + 1)];
    std::string path = row.local.substr(row.local.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    {
      std::lock_guard<std::mutex> guard(mutex);
      EXPECT_EQ(seen[path], row.local) << row.name;
    }
    std::string replies;
    for (const Answered& a : row.answered) {
      replies += a.response;
      expected_traces.push_back(a.trace + std::to_string(a.response.size()) + "\n");
    }
    EXPECT_TRUE(answer.closed) << row.name;
    EXPECT_FALSE(answer.after_close) << row.name;
    ASSERT_EQ(answer.bytes.substr(0, replies.size()), replies) << row.name;
    if (row.refused.empty()) {
      EXPECT_EQ(answer.bytes, replies) << row.name;
    } else {
      // The client's own page comes after the answers before it.
      const std::string page = answer.bytes.substr(replies.size());
      EXPECT_EQ(page.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << row.name;
      expected_traces.push_back(row.refused + std::to_string(page.size()) + "\n");
    }
  }
  EXPECT_EQ(local.connections(), rows.size());
  auto sorted = [](std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  std::vector<std::string> traces;
  const std::string out = trace_lines(session.out);
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    traces.push_back(out.substr(start, end + 1 - start));
  }
  EXPECT_EQ(sorted(traces), sorted(expected_traces));
  EXPECT_EQ(session.err, "reqId=6: заголовки запроса не разобраны как HTTP/1.x\n");

  // Each request is a request of its own in the records.
  const std::string two = response(201, "two");
  EXPECT_EQ(session.records["2.2"], (std::vector<std::string>{
                                        "begin GET /smug",
                                        "req_headers pre " + smug,
                                        "req_headers post " + smug_sent,
                                        "res_headers 201 " + two.substr(0, two.size() - 3),
                                        "res_body two",
                                        "end 201 " + std::to_string(two.size()),
                                    }));
  EXPECT_EQ(session.records[held_id], (std::vector<std::string>{
                                          "begin POST /held",
                                          "req_headers pre " + held.substr(0, held.size() - 3),
                                          "req_body pre aaa",
                                          "end 0 0",
                                      }));
  EXPECT_EQ(session.records["6.2"].front(), "begin GET /a");
  EXPECT_EQ(session.records["6.2"].back().rfind("end 400 ", 0), 0u);
}

// A chunked body with body rules: held back over its frames, its chunks'
// data rewritten and sent with Content-Length in place of
// Transfer-Encoding, and recorded as it came and as it went.
TEST_F(HttpTunnel, ChunkedBodyRewrittenWhole) {
  const std::string head = "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: h\r\n\r\n";
  const std::string chunks = "5\r\na cat\r\n4;x=y\r\n sat\r\n0\r\nX-Trailer: 1\r\n\r\n";
  const std::string sent = "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n";
  CapturingLocal local(response(201, "stored"));
  Options options;
  options.rules = {rule("BODY", "PLAIN", "UPDATE", "cat", "tiger")};
  options.record_ends = 1;
  Answers answers;
  SessionRun session = run(local.port(), [&](FakeConnection& conn) {
    conn.send(open_frame("1"));
    conn.send(mesg("1", head + chunks.substr(0, 7)));
    conn.send(mesg("1", chunks.substr(7, 12)));
    conn.send(mesg("1", chunks.substr(19)));
    ClientFrames frames(conn);
    EXPECT_TRUE(collect(frames, answers, {"1"}));
    conn.send(close_frame("1"));
  }, options);
  std::optional<LocalRequest> seen = local.seen();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->head, sent);
  EXPECT_EQ(seen->body, "a tiger sat");
  EXPECT_EQ(answers.by_id["1"].bytes, response(201, "stored"));
  EXPECT_EQ(session.err, "");
  const std::string total = std::to_string(response(201, "stored").size());
  EXPECT_EQ(trace_lines(session.out), "201\tPOST\t/upload\t" + total + "\n");
  const std::vector<std::string>& r = session.records["1"];
  ASSERT_GE(r.size(), 5u);
  EXPECT_EQ(r[2], "req_body pre " + chunks);
  EXPECT_EQ(r[3], "req_headers post " + sent);
  EXPECT_EQ(r[4], "req_body post a tiger sat");
}

// An upload that waits for "100 Continue" before its body, with body rules:
// the client answers it at once, before any byte of the body, then sends
// the request without its Expect line once the body has come.
TEST_F(HttpTunnel, ContinueAnsweredWhileTheBodyIsHeldBack) {
  const std::string head = "PUT /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n";
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  CapturingLocal local(response(200, "done"));
  Options options;
  options.rules = {rule("BODY", "PLAIN", "UPDATE", "cat", "tiger")};
  Answers answers;
  std::optional<ClientFrame> first;
  SessionRun session = run(local.port(), [&](FakeConnection& conn) {
    conn.send(open_frame("1"));
    conn.send(mesg("1", head));
    ClientFrames frames(conn);
    first = frames.next();
    conn.send(mesg("1", "a cat sat"));
    EXPECT_TRUE(collect(frames, answers, {"1"}));
    conn.send(close_frame("1"));
  }, options);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (ClientFrame{"MESG", "1", go_on}));
  std::optional<LocalRequest> seen = local.seen();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->head, "PUT /up HTTP/1.1\r\nContent-Length: 11\r\n\r\n");
  EXPECT_EQ(seen->body, "a tiger sat");
  EXPECT_EQ(answers.by_id["1"].bytes, response(200, "done"));
  EXPECT_EQ(local.connections(), 1u);
  EXPECT_EQ(session.err, "");
  EXPECT_EQ(trace_lines(session.out), "200\tPUT\t/up\t" + std::to_string(response(200, "done").size()) + "\n");
}

// The records of a held-back request and of its response, as the session
// file holds them.
TEST_F(HttpTunnel, RecordsBeforeAndAfterTheRules) {
  const std::string head = "POST /r HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
  const std::string rewritten = "POST /r HTTP/1.1\r\nContent-Length: 5\r\nX-R: 1\r\n\r\n";
  const std::string reply_head = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n";
  FakeService local([&](FakeConnection& conn) {
    if (!read_request(conn)) return;
    conn.send(reply_head);
    conn.send_now("ok");
  });
  Options options;
  options.rules = {rule("BODY", "PLAIN", "UPDATE", "a", "bb"), rule("HEADER", "PLAIN", "CREATE", "", "X-R: 1")};
  options.record_ends = 1;
  Answers answers;
  SessionRun session = run(local.port(), [&](FakeConnection& conn) {
    conn.send(open_frame("1"));
    conn.send(mesg("1", head + "a"));
    conn.send(mesg("1", "ba"));
    ClientFrames frames(conn);
    EXPECT_TRUE(collect(frames, answers, {"1"}));
    conn.send(close_frame("1"));
  }, options);
  EXPECT_EQ(answers.by_id["1"].bytes, reply_head + "ok");
  const std::string total = std::to_string(reply_head.size() + 2);
  EXPECT_EQ(session.records["1"], (std::vector<std::string>{
                                      "begin POST /r",
                                      "req_headers pre " + head,
                                      "req_body pre aba",
                                      "req_headers post " + rewritten,
                                      "req_body post bbbbb",
                                      "res_headers 201 " + reply_head,
                                      "res_body ok",
                                      "end 201 " + total,
                                  }));
  EXPECT_EQ(trace_lines(session.out), "201\tPOST\t/r\t" + total + "\n");
}

// Nothing listens at the local port: the client answers with its own 504
// page, in one "MESG." frame, then closes the request; later bytes of the
// request are recorded and dropped.
TEST_F(HttpTunnel, NothingListeningIsAnsweredWith504) {
  const uint16_t port = free_port();
  Options options;
  options.record_ends = 1;
  std::vector<ClientFrame> got;
  SessionRun session = run(port, [&](FakeConnection& conn) {
    conn.send(open_frame("1"));
    conn.send(mesg("1", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    ClientFrames frames(conn);
    for (int i = 0; i < 2; ++i) {
      if (std::optional<ClientFrame> f = frames.next()) got.push_back(*f);
    }
    conn.send(mesg("1", "0\r\n\r\n"));
    conn.send("PING.");
    std::optional<ClientFrame> pong = frames.next();
    EXPECT_TRUE(pong && pong->tag == "PONG");
    conn.send(close_frame("1"));
  }, options);
  ASSERT_EQ(got.size(), 2u);
  // The page comes out of the client whole; its text is checked on its own.
  const std::string page_start = "HTTP/1.1 504 Gateway Timeout\r\n";
  EXPECT_EQ(got[0].tag, "MESG");
  EXPECT_EQ(got[0].payload.substr(0, page_start.size()), page_start);
  const size_t head_size = got[0].payload.find("\r\n\r\n") + 4;
  EXPECT_NE(got[0].payload.find("Content-Length: " + std::to_string(got[0].payload.size() - head_size) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(got[1].tag, "HTPC");
  EXPECT_EQ(got[1].id, "1");
  EXPECT_EQ(trace_lines(session.out), "504\tPOST\t/x\t" + std::to_string(got[0].payload.size()) + "\n");
  EXPECT_EQ(session.err, "reqId=1: не удалось подключиться к :" + std::to_string(port) + " — Connection refused\n");
  const std::vector<std::string>& r = session.records["1"];
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0], "begin POST /x");
  EXPECT_EQ(r[3], "res_headers 504 " + got[0].payload.substr(0, head_size));
  EXPECT_EQ(r[4], "res_body " + got[0].payload.substr(head_size));
  EXPECT_EQ(r[5], "end 504 " + std::to_string(got[0].payload.size()));
  EXPECT_EQ(r[6], "req_body pre 0\r\n\r\n");
  EXPECT_EQ(r[7], "req_body post 0\r\n\r\n");
}

// A HEAD request with nothing listening gets the 504 head alone, with the
// page's Content-Length; a GET beside it gets head and page. The trace
// line and the records count what was sent.
TEST_F(HttpTunnel, HeadIsAnsweredWithThe504HeadAlone) {
  Options options;
  options.record_ends = 2;
  Answers answers;
  SessionRun session = run(free_port(), [&](FakeConnection& conn) {
    conn.send(open_frame("1"));
    conn.send(mesg("1", "GET /g HTTP/1.1\r\nHost: h\r\n\r\n"));
    conn.send(open_frame("2"));
    conn.send(mesg("2", "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n"));
    ClientFrames frames(conn);
    EXPECT_TRUE(collect(frames, answers, {"1", "2"}));
    conn.send(close_frame("1"));
    conn.send(close_frame("2"));
  }, options);
  const std::string& full = answers.by_id["1"].bytes;
  const size_t head_size = full.find("\r\n\r\n") + 4;
  ASSERT_GT(full.size(), head_size);
  const std::string head = full.substr(0, head_size);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(full.size() - head_size) + "\r\n"), std::string::npos);
  EXPECT_EQ(answers.by_id["2"].bytes, head);
  EXPECT_EQ(answers.by_id["2"].frames, 1u);
  EXPECT_TRUE(answers.by_id["2"].closed);
  const std::string traces = trace_lines(session.out);
  EXPECT_NE(traces.find("504\tGET\t/g\t" + std::to_string(full.size()) + "\n"), std::string::npos) << traces;
  EXPECT_NE(traces.find("504\tHEAD\t/h\t" + std::to_string(head.size()) + "\n"), std::string::npos) << traces;
  const std::string head_request = "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n";
  EXPECT_EQ(session.records["2"], (std::vector<std::string>{
                                      "begin HEAD /h",
                                      "req_headers pre " + head_request,
                                      "req_headers post " + head_request,
                                      "res_headers 504 " + head,
                                      "end 504 " + std::to_string(head.size()),
                                  }));
  EXPECT_EQ(session.records["1"].size(), 6u);
}

// An upload answered "100 Continue" first: the bytes go back as the local
// service sent them, while the trace line and the records carry the final
// status, and the interim head is recorded with the final one.
TEST_F(HttpTunnel, StatusOfTheFinalHeadAfter100Continue) {
  const std::string request = "POST /upload HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string final_head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  for (bool recording : {true, false}) {
    SCOPED_TRACE(recording ? "recording" : "not recording");
    FakeService local([&](FakeConnection& conn) {
      if (!read_request(conn)) return;
      // Apart, so that the client reads the interim head on its own.
      conn.send(go_on);
      conn.send_now(final_head + "done");
    });
    Options options;
    if (recording) options.record_ends = 1;
    Answers answers;
    SessionRun session = run(local.port(), [&](FakeConnection& conn) {
      conn.send(open_frame("1"));
      conn.send(mesg("1", request + "data"));
      ClientFrames frames(conn);
      EXPECT_TRUE(collect(frames, answers, {"1"}));
      conn.send(close_frame("1"));
    }, options);
    const std::string total = std::to_string(go_on.size() + final_head.size() + 4);
    EXPECT_EQ(answers.by_id["1"].bytes, go_on + final_head + "done");
    EXPECT_EQ(trace_lines(session.out), "200\tPOST\t/upload\t" + total + "\n");
    EXPECT_EQ(session.err, "");
    if (!recording) continue;
    EXPECT_EQ(session.records["1"], (std::vector<std::string>{
                                        "begin POST /upload",
                                        "req_headers pre " + request,
                                        "req_headers post " + request,
                                        "req_body pre data",
                                        "req_body post data",
                                        "res_headers 200 " + go_on + final_head,
                                        "res_body done",
                                        "end 200 " + total,
                                    }));
  }
}

// A local service that closes without a byte: status "---", 0 bytes, an
// "end" record and the close, but no response frame.
TEST_F(HttpTunnel, LocalServiceClosingWithoutAnswer) {
  FakeService local([&](FakeConnection& conn) { read_request(conn); });
  Options options;
  options.record_ends = 1;
  Answers answers;
  SessionRun session = run(local.port(), [&](FakeConnection& conn) {
    conn.send(open_frame("1"));
    conn.send(mesg("1", "GET /q HTTP/1.1\r\n\r\n"));
    ClientFrames frames(conn);
    EXPECT_TRUE(collect(frames, answers, {"1"}));
  }, options);
  EXPECT_EQ(answers.by_id["1"].frames, 0u);
  EXPECT_EQ(trace_lines(session.out), "---\tGET\t/q\t0\n");
  EXPECT_EQ(session.records["1"], (std::vector<std::string>{"begin GET /q", "req_headers pre GET /q HTTP/1.1\r\n\r\n",
                                                            "req_headers post GET /q HTTP/1.1\r\n\r\n", "end 0 0"}));
  EXPECT_EQ(session.err, "");
}

// A second Open of an id in use starts a fresh request; the first one's
// response still comes back, under the same id, followed by its close.
// Close and Data for ids never opened change nothing.
TEST_F(HttpTunnel, ReusedAndUnknownIds) {
  Gate first_answer;
  std::atomic<int> served{0};
  FakeService local([&](FakeConnection& conn) {
    std::optional<LocalRequest> request = read_request(conn);
    if (!request) return;
    ++served;
    if (request->head.find("/first") != std::string::npos) first_answer.hold();
    conn.send_now(response(200, request->head.substr(0, request->head.find(' ', 4))));
  });
  std::vector<std::string> answers_for_5;
  size_t pongs = 0;
  SessionRun session = run(local.port(), [&](FakeConnection& conn) {
    conn.send(close_frame("9"));
    conn.send(mesg("8", "GET /never HTTP/1.1\r\n\r\n"));
    conn.send(open_frame("5"));
    conn.send(mesg("5", "GET /first HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(eventually([&] { return served == 1; }));
    conn.send(open_frame("5"));
    conn.send(mesg("5", "GET /second HTTP/1.1\r\n\r\n"));
    ClientFrames frames(conn);
    std::string current;
    // The second answer first, then the first once it is let go.
    bool let_go = false;
    while (answers_for_5.size() < 2) {
      if (!let_go && answers_for_5.size() == 1 && served == 2) {
        let_go = true;
        first_answer.release();
        conn.send("PING.");
      }
      std::optional<ClientFrame> f = frames.next();
      if (!f) break;
      if (f->tag == "PONG") {
        ++pongs;
      } else if (f->id != "5") {
        ADD_FAILURE() << "frame for id " << f->id;
      } else if (f->tag == "MESG") {
        current += f->payload;
      } else {
        answers_for_5.push_back(std::exchange(current, std::string()));
      }
    }
    // Everything the client sent is read before the service closes, or
    // the close would reset the connection.
    while (pongs == 0) {
      std::optional<ClientFrame> f = frames.next();
      if (!f) break;
      if (f->tag == "PONG") ++pongs;
    }
  });
  EXPECT_EQ(pongs, 1u);
  first_answer.release();
  EXPECT_EQ(answers_for_5, (std::vector<std::string>{response(200, "GET /second"), response(200, "GET /first")}));
  EXPECT_EQ(local.connections(), 2u);
  EXPECT_EQ(session.err, "");
}

// A local service that answers each request with its request line, except
// a request for /stuck, whose connection it never reads again until the
// gate opens.
void answer_unless_stuck(FakeConnection& conn, Gate& stuck) {
  std::string bytes;
  while (bytes.find("\r\n\r\n") == std::string::npos) {
    if (bytes.find("/stuck") != std::string::npos) {
      stuck.hold();
      return;
    }
    std::optional<std::string> more = conn.read_some(10s);
    if (!more || more->empty()) return;
    bytes += *more;
  }
  if (bytes.find("/stuck") != std::string::npos) {
    stuck.hold();
    return;
  }
  conn.send_now(response(200, bytes.substr(0, bytes.find(" HTTP"))));
}

// A local service that accepts a request and never reads it holds up no
// other request and no PING.
TEST_F(HttpTunnel, StuckLocalServiceHoldsUpNothingElse) {
  constexpr int OTHERS = 100;
  Gate stuck;
  FakeService local([&](FakeConnection& conn) { answer_unless_stuck(conn, stuck); });
  Answers answers;
  SessionRun session = run(local.port(), [&](FakeConnection& conn) {
    // More than the local connection's buffers take, less than the queue.
    const std::string body(2 << 20, 'u');
    conn.send(open_frame("1"));
    conn.send_now(
        mesg("1", "POST /stuck HTTP/1.1\r\nContent-Length: " + std::to_string(body.size() * 2) + "\r\n\r\n"));
    conn.send_now(mesg("1", body));
    conn.send_now(mesg("1", body));
    std::vector<std::string> ids;
    std::string burst;
    for (int i = 0; i < OTHERS; ++i) {
      std::string id = std::to_string(100 + i);
      ids.push_back(id);
      burst += open_frame(id) + mesg(id, "GET /r" + id + " HTTP/1.1\r\n\r\n");
      if (i % 10 == 9) burst += "PING.";
    }
    conn.send_now(burst);
    ClientFrames frames(conn);
    EXPECT_TRUE(collect(frames, answers, ids, OTHERS / 10));
    for (const std::string& id : ids) EXPECT_EQ(answers.by_id[id].bytes, response(200, "GET /r" + id)) << id;
    EXPECT_FALSE(answers.by_id["1"].closed);
  });
  EXPECT_EQ(session.err, "");
  stuck.release();
  EXPECT_EQ(answers.pongs, static_cast<size_t>(OTHERS / 10));
}

// A request whose local service takes nothing while more than the
// session's queues hold waits is closed, with a message; the tunnel goes on.
TEST_F(HttpTunnel, StuckLocalServiceIsClosedOnceTheQueuesAreFull) {
  Gate stuck;
  FakeService local([&](FakeConnection& conn) { answer_unless_stuck(conn, stuck); });
  Options options;
  options.env["VOSTRELIN_TEST_STALL_MS"] = "200";
  options.env["VOSTRELIN_TEST_QUEUE_BYTES"] = std::to_string(8 << 20);
  Answers answers;
  SessionRun session = run(local.port(), [&](FakeConnection& conn) {
    const std::string chunk(1 << 20, 'u');
    conn.send(open_frame("1"));
    conn.send_now(mesg("1", "POST /stuck HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n"));
    // Far more than the connection's buffers and the queues together take.
    for (int i = 0; i < 32; ++i) conn.send_now(mesg("1", chunk));
    conn.send(open_frame("2"));
    conn.send_now(mesg("2", "GET /after HTTP/1.1\r\n\r\n"));
    ClientFrames frames(conn);
    EXPECT_TRUE(collect(frames, answers, {"1", "2"}));
    stuck.release();
  }, options);
  stuck.release();
  EXPECT_EQ(answers.by_id["1"].bytes, "");
  EXPECT_FALSE(answers.by_id["1"].after_close);
  EXPECT_EQ(answers.by_id["2"].bytes, response(200, "GET /after"));
  EXPECT_EQ(session.err,
            "reqId=1: ошибка записи в local: локальная сторона не успевает принимать данные\n");
  EXPECT_NE(trace_lines(session.out).find("---\tPOST\t/stuck\t0\n"), std::string::npos) << session.out;
}

// 64 MiB up and 64 MiB down arrive intact, streamed through the tunnel.
TEST_F(HttpTunnel, LargeBodiesBothWays) {
  constexpr size_t SIZE = size_t{64} << 20;
  std::string pattern(SIZE, '\0');
  for (size_t i = 0; i < SIZE; ++i) pattern[i] = static_cast<char>((i * 7919) >> 5);
  const uint64_t expected = digest(pattern);
  FakeService local([&](FakeConnection& conn) {
    std::optional<LocalRequest> request = read_request(conn, 60s);
    if (!request) return;
    if (request->head.rfind("PUT", 0) == 0) {
      conn.send_now(response(200, std::to_string(request->body.size()) + " " + std::to_string(digest(request->body))));
    } else {
      conn.send_now("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(SIZE) + "\r\n\r\n");
      for (size_t at = 0; at < SIZE; at += 1 << 20) conn.send_now(std::string_view(pattern).substr(at, 1 << 20));
    }
  });
  Answers answers;
  SessionRun session = run(local.port(), [&](FakeConnection& conn) {
    conn.send(open_frame("1"));
    conn.send_now(mesg("1", "PUT /up HTTP/1.1\r\nContent-Length: " + std::to_string(SIZE) + "\r\n\r\n"));
    for (size_t at = 0; at < SIZE; at += 1 << 20) {
      conn.send_now(mesg("1", std::string_view(pattern).substr(at, 1 << 20)));
    }
    conn.send(open_frame("2"));
    conn.send_now(mesg("2", "GET /down HTTP/1.1\r\n\r\n"));
    ClientFrames frames(conn);
    EXPECT_TRUE(collect(frames, answers, {"1", "2"}, 0, 60s));
  });
  EXPECT_EQ(session.err, "");
  EXPECT_EQ(answers.by_id["1"].bytes, response(200, std::to_string(SIZE) + " " + std::to_string(expected)));
  const std::string& down = answers.by_id["2"].bytes;
  const std::string down_head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(SIZE) + "\r\n\r\n";
  ASSERT_EQ(down.size(), down_head.size() + SIZE);
  EXPECT_EQ(down.substr(0, down_head.size()), down_head);
  EXPECT_EQ(digest(std::string_view(down).substr(down_head.size())), expected);
  // Each read of the local connection goes out as one frame of at most 32768 bytes.
  EXPECT_GE(answers.by_id["2"].frames, SIZE / 32768);
}

}  // namespace
}  // namespace vostrelin
