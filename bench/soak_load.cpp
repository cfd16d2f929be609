// The soak run's load scenarios: misbehaving local services beside
// healthy traffic, ten thousand ids at once and a gibibyte through each
// forwarder, and the inspector under floods and slow or huge requests.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "local_servers.h"
#include "soak_common.h"
#include "tunnel.h"

namespace vostrelin::bench {

namespace {

// Truncates toward zero, so 1234.9 ms prints as "1234 ms".
std::string ms_text(double ms) { return std::to_string(static_cast<long>(ms)) + " ms"; }

// Asks the local server to close the connection after its answer, so each small request uses one
// connection and ends with it.
const std::string SMALL_GET = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Keeps `inflight` small requests going through an HTTP tunnel from the
// close handler, as the bench's request loop does, and records the longest
// wait between two completions.
struct SmallRequests {
  // Guards `bytes`, `next_id`, `last` and `longest_gap_ms`. Callers of open_one must hold it, as
  // on_close does and as http_faults does around its first batch.
  std::mutex mutex;
  // Bytes received so far for each request still open. The entry is removed on close, so later
  // data or a second close for that id is ignored.
  std::unordered_map<std::string, uint64_t> bytes;
  std::atomic<uint64_t> completed{0}, short_answers{0};
  std::atomic<bool> keep_going{true};
  // Time of the previous completion. The caller resets it just before the first batch goes out, so
  // setup time is not counted as a gap.
  Clock::time_point last = Clock::now();
  double longest_gap_ms = 0;
  // Starts at 1000 so these ids never meet ids 1 and 2, which http_faults uses for its misbehaving
  // requests.
  int next_id = 1000;

