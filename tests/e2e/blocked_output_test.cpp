// The program's standard output as users point it: a pipe that nobody reads
// (a paused pager, a stopped terminal), where the tunnel must go on
// relaying and answering PING in every mode, the trace lines that cannot be
// kept are counted and the last line still comes; and a file, which the
// counters must not fill with a redraw per read or write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frames/byte_counters.h"
#include "support/fake_service.h"
#include "support/http_traffic.h"
#include "support/local_servers.h"
#include "support/output.h"
#include "support/process.h"
#include "support/tunnel_frames.h"

namespace vostrelin {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

const std::string ADDRESS = "Для подключения используйте: demo.tunnel.example\n";
const std::string CTRL_C = "\nЗавершение по Ctrl+C\n";

// A pipe for the program's standard output that is full before the program
// starts, so that it can write nothing there until the test reads.
class FullPipe {
 public:
  FullPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    const std::string filler(512, '.');
    for (ssize_t n; (n = ::write(fds_[1], filler.data(), filler.size())) > 0;) filled_ += static_cast<size_t>(n);
    // The program gets the pipe as a user's shell hands it over: blocking.
    ::fcntl(fds_[1], F_SETFL, 0);
  }
  ~FullPipe() {
    close_write_end();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;

  int write_end() const { return fds_[1]; }
  // Once the program has its copy: the pipe ends when the program does.
  void close_write_end() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

  // From now on the pipe is read to its end, on a thread of its own.
  void start_reading() {
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        pollfd p{fds_[0], POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;
        ssize_t n = ::read(fds_[0], buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }

  // What the program wrote so far, without the filler.
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_.size() > filled_ ? text_.substr(filled_) : std::string();
  }

  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
    for (Clock::time_point deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  int fds_[2] = {-1, -1};
  size_t filled_ = 0;
  std::mutex mutex_;
  std::string text_;
  std::thread reader_;
};

// One run of the program in `mode` towards a local port, its standard
// output on the descriptor given, against a fake service that plays the
// handshake and hands the test its end of the first session.
class Session {
 public:
  Session(const std::string& mode, uint16_t local_port, int stdout_fd) {
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(home);
    write_file(home + "/vostrelin.key", "token-123\n");
    service_ = std::make_unique<FakeService>([this](FakeConnection& c) {
      if (!play_handshake(c, HandshakeScript{}).completed) return;
      std::unique_lock<std::mutex> lock(mutex_);
      if (connection_ != nullptr) return;
      connection_ = &c;
      changed_.notify_all();
      changed_.wait_for(lock, 120s, [&] { return done_; });
    });
    Env env{{"HOME", home},
            {"PATH", "/usr/bin:/bin"},
            {"VOSTRELIN_INSPECTOR", "off"},
            {"VOSTRELIN_TEST_SERVICE_PORT", service_->port_text()}};
    process = std::make_unique<Process>(
        std::vector<std::string>{install_program(dir / "bin"), mode, std::to_string(local_port)}, env, "", -1,
        stdout_fd);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return connection_ != nullptr; });
    if (connection_ != nullptr) frames = std::make_unique<ClientFrames>(*connection_);
  }
  ~Session() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (process->running()) {
      process->signal(SIGINT);
      process->wait(10s);
    }
    service_.reset();
  }

  bool started() const { return frames != nullptr; }
  FakeConnection& conn() { return *connection_; }

  TempDir dir;
  std::string home = dir / "home";
  std::unique_ptr<Process> process;
  std::unique_ptr<ClientFrames> frames;

 private:
  std::unique_ptr<FakeService> service_;
  std::mutex mutex_;
  std::condition_variable changed_;
  FakeConnection* connection_ = nullptr;
  bool done_ = false;
};

// A local HTTP service: answers each request with "ok" and closes.
void answer_ok(FakeConnection& conn) {
  if (read_request(conn)) conn.send_now(response(200, "ok"));
}

constexpr int IDS = 16;

std::string tcp_payload(int id, int part) { return "id " + std::to_string(id) + " part " + std::to_string(part) + ";"; }

