// Local services that read slowly, stop, echo, answer early and close,
// beside healthy traffic, in TCP and HTTP mode: every byte a local service
// handed over before it closed reaches the service ahead of the close
// frame; an early answer to an upload is relayed; a slow reader waits in
// memory and holds up no other connection and no PING while the session's
// queues have room; a local service that takes what it is sent within the
// bounds, or an echo whose answers cannot leave, is never given up; ones
// that take too little of full queues hold the tunnel up about one judging
// window in all; a connection given up on, or cut by the loss of its
// session, is reset, reported, and in HTTP mode traced and recorded like
// any other ended request.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_traffic.h"
#include "support/live_tunnel.h"
#include "support/local_servers.h"
#include "support/loopback.h"
#include "support/tunnel_frames.h"

namespace vostrelin {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

constexpr size_t MiB = size_t{1} << 20;

class SlowLocal : public LiveTunnel {};

// How the input of a local connection looked to the local service.
enum class InputEnd {
  Open,   // still open when it stopped reading (limit or time-out)
  Eof,    // an ordinary end of stream
  Reset,  // an error: the tunnel reset the connection
};

struct Taken {
  std::string bytes;
  InputEnd end = InputEnd::Open;
};

// Reads up to `limit` bytes, `per_read` at most a read with `pause` after
// each, until the input ends or nothing comes within the time-out.
Taken take(int fd, size_t limit, size_t per_read = 65536, std::chrono::milliseconds pause = 0ms,
           std::chrono::milliseconds timeout = 20s) {
  Taken t;
  std::vector<char> chunk(per_read);
  while (t.bytes.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return t;
    ssize_t n = ::recv(fd, chunk.data(), std::min(per_read, limit - t.bytes.size()), 0);
    if (n <= 0) {
      t.end = n < 0 && errno == ECONNRESET ? InputEnd::Reset : InputEnd::Eof;
      return t;
    }
    t.bytes.append(chunk.data(), static_cast<size_t>(n));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return t;
}

// A request head, read a byte at a time so that nothing after it is taken.
std::string take_head(int fd) {
  std::string head;
  while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
    Taken one = take(fd, 1);
    if (one.bytes.empty()) break;
    head += one.bytes;
  }
  return head;
}

// The frames of an upload of `body` for `id`: in TCP mode its open and the
// body; in HTTP mode its open, a POST head to `path` and the body.
std::vector<std::string> upload_frames(const std::string& mode, const std::string& id, const std::string& path,
                                       const std::string& body) {
  std::vector<std::string> out;
  if (mode == "TCP") {
    out.push_back("TCPO." + id);
  } else {
    out.push_back(open_frame(id) + mesg(id, "POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\n\r\n"));
  }
  for (size_t at = 0; at < body.size(); at += 65536) out.push_back(mesg(id, std::string_view(body).substr(at, 65536)));
  return out;
}

// Sends frames, a few at a time, from a thread of its own: the client may
// stop reading them while it waits for a local service.
class Sender {
 public:
  Sender(FakeConnection& conn, std::vector<std::string> frames)
      : thread_([this, &conn, frames = std::move(frames)] {
          std::string batch;
          for (const std::string& f : frames) {
            batch += f;
            if (batch.size() < 256 * 1024) continue;
            conn.send_now(batch);
            batch.clear();
          }
          if (!batch.empty()) conn.send_now(batch);
          done_ = true;
        }) {}
  ~Sender() { thread_.join(); }
  // Every frame has been handed to the client's connection.
  bool done() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Reads `fd` at about `rate` bytes a second, 16 KiB at a time, until
// `fast` is set (then as fast as it comes) or `limit` bytes are in.
Taken take_at(int fd, size_t limit, size_t rate, const std::atomic<bool>& fast) {
  Taken t;
  const size_t step = 16 * 1024;
  const Clock::time_point start = Clock::now();
  while (t.bytes.size() < limit) {
    if (!fast) {
      // Paced by the clock, so that the time a read waits is made up.
      const auto due = start + std::chrono::microseconds(t.bytes.size() * 1'000'000 / rate);
      std::this_thread::sleep_until(due);
    }
    Taken some = take(fd, std::min(fast ? 1 << 20 : step, limit - t.bytes.size()), 65536, 0ms, 10s);
    t.bytes += some.bytes;
    t.end = some.end;
    if (some.bytes.empty() || some.end != InputEnd::Open) break;
  }
  return t;
}

// PINGs sent one at a time while frames are collected, each once the last
// was answered or after `every`: how long the longest waited for its PONG.
struct PingWatch {
  std::chrono::milliseconds every;
  Clock::time_point sent{};
  int answered = 0;
  int out = 0;
  Clock::duration longest{};