  // The id is registered with zero bytes before its open frame exists, so data that comes back
  // before the caller sends anything else is still counted.
  std::string open_one() {
    std::string id = std::to_string(next_id++);
    bytes[id] = 0;
    return http_open(id, SMALL_GET);
  }
  // Takes the lock because the reader thread calls it while on_close may be running on the same
  // map.
  void on_data(std::string_view id, size_t n) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = bytes.find(std::string(id));
    if (it != bytes.end()) it->second += n;
  }
  // The reply to the service's side for a finished request, or empty when
  // the id is not one of these.
  std::string on_close(std::string_view view) {
    std::string id(view);
    std::lock_guard<std::mutex> lock(mutex);
    auto it = bytes.find(id);
    // An empty reply tells the caller to send nothing, so closes for ids this set never opened
    // pass through harmlessly.
    if (it == bytes.end()) return {};
    // A request counts as short when fewer than HTTP_SMALL_BODY bytes arrived before its close.
    if (it->second < HTTP_SMALL_BODY) ++short_answers;
    bytes.erase(it);
    ++completed;
    Clock::time_point now = Clock::now();
    // Example: completions at 0.2 s and 1.5 s make a 1300 ms gap, which replaces any smaller
    // longest gap.
    longest_gap_ms = std::max(longest_gap_ms, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
    // Acknowledges the close with HTPC. It then either opens one new request, which keeps the same
    // number in flight, or sends only a PING once keep_going is cleared, so the set drains.
    std::string reply = "HTPC." + id;
    if (keep_going) reply += open_one();
    else reply += "PING.";
    return reply;
  }
};

// Runs four echoing ids beside one id whose local side never reads and one whose local side
// resets. It checks that the healthy streams keep moving and that the client closes both bad ids
// with a message.
void tcp_faults(const SoakSettings& s, Verdict& v) {
  FaultServer server(FaultServer::Kind::Tcp);
  Settings b = bench_settings(s);
  std::unique_ptr<Tunnel> t = open_tunnel(b, "TCP", server.port());
  if (!t->link) return v.fail("TCP: no session: " + t->error);
  // Ids 2 to 5 echo checked bytes; id 1 goes to a local service that never
  // reads, id 6 to one that resets.
  const uint64_t each = s.quick ? (4ull << 20) : (16ull << 20);
  // Ids 2 to 5, each carrying `each` bytes (4 or 16 MiB), none more than 1 MiB ahead of its echo.
  StreamSet healthy(2, 4, each, 1ull << 20);
  std::atomic<bool> sink_closed{false}, reset_closed{false};
  std::atomic<uint64_t> reset_bytes{0};
  std::mutex gap_mutex;
  Clock::time_point last_move = Clock::now();
  double longest_gap_ms = 0;
  // Bytes for id 6 are only counted. Every other data frame goes to the StreamSet, and the gap
  // clock is updated even for frames the StreamSet ignores.
  t->parser.events.data = [&](std::string_view id, const char* p, size_t n, bool) {
    if (id == "6") {
      reset_bytes += n;
      return;
    }
    healthy.on_data(id, p, n);
    std::lock_guard<std::mutex> lock(gap_mutex);
    Clock::time_point now = Clock::now();
    longest_gap_ms = std::max(longest_gap_ms, std::chrono::duration<double, std::milli>(now - last_move).count());
    last_move = now;
  };
  t->parser.events.tcp_close = [&](std::string_view id) {
    if (id == "1") sink_closed = true;
    if (id == "6") reset_closed = true;
  };
  LinkReader reader(*t->link, t->parser);
  // Opens ids 1 to 5 in one write and sends the four bytes SINK on id 1, the same word stuck_ids
  // sends to its never-reading ids.
  t->link->send("TCPO.1TCPO.2TCPO.3TCPO.4TCPO.5MESG.1.4.SINKPING.");
  // Lets the opens settle before the timing starts.
  std::this_thread::sleep_for(100ms);
  Clock::time_point t0 = Clock::now();
  {
    std::lock_guard<std::mutex> lock(gap_mutex);
    // Under the lock because the reader thread already updates last_move; restarting it at t0
    // keeps the setup pause out of the longest gap.
    last_move = t0;
  }
  // The sink gets 160 MiB, more than the session's queues hold, in frames
  // of its own between the healthy ones.
  std::atomic<bool> stop_sink{false};
  // 5120 frames of 32768 bytes is 160 MiB. The loop ends early once id 1 is closed, stop_sink is
  // set, or a send does not finish within 30 s.
  std::thread sink([&] {
    const std::string frame = "MESG.1.32768." + std::string(32768, 's');
    for (int i = 0; i < 5120 && !sink_closed && !stop_sink; ++i) {
      if (!t->link->send(frame, 30s)) break;
    }
  });
  // Starts sending the healthy streams round robin while the sink thread floods id 1 on the same
  // link.
  StreamWriter writer(*t->link, healthy);
  bool done = wait_progress([&] { return healthy.complete(); }, [&] { return healthy.received(); }, 12s);
  // Stops the healthy sender before waiting for the sink, so only the sink's frames keep pressing
  // on the link.
  writer.stop();
  Clock::time_point deadline = Clock::now() + 10s;
  while (!sink_closed && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Seconds from t0 until id 1 closed, or until the 10 s wait ran out.
  double sink_s = seconds_since(t0);
  // Must be set before the join, or the join could wait for all 5120 sends.
  stop_sink = true;
  sink.join();

  // Only after the sink phase is id 6 opened and sent RSET, so the reset is judged on its own.
  t->link->send("TCPO.6MESG.6.4.RSETPING.");
  deadline = Clock::now() + 5s;
  // Polls up to 5 s for id 6's close, with a PING on each 10 ms turn.
  while (!reset_closed && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    t->link->send("PING.");
  }
  reader.stop();
  // Read once and searched for both ids' message lines below.
  std::string err = t->client->error_text();
  // Shifting by 20 gives MiB: for example 16 MiB per id times 4 ids reads "64 MiB".
  v.figure("TCP: 4 healthy ids echoed " + std::to_string(healthy.received() >> 20) + " of " +
           std::to_string((each * 4) >> 20) + " MiB; longest wait between two echoed pieces " +
           ms_text(longest_gap_ms));
  v.figure("TCP: the never-reading local connection was " +
           (sink_closed ? "closed after " + std::to_string(static_cast<int>(sink_s)) + " s" : std::string("not closed")) +
           "; message: " + line_with(err, "подключение 1:"));
  v.figure("TCP: the resetting local connection sent " + std::to_string(reset_bytes.load() >> 10) + " KiB and was " +
           (reset_closed ? "closed" : "not closed") + "; message: " + line_with(err, "подключения 6"));
  if (!done) v.fail("TCP: the healthy ids stalled");
  std::string bad = healthy.check();
  if (!bad.empty()) v.fail("TCP: " + bad);
  if (!sink_closed) v.fail("TCP: the id whose local side never reads was not closed");
  if (line_with(err, "подключение 1:").empty()) v.fail("TCP: no message for the never-reading local connection");
  if (!reset_closed) v.fail("TCP: the id whose local side reset was not closed");
  // Held up by at most the wait for the stuck connection (5 s once the
  // queues are full).
  if (longest_gap_ms > 8000) v.fail("TCP: healthy ids waited " + ms_text(longest_gap_ms));
  if (!t->client->running()) v.fail("TCP: the client ended: " + tail(err));
}

// The HTTP twin of tcp_faults: a POST whose local side never reads, a response that resets midway,
// and eight small requests kept in flight throughout.
void http_faults(const SoakSettings& s, Verdict& v) {
  FaultServer server(FaultServer::Kind::Http);
  Settings b = bench_settings(s);
  std::unique_ptr<Tunnel> t = open_tunnel(b, "HTTP", server.port());
  if (!t->link) return v.fail("HTTP: no session: " + t->error);
  SmallRequests small;
  std::atomic<bool> sink_closed{false}, reset_closed{false};
  std::atomic<uint64_t> reset_bytes{0};
  // Bytes for id 2 are only counted; all other data goes to the small requests, which ignore ids
  // they do not hold.
  t->parser.events.data = [&](std::string_view id, const char*, size_t n, bool) {
    if (id == "2") reset_bytes += n;
    else small.on_data(id, n);
  };
  // Each finished small request is answered from the reader thread itself with its acknowledgment
  // and a new request, so eight stay in flight without a loop of their own.
  t->parser.events.http_close = [&](std::string_view id) {
    if (id == "1") sink_closed = true;
    else if (id == "2") reset_closed = true;
    else {
      std::string reply = small.on_close(id);
      if (!reply.empty()) t->link->send(reply);
    }
  };
  LinkReader reader(*t->link, t->parser);
  // More than the session's queues hold.
  const uint64_t sink_body = 160ull << 20;
  // The head promises 160 MiB of body; the sink thread below sends that body in MESG frames on id
  // 1.
  std::string first = http_open("1", "POST /sink HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                         std::to_string(sink_body) + "\r\n\r\n");
  {
    // The reader is already running, so open_one needs the lock. The eight small requests go out
    // in the same write as the POST, and the gap clock starts here.
    std::lock_guard<std::mutex> lock(small.mutex);
    for (int i = 0; i < 8; ++i) first += small.open_one();
    small.last = Clock::now();
  }
  Clock::time_point t0 = Clock::now();
  t->link->send(first);
  std::thread sink([&] {
    const std::string frame = "MESG.1.32768." + std::string(32768, 's');
    // Counts 32768 bytes a frame, so 160 MiB takes 5120 frames. It stops once id 1 is closed or a
    // send fails.
    for (uint64_t sent = 0; sent < sink_body && !sink_closed; sent += 32768) {
      if (!t->link->send(frame, 30s)) break;
    }
  });
  Clock::time_point deadline = Clock::now() + 12s;
  while (!sink_closed && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  double sink_s = seconds_since(t0);
  // No stop flag here: the thread ends on the close of id 1, on the last frame, or on a failed
  // send.
  sink.join();
  // The reset request goes on id 2 only after the sink phase, so its close is judged on its own.
  t->link->send(http_open("2", "GET /reset HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") + "PING.");
  deadline = Clock::now() + 5s;
  while (!reset_closed && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Completions counted before the drain. After 500 ms more, keep_going is cleared, and up to 2 s
  // are allowed for the eight still in flight to finish.
  uint64_t before_end = small.completed.load();
  std::this_thread::sleep_for(500ms);
  small.keep_going = false;
  wait_progress([&] { return small.completed.load() >= before_end + 8 || false; }, [&] { return small.completed.load(); },
                2s);
  reader.stop();
  std::string err = t->client->error_text();
  v.figure("HTTP: " + std::to_string(small.completed.load()) + " small requests answered meanwhile (" +
           std::to_string(small.short_answers.load()) + " short); longest wait between two answers " +
           ms_text(small.longest_gap_ms));
  v.figure("HTTP: the request whose local side never reads was " +
           (sink_closed ? "closed after " + std::to_string(static_cast<int>(sink_s)) + " s" : std::string("not closed")) +
           "; message: " + line_with(err, "reqId=1:"));
  v.figure("HTTP: the response that reset mid-way brought " + std::to_string(reset_bytes.load() >> 10) + " KiB and was " +
           (reset_closed ? "closed" : "not closed") + "; message: " + line_with(err, "reqId=2:"));
  if (!sink_closed) v.fail("HTTP: the request whose local side never reads was not closed");
  if (line_with(err, "reqId=1:").empty()) v.fail("HTTP: no message for the request whose local side never reads");
  if (!reset_closed) v.fail("HTTP: the request whose response reset was not closed");
  // Sixteen completions means the eight initial requests were each answered and replaced at least
  // once.
  if (small.completed.load() < 16) v.fail("HTTP: other requests did not go on");
  if (small.short_answers > 0) v.fail("HTTP: short answers to other requests");
  if (small.longest_gap_ms > 8000) v.fail("HTTP: other requests waited " + ms_text(small.longest_gap_ms));
  if (!t->client->running()) v.fail("HTTP: the client ended: " + tail(err));
}

}  // namespace

// Runs the TCP case and then the HTTP case, each with its own fault server and tunnel, both
// reporting into the same verdict.
void scenario_local_faults(const SoakSettings& s, Verdict& v) {
  progress("local faults: TCP");
  tcp_faults(s, v);
  progress("local faults: HTTP");
  http_faults(s, v);
}

// ---- local services that never read ------------------------------------------------------

namespace {

// Ten ids whose local service never reads, each sent `each` bytes at once,
// beside an id that echoes.
void stuck_ids(const SoakSettings& s, Verdict& v, uint64_t each) {
  // Ids 1 to 10 are stuck; id 11 is the echoing one used to time probes.
  const int stuck = 10;
  const int healthy = stuck + 1;
  // Decimal megabytes: 16,000,000 gives "16 MB".
  const std::string sent_mb = std::to_string(each / 1000000) + " MB";
  FaultServer server(FaultServer::Kind::Tcp);
  Settings b = bench_settings(s);
  std::unique_ptr<Tunnel> t = open_tunnel(b, "TCP", server.port());
  if (!t->link) return v.fail(sent_mb + ": no session: " + t->error);
  std::mutex mutex;
  Clock::time_point t0 = Clock::now();
  // probe_sent, probe_out and longest_ms are shared with the reader thread under `mutex`.
  Clock::time_point probe_sent = t0;
  bool probe_out = false;
  double longest_ms = 0;
  std::vector<int> closed_at;  // seconds after the start
  // Only the final piece of a data frame on the healthy id ends a probe; its round trip then feeds
  // longest_ms.
  t->parser.events.data = [&](std::string_view id, const char*, size_t, bool last) {
    if (id != std::to_string(healthy) || !last) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (!probe_out) return;
    probe_out = false;
    longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(Clock::now() - probe_sent).count());
  };
  // Records the close time of each id that id_index maps into 0 to 9; other closes are ignored.
  t->parser.events.tcp_close = [&](std::string_view id) {
    int k = id_index(id, 1);
    if (k < 0 || k >= stuck) return;
    std::lock_guard<std::mutex> lock(mutex);
    closed_at.push_back(static_cast<int>(seconds_since(t0)));
  };
  LinkReader reader(*t->link, t->parser);
  std::string opens;
  // Each stuck id is opened and sent SINK in one batch, followed by the open of the healthy id.
  for (int k = 1; k <= stuck; ++k) opens += "TCPO." + std::to_string(k) + "MESG." + std::to_string(k) + ".4.SINK";
  t->link->send(opens + "TCPO." + std::to_string(healthy) + "PING.");
  // Gives the opens time to settle before the resident size is taken as the baseline.
  std::this_thread::sleep_for(300ms);
  long rss_before = t->client->rss_kib();
  RssSampler sampler(*t->client);
  // Restarted here because the close handler and send_s both read t0 by reference, so their times
  // count from the start of sending.
  t0 = Clock::now();
  // The ids' frames interleaved, as the service relays several uploads.
  std::atomic<bool> sent{false};
  std::atomic<double> send_s{0};
  // Each batch holds one frame per stuck id, 10 × 32768 = 327,680 bytes. For 16 MB each that makes
  // 489 batches, the last carrying 16,000,000 − 488 × 32768 = 9,216 bytes per id.
  std::thread sender([&] {
    const std::string chunk(32768, 's');
    bool ok = true;
    for (uint64_t at = 0; ok && at < each; at += chunk.size()) {
      std::string batch;
      size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), each - at));
      for (int k = 1; k <= stuck; ++k) {
        batch += "MESG." + std::to_string(k) + "." + std::to_string(n) + ".";
        batch.append(chunk, 0, n);
      }
      // A send that does not finish within 60 s ends the loop and leaves `sent` false.
      ok = t->link->send(batch, 60s);
    }
    // Set even after a failed send, since a nonzero send_s is what tells the loop below that
    // sending is over.
    send_s = seconds_since(t0);
    sent = ok;
  });
  // Echoes until the sending is over and 5 s more, at most 90 s.
  std::optional<Clock::time_point> sending_done;
  const std::string probe = "MESG." + std::to_string(healthy) + ".5.ping!PING.";
  // Keeps probing until 5 s after sending ended, and for at most 90 s from t0 in any case.
  while (Clock::now() < t0 + 90s && (!sending_done || Clock::now() < *sending_done + 5s)) {
    if (send_s.load() > 0 && !sending_done) sending_done = Clock::now();
    bool send_probe = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Only one probe is out at a time, so a probe held up by the stuck ids blocks new ones and
      // its whole wait is measured.
      if (!probe_out) {
        probe_out = true;
        probe_sent = Clock::now();
        send_probe = true;
      }
    }
    // Sent outside the lock, so a slow send never holds up the reader's data handler.
    if (send_probe) t->link->send(probe);
    std::this_thread::sleep_for(50ms);
  }
  sender.join();
  // Taken after the join, so it reflects about 5 s after the sending ended.
  long rss_end = t->client->rss_kib();
  reader.stop();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A probe still unanswered counts as waiting until now, so a tunnel that stopped answering
    // still shows a long wait.
    if (probe_out) {
      longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(Clock::now() - probe_sent).count());
    }
  }
  std::string times;
  // Joins the close times with commas, for example "6, 6, 7".
  for (int at : closed_at) times += (times.empty() ? "" : ", ") + std::to_string(at);
  v.figure(sent_mb + " each: resident before " + mib(rss_before) + ", peak " + mib(sampler.peak_kib()) + ", 5 s after the sending " +
           mib(rss_end));
  v.figure(sent_mb + " each: the service's sending took " + std::to_string(static_cast<int>(send_s.load())) +
           " s; longest wait for a 5-byte echo " + ms_text(longest_ms));
  v.figure(sent_mb + " each: closed by the client: " + std::to_string(closed_at.size()) + " of " + std::to_string(stuck) +
           (times.empty() ? std::string() : " (after " + times + " s)"));
  if (!sent) v.fail(sent_mb + ": the service could not send its frames");
  // Stuck connections hold the tunnel up about one stall limit (5 s) in
  // all, whatever their number.
  if (longest_ms > 8000) v.fail(sent_mb + ": the healthy id waited " + ms_text(longest_ms));
  if (!t->client->running()) v.fail(sent_mb + ": the client ended: " + tail(t->client->error_text()));
}

}  // namespace

