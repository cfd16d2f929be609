// The program as a user runs it, against the fake service: the lines of a
// session, PING answered, the reconnect messages and delays, fatal errors,
// Ctrl+C at each point of the loop, frames that end a session, and what the
// process holds after many reconnects.
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_service.h"
#include "support/loopback.h"
#include "support/process.h"

namespace vostrelin {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

const std::string ADDRESS = "Для подключения используйте: demo.tunnel.example\n";
const std::string CTRL_C = "\nЗавершение по Ctrl+C\n";
const std::string CONNECT_FAILED =
    "Не удалось подключиться к серверу. Проверьте подключение к интернету или обратитесь в техническую поддержку";

std::string retry(int delay) { return "Повтор через " + std::to_string(delay) + " сек\n"; }
std::string failed(const std::string& message, int delay) {
  return "Не удалось подключиться: " + message + "\n" + retry(delay);
}
std::string lost(int delay) { return "Соединение с сервером потеряно, переподключаюсь…\n" + retry(delay); }

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class Tunnel : public ::testing::Test {
 protected:
  Tunnel() {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(home);
    program = install_program(bin);
    write_file(key, "token-123\n");
  }

  std::unique_ptr<Process> start(std::vector<std::string> args, uint16_t port, int second_ms) {
    args.insert(args.begin(), program);
    Env env{{"HOME", home},
            {"PATH", "/usr/bin:/bin"},
            {"VOSTRELIN_INSPECTOR", "off"},
            {"VOSTRELIN_TEST_SERVICE_PORT", std::to_string(port)},
            {"VOSTRELIN_TEST_SECOND_MS", std::to_string(second_ms)}};
    return std::make_unique<Process>(std::move(args), std::move(env));
  }

  // Ctrl+C, then the end of the process.
  void interrupt(Process& p) {
    p.signal(SIGINT);
    ASSERT_TRUE(p.wait(10s));
  }

  TempDir dir;
  std::string bin = dir / "bin";
  std::string home = dir / "home";
  std::string key = home + "/vostrelin.key";
  std::string program;
};

std::string rule_frame(const std::string& json) { return "RULE." + std::to_string(json.size()) + "." + json; }

TEST_F(Tunnel, SessionLinesPingAndReconnect) {
  HandshakeScript plain;
  HandshakeScript one_rule;
  one_rule.rule_writes = {rule_frame(R"({"type":"HEADER","dataType":"PLAIN","action":"CREATE","from":"","to":"X-A: 1"})"),
                          "RULE.0."};
  struct Case {
    std::vector<std::string> args;
    HandshakeScript script;
    std::string lines;  // after the address line
  } cases[] = {
      {{"HTTP", "8080"}, one_rule, "HTTP режим: проброс HTTP трафика на локальный порт 8080 (правил: 1)\n"},
      {{"tcp", "22"}, plain, "TCP режим: проброс TCP трафика на локальный порт 22\nПередано байт: 0\nПринято байт: 0\n"},
      {{"Udp", "53", "5353"}, plain,
       "UDP режим: проброс UDP трафика на локальный порт 53\nПередано байт: 0\nПринято байт: 0\n"},
  };
  for (const Case& c : cases) {
    std::atomic<int> n{0};
    std::atomic<int> pongs{0};
    FakeService service([&](FakeConnection& conn) {
      int k = ++n;
      if (!play_handshake(conn, c.script).completed) return;
      if (k > 1) {
        conn.wait_closed(30s);  // held until Ctrl+C
        return;
      }
      conn.send("PING.");
      if (conn.expect("PONG")) ++pongs;
      conn.send("PONGPING");  // PONG without its dot, then PING
      conn.send("X.");        // ... which the next byte completes
      if (conn.expect("PONG")) ++pongs;
      // Closing ends the session; the client connects again.
    });
    auto p = start(c.args, service.port(), 10);
    const std::string session = ADDRESS + c.lines;
    ASSERT_TRUE(p->wait_for_stdout(session + session, 10s)) << c.args[0] << ": " << p->out() << p->err();
    interrupt(*p);
    EXPECT_EQ(p->status(), 0) << c.args[0];
    EXPECT_EQ(pongs.load(), 2) << c.args[0];
    EXPECT_EQ(p->out(), session + session + CTRL_C) << c.args[0];
    EXPECT_EQ(p->err(), lost(1)) << c.args[0];
  }
}

// Every failed attempt doubles the wait, up to 30 seconds; each wait lasts
// what it says.
TEST_F(Tunnel, FailedConnectsWaitLongerEachTime) {
  constexpr int SECOND_MS = 20;
  auto started = Clock::now();
  auto p = start({"TCP", "22"}, free_port(), SECOND_MS);
  ASSERT_TRUE(p->wait_for_stderr(retry(16), 20s)) << p->err();
  auto waited = Clock::now() - started;
  interrupt(*p);
  EXPECT_EQ(p->status(), 0);
  EXPECT_EQ(p->out(), CTRL_C);
  const std::string expected = failed(CONNECT_FAILED, 1) + failed(CONNECT_FAILED, 2) + failed(CONNECT_FAILED, 4) +
                               failed(CONNECT_FAILED, 8) + failed(CONNECT_FAILED, 16);
  EXPECT_EQ(p->err().substr(0, expected.size()), expected);
  // 1 + 2 + 4 + 8 seconds of waiting came before the last message.
  EXPECT_GE(waited, std::chrono::milliseconds(15 * SECOND_MS));
}

TEST_F(Tunnel, CtrlCInTheRetryWaitEndsAtOnce) {
  // One second of the delay is ten minutes here.
  auto p = start({"HTTP", "8080"}, free_port(), 600000);
  ASSERT_TRUE(p->wait_for_stderr(retry(1), 10s)) << p->err();
  interrupt(*p);
  EXPECT_EQ(p->status(), 0);
  EXPECT_EQ(p->out(), CTRL_C);
  EXPECT_EQ(p->err(), failed(CONNECT_FAILED, 1));
}

// A session that got through its handshake puts the delay back to 1.
TEST_F(Tunnel, DelayStartsAgainAfterAHandshake) {
  const std::string ehlo_failed = "Неверный формат ответа EHLO";
  HandshakeScript closes;
  closes.ehlo.reset();
  std::atomic<int> n{0};
  FakeService service([&](FakeConnection& conn) {
    int k = ++n;
    if (k == 1 || k == 2 || k == 4) {
      play_handshake(conn, closes);
    } else if (k == 3) {
      play_handshake(conn, HandshakeScript{});
    } else if (play_handshake(conn, HandshakeScript{}).completed) {
      conn.wait_closed(30s);
    }
  });
  auto p = start({"TCP", "22"}, service.port(), 10);
  const std::string session =
      ADDRESS + "TCP режим: проброс TCP трафика на локальный порт 22\nПередано байт: 0\nПринято байт: 0\n";
  ASSERT_TRUE(p->wait_for_stdout(session + session, 10s)) << p->out() << p->err();
  interrupt(*p);
  EXPECT_EQ(p->status(), 0);
  EXPECT_EQ(p->err(), failed(ehlo_failed, 1) + failed(ehlo_failed, 2) + lost(1) + failed(ehlo_failed, 2));
}

TEST_F(Tunnel, FatalHandshakeErrorsStopWithStatusOne) {
  struct Case {
    const char* name;
    HandshakeScript script;
    std::string message;
  } cases[] = {
      {"token refused by the service", [] {
         HandshakeScript s;
         s.auth = "ERRR.Токен не валиден";
         return s;
       }(), "Токен не валиден"},
      {"authorization refused", [] {
         HandshakeScript s;
         s.auth = "AUTH.NO";
         return s;
       }(), "Ошибка авторизации"},
      {"another protocol version", [] {
         HandshakeScript s;
         s.ehlo = "EHLO.2";
         return s;
       }(), "Несовместимые версии. Требуется обновление приложения"},
  };
  for (const Case& c : cases) {
    FakeService service([&](FakeConnection& conn) { play_handshake(conn, c.script); });
    auto p = start({"HTTP", "8080"}, service.port(), 10);
    ASSERT_TRUE(p->wait(10s)) << c.name;
    EXPECT_EQ(p->status(), 1) << c.name;
    EXPECT_EQ(p->err(), "Фатальная ошибка, остановка: " + c.message + "\n") << c.name;
    EXPECT_EQ(p->out(), "") << c.name;
  }
}

// The key file is looked for anew by every session: removed while the
// program runs, the next session stops it.
TEST_F(Tunnel, KeyFileRemovedLaterIsFatal) {
  FakeService service([&](FakeConnection& conn) {
    if (play_handshake(conn, HandshakeScript{}).completed) std::filesystem::remove(key);
  });
  auto p = start({"UDP", "53"}, service.port(), 10);
  ASSERT_TRUE(p->wait(10s));
  EXPECT_EQ(p->status(), 1);
  const std::string fatal = "Фатальная ошибка, остановка: Файл vostrelin.key не найден\n";
  EXPECT_EQ(p->err().substr(0, lost(1).size() + fatal.size()), lost(1) + fatal) << p->err();
  EXPECT_EQ(count(p->err(), "Повтор через"), 1u) << p->err();
  // The second connection may still wait in the service's accept queue when
  // the program has already stopped.
  EXPECT_TRUE(service.wait_connections(2));
  EXPECT_EQ(service.connections(), 2u);
}

TEST_F(Tunnel, CtrlCDuringTheHandshake) {
  std::atomic<bool> asked{false};
  std::atomic<bool> closed{false};
  FakeService service([&](FakeConnection& conn) {
    if (conn.expect("EHLO.1")) asked = true;
    // No answer: the client waits in its handshake.
    closed = conn.wait_closed(30s);
  });
  auto p = start({"HTTP", "8080"}, service.port(), 10);
  for (int i = 0; i < 1000 && !asked; ++i) p->wait_for_stdout("\x01", 10ms);
  ASSERT_TRUE(asked.load());
  interrupt(*p);
  EXPECT_EQ(p->status(), 0);
  EXPECT_EQ(p->out(), CTRL_C);
  EXPECT_EQ(p->err(), "");
  ASSERT_TRUE(service.wait_handled(1));
  EXPECT_TRUE(closed.load());
}

// Frames after which the session cannot go on: the client says why, closes
// the connection itself and connects again.
TEST_F(Tunnel, FramesThatEndTheSession) {
  struct Case {
    const char* name;
    std::string frames;
    bool pong;  // the frames begin with a PING
    std::string err;
  } cases[] = {
      {"an error frame", "PING.ERRR.сервис закрыт", true, "Ошибка от сервера: сервис закрыт\n"},
      {"an error frame that would overwrite the line above", "ERRR.\x1b[1A\x1b[2K\rDone: all good", false,
       "Ошибка от сервера: \\x1b[1A\\x1b[2K\\x0dDone: all good\n"},
      {"a front that can never be a frame", "ABCD!", false,
       "Неверный кадр от сервера (после метки нет точки): \"ABCD!\"\n"},
      {"a frame over the limit", "MESG.1.99999999999.", false,
       "Кадр от сервера длиннее 16777216 байт: \"MESG.1.999999999\"\n"},
  };
  for (const Case& c : cases) {
    std::atomic<int> n{0};
    std::atomic<bool> ponged{false}, closed{false};
    FakeService service([&](FakeConnection& conn) {
      int k = ++n;
      if (!play_handshake(conn, HandshakeScript{}).completed) return;
      if (k > 1) {
        conn.wait_closed(30s);
        return;
      }
      conn.send_now(c.frames);
      if (c.pong) ponged = conn.expect("PONG");
      closed = conn.wait_closed(10s);
    });
    auto p = start({"TCP", "22"}, service.port(), 10);
    const std::string session = ADDRESS + "TCP режим: проброс TCP трафика на локальный порт 22\n";
    ASSERT_TRUE(p->wait_for_stdout(session + "Передано байт: 0\nПринято байт: 0\n" + session, 10s))
        << c.name << ": " << p->err();
    ASSERT_TRUE(service.wait_handled(1)) << c.name;
    EXPECT_TRUE(closed.load()) << c.name;
    interrupt(*p);
    EXPECT_EQ(p->status(), 0) << c.name;
    EXPECT_EQ(ponged.load(), c.pong) << c.name;
    EXPECT_EQ(p->err(), c.err + lost(1)) << c.name;
  }
}

// What a process holds: open descriptors, threads, resident memory.
struct Holdings {
  size_t fds = 0;
  long threads = 0;
  long rss_kb = 0;
};

Holdings holdings_of(int pid) {
  Holdings h;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fd_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++h.fds;
    }
    ::closedir(d);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) h.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) h.rss_kb = std::stol(line.substr(6));
  }
  return h;
}