  // To call in collect()'s `until`, with the PONGs seen so far; sends the
  // next PING through `conn` when it is due.
  void step(FakeConnection& conn, int pongs) {
    const Clock::time_point now = Clock::now();
    if (pongs > answered) {
      longest = std::max(longest, now - sent);
      answered = pongs;
    }
    if (out == answered && now - sent >= every) {
      conn.send_now("PING.");
      sent = now;
      ++out;
    }
    if (out > answered) longest = std::max(longest, now - sent);
  }
  long longest_ms() const { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()); }
};

// The local service answers, then closes while the service reads nothing:
// whatever it had handed to the tunnel by then reaches the service, in
// order, and only then the close frame. Writing to the closed connection
// fails and ends the writing alone.
TEST_F(SlowLocal, TcpEverythingTheLocalServiceSentArrivesBeforeTheClose) {
  const std::string answer = pattern(40 * MiB, 5);
  std::atomic<long> handed{-1};
  LocalTcpServer local([&](int fd) {
    if (take(fd, 3).bytes != "go!") return;
    // Writes for as long as the tunnel takes the bytes.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t written = 0;
    while (written < answer.size()) {
      ssize_t n = ::send(fd, answer.data() + written, std::min<size_t>(65536, answer.size() - written), MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 300) <= 0) break;
    }
    // What its kernel still holds once that stops shrinking never leaves it:
    // closing with it unsent, then the tunnel's next write, discard it.
    int unsent = -1;
    for (int i = 0; i < 100; ++i) {
      int now = 0;
      ::ioctl(fd, SIOCOUTQ, &now);
      if (now == unsent) break;
      unsent = now;
      std::this_thread::sleep_for(50ms);
    }
    handed = static_cast<long>(written) - unsent;
  });  // returning closes the connection
  open("TCP", local.port());
  conn().send_now("TCPO.1" + mesg("1", "go!"));
  ASSERT_TRUE(pump_until([&] { return handed >= 0; }, 20s));
  // Writes to the closed connection fail: the first draws a reset.
  conn().send_now(mesg("1", "late-1"));
  std::this_thread::sleep_for(200ms);
  conn().send_now(mesg("1", "late-2"));
  std::this_thread::sleep_for(200ms);
  Seen seen;
  ASSERT_TRUE(collect(seen, [](const Seen& s) { return s.closes.count("1") > 0; }, 30s));
  ASSERT_EQ(seen.data["1"].size(), static_cast<size_t>(handed.load()));
  EXPECT_TRUE(seen.data["1"] == answer.substr(0, seen.data["1"].size()));
  // Nothing of the id after its close.
  expect_only_pong();
  const std::string failed = "Ошибка записи в локальное подключение 1: ";
  EXPECT_TRUE(process->wait_for_stderr("\n", 5s));
  EXPECT_EQ(process->err().substr(0, failed.size()), failed) << process->err();
  EXPECT_EQ(std::count(process->err().begin(), process->err().end(), '\n'), 1) << process->err();
}