// Runs the same check twice, with 16 MB and then 32 MB per stuck id, on a fresh server and tunnel
// each time.
void scenario_stuck(const SoakSettings& s, Verdict& v) {
  v.figure("10 TCP ids whose local service never reads, each sent 16 MB or 32 MB at once (together more than the "
           "session's queues hold), beside an id that echoes 5 bytes every 50 ms");
  progress("stuck: 16 MB each");
  stuck_ids(s, v, 16'000'000);
  progress("stuck: 32 MB each");
  stuck_ids(s, v, 32'000'000);
}

// ---- slow local readers ------------------------------------------------------------

namespace {

// A local service with one connection that it reads at `rate` bytes a
// second, 16 KiB at a time, counting what it read, until told to read
// freely; it notes how its input ended.
class PacedReader {
 public:
  // The listening socket is bound before the thread starts, so serve always finds it and port() is
  // ready once the constructor returns.
  explicit PacedReader(uint64_t rate) : rate_(rate) {
    listen_fd_ = bind_loopback(SOCK_STREAM, port_);
    thread_ = std::thread([this] { serve(); });
  }
  // Sets the stop flag and joins before closing the listening socket, since serve polls that
  // socket until it stops.
  ~PacedReader() {
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  uint64_t read() const { return read_.load(); }
  // Its input ended: "eof", "reset", or empty while it goes on.
  std::string ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  void read_freely() { free_ = true; }

 private:
  // Accepts one connection, waking every 50 ms to see the stop flag. It returns at once if stopped
  // before any client came.
  void serve() {
    int fd = -1;
    while (!stopping_ && fd < 0) {
      if (wait_readable(listen_fd_, 50ms)) fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) return;
    // 1 MiB is used only after read_freely; paced reads take 16 KiB at a time.
    std::vector<char> chunk(1 << 20);
    const Clock::time_point start = Clock::now();
    while (!stopping_) {
      if (!free_) {
        // Paced by the clock, so that the time a read waits is made up.
        const auto due = start + std::chrono::microseconds(read_.load() * 1'000'000 / rate_);
        if (Clock::now() < due) {
          // Capped at 50 ms so the stop and free flags are seen soon.
          std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), 50ms));
          continue;
        }
      }
      if (!wait_readable(fd, 50ms)) continue;
      ssize_t n = ::recv(fd, chunk.data(), free_ ? chunk.size() : 16 * 1024, 0);
      if (n <= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only ECONNRESET is reported as "reset"; an orderly end or any other error reads as
        // "eof".
        ended_ = n < 0 && errno == ECONNRESET ? "reset" : "eof";
        break;
      }
      read_ += static_cast<uint64_t>(n);
    }
    ::close(fd);
  }

  const uint64_t rate_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  // free_ switches serve from paced 16 KiB reads to unpaced 1 MiB reads.
  std::atomic<bool> stopping_{false}, free_{false};
  std::atomic<uint64_t> read_{0};
  mutable std::mutex mutex_;
  std::string ended_;
  std::thread thread_;
};

// PINGs sent every 100 ms from a thread of its own, each timed until its
// PONG (the PONGs come in the order of the PINGs).
class PingTimer {
 public:
  // Installs the PONG handler before the sending thread starts. Each PONG takes the oldest send
  // time, so the timing depends on PONGs coming back in PING order.
  PingTimer(ControlLink& link, ClientFrameParser& parser) : link_(link) {
    parser.events.pong = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sent_.empty()) return;
      waits_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent_.front()).count());
      sent_.erase(sent_.begin());
    };
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Recorded before the send, so a PONG that returns at once still finds its time.
          sent_.push_back(Clock::now());
        }
        // A send that fails or takes over 60 s ends the thread.
        if (!link_.send("PING.", 60s)) break;
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~PingTimer() { stop(); }
  // Can be called twice, once by the caller and again by the destructor; the joinable check keeps
  // the second call harmless.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // "median … ms, longest … ms (n answered, m unanswered)", counting the
  // ones still unanswered as waiting until now.
  std::string summary(double& longest_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> waits = waits_ms_;
    for (Clock::time_point at : sent_) waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
    std::sort(waits.begin(), waits.end());
    longest_ms = waits.empty() ? 0 : waits.back();
    const double median = waits.empty() ? 0 : waits[waits.size() / 2];
    return "median " + ms_text(median) + ", longest " + ms_text(longest_ms) + " (" +
           std::to_string(waits_ms_.size()) + " answered, " + std::to_string(sent_.size()) + " unanswered)";
  }

 private:
  ControlLink& link_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> sent_;
  std::vector<double> waits_ms_;
  std::thread thread_;
};