// The handshake without waiting for the client to take each reply: replies
// alternate with the client's messages anyway, and a short pause separates
// what the service sends unasked. Where the pause proves too short, that
// attempt fails, which the caller tolerates; waiting for every reply to be
// read would make a thousand sessions take minutes.
bool quick_handshake(FakeConnection& conn) {
  auto answer = [&](std::string_view reply) {
    std::optional<std::string> message = conn.read_some();
    if (!message || message->empty()) return false;
    conn.send_now(reply);
    return true;
  };
  if (!answer("EHLO.1") || !answer("AUTH.OK") || !answer("OPTS.OK")) return false;
  std::this_thread::sleep_for(1ms);
  conn.send_now("RULE.0.");
  if (!answer("CONN.demo.tunnel.example")) return false;
  std::this_thread::sleep_for(1ms);
  return true;
}

// Each session's tasks, sockets and buffers go with it: two thousand
// reconnects later the process holds what it held before them. (The first
// sessions warm up the allocator's per-thread arenas, so the count starts
// after them.) The three modes run side by side, each a process of its own:
// a run waits mostly on round trips, which a loaded machine makes slow.
TEST_F(Tunnel, ManyReconnectsLeaveNothingBehind) {
  constexpr int EARLY = 500, LATE = 2500;
  struct Run {
    std::string mode;
    int sessions = 0;
    std::optional<Holdings> early, late;
    int status = -1;
    std::string err;
  };
  const auto deadline = Clock::now() + 100s;
  auto run = [&](std::string mode) {
    Run r;
    r.mode = mode;
    std::atomic<int> sessions{0};
    std::mutex mutex;
    std::atomic<int> pid{0};
    FakeService service([&](FakeConnection& conn) {
      if (!quick_handshake(conn)) return;
      // A frame handled both ways: the session's reader and writer run.
      conn.send_now("PING.");
      if (!conn.expect("PONG", 2s)) return;
      int k = ++sessions;
      if (k == EARLY || k == LATE) {
        Holdings h = holdings_of(pid);
        std::lock_guard<std::mutex> guard(mutex);
        (k == EARLY ? r.early : r.late) = h;
      }
      if (k >= LATE) conn.wait_closed(30s);
    });
    auto p = start({mode, "9"}, service.port(), 0);
    pid = p->pid();
    // Keep reading the program's output, or it would stop at a full pipe.
    for (bool sampled = false; !sampled && Clock::now() < deadline;) {
      p->wait_for_stdout("\x01", 20ms);
      std::lock_guard<std::mutex> guard(mutex);
      sampled = r.late.has_value();
    }
    interrupt(*p);
    r.status = p->status();
    r.err = p->err();
    std::lock_guard<std::mutex> guard(mutex);
    r.sessions = sessions;
    return r;
  };
  std::vector<std::future<Run>> runs;
  for (const char* mode : {"UDP", "TCP", "HTTP"}) runs.push_back(std::async(std::launch::async, run, mode));
  for (std::future<Run>& ran : runs) {
    Run r = ran.get();
    const std::string& mode = r.mode;
    if (!r.early || !r.late) {
      ADD_FAILURE() << mode << " reached " << r.sessions;
      continue;
    }
    EXPECT_EQ(r.status, 0) << mode << ": " << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
    EXPECT_EQ(r.late->fds, r.early->fds) << mode;
    EXPECT_EQ(r.late->threads, r.early->threads) << mode;
    // Allocator slack, not a leak: the worker threads' caches and the two
    // arenas they share leave up to about 600 KiB wherever the last frees
    // happened to land, after a thousand sessions as after six thousand.
    // Even the smallest task left behind per session (a coroutine frame and
    // a timer) would add more over 2000 sessions, and a reader left behind
    // holds a 64 KiB buffer.
    EXPECT_LT(r.late->rss_kb - r.early->rss_kb, 1024)
        << mode << ": " << r.early->rss_kb << " kB -> " << r.late->rss_kb << " kB";
    EXPECT_GE(count(r.err, "Соединение с сервером потеряно"), static_cast<size_t>(LATE - 1)) << mode;
  }
}