// A local server that reads the head of an upload, answers at once and
// closes: its answer reaches the service, with or without the body held
// back for the body rules.
TEST_F(SlowLocal, EarlyAnswerToAnUploadIsRelayed) {
  const std::string body_rule = rule("BODY", "PLAIN", "UPDATE", "never-there", "x");
  const std::string page = "<p>Unsupported method</p>\n";
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    std::string answer;
    std::string trace;
  } cases[] = {
      {"413 with a body rule", {body_rule}, response(413, "too large"), "413\tPOST\t/upload\t"},
      {"413 without rules", {}, response(413, "too large"), "413\tPOST\t/upload\t"},
      {"501 and its page with a body rule", {body_rule},
       "HTTP/1.0 501 Unsupported method ('POST')\r\nConnection: close\r\nContent-Type: text/html\r\n"
       "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page,
       "501\tPOST\t/upload\t"},
  };
  const std::string body = pattern(8 * MiB, 2);
  for (const Case& c : cases) {
    LocalTcpServer local([&](int fd) {
      if (take_head(fd).find("\r\n\r\n") == std::string::npos) return;
      write_all(fd, c.answer);
    });  // returning closes the connection, the body unread
    open("HTTP", local.port(), {}, c.rules);
    {
      Sender upload(conn(), upload_frames("HTTP", "1", "/upload", body));
    }
    Seen seen;
    ASSERT_TRUE(collect(seen, [](const Seen& s) { return s.closes.count("1") > 0; })) << c.name;
    EXPECT_EQ(seen.data["1"], c.answer) << c.name;
    const std::string trace = c.trace + std::to_string(c.answer.size()) + "\n";
    EXPECT_TRUE(process->wait_for_stdout(trace, 5s)) << c.name;
    EXPECT_EQ(trace_lines(process->out()), trace) << c.name;
    EXPECT_EQ(process->err().find("Ошибка обработки сообщения"), std::string::npos) << c.name << process->err();
    end_session();
  }
}