// One TCP id whose local service reads `rate` bytes a second, sent `bytes`
// at once (as fast as the client takes them), with PINGs every 100 ms
// throughout; for `watch` when the bytes fit in the queues, else until the
// reader has read them all.
void slow_reader(const SoakSettings& s, Verdict& v, const std::string& name, uint64_t rate, uint64_t bytes,
                 std::chrono::seconds watch, std::map<std::string, std::string> env, double ping_bound_ms) {
  // Made first because the tunnel needs its port.
  PacedReader local(rate);
  Settings b = bench_settings(s);
  // Turns the inspector off for this tunnel only; `env` is the caller's map taken by value.
  env["VOSTRELIN_INSPECTOR"] = "off";
  std::unique_ptr<Tunnel> t = open_tunnel(b, "TCP", local.port(), Output::File, env);
  if (!t->link) return v.fail(name + ": no session: " + t->error);
  std::atomic<bool> closed{false};
  // Any close counts, since id 1 is the only id opened.
  t->parser.events.tcp_close = [&](std::string_view) { closed = true; };
  // Opens id 1 before the resident baseline is taken 200 ms later.
  t->link->send("TCPO.1PING.");
  std::this_thread::sleep_for(200ms);
  const long rss_before = t->client->rss_kib();
  RssSampler sampler(*t->client);
  // The timer sets the parser's PONG handler before the reader feeds it.
  PingTimer pings(*t->link, t->parser);
  LinkReader reader(*t->link, t->parser);
  const Clock::time_point t0 = Clock::now();
  std::atomic<double> sent_s{0};
  std::atomic<bool> stop_sending{false};
  // Sends 64 KiB frames as fast as the link takes them. A failed send returns without setting
  // sent_s, which the figure then reports as "longer than the watch".
  std::thread sender([&] {
    const std::string frame = "MESG.1.65536." + std::string(65536, 's');
    for (uint64_t at = 0; at < bytes && !closed && !stop_sending; at += 65536) {
      if (!t->link->send(frame, stop_sending)) return;
    }
    sent_s = seconds_since(t0);
  });
  // Rounded up to whole 64 KiB frames because the last frame is sent full: 40,000,000 bytes
  // becomes 611 × 65536 = 40,042,496.
  const uint64_t whole = (bytes + 65535) / 65536 * 65536;
  const Clock::time_point until = t0 + watch;
  while (Clock::now() < until && !closed && local.read() < whole) std::this_thread::sleep_for(50ms);
  const double watched_s = seconds_since(t0);
  // Taken before the reader is freed, so it shows only what was read at the paced rate.
  const uint64_t read_slowly = local.read();
  double longest_ms = 0;
  // Summarised before stopping, so PINGs still unanswered count as waiting until now.
  const std::string ping_figure = pings.summary(longest_ms);
  pings.stop();
  // The rest is read freely, so that every byte can be checked for.
  local.read_freely();
  wait_progress([&] { return local.read() >= whole || closed; }, [&] { return local.read(); }, 10s);
  // Set after the free read so the sender can finish any frames still owed, then joined.
  stop_sending = true;
  sender.join();
  reader.stop();
  // to_string gives six decimals, so taking four characters shows, for example, 12.345678 as
  // "12.3".
  v.figure(name + ": the service's sending took " + (sent_s > 0 ? std::to_string(sent_s.load()).substr(0, 4) + " s" : std::string("longer than the watch")) +
           "; in " + std::to_string(static_cast<int>(watched_s)) + " s the reader read " +
           std::to_string(read_slowly >> 10) + " KiB, then the rest freely (" + std::to_string(local.read() >> 20) +
           " of " + std::to_string(whole >> 20) + " MiB in all)");
  v.figure(name + ": PONGs meanwhile: " + ping_figure);
  v.figure(name + ": resident before " + mib(rss_before) + ", peak " + mib(sampler.peak_kib()));
  // The client closing the id counts as failure here: a slow reader must be kept, not given up.
  if (closed) v.fail(name + ": the client gave the reader up: " + tail(t->client->error_text(), 300));
  if (local.read() < whole) v.fail(name + ": the reader got " + std::to_string(local.read()) + " of " + std::to_string(whole) + " bytes");
  if (longest_ms > ping_bound_ms) v.fail(name + ": a PING waited " + ms_text(longest_ms));
  // The queues' bound and the client's own buffers.
  if (sampler.peak_kib() > 200 * 1024) v.fail(name + ": resident peak " + mib(sampler.peak_kib()));
  if (!t->client->running()) v.fail(name + ": the client ended: " + tail(t->client->error_text()));
}

}  // namespace