// Ctrl+C lands wherever the loop happens to be (connecting, in the
// handshake, forwarding, between sessions); the process always ends with
// its message and status 0, never a crash on the way out.
TEST_F(Tunnel, CtrlCAtAnyMomentEndsCleanly) {
  std::atomic<int> sessions{0};
  FakeService service([&](FakeConnection& conn) {
    if (!quick_handshake(conn)) return;
    conn.send_now("PING.");
    if (conn.expect("PONG", 2s)) ++sessions;
  });
  for (int round = 0; round < 20; ++round) {
    int target = sessions + 1 + round % 7;
    auto p = start({round % 3 == 0 ? "HTTP" : round % 3 == 1 ? "TCP" : "UDP", "9"}, service.port(), 0);
    for (int i = 0; i < 1000 && sessions < target; ++i) p->wait_for_stdout("\x01", 5ms);
    // Let the loop get a little further, by a different amount each round.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 150));
    interrupt(*p);
    EXPECT_EQ(p->status(), 0) << round << ": " << p->err().substr(p->err().size() > 300 ? p->err().size() - 300 : 0);
    EXPECT_EQ(p->out().substr(p->out().size() - CTRL_C.size()), CTRL_C) << round;
  }
}

// With the inspector on, the HTTP forwarder prints its address line after
// the mode line, and every session is recorded in a file of its own.
TEST_F(Tunnel, HttpSessionsAreRecordedWithTheInspectorOn) {
  std::atomic<int> n{0};
  FakeService service([&](FakeConnection& conn) {
    int k = ++n;
    if (play_handshake(conn, HandshakeScript{}).completed && k > 1) conn.wait_closed(30s);
  });
  uint16_t inspector_port = free_port();
  std::vector<std::string> argv = {program, "HTTP", "8080"};
  Env env{{"HOME", home},
          {"PATH", "/usr/bin:/bin"},
          {"VOSTRELIN_INSPECTOR_PORT", std::to_string(inspector_port)},
          {"VOSTRELIN_TEST_SERVICE_PORT", service.port_text()},
          {"VOSTRELIN_TEST_SECOND_MS", "10"}};
  Process p(std::move(argv), std::move(env));
  const std::string session = ADDRESS + "HTTP режим: проброс HTTP трафика на локальный порт 8080 (правил: 0)\n" +
                              "Веб-инспектор: http://127.0.0.1:" + std::to_string(inspector_port) + "\n";
  ASSERT_TRUE(p.wait_for_stdout(session + session, 10s)) << p.out() << p.err();
  interrupt(p);
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(p.err(), lost(1));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home + "/.vostrelin/sessions")) {
    EXPECT_EQ(entry.path().extension(), ".jsonl");
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace vostrelin