// A local service reading a steady 200 KB/s while 40 MB are sent to it:
// the bytes wait in memory, and meanwhile PINGs and a request on another id
// are answered at once; the slow reader is not given up, and once it reads
// freely it gets every byte.
TEST_F(SlowLocal, SlowReaderHoldsUpNobodyWhileTheQueuesHaveRoom) {
  const std::string upload = pattern(40'000'000, 4);
  for (const std::string mode : {"TCP", "HTTP"}) {
    SCOPED_TRACE(mode);
    std::atomic<bool> fast{false};
    std::atomic<int> next{0};
    std::mutex got_mutex;
    std::optional<Taken> got;
    LocalTcpServer local([&](int fd) {
      bool slow = next++ == 0;
      if (mode == "HTTP" && take_head(fd).empty()) return;
      if (!slow) {
        write_all(fd, mode == "HTTP" ? response(200, "quick") : take(fd, 5).bytes);
        return;
      }
      Taken all = take_at(fd, upload.size(), 200'000, fast);
      {
        std::lock_guard<std::mutex> lock(got_mutex);
        got = all;
      }
      write_all(fd, mode == "HTTP" ? response(200, "uploaded") : "uploaded");
    });
    open(mode, local.port());
    Seen seen;
    PingWatch pings{100ms};
    {
      Sender sender(conn(), upload_frames(mode, "1", "/upload", upload));
      // All of it is taken in, with the reader far behind.
      ASSERT_TRUE(pump_until([&] { return sender.done(); }, 20s));
    }
    if (mode == "TCP") {
      conn().send_now("TCPO.2" + mesg("2", "quick"));
    } else {
      conn().send_now(open_frame("2") + mesg("2", "GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    const Clock::time_point asked = Clock::now();
    bool quick_seen = false;
    ASSERT_TRUE(collect(seen, [&](const Seen& s) {
      if (!quick_seen && s.data.count("2") && s.data.at("2").find("quick") != std::string::npos) {
        quick_seen = true;
        EXPECT_LT(Clock::now() - asked, 1s);
      }
      pings.step(conn(), s.pongs);
      return quick_seen && Clock::now() - asked > 4s;
    }, 20s));
    EXPECT_LT(pings.longest_ms(), 1000) << pings.answered << " PINGs answered";
    EXPECT_GE(pings.answered, 20);
    fast = true;
    ASSERT_TRUE(collect(seen, [](const Seen& s) { return s.closes.count("1") > 0; }, 30s));
    EXPECT_NE(seen.data["1"].find("uploaded"), std::string::npos);
    {
      std::lock_guard<std::mutex> lock(got_mutex);
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(got->bytes == upload) << got->bytes.size();
    }
    process->drain();
    EXPECT_EQ(process->err(), "");
    end_session();
  }
}

// A local service that takes what it is sent, however slowly, within the
// session's bound, is never given up: a 20 KB/s reader whose bytes fit in
// the queues, and a 5 MB/s one behind an upload several times larger than
// the queues hold, which keeps the tunnel moving while they are full.
TEST_F(SlowLocal, ServicesThatKeepWithinTheBoundsAreNeverGivenUp) {
  struct Case {
    const char* name;
    std::string mode;
    size_t rate;
    size_t size;
    Env env;
    std::chrono::seconds read_slowly;  // then it reads freely
  } cases[] = {
      {"a 20 KB/s reader of 4 MB", "TCP", 20'000, 4'000'000, {{"VOSTRELIN_TEST_STALL_MS", "500"}}, 3s},
      {"a 5 MB/s reader behind an upload six times the queues", "HTTP", 5'000'000, 24 * MiB,
       {{"VOSTRELIN_TEST_STALL_MS", "500"}, {"VOSTRELIN_TEST_QUEUE_BYTES", std::to_string(4 * MiB)}}, 60s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string upload = pattern(c.size, 7);
    std::atomic<bool> fast{false};
    std::mutex got_mutex;
    std::optional<Taken> got;
    LocalTcpServer local([&](int fd) {
      if (c.mode == "HTTP" && take_head(fd).empty()) return;
      Taken all = take_at(fd, upload.size(), c.rate, fast);
      {
        std::lock_guard<std::mutex> lock(got_mutex);
        got = all;
      }
      write_all(fd, c.mode == "HTTP" ? response(200, "done") : "done");
    });
    open(c.mode, local.port(), c.env);
    Seen seen;
    {
      Sender sender(conn(), upload_frames(c.mode, "1", "/slow", upload));
      const Clock::time_point start = Clock::now();
      collect(seen, [&](const Seen& s) { return s.closes.count("1") > 0 || Clock::now() - start > c.read_slowly; },
              c.read_slowly + 5s);
      fast = true;
      ASSERT_TRUE(collect(seen, [](const Seen& s) { return s.closes.count("1") > 0; }, 40s));
    }
    EXPECT_EQ(seen.data["1"], c.mode == "HTTP" ? response(200, "done") : "done");
    {
      std::lock_guard<std::mutex> lock(got_mutex);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->bytes.size(), upload.size());
      EXPECT_TRUE(got->bytes == upload);
    }
    process->drain();
    EXPECT_EQ(process->err(), "");
    end_session();
  }
}

// A local echo whose answers cannot leave because the service stops reading
// the client for many judging windows, while more is sent to it: it stops
// reading its input only because the tunnel's own output is blocked, and
// is not given up, with its bytes in memory or past the session's bound.
// Once the service reads again, everything comes back. The same after a
// protocol switch in HTTP mode.
TEST_F(SlowLocal, EchoIsNotGivenUpWhileItsAnswersCannotLeave) {
  const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
  struct Case {
    const char* name;
    std::string mode;
    Env env;
  } cases[] = {
      {"TCP, within the queues", "TCP", {{"VOSTRELIN_TEST_STALL_MS", "500"}}},
      {"TCP, past the queues' bound", "TCP",
       {{"VOSTRELIN_TEST_STALL_MS", "500"}, {"VOSTRELIN_TEST_QUEUE_BYTES", std::to_string(4 * MiB)}}},
      {"HTTP after a switch, past the queues' bound", "HTTP",
       {{"VOSTRELIN_TEST_STALL_MS", "500"}, {"VOSTRELIN_TEST_QUEUE_BYTES", std::to_string(4 * MiB)}}},
  };
  const std::string sent = pattern(40'000'000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalTcpServer local([&](int fd) {
      if (c.mode == "HTTP") {
        if (take_head(fd).empty()) return;
        write_all(fd, switched);
      }
      echo_connection(fd);
    });
    open(c.mode, local.port(), c.env);
    std::vector<std::string> frames;
    if (c.mode == "TCP") {
      frames.push_back("TCPO.1");
    } else {
      frames.push_back(open_frame("1") + mesg("1", "GET /echo HTTP/1.1\r\nHost: h\r\nUpgrade: echo\r\n"
                                                   "Connection: Upgrade\r\n\r\n"));
    }
    for (size_t at = 0; at < sent.size(); at += 65536) frames.push_back(mesg("1", std::string_view(sent).substr(at, 65536)));
    Seen seen;
    {
      Sender sender(conn(), std::move(frames));
      // Nothing of the client is read for six judging windows.
      std::this_thread::sleep_for(3s);
      const std::string expected_size = std::to_string((c.mode == "HTTP" ? switched.size() : 0) + sent.size());
      ASSERT_TRUE(collect(seen, [&](const Seen& s) {
        return s.data.count("1") && s.data.at("1").size() >= std::stoul(expected_size);
      }, 60s)) << seen.data["1"].size() << " of " << expected_size << "\n" << process->err();
    }
    EXPECT_TRUE(seen.data["1"] == (c.mode == "HTTP" ? switched : "") + sent);
    EXPECT_EQ(seen.closes.count("1"), 0u);
    process->drain();
    EXPECT_EQ(process->err(), "");
    end_session();
  }
}

// Local services that stop reading at about the same time, each sent more
// than the session's queues hold: once the tunnel has waited one judging
// window for them, they are given up together, not one window after
// another; the healthy connection beside them goes on.
TEST_F(SlowLocal, StuckConnectionsHoldTheTunnelUpOneWindowInAll) {
  constexpr auto WINDOW = 2000ms;
  constexpr int STUCK = 3;
  std::atomic<bool> release{false};
  std::atomic<int> next{0};
  LocalTcpServer local([&](int fd) {
    if (next++ == STUCK) {
      echo_connection(fd);
      return;
    }
    // Never reads until the test is over.
    for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(10ms);
  });
  open("TCP", local.port(), {{"VOSTRELIN_TEST_STALL_MS", std::to_string(WINDOW.count())},
                             {"VOSTRELIN_TEST_QUEUE_BYTES", std::to_string(16 * MiB)}});
  // The healthy connection is the last one accepted.
  std::string opens;
  for (int k = 1; k <= STUCK; ++k) opens += "TCPO." + std::to_string(k);
  conn().send_now(opens + "PING.");
  ASSERT_TRUE(pump_until([&] { return next.load() == STUCK; }));
  conn().send_now("TCPO." + std::to_string(STUCK + 1) + "PING.");
  ASSERT_TRUE(pump_until([&] { return next.load() == STUCK + 1; }));
  // Their frames interleaved, as the service relays several uploads.
  const std::string chunk = pattern(65536, 6);
  std::vector<std::string> frames;
  for (size_t sent = 0; sent < 24 * MiB; sent += chunk.size()) {
    for (int k = 1; k <= STUCK; ++k) frames.push_back(mesg(std::to_string(k), chunk));
  }
  frames.push_back(mesg(std::to_string(STUCK + 1), "ping") + "PING.");
  std::map<std::string, Clock::time_point> closed;
  Seen seen;
  {
    Sender sender(conn(), std::move(frames));
    ASSERT_TRUE(collect(seen, [&](const Seen& s) {
      for (const auto& [id, n] : s.closes) closed.emplace(id, Clock::now());
      return s.closes.size() == STUCK && s.data.count(std::to_string(STUCK + 1)) && s.pongs == 3;
    }, 60s)) << seen.closes.size() << " closes, " << seen.pongs << " pongs, " << seen.data.size() << " ids with data\n"
             << process->err();
  }
  release = true;
  EXPECT_EQ(seen.data[std::to_string(STUCK + 1)], "ping");
  Clock::time_point first = closed.begin()->second, last = first;
  for (const auto& [id, at] : closed) {
    first = std::min(first, at);
    last = std::max(last, at);
  }
  EXPECT_LT(last - first, WINDOW / 2) << process->err();
  for (int k = 1; k <= STUCK; ++k) {
    process->wait_for_stderr("подключение " + std::to_string(k) + ":", 5s);
    EXPECT_NE(process->err().find("Ошибка записи в локальное подключение " + std::to_string(k) +
                                  ": локальная сторона не успевает принимать данные\n"),
              std::string::npos)
        << process->err();
  }
}

// A connection the tunnel gives up on ends with a reset, so that its local
// service never takes a cut upload for a whole one; the message names it
// and says why, and in HTTP mode the request gets its trace line and "end"
// record like any other.
TEST_F(SlowLocal, GivenUpConnectionIsResetReportedAndTraced) {
  const std::string upload = pattern(32 * MiB, 8);
  for (const std::string mode : {"TCP", "HTTP"}) {
    std::atomic<bool> release{false};
    std::mutex got_mutex;
    std::optional<Taken> got;
    LocalTcpServer local([&](int fd) {
      for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(10ms);
      Taken all = take(fd, upload.size() + 65536, 65536, 0ms, 5s);
      std::lock_guard<std::mutex> lock(got_mutex);
      got = all;
    });
    Env env{{"VOSTRELIN_TEST_STALL_MS", "500"}, {"VOSTRELIN_TEST_QUEUE_BYTES", std::to_string(8 * MiB)}};
    if (mode == "HTTP") env["VOSTRELIN_INSPECTOR_PORT"] = std::to_string(free_port());
    open(mode, local.port(), env);
    Seen seen;
    {
      Sender sender(conn(), upload_frames(mode, "1", "/stuck", upload));
      ASSERT_TRUE(collect(seen, [](const Seen& s) { return s.closes.count("1") > 0; }, 30s)) << mode;
    }
    release = true;
    ASSERT_TRUE(pump_until([&] {
      std::lock_guard<std::mutex> lock(got_mutex);
      return got.has_value();
    }, 10s)) << mode;
    {
      std::lock_guard<std::mutex> lock(got_mutex);
      EXPECT_EQ(got->end, InputEnd::Reset) << mode << ": read " << got->bytes.size();
    }
    EXPECT_EQ(seen.data["1"], "") << mode;
    const std::string given_up =
        mode == "TCP" ? "Ошибка записи в локальное подключение 1: локальная сторона не успевает принимать данные\n"
                      : "reqId=1: ошибка записи в local: локальная сторона не успевает принимать данные\n";
    EXPECT_TRUE(process->wait_for_stderr(given_up, 5s)) << mode;
    EXPECT_EQ(process->err(), given_up) << mode;
    if (mode == "HTTP") {
      EXPECT_TRUE(process->wait_for_stdout("---\tPOST\t/stuck\t0\n", 5s));
      EXPECT_EQ(trace_lines(process->out()), "---\tPOST\t/stuck\t0\n");
      std::vector<std::string> records = read_session_records(home, 1)["1"];
      EXPECT_EQ(records.empty() ? "" : records.back(), "end 0 0");
    }
    end_session();
  }
}

// The control connection drops while uploads are under way: a connection
// whose input the service had not ended is reset, so that its local
// service never takes what it got for the whole of it; one the service had
// closed ends as usual, after all of its bytes.
TEST_F(SlowLocal, LostSessionResetsTheConnectionsItCut) {
  const std::string body = pattern(100'000, 5);
  for (const std::string mode : {"TCP", "HTTP"}) {
    SCOPED_TRACE(mode);
    std::mutex got_mutex;
    std::map<char, Taken> got;  // by the first byte of each upload
    LocalTcpServer local([&](int fd) {
      if (mode == "HTTP" && take_head(fd).empty()) return;
      Taken all = take(fd, 4 * MiB, 65536, 0ms, 10s);
      std::lock_guard<std::mutex> lock(got_mutex);
      if (!all.bytes.empty()) got[all.bytes[0]] = all;
    });
    open(mode, local.port());
    const std::string cut = "c" + body;
    const std::string whole = "w" + body;
    if (mode == "TCP") {
      conn().send_now("TCPO.1" + mesg("1", cut) + "TCPO.2" + mesg("2", whole) + "TCPC.2PING.");
    } else {
      // An upload with most of its body still to come.
      conn().send_now(open_frame("1") + mesg("1", "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 4000000\r\n\r\n") +
                      mesg("1", cut) + "PING.");
    }
    Seen seen;
    ASSERT_TRUE(collect(seen, [](const Seen& s) { return s.pongs == 1; }));
    const size_t uploads = mode == "TCP" ? 2 : 1;
    ASSERT_TRUE(pump_until([&] {
      std::lock_guard<std::mutex> lock(got_mutex);
      return local.accepted() == uploads && (mode == "HTTP" || got.count('w') == 1);
    }, 10s));
    // The cut one has had all there is of it by now.
    std::this_thread::sleep_for(200ms);
    conn().close();
    ASSERT_TRUE(pump_until([&] {
      std::lock_guard<std::mutex> lock(got_mutex);
      return got.size() == uploads;
    }, 10s));
    std::lock_guard<std::mutex> lock(got_mutex);
    EXPECT_TRUE(got['c'].bytes == cut) << got['c'].bytes.size();
    EXPECT_EQ(got['c'].end, InputEnd::Reset);
    if (mode == "TCP") {
      EXPECT_TRUE(got['w'].bytes == whole) << got['w'].bytes.size();
      EXPECT_EQ(got['w'].end, InputEnd::Eof);
    }
    end_session();
  }
}

}  // namespace
}  // namespace vostrelin