// At 200 KB/s, 40 MB would take 200 s, far past the 8 or 30 s watch, so most of it is read freely
// afterwards. At 5 MB/s, 200 MB takes 40 s inside 120 s. The quick run's 64 MB takes 12.8 s inside
// 60 s.
void scenario_slow_reader(const SoakSettings& s, Verdict& v) {
  v.figure("one TCP id whose local service reads slowly, with a PING every 100 ms");
  progress("slow reader: 200 KB/s, 40 MB sent");
  slow_reader(s, v, "200 KB/s reader, 40 MB sent", 200'000, 40'000'000, s.quick ? 8s : 30s, {}, 1000);
  if (s.quick) {
    // The queues scaled down with the upload, so that they fill as they do
    // for the 200 MB one.
    progress("slow reader: 5 MB/s, 64 MB sent, 32 MiB queues");
    // 32 << 20 is 33,554,432 bytes for the queue setting; this run allows PINGs up to 10 s,
    // against 1 s for the first run.
    slow_reader(s, v, "5 MB/s reader, 64 MB sent, queues of 32 MiB", 5'000'000, 64'000'000, 60s,
                {{"VOSTRELIN_TEST_QUEUE_BYTES", std::to_string(32 << 20)}}, 10000);
  } else {
    progress("slow reader: 5 MB/s, 200 MB sent");
    slow_reader(s, v, "5 MB/s reader, 200 MB sent", 5'000'000, 200'000'000, 120s, {}, 10000);
  }
}

// ---- scale --------------------------------------------------------------------------

namespace {

// "id-" plus 12 digits plus "|" is 16 characters; the buffer has room for the terminating NUL,
// which is left out. For example, 42 gives "id-000000000042|".
std::string id_bytes(int k) {
  char text[17];
  std::snprintf(text, sizeof text, "id-%012d|", k);
  return std::string(text, 16);
}

// Opens `ids` TCP ids at once against an echo server, checks that each gets its own 16 bytes back
// exactly once, then closes them all and checks that connections and descriptors are released.
void many_tcp_ids(const SoakSettings& s, Verdict& v, int ids) {
  ManyEchoServer echo;
  Settings b = bench_settings(s);
  std::unique_ptr<Tunnel> t = open_tunnel(b, "TCP", echo.port());
  if (!t->link) return v.fail("TCP ids: no session: " + t->error);
  std::this_thread::sleep_for(100ms);
  long fds0 = t->client->open_descriptors();
  // Indexed by id, so slot 0 is unused: 0 means nothing yet, 1 echoed right, 2 wrong.
  std::vector<std::atomic<uint8_t>> state(static_cast<size_t>(ids) + 1);  // 1 echoed right, 2 wrong
  std::atomic<int> echoed{0}, wrong{0}, closed{0};
  t->parser.events.data = [&](std::string_view id, const char* p, size_t n, bool last) {
    int k = id_index(id, 0);
    if (k < 1 || k > ids || !last) return;
    // Each id's 16 bytes come back in one piece from the echo.
    if (n == 16 && std::string_view(p, n) == id_bytes(k) && state[static_cast<size_t>(k)] == 0) {
      state[static_cast<size_t>(k)] = 1;
      ++echoed;
    } else {
      state[static_cast<size_t>(k)] = 2;
      ++wrong;
    }
  };
  t->parser.events.tcp_close = [&](std::string_view) { ++closed; };
  RssSampler sampler(*t->client);
  LinkReader reader(*t->link, t->parser);
  // Built once, so the opens and data of all ids go out in a single write and the closes in
  // another.
  std::string opens, data, closes;
  for (int k = 1; k <= ids; ++k) {
    opens += "TCPO." + std::to_string(k);
    data += "MESG." + std::to_string(k) + ".16." + id_bytes(k);
    closes += "TCPC." + std::to_string(k);
  }
  Clock::time_point t0 = Clock::now();
  t->link->send(opens + data + "PING.", 30s);
  // Ends when every id has answered, right or wrong.
  bool all = wait_progress([&] { return echoed.load() + wrong.load() >= ids; }, [&] { return echoed.load(); }, 20s);
  double open_s = seconds_since(t0);
  // Sampled right after the echoes, while every connection should still be open.
  long fds_peak = t->client->open_descriptors();
  size_t local_peak = echo.open_connections();
  t->link->send(closes + "PING.", 30s);
  Clock::time_point t1 = Clock::now();
  bool released = wait_progress([&] { return echo.open_connections() == 0; },
                                [&] { return echo.open_connections(); }, 10s);
  // Lets the client release its side before its descriptors are counted.
  std::this_thread::sleep_for(300ms);
  long fds_after = t->client->open_descriptors();
  double close_s = seconds_since(t1);
  reader.stop();
  v.figure("TCP: " + std::to_string(echoed.load()) + " of " + std::to_string(ids) + " ids echoed their bytes in " +
           std::to_string(open_s).substr(0, 4) + " s; " + std::to_string(local_peak) + " local connections and " +
           std::to_string(fds_peak) + " client descriptors at once (" + std::to_string(fds0) + " before)");
  v.figure("TCP: after the service closed them, local connections left " + std::to_string(echo.open_connections()) +
           " (in " + std::to_string(close_s).substr(0, 4) + " s), client descriptors " + std::to_string(fds_after) +
           "; resident peak " + mib(sampler.peak_kib()));
  if (!all || echoed != ids) v.fail("TCP ids: " + std::to_string(echoed.load()) + " of " + std::to_string(ids) + " echoed");
  if (wrong > 0) v.fail("TCP ids: " + std::to_string(wrong.load()) + " ids got wrong bytes back");
  if (!released) v.fail("TCP ids: local connections left open after the close frames");
  // Allows two descriptors beyond the count before opening.
  if (fds_after > fds0 + 2) v.fail("TCP ids: descriptors left open: " + std::to_string(fds_after));
  if (sampler.peak_kib() > 256 * 1024) v.fail("TCP ids: resident peak " + mib(sampler.peak_kib()));
  std::string err = t->client->error_text();
  if (!err.empty()) v.figure("TCP: client messages: " + tail(err, 300));
}

void many_udp_ids(const SoakSettings& s, Verdict& v, int ids) {
  UdpServer server(true);
  Settings b = bench_settings(s);
  std::unique_ptr<Tunnel> t = open_tunnel(b, "UDP", server.port());
  if (!t->link) return v.fail("UDP ids: no session: " + t->error);
  std::this_thread::sleep_for(100ms);
  long fds0 = t->client->open_descriptors();
  // One flag per id, slot 0 unused; set once an id's right datagram returns.
  std::vector<std::atomic<uint8_t>> answered(static_cast<size_t>(ids) + 1);
  std::atomic<int> count{0}, wrong{0};
  t->parser.events.data = [&](std::string_view id, const char* p, size_t n, bool last) {
    int k = id_index(id, 0);
    if (k < 1 || k > ids || !last) return;
    if (n != 16 || std::string_view(p, n) != id_bytes(k)) {
      ++wrong;
      return;
    }
    // exchange makes a duplicate echo count once, without counting it as wrong.
    if (answered[static_cast<size_t>(k)].exchange(1) == 0) ++count;
  };
  RssSampler sampler(*t->client);
  LinkReader reader(*t->link, t->parser);
  Clock::time_point t0 = Clock::now();
  std::vector<int> rounds;
  long fds_peak = 0;
  // A datagram may be lost on the way; the ids still waiting are sent
  // their datagram again, at most three times in all.
  for (int round = 0; round < 3 && count < ids; ++round) {
    std::string data;
    for (int k = 1; k <= ids; ++k) {
      // Later rounds resend only the ids still unanswered.
      if (answered[static_cast<size_t>(k)] == 0) data += "MESG." + std::to_string(k) + ".16." + id_bytes(k);
    }
    t->link->send(data + "PING.", 30s);
    wait_progress([&] { return count.load() >= ids; }, [&] { return count.load(); }, 2s);
    // Sampled after each round, while the client's per-id sockets are open.
    fds_peak = std::max(fds_peak, t->client->open_descriptors());
    // Cumulative counts, so "1998, 2000" means two ids were answered only in the second round.
    rounds.push_back(count.load());
  }
  double took = seconds_since(t0);
  reader.stop();
  std::string per_round;
  for (int r : rounds) per_round += (per_round.empty() ? "" : ", ") + std::to_string(r);
  v.figure("UDP: " + std::to_string(count.load()) + " of " + std::to_string(ids) + " ids echoed (after each round: " +
           per_round + ") in " + std::to_string(took).substr(0, 4) + " s; client descriptors " +
           std::to_string(fds_peak) + " (" + std::to_string(fds0) + " before); resident peak " +
           mib(sampler.peak_kib()));
  if (count != ids) v.fail("UDP ids: " + std::to_string(count.load()) + " of " + std::to_string(ids) + " echoed");
  if (wrong > 0) v.fail("UDP ids: " + std::to_string(wrong.load()) + " wrong datagrams back");
  // Requires at least one new client socket per id over the count before.
  if (fds_peak < fds0 + ids) v.fail("UDP ids: fewer sockets than ids (" + std::to_string(fds_peak) + ")");
  if (sampler.peak_kib() > 256 * 1024) v.fail("UDP ids: resident peak " + mib(sampler.peak_kib()));
  std::string err = t->client->error_text();
  if (!err.empty()) v.figure("UDP: client messages: " + tail(err, 300));
}

// Bound on the resident size while a large transfer streams: the
// client's queues and buffers, not the transfer, set it.
constexpr long STREAM_BOUND_KIB = 160 * 1024;

void big_tcp(const SoakSettings& s, Verdict& v, uint64_t bytes) {
  TcpEchoServer echo;
  Settings b = bench_settings(s);
  std::unique_ptr<Tunnel> t = open_tunnel(b, "TCP", echo.port());
  if (!t->link) return v.fail("1 GiB TCP: no session: " + t->error);
  RssSampler sampler(*t->client);
  // Sends `bytes` through one TCP id while the sampler tracks the client's resident size.
  TcpRun r = tcp_tunnel_run(*t, 1, bytes, 1, 10s);
  long peak = sampler.peak_kib();
  // Shifting by 20 gives MiB: 1 GiB reads as 1024.
  v.figure("TCP: " + std::to_string(bytes >> 20) + " MiB each way through one id at " +
           std::to_string(static_cast<long>(r.mib_per_s)) + " MiB/s; resident peak " + mib(peak) + " (bound " +
           mib(STREAM_BOUND_KIB) + ")");
  if (!r.failure.empty()) v.fail("big TCP transfer: " + r.failure);
  if (peak > STREAM_BOUND_KIB) v.fail("big TCP transfer: resident peak " + mib(peak));
}

// Runs one large HTTP response with the inspector on its own free port and its own home, then
// reports the size of the files recorded there.
void big_http(const SoakSettings& s, Verdict& v, uint64_t bytes) {
  HttpServer server(2);
  Settings b = bench_settings(s);
  std::unique_ptr<Tunnel> t = open_tunnel(b, "HTTP", server.port(), Output::File,
                                          {{"VOSTRELIN_INSPECTOR_PORT", std::to_string(free_port())}}, "home-big-http");
  if (!t->link) return v.fail("big HTTP response: no session: " + t->error);
  long peak = 0;
  Clock::time_point t0 = Clock::now();
  std::string failure = http_big_response(*t, bytes, 10s, peak);
  double took = seconds_since(t0);
  // Stops the client first, so the recorded files are sized after it has finished writing them.
  t->client->stop();
  uint64_t recorded = 0;
  std::error_code ec;
  // The error_code forms make a missing folder give 0 bytes instead of throwing.
  for (std::filesystem::recursive_directory_iterator it(s.work_dir + "/home-big-http/.vostrelin", ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) recorded += it->file_size(ec);
  }
  // Removed afterwards so later runs start with an empty recording.
  std::filesystem::remove_all(s.work_dir + "/home-big-http/.vostrelin", ec);
  v.figure("HTTP, recording on: a " + std::to_string(bytes >> 20) + " MiB response in " + std::to_string(took).substr(0, 4) +
           " s; session files " + std::to_string(recorded >> 20) + " MiB; resident peak " + mib(peak) + " (bound " +
           mib(STREAM_BOUND_KIB) + ")");
  if (!failure.empty()) v.fail("big HTTP response: " + failure);
  if (peak > STREAM_BOUND_KIB) v.fail("big HTTP response: resident peak " + mib(peak));
}

}  // namespace

void scenario_scale(const SoakSettings& s, Verdict& v) {
  // With 10000 ids the descriptor limit must reach 10,200, and 2,200 in the quick run. The big
  // transfers below run whatever the limit.
  const int ids = s.quick ? 2000 : 10000;
  // Each id costs the client one descriptor, and the bench one more for
  // the echo's side of it.
  if (s.descriptor_limit < ids + 200) {
    v.skip("the descriptor hard limit (" + std::to_string(s.descriptor_limit) + ") is below " + std::to_string(ids + 200));
  } else {
    progress("scale: TCP ids");
    many_tcp_ids(s, v, ids);
    progress("scale: UDP ids");
    many_udp_ids(s, v, ids);
  }
  const uint64_t big = s.quick ? (256ull << 20) : (1ull << 30);
  progress("scale: big TCP");
  big_tcp(s, v, big);
  progress("scale: big HTTP");
  big_http(s, v, big);
}

// ---- the inspector ---------------------------------------------------------------------

namespace {

// A connection attempt that does not wait: -1 when no socket.
int connect_later(uint16_t port) {
  // Non-blocking, so connect returns at once and the attempt's outcome is read later with poll and
  // SO_ERROR.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// One request through the tunnel; true when its whole small answer came.
bool tunnel_request(Tunnel& t, const std::string& id, std::chrono::milliseconds timeout) {
  std::atomic<uint64_t> got{0};
  std::atomic<bool> closed{false};
  t.parser.events.data = [&](std::string_view i, const char*, size_t n, bool) {
    if (i == id) got += n;
  };
  t.parser.events.http_close = [&](std::string_view i) {
    if (i == id) closed = true;
  };
  t.link->send(http_open(id, SMALL_GET));
  Clock::time_point deadline = Clock::now() + timeout;
  while (!closed && Clock::now() < deadline) t.link->pump(t.parser, 20ms);
  // The close acknowledgment and a PING go out even after a timeout, so the id does not stay open
  // in the client.
  t.link->send("HTPC." + id + "PING.");
  t.parser.events.data = nullptr;
  t.parser.events.http_close = nullptr;
  // True only when the close came and at least HTTP_SMALL_BODY bytes arrived.
  return closed && got >= HTTP_SMALL_BODY;
}

// Opens `count` idle connections to the inspector, sorts out what became of them, and then checks
// that a fresh client and the tunnel are still answered and that the index recovers once they
// close.
void idle_flood(Tunnel& t, uint16_t port, Verdict& v, int count) {
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    int fd = connect_later(port);
    if (fd >= 0) fds.push_back(fd);
  }
  // Give the attempts 3 s to complete, then count them.
  std::this_thread::sleep_for(3s);
  int established = 0, failed = 0, pending = 0, closed_by_it = 0;
  for (int fd : fds) {
    // A zero timeout only reads the current state of each socket.
    pollfd pf{fd, POLLOUT | POLLIN | POLLRDHUP, 0};
    ::poll(&pf, 1, 0);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    // Checked in order: a socket error, then a hang-up from the inspector, then writable as
    // established; anything else is still pending.
    if (err != 0) ++failed;
    else if (pf.revents & (POLLRDHUP | POLLHUP)) ++closed_by_it;
    else if (pf.revents & POLLOUT) ++established;
    else ++pending;
  }
  HttpAnswer during = http_get(port, "/", 2s);
  bool tunnel_ok = tunnel_request(t, "501", 5s);
  // Closes every flood connection first; the retries below then give the inspector up to 15 s, 2 s
  // per try, to answer the index again.
  for (int fd : fds) ::close(fd);
  Clock::time_point t0 = Clock::now();
  HttpAnswer after;
  while (seconds_since(t0) < 15) {
    after = http_get(port, "/", 2s);
    if (after.status == 200) break;
  }
  v.figure("idle flood: " + std::to_string(count) + " connection attempts: " + std::to_string(established) +
           " established, " + std::to_string(pending) + " still waiting after 3 s, " + std::to_string(failed) +
           " failed, " + std::to_string(closed_by_it) + " closed by the inspector");
  // The oldest idle connections make room for it: it is not kept waiting
  // for a place.
  v.figure("idle flood: a fresh client meanwhile: " +
           (during.status ? "answered " + std::to_string(during.status) + " in " + ms_text(during.ms)
                          : "no answer within 2 s") +
           "; the tunnel meanwhile: " + (tunnel_ok ? "answered" : "no answer"));
  v.figure("idle flood: once they closed, the index answered " + std::to_string(after.status) + " after " +
           std::to_string(seconds_since(t0)).substr(0, 4) + " s");
  // Fails unless the fresh client got a 200 within one second.
  if (during.status != 200 || during.ms > 1000) {
    v.fail("idle flood: a fresh client was not answered within a second (" +
           (during.status ? std::to_string(during.status) + " in " + ms_text(during.ms) : during.error) + ")");
  }
  if (!tunnel_ok) v.fail("idle flood: the tunnel stopped answering");
  if (after.status != 200) v.fail("idle flood: the index did not answer afterwards (" + after.error + ")");
}

// Sends a request head one byte at a time, about one every 200 ms, never ending it. After the real
// head runs out it keeps sending 'a', so the header line never closes. It expects the inspector to
// close within the head timeout.
void trickled_head(uint16_t port, Verdict& v, std::chrono::milliseconds head_timeout) {
  int fd = connect_loopback(port);
  if (fd < 0) return v.fail("trickle: no connection");
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Trickle: ";
  Clock::time_point t0 = Clock::now();
  // Gives up 15 s past the head timeout if the inspector never closes.
  Clock::time_point give_up = t0 + head_timeout + 15s;
  bool closed = false;
  size_t sent = 0;
  HttpAnswer beside;
  while (Clock::now() < give_up) {
    char c = sent < head.size() ? head[sent] : 'a';
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    ++sent;
    // About a second in, checks that the index still answers beside the trickle.
    if (sent == 5) beside = http_get(port, "/", 2s);
    if (wait_readable(fd, 200ms)) {
      char buf[4096];
      // Any bytes the inspector sends are drained and ignored; only an end or an error counts as
      // closed.
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        closed = true;
        break;
      }
    }
  }
  double took = seconds_since(t0);
  ::close(fd);
  double limit = std::chrono::duration<double>(head_timeout).count();
  v.figure("trickled head, a byte every 200 ms: " +
           (closed ? "closed by the inspector after " + std::to_string(took).substr(0, 4) + " s, " : std::string("still open, ")) +
           std::to_string(sent) + " bytes sent (head time-out " + std::to_string(limit).substr(0, 4) +
           " s); the index meanwhile answered " + std::to_string(beside.status) + " in " + ms_text(beside.ms));
  if (!closed) v.fail("trickle: the inspector never closed a head that did not end");
  else if (took < limit - 0.5 || took > limit + 5) v.fail("trickle: closed after " + std::to_string(took) + " s");
  if (beside.status != 200) v.fail("trickle: the index did not answer beside it");
}

// Sends a POST body of 256 MiB or 1 GiB to the inspector while another thread fetches the index
// every 100 ms. Passes when the index keeps answering and the POST gets some answer.
void huge_body(const SoakSettings& s, uint16_t port, Verdict& v) {
  const uint64_t body = s.quick ? (256ull << 20) : (1ull << 30);
  int fd = connect_loopback(port);
  if (fd < 0) return v.fail("big body: no connection");
  std::atomic<bool> stop{false};
  std::atomic<int> fetched{0}, failed{0};
  std::atomic<long> slowest{0};
  std::thread poller([&] {
    while (!stop) {
      HttpAnswer a = http_get(port, "/", 5s);
      if (a.status == 200) ++fetched;
      else ++failed;
      slowest = std::max<long>(slowest, static_cast<long>(a.ms));
      std::this_thread::sleep_for(100ms);
    }
  });
  std::string answer;
  uint64_t sent = 0;
  const std::string chunk(1 << 20, 'b');
  Clock::time_point t0 = Clock::now();
  // Each send_all is given 5 s; a chunk that cannot go out by then ends the sending as the
  // connection having stopped taking bytes.
  bool ok = send_all(fd, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n",
                     Clock::now() + 5s);
  while (ok && sent < body) {
    ok = send_all(fd, chunk, Clock::now() + 5s);
    if (ok) sent += chunk.size();
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  // After sending, reads the answer for up to 3 s, stopping once 100 ms pass with nothing to read.
  Clock::time_point deadline = Clock::now() + 3s;
  while (Clock::now() < deadline && wait_readable(fd, 100ms)) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  double took = seconds_since(t0);
  ::close(fd);
  std::this_thread::sleep_for(500ms);
  stop = true;
  poller.join();
  // rfind at position 0 is a prefix test; the status is the answer's first line, or "none" without
  // an HTTP/1 answer.
  std::string status = answer.rfind("HTTP/1.", 0) == 0 ? answer.substr(0, answer.find('\r')) : "none";
  v.figure("a " + std::to_string(body >> 20) + " MiB POST body: " + std::to_string(sent >> 10) +
           " KiB of it sent before the connection " + (sent >= body ? "took all of it" : "stopped taking bytes") + " (" +
           std::to_string(took).substr(0, 4) + " s); answer: " + status);
  v.figure("the index meanwhile: " + std::to_string(fetched.load()) + " answered, " + std::to_string(failed.load()) +
           " failed, slowest " + std::to_string(slowest.load()) + " ms");
  if (failed > 0 || fetched == 0) v.fail("big body: the index did not keep answering");
  if (status == "none") v.fail("big body: no answer to the request");
}

// The sessions folder of a tunnel's home.
std::string sessions_of(const SoakSettings& s, const std::string& home) {
  // For work_dir "/w" and home "home-inspector", this gives
  // "/w/home-inspector/.vostrelin/sessions".
  return s.work_dir + "/" + home + "/.vostrelin/sessions";
}

// The one session file of a folder that is not `except`, once it has
// stopped growing; empty when none comes.
std::string settled_session(const std::string& dir, const std::string& except) {
  // Polls every 100 ms, up to 600 times (60 s). When the folder holds several other session files,
  // the last one listed wins.
  std::string found;
  uint64_t last = 0;
  int still = 0;
  for (int i = 0; i < 600 && still < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.path().extension() == ".jsonl" && entry.path().stem() != except) found = entry.path().stem();
    }
    if (found.empty()) continue;
    uint64_t size = std::filesystem::file_size(dir + "/" + found + ".jsonl", ec);
    // A file counts as settled after five polls in a row (500 ms) at the same size. After 60 s the
    // name is returned settled or not.
    still = size == last ? still + 1 : 0;
    last = size;
  }
  return found;
}