// Standard output full from the start and nobody reading it: in every mode
// the tunnel still relays on 16 ids and answers PING. Once the pipe is
// read, the lines held meanwhile come out, the counters showing every byte;
// Ctrl+C ends the program with its line last.
TEST(BlockedOutput, RelayAndPingGoOnInEveryMode) {
  LocalTcpServer tcp_echo(echo_connection);
  LocalUdpEcho udp_echo;
  FakeService http_local(answer_ok);
  // UDP sends fewer: a burst larger than the echo server's receive buffer
  // would lose datagrams on the way, whatever the tunnel does.
  struct Case {
    const char* mode;
    uint16_t port;
    int parts;  // payloads per id
  } cases[] = {{"TCP", tcp_echo.port(), 20}, {"UDP", udp_echo.port(), 4}, {"HTTP", http_local.port(), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string mode = c.mode;
    FullPipe out;
    Session session(mode, c.port, out.write_end());
    out.close_write_end();
    ASSERT_TRUE(session.started()) << session.process->err();

    std::map<std::string, std::string> expected;
    std::string sent;
    for (int id = 1; id <= IDS; ++id) {
      const std::string key = std::to_string(id);
      if (mode == "TCP") sent += "TCPO." + key;
      if (mode == "HTTP") {
        const std::string request = "GET /" + key + " HTTP/1.1\r\nHost: x\r\n\r\n";
        sent += open_frame(key) + mesg(key, request);
        expected[key] = response(200, "ok");
        continue;
      }
      for (int part = 0; part < c.parts; ++part) {
        sent += mesg(key, tcp_payload(id, part));
        expected[key] += tcp_payload(id, part);
      }
    }
    session.conn().send_now(sent + "PING.");

    std::map<std::string, std::string> got;
    int pongs = 0, closes = 0;
    const Clock::time_point deadline = Clock::now() + 20s;
    while ((got != expected || pongs == 0 || (mode == "HTTP" && closes < IDS)) && Clock::now() < deadline) {
      std::optional<ClientFrame> f = session.frames->next(100ms);
      if (!f) continue;
      if (f->tag == "PONG") ++pongs;
      if (f->tag == "MESG") got[f->id] += f->payload;
      if (f->tag == "HTPC") ++closes;
    }
    EXPECT_EQ(pongs, 1);
    EXPECT_EQ(got, expected);
    if (mode == "HTTP") {
      EXPECT_EQ(closes, IDS);
    }
    // A second PING, with everything relayed.
    session.conn().send_now("PING.");
    std::optional<ClientFrame> f = session.frames->next(5s);
    EXPECT_TRUE(f && f->tag == "PONG");

    out.start_reading();
    if (mode == "HTTP") {
      EXPECT_TRUE(out.wait_for("200\tGET\t/16\t", 10s)) << out.text();
    } else {
      uint64_t bytes = 0;
      for (const auto& [id, payload] : expected) bytes += payload.size();
      EXPECT_TRUE(out.wait_for(frames::stats_redraw(bytes, bytes), 10s)) << out.text();
    }
    session.process->signal(SIGINT);
    ASSERT_TRUE(session.process->wait(10s));
    EXPECT_EQ(session.process->status(), 0);
    const std::string text = out.text();
    EXPECT_EQ(text.rfind(ADDRESS + mode + " режим: ", 0), 0u) << text;
    EXPECT_EQ(text.size() - text.rfind(CTRL_C), CTRL_C.size()) << text;
    for (int id = 1; mode == "HTTP" && id <= IDS; ++id) {
      EXPECT_EQ(count_of(text, "200\tGET\t/" + std::to_string(id) + "\t"), 1u);
    }
  }
}

// HTTP mode with standard output full and nobody reading it, and more trace
// lines than the output holds: every request is answered all the same.
// Once the pipe is read, the lines kept come in order, then one line
// counting the dropped ones (the two add up to the requests), and Ctrl+C
// given while output was still blocked has its line last.
TEST(BlockedOutput, DroppedTraceLinesAreCountedOnceOutputFlows) {
  FakeService local(answer_ok);
  FullPipe out;
  Session session("HTTP", local.port(), out.write_end());
  out.close_write_end();
  ASSERT_TRUE(session.started()) << session.process->err();

  // Each trace line holds a 16 KiB path: more than the output keeps.
  constexpr int REQUESTS = 150;
  const std::string path(16 * 1024, 'p');
  std::vector<std::string> ids;
  for (int id = 1; id <= REQUESTS; ++id) {
    const std::string key = std::to_string(id);
    ids.push_back(key);
    session.conn().send_now(open_frame(key) + mesg(key, "GET /" + key + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  session.conn().send_now("PING.");
  Answers answers;
  ASSERT_TRUE(collect(*session.frames, answers, ids, 1, 30s));
  for (const std::string& id : ids) EXPECT_EQ(answers.by_id[id].bytes, response(200, "ok")) << id;

  session.process->signal(SIGINT);
  out.start_reading();
  ASSERT_TRUE(session.process->wait(20s));
  EXPECT_EQ(session.process->status(), 0);
  const std::string text = out.text();

  // Lines kept are whole.
  const std::string answered = "\t" + std::to_string(response(200, "ok").size()) + "\n";
  int traced = 0;
  for (int id = 1; id <= REQUESTS; ++id) {
    traced += static_cast<int>(count_of(text, "200\tGET\t/" + std::to_string(id) + path + answered));
  }
  const int dropped = REQUESTS - traced;
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(count_of(text, dropped_messages_line(static_cast<uint64_t>(dropped))), 1u)
      << text.substr(text.rfind('\t') == std::string::npos ? 0 : text.rfind('\t'));
  EXPECT_EQ(count_of(text, "Вывод не успевал"), 1u);
  EXPECT_EQ(text.rfind(ADDRESS, 0), 0u);
  EXPECT_EQ(text.size() - text.rfind(CTRL_C), CTRL_C.size());
}

// Standard output full and nobody reading it: the program still ends
// within about a second of Ctrl+C, and of a fatal error, with its status;
// what the output could not take by then is dropped.
TEST(BlockedOutput, ProgramEndsWithinASecondWhateverItsOutputDoes) {
  struct Case {
    const char* name;
    bool fatal;  // the second handshake refuses the token
    int status;
  } cases[] = {{"Ctrl+C", false, 0}, {"a fatal error", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "home");
    write_file(dir / "home/vostrelin.key", "token-123\n");
    std::atomic<int> sessions{0};
    FakeService service([&](FakeConnection& conn) {
      HandshakeScript script;
      if (++sessions > 1) script.auth = "AUTH.NO";
      if (!play_handshake(conn, script).completed || c.fatal) return;
      while (!conn.wait_closed(100ms) && sessions < 100) {
      }
    });
    FullPipe out;
    Env env{{"HOME", dir / "home"},
            {"PATH", "/usr/bin:/bin"},
            {"VOSTRELIN_INSPECTOR", "off"},
            {"VOSTRELIN_TEST_SECOND_MS", "10"},
            {"VOSTRELIN_TEST_SERVICE_PORT", service.port_text()}};
    Process process({install_program(dir / "bin"), "TCP", "9"}, env, "", -1, out.write_end());
    out.close_write_end();
    ASSERT_TRUE(service.wait_connections(c.fatal ? 2 : 1));
    // The address line and the mode line wait for the pipe.
    std::this_thread::sleep_for(200ms);
    Clock::time_point ending = Clock::now();
    if (c.fatal) {
      ASSERT_TRUE(process.wait_for_stderr("Фатальная ошибка, остановка: Ошибка авторизации\n", 10s)) << process.err();
    } else {
      process.signal(SIGINT);
    }
    ASSERT_TRUE(process.wait(10s));
    EXPECT_LT(Clock::now() - ending, 2500ms);
    EXPECT_EQ(process.status(), c.status) << process.err();
    sessions = 100;
  }
}

// Standard output to a file during a burst of small writes and reads: the
// counters are redrawn a few times a second, not once per read or write,
// each redraw whole, and the last one shows every byte.
TEST(CounterRedraws, AFileGetsAFewASecondWithTheLatestCounts) {
  LocalTcpServer local(echo_connection);
  TempDir files;
  const std::string path = files / "out";
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  Session session("TCP", local.port(), file);
  ::close(file);
  ASSERT_TRUE(session.started()) << session.process->err();

  constexpr int FRAMES = 2000;
  const std::string payload = "0123456789";
  std::string burst = "TCPO.1";
  for (int i = 0; i < FRAMES; ++i) burst += mesg("1", payload);
  const Clock::time_point began = Clock::now();
  session.conn().send_now(burst);
  std::string echoed;
  while (echoed.size() < FRAMES * payload.size() && Clock::now() < began + 20s) {
    std::optional<ClientFrame> f = session.frames->next(100ms);
    if (f && f->tag == "MESG") echoed += f->payload;
  }
  ASSERT_EQ(echoed.size(), FRAMES * payload.size());
  const uint64_t total = FRAMES * payload.size();
  const std::string last = frames::stats_redraw(total, total);
  bool shown = false;
  for (int i = 0; i < 500 && !shown; ++i) {
    shown = read_file(path).find(last) != std::string::npos;
    if (!shown) std::this_thread::sleep_for(10ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  ASSERT_TRUE(shown) << read_file(path);

  const std::string text = read_file(path);
  const size_t redraws = count_of(text, "\x1b[2A");
  EXPECT_LE(static_cast<double>(redraws), 2 + seconds * 1000 / REDRAW_INTERVAL_MS) << seconds << " s";
  const std::string start = "TCP режим: проброс TCP трафика на локальный порт " + std::to_string(local.port()) +
                            "\n" + frames::stats_lines(0, 0);
  size_t at = text.find(start);
  ASSERT_NE(at, std::string::npos) << text;
  at += start.size();
  // Every redraw whole, none after the one with every byte.
  for (size_t next; at < text.size(); at = next) {
    next = text.find("\x1b[2A", at + 1);
    if (next == std::string::npos) next = text.size();
    uint64_t to = 0, from = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "\x1b[2A\rПередано байт: %lu\x1b[K\nПринято байт: %lu", &to, &from), 2);
    EXPECT_EQ(text.substr(at, next - at), frames::stats_redraw(to, from));
  }
  EXPECT_EQ(text.size() - text.rfind(last), last.size());
}

}  // namespace
}  // namespace vostrelin