// A session file of many small requests, as a busy tunnel writes it: each
// with both heads, a response head and a response of `body` bytes in one
// record; halfway, request "big" with a response of big_bytes in records
// of 256 KiB. Written directly, in the recorder's format.
uint64_t write_busy_session(const std::string& path, int requests, size_t body, uint64_t big_bytes) {
  std::string body_b64;
  // For body 200, 66 groups of four characters give 264 characters, decoding to 198 bytes.
  for (size_t i = 0; i < body / 3; ++i) body_b64 += "YWJj";  // "abc" again and again
  const std::string head_b64 = "R0VUIC9wYXRoIEhUVFAvMS4xDQpIb3N0OiB4DQoNCg==";  // GET /path HTTP/1.1, Host: x
  // The response head counts in the total, as the forwarder counts it.
  const std::string total = std::to_string(body_b64.size() / 4 * 3 + 31);
  FILE* f = std::fopen(path.c_str(), "wb");
  // Returns 0 written when the file cannot be opened.
  if (f == nullptr) return 0;
  std::string out = R"({"t":"session","ts":"2000-01-01T00:00:00+00:00","proto":"HTTP","hostname":"","local_port":8080,"remote_url":"https://x.example"})"
                    "\n";
  uint64_t written = 0;
  for (int i = 0; i < requests; ++i) {
    std::string id = std::to_string(i);
    std::string req = R"(","req":")" + id + "\"";
    out += R"({"t":"begin)" + req + R"(,"ts":"2000-01-01T00:00:00.123+00:00","method":"GET","path":"/path/)" + id + "\"}\n";
    out += R"({"t":"req_headers)" + req + R"(,"kind":"pre","b64":")" + head_b64 + "\"}\n";
    out += R"({"t":"req_headers)" + req + R"(,"kind":"post","b64":")" + head_b64 + "\"}\n";
    out += R"({"t":"res_headers)" + req + R"(,"status":200,"b64":")" + head_b64 + "\"}\n";
    out += R"({"t":"res_body)" + req + R"(,"b64":")" + body_b64 + "\"}\n";
    out += R"({"t":"end)" + req + R"(,"status":200,"total":)" + total + R"(,"ts":"2000-01-01T00:00:00.456+00:00"})" "\n";
    // The large response is placed right after the request at index requests/2, for example 15000
    // of 30000.
    if (i == requests / 2 && big_bytes > 0) {
      const std::string piece_b64 = [] {
        std::string b;
        // 87,381 groups make 349,524 characters, decoding to 262,143 bytes per record, the step
        // the loop below advances by.
        for (int k = 0; k < (256 << 10) / 3; ++k) b += "YWJj";
        return b;
      }();
      out += R"({"t":"begin","req":"big","ts":"2000-01-01T00:00:00.123+00:00","method":"GET","path":"/big"})" "\n";
      out += R"({"t":"res_headers","req":"big","status":200,"b64":")" + head_b64 + "\"}\n";
      // Each large record is written at once, so `out` never holds more than one piece plus the
      // small records before it. For 64 MiB that makes 257 records.
      for (uint64_t at = 0; at < big_bytes; at += piece_b64.size() / 4 * 3) {
        out += R"({"t":"res_body","req":"big","b64":")" + piece_b64 + "\"}\n";
        written += std::fwrite(out.data(), 1, out.size(), f);
        out.clear();
      }
      out += R"({"t":"end","req":"big","status":200,"total":)" + std::to_string(big_bytes) +
             R"(,"ts":"2000-01-01T00:00:09.456+00:00"})" "\n";
    }
    // Buffers small records up to about 1 MiB and flushes them at the last request.
    if (out.size() > (1 << 20) || i + 1 == requests) {
      written += std::fwrite(out.data(), 1, out.size(), f);
      out.clear();
    }
  }
  std::fclose(f);
  // The sum of what fwrite reported, so a short write shows as a smaller size.
  return written;
}

// Clients that ask for `path` and read none of it, each with a small
// receive buffer set before the connection offers its window.
std::vector<int> stalled_readers(uint16_t port, const std::string& path, int count) {
  // Sockets that fail to connect are dropped, so fewer than `count` may come back. Each request
  // leaves the connection open after the answer.
  std::vector<int> stalled;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + 5s);
    stalled.push_back(fd);
  }
  return stalled;
}

// Reads what each stalled client is still sent, then the end, and closes
// it: how many were given up short of `whole` bytes.
int given_up_short(const std::vector<int>& stalled, uint64_t whole) {
  // Reads each client until it has been silent for 2 s. A client counts as given up only when an
  // orderly end comes before `whole` bytes; an error or a client left open counts as not given up.
  int given_up = 0;
  for (int fd : stalled) {
    uint64_t got = 0;
    char buf[65536];
    while (wait_readable(fd, 2s)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n == 0 && got < whole) ++given_up;
        break;
      }
      got += static_cast<uint64_t>(n);
    }
    ::close(fd);
  }
  return given_up;
}

// Pages of large recordings: a large response recorded through the tunnel
// and a session of many requests. Each page is timed the first time (when
// the file is indexed) and again, and the client's resident size is
// sampled throughout, also while clients that asked for the session page
// of the many requests stop reading it, until the inspector gives them up.
void large_pages(const SoakSettings& s, Tunnel& t, uint16_t port, std::chrono::milliseconds write_timeout,
                 Verdict& v) {
  const uint64_t big = s.quick ? (64ull << 20) : (512ull << 20);
  // The session page of these is tens of megabytes: far more than the
  // kernel buffers between the inspector and a client that stops reading
  // it. With its large response, the file holds about 1 GB in the full run.
  const int requests = s.quick ? 30000 : 300000;
  const uint64_t busy_big = s.quick ? (64ull << 20) : (512ull << 20);
  const std::string dir = sessions_of(s, "home-inspector");
  // A fixed name that settled_session skips, so the tunnel's own recording is never mistaken for
  // the written file.
  const std::string busy = "2000-01-01T00-00-00";
  long peak_recording = 0;
  // Fills peak_recording with the resident peak seen while the response streamed.
  std::string failure = http_big_response(t, big, 10s, peak_recording);
  if (!failure.empty()) return v.fail("large pages: the large response: " + failure);
  std::string recorded = settled_session(dir, busy);
  if (recorded.empty()) return v.fail("large pages: no session file in " + dir);
  std::error_code ec;
  uint64_t recorded_size = std::filesystem::file_size(dir + "/" + recorded + ".jsonl", ec);
  // 200-byte bodies, with the large response at the midpoint.
  uint64_t busy_size = write_busy_session(dir + "/" + busy + ".jsonl", requests, 200, busy_big);
  v.figure("large pages: a " + std::to_string(big >> 20) + " MiB response recorded (session file " +
           std::to_string(recorded_size >> 20) + " MiB, resident peak while recording " + mib(peak_recording) +
           "); a session of " + std::to_string(requests) + " requests and one " + std::to_string(busy_big >> 20) +
           " MiB response written (" + std::to_string(busy_size >> 20) + " MiB)");

  // Waits 500 ms so the idle baseline is taken after the writing has settled.
  std::this_thread::sleep_for(500ms);
  long idle = t.client->rss_kib();
  RssSampler sampler(*t.client);
  // The session of many requests is first met on a request page: its index
  // is made there.
  struct Page {
    std::string name, path;
  } pages[] = {
      {"index", "/"},
      {"the recorded response", "/s/" + recorded + "/r/1"},
      {"a small request of the written session", "/s/" + busy + "/r/" + std::to_string(requests / 2)},
      {"its large response", "/s/" + busy + "/r/big"},
      {"its session page", "/s/" + busy},
  };
  std::string times;
  uint64_t session_page = 0;
  for (const Page& page : pages) {
    // Each fetch is allowed 60 s, since the first may index a file of up to about 1 GB.
    HttpAnswer first = http_get(port, page.path, 60s);
    HttpAnswer again = http_get(port, page.path, 60s);
    // The second fetch's size is the full length that each stalled client would have to read.
    if (page.path == "/s/" + busy) session_page = again.bytes;
    times += (times.empty() ? "" : "; ") + page.name + " " + ms_text(first.ms) + " first, " + ms_text(again.ms) +
             " again (" + std::to_string(again.bytes >> 10) + " KiB; resident peak so far " + mib(sampler.peak_kib()) +
             ")";
    if (first.status != 200 || again.status != 200) {
      v.fail("large pages: " + page.name + " answered " + std::to_string(first.status) + "/" +
             std::to_string(again.status) + " " + first.error + again.error);
    } else if (page.path.find("/r/") != std::string::npos && (first.ms > 4000 || again.ms > 1000)) {
      // The first page of a file reads it whole, once, to index it.
      v.fail("large pages: " + page.name + " took " + ms_text(first.ms) + " first, " + ms_text(again.ms) + " again");
    }
  }
  v.figure("large pages: " + times);
  // The peak while serving; after 500 ms more, `indexed` shows what stays resident once the
  // indexes exist.
  long served = sampler.peak_kib();
  std::this_thread::sleep_for(500ms);
  long indexed = t.client->rss_kib();

  // Clients that ask for the session page, megabytes long, and read none
  // of it, until the inspector gives them up.
  RssSampler stall_sampler(*t.client);
  std::vector<int> stalled = stalled_readers(port, "/s/" + busy, 3);
  Clock::time_point t0 = Clock::now();
  // Waits 3 s past the write timeout, 6 s in the quick run, before reading what the stalled
  // clients got.
  std::this_thread::sleep_for(write_timeout + 3s);
  long held = stall_sampler.peak_kib();
  int given_up = given_up_short(stalled, session_page);
  v.figure("large pages: resident " + mib(idle) + " before the pages, peak " + mib(served) + " while serving them, " +
           mib(indexed) + " after; peak " + mib(held) + " with 3 clients that stopped reading the session page; " +
           std::to_string(given_up) + " of 3 given up within " + std::to_string(seconds_since(t0)).substr(0, 4) +
           " s (write time-out " + std::to_string(write_timeout.count() / 1000) + " s)");
  // Three stalled clients may raise the resident size by at most 32 MiB over the idle baseline.
  if (held > idle + 32 * 1024) v.fail("large pages: resident peak " + mib(held) + ", " + mib(idle) + " before");
  // Compared with the number actually connected, which may be fewer than 3.
  if (given_up != static_cast<int>(stalled.size())) v.fail("large pages: a client that stopped reading was kept");
  std::filesystem::remove(dir + "/" + busy + ".jsonl", ec);
}

// Six large sessions, more than were ever kept indexed at once, each
// visited on a request page in turn, twice round: the second round finds
// every index kept and reads the request's records alone.
void six_sessions(const SoakSettings& s, uint16_t port, Verdict& v) {
  // Writes six session files, each with 2000 small requests and a large response, then requests
  // the last request's page of each twice round. Only the second round is held to a time limit.
  const std::string dir = sessions_of(s, "home-inspector");
  const uint64_t each = s.quick ? (32ull << 20) : (384ull << 20);
  const int requests = 2000;
  std::vector<std::string> ids;
  uint64_t written = 0;
  for (int k = 0; k < 6; ++k) {
    // Names run from 2000-01-02 to 2000-01-07, all apart from the busy file's 2000-01-01.
    ids.push_back("2000-01-0" + std::to_string(k + 2) + "T00-00-00");
    written += write_busy_session(dir + "/" + ids.back() + ".jsonl", requests, 200, each);
  }
  std::string rounds;
  for (int round = 1; round <= 2; ++round) {
    double longest = 0, all = 0;
    for (const std::string& id : ids) {
      // Asks for the last request, 1999, which comes after the large response in the file.
      HttpAnswer a = http_get(port, "/s/" + id + "/r/" + std::to_string(requests - 1), 60s);
      if (a.status != 200) v.fail("six sessions: " + id + " answered " + std::to_string(a.status) + " " + a.error);
      longest = std::max(longest, a.ms);
      all += a.ms;
    }
    rounds += (round == 1 ? "" : "; ") + std::string(round == 1 ? "first" : "second") + " round " + ms_text(all) +
              " in all, longest page " + ms_text(longest);
    // Only the second round must stay under a second a page, since the first builds the indexes.
    if (round == 2 && longest > 1000) v.fail("six sessions: a page seen before took " + ms_text(longest));
  }
  // Division binds tighter than the shift, so this is the average file size in MiB.
  v.figure("six sessions of " + std::to_string(written / 6 >> 20) + " MiB, a request page of each in turn: " + rounds);
  std::error_code ec;
  for (const std::string& id : ids) std::filesystem::remove(dir + "/" + id + ".jsonl", ec);
}

}  // namespace

// Runs the inspector tests in order against one HTTP tunnel: idle flood, trickled head, huge body,
// large pages and six sessions. It then checks that the tunnel still answers and that the client
// still runs.
void scenario_inspector(const SoakSettings& s, Verdict& v) {
  HttpServer server(2);
  Settings b = bench_settings(s);
  const uint16_t port = free_port();
  // The full run keeps the built-in head time-out; the quick one shortens it.
  const auto head_timeout = s.quick ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(30000);
  const auto write_timeout = s.quick ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(30000);
  std::map<std::string, std::string> env{{"VOSTRELIN_INSPECTOR_PORT", std::to_string(port)}};
  if (s.quick) {
    env["VOSTRELIN_TEST_INSPECTOR_HEAD_MS"] = std::to_string(head_timeout.count());
    env["VOSTRELIN_TEST_INSPECTOR_WRITE_MS"] = std::to_string(write_timeout.count());
  }
  std::unique_ptr<Tunnel> t = open_tunnel(b, "HTTP", server.port(), Output::File, env, "home-inspector");
  if (!t->link) return v.fail("no session: " + t->error);
  std::this_thread::sleep_for(200ms);
  long baseline = t->client->rss_kib();
  // Its peak is read before the large pages, whose own resident checks are made inside
  // large_pages.
  RssSampler sampler(*t->client);
  HttpAnswer first = http_get(port, "/", 5s);
  v.figure("index before: " + std::to_string(first.status) + " in " + ms_text(first.ms));
  // Without a first answer from the index, none of the later tests can mean anything.
  if (first.status != 200) return v.fail("the inspector did not answer at all (" + first.error + ")");
  const int idle = s.quick ? 3000 : 10000;
  // 10000 idle connections need a descriptor limit of 10,200; the quick run's 3000 need 3,200.
  if (s.descriptor_limit < idle + 200) {
    v.figure("idle flood skipped: descriptor hard limit " + std::to_string(s.descriptor_limit));
  } else {
    progress("inspector: idle flood");
    idle_flood(*t, port, v, idle);
  }
  progress("inspector: trickled head");
  trickled_head(port, v, head_timeout);
  progress("inspector: big body");
  huge_body(s, port, v);
  long peak = sampler.peak_kib();
  progress("inspector: pages of large recordings");
  large_pages(s, *t, port, write_timeout, v);
  progress("inspector: six large sessions");
  six_sessions(s, port, v);
  bool tunnel_ok = tunnel_request(*t, "502", 5s);
  v.figure("resident: " + mib(baseline) + " at the start, peak " + mib(peak) + " (bound: 64 MiB over the start)");
  // The bound is 64 MiB over the baseline, in KiB as rss_kib reports it.
  if (peak > baseline + 64 * 1024) v.fail("resident peak " + mib(peak));
  if (!tunnel_ok) v.fail("the tunnel did not answer at the end");
  if (!t->client->running()) v.fail("the client ended: " + tail(t->client->error_text()));
  std::string err = t->client->error_text();
  if (!err.empty()) v.figure("client messages: " + tail(err, 300));
}

}  // namespace vostrelin::bench
