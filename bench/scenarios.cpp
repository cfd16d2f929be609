/*
 * Measures a tunnel client against direct loopback paths and adds each run's numbers to Report
 * rows, covering TCP echo, HTTP requests, UDP datagrams, resident memory and HTTP input handling.
 * A tunnel scenario opens a Tunnel with open_tunnel, sets callbacks on t.parser.events, starts a
 * LinkReader on the link and parser, and sends text frames such as "TCPO.<id>",
 * "MESG.<id>.<len>.<bytes>", "HTPO.<id>", "HTPC.<id>" and "PING.". It then calls wait_progress,
 * stops the reader and clears the callbacks before the locals they capture go out of scope. Direct
 * runs send the same traffic to the same local server without the tunnel, so each row holds both
 * sides. Once a side of a row records a failure, later runs skip that side.
 */
#include "scenarios.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client_process.h"
#include "fake_service.h"
#include "local_servers.h"
#include "tunnel.h"

namespace vostrelin::bench {
namespace {

constexpr size_t CHUNK = 32768;         // the client's own read size
constexpr size_t BATCH_FRAMES = 16;     // frames per write of the fake service
// Bytes in each UDP datagram, both through the tunnel and on the direct path.
constexpr size_t UDP_PAYLOAD = 512;
// Datagrams per tunnel send and per pacing step; datagram counts are rounded down to a multiple of
// this, with 64 as the minimum.
constexpr size_t UDP_BATCH = 64;
constexpr double MIB = 1024.0 * 1024.0;
constexpr double GIB = MIB * 1024.0;

// Converts any clock duration to fractional seconds for rates and CPU shares.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Progress on standard error, so the table on standard output stays clean.
void say(const char* fmt, const std::string& what) {
  // Initialised on the first call only, so every timestamp counts from the first progress line.
  static const Clock::time_point start = Clock::now();
  std::fprintf(stderr, "[%6.1f s] ", seconds(Clock::now() - start));
  // fmt must consume exactly one %s, which receives `what`.
  std::fprintf(stderr, fmt, what.c_str());
  std::fflush(stderr);
}

// ---- TCP --------------------------------------------------------------------------

}  // namespace

// Echoes `bytes` per stream through the tunnel on ids first_id to first_id+streams-1 and measures
// throughput, client CPU and the busier of this writer thread and the reader. Frames are built
// once and sent repeatedly, and the echo is counted by the data callback. The close handshake runs
// after the timing, so it is not measured.
TcpRun tcp_tunnel_run(Tunnel& t, int streams, uint64_t bytes, int first_id, std::chrono::milliseconds stall) {
  TcpRun out;
  // Keeps each batch near 16 frames in total. With 8 streams, each is 2 and per_batch is 65,536
  // bytes per stream. With 1 stream, each is 16 and per_batch is 524,288. With more than 16
  // streams, each stays at 1.
  const size_t each = std::max<size_t>(1, BATCH_FRAMES / static_cast<size_t>(streams));
  const uint64_t per_batch = each * CHUNK;
  const uint64_t batches = std::max<uint64_t>(1, (bytes + per_batch - 1) / per_batch);
  // Rounds up to whole batches so every stream is sent exactly `bytes`. The per-stream equality
  // check below depends on this. Example: 1,000,000 with 8 streams gives 16 batches and 1,048,576
  // bytes.
  bytes = batches * per_batch;

  const std::string payload = payload_pattern(CHUNK);
  std::string batch, opens, closes;
  for (int k = 0; k < streams; ++k) {
    std::string id = std::to_string(first_id + k);
    // Frames are concatenated with nothing between them, so opens and closes each go out as one
    // send.
    opens += "TCPO." + id;
    closes += "TCPC." + id;
  }
  // One batch interleaves the streams frame by frame, giving each stream `each` frames of CHUNK
  // bytes.
  for (size_t f = 0; f < each; ++f)
    for (int k = 0; k < streams; ++k) batch += "MESG." + std::to_string(first_id + k) + "." + std::to_string(CHUNK) + "." + payload;
  closes += "PING.";

  // One counter per stream, indexed by id minus first_id.
  std::vector<std::atomic<uint64_t>> got(static_cast<size_t>(streams));
  std::atomic<uint64_t> total{0};
  std::atomic<int> closed{0};
  // Runs on the reader thread. Ids outside this run's range are ignored, for example late echoes
  // from an earlier run that used other ids.
  t.parser.events.data = [&](std::string_view id, const char*, size_t n, bool) {
    int i = id_index(id, first_id);
    if (i < 0 || i >= streams) return;
    got[static_cast<size_t>(i)].fetch_add(n, std::memory_order_relaxed);
    total.fetch_add(n, std::memory_order_relaxed);
  };
  t.parser.events.tcp_close = [&](std::string_view id) {
    int i = id_index(id, first_id);
    // Counts closes for this run's ids only, so the wait below knows when every stream has closed.
    if (i >= 0 && i < streams) ++closed;
  };

  // Total echo the run waits for, summed over all streams.
  const uint64_t expected = bytes * static_cast<uint64_t>(streams);
  LinkReader reader(*t.link, t.parser);
  // CPU baselines: the client process for the per-GiB figure and this thread for the writer's
  // share.
  double cpu0 = t.client->cpu_seconds();
  double writer0 = thread_cpu_seconds();
  Clock::time_point t0 = Clock::now();
  // The opens go in the same send as the first batch. The loop stops at the first send that
  // returns false.
  bool sent = t.link->send(opens + batch, stall);
  for (uint64_t b = 1; sent && b < batches; ++b) sent = t.link->send(batch, stall);
  // Only the sending phase counts toward the writer's CPU.
  double writer_cpu = thread_cpu_seconds() - writer0;
  // Succeeds once every expected byte is back, with total given as the progress measure and stall
  // as the limit.
  bool done = sent && wait_progress([&] { return total.load() >= expected; }, [&] { return total.load(); }, stall);
  Clock::time_point t1 = Clock::now();
  // Sampled before the closes go out, so close handling is not billed to the transfer.
  double cpu1 = t.client->cpu_seconds();

  t.link->send(closes);
  // The client's close frame ends only where its next frame begins: a
  // PING now and then makes the last one readable.
  Clock::time_point close_deadline = Clock::now() + 2s;
  while (closed.load() < streams && Clock::now() < close_deadline) {
    std::this_thread::sleep_for(5ms);
    t.link->send("PING.");
  }
  // The reader is stopped before the callbacks are cleared, because they reference this function's
  // locals.
  reader.stop();
  t.parser.events.data = nullptr;
  t.parser.events.tcp_close = nullptr;

  if (!done) {
    // A failed send is reported in preference to a short echo, and the counts show how far the
    // echo got.
    out.failure = !sent ? "the client stopped taking bytes" : "echo incomplete (" + std::to_string(total.load()) + " of " + std::to_string(expected) + " bytes)";
    if (reader.ended()) out.failure += "; control connection ended";
    return out;
  }
  // The total can be reached while one stream is short and another is over, so each stream is
  // checked against `bytes`.
  for (auto& g : got) {
    if (g.load() != bytes) {
      out.failure = "a stream got back " + std::to_string(g.load()) + " of " + std::to_string(bytes) + " bytes";
      return out;
    }
  }
  double wall = seconds(t1 - t0);
  // Example: 8 streams of 1,048,576 bytes echoed in 0.5 s give 16 MiB/s.
  out.mib_per_s = static_cast<double>(expected) / MIB / wall;
  // Both directions count: each byte passes the client on its way to the
  // local server and again on its way back.
  out.client_cpu_per_gib = (cpu1 - cpu0) / (2.0 * static_cast<double>(expected) / GIB);
  // The busier of the writer (this thread) and the reader thread, as a percentage of one core over
  // the wall time. Example: 0.4 s of CPU in 0.5 s gives 80.
  out.service_busiest = 100.0 * std::max(writer_cpu, reader.cpu_seconds()) / wall;
  return out;
}

namespace {

// Baseline for tcp_tunnel_run. Each stream gets its own loopback connection to the echo server,
// with one writer thread and one reader thread per connection.
TcpRun tcp_direct_run(uint16_t port, int streams, uint64_t bytes) {
  TcpRun out;
  const size_t write_size = BATCH_FRAMES * CHUNK;
  // Rounds up to whole writes of 524,288 bytes (16 × 32,768), with at least one write per stream.
  bytes = std::max<uint64_t>(1, (bytes + write_size - 1) / write_size) * write_size;
  const std::string block = payload_pattern(write_size);
  std::vector<int> fds;
  for (int k = 0; k < streams; ++k) {
    int fd = connect_loopback(port);
    // On a connect failure, the sockets already opened are closed before returning.
    if (fd < 0) {
      out.failure = "connect to the echo server failed";
      for (int f : fds) ::close(f);
      return out;
    }
    // A 10 s receive timeout makes a lost echo end recv with an error instead of blocking the join
    // forever.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    fds.push_back(fd);
  }
  std::atomic<bool> short_read{false};
  Clock::time_point t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int fd : fds) {
    // fd is captured by value because the loop variable changes. Everything else is shared by
    // reference and outlives the joins.
    threads.emplace_back([&, fd] {
      // One 60 s deadline covers all of this thread's writes.
      Clock::time_point deadline = Clock::now() + 60s;
      for (uint64_t sent = 0; sent < bytes; sent += write_size)
        if (!send_all(fd, block.data(), write_size, deadline)) break;
    });
    threads.emplace_back([&, fd] {
      std::vector<char> buf(1 << 20);
      uint64_t got = 0;
      // Stops when the stream's bytes are back, or when recv returns 0 or an error, including the
      // timeout.
      while (got < bytes) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
      }
      // A single flag shared by all readers: any short stream fails the whole run.
      if (got != bytes) short_read = true;
    });
  }
  // The timing starts after all connects and ends after the last thread finishes.
  for (std::thread& th : threads) th.join();
  Clock::time_point t1 = Clock::now();
  for (int fd : fds) ::close(fd);
  if (short_read) {
    out.failure = "echo incomplete";
    return out;
  }
  // Example: 8 streams of 1,048,576 bytes in 0.25 s give 32 MiB/s.
  out.mib_per_s = static_cast<double>(bytes) * streams / MIB / seconds(t1 - t0);
  return out;
}

// Adds one configuration's rows and fills them over s.runs runs. The CPU and service rows exist
// only for file output, while the terminal case gets a note on the throughput row instead.
void tcp_rows(const Settings& s, Report& report, int streams, Output output, const std::string& label) {
  Row& speed = report.add("TCP", label + " throughput, each way", "MiB/s");
  Row* cpu = nullptr;
  Row* service = nullptr;
  if (output == Output::File) {
    cpu = &report.add("TCP", label + " client CPU per GiB relayed (both ways)", "CPU-s/GiB");
    service = &report.add("TCP", label + " fake service, busiest thread", "% of a core");
  } else {
    speed.note = "standard output of the client on a pseudo-terminal read by the bench";
  }
  TcpEchoServer echo;
  say("TCP: %s\n", label);
  std::unique_ptr<Tunnel> t = open_tunnel(s, "TCP", echo.port(), output);
  // With no link, the failure is recorded and the loop below skips every tunnel run.
  if (!t->link) {
    speed.tunnel.failure = t->error;
  }
  for (int run = 0; run < s.runs; ++run) {
    // After the first tunnel failure, no further tunnel runs happen. Direct runs keep going on
    // their own failure flag.
    if (t->link && speed.tunnel.failure.empty()) {
      // s.tcp_bytes is split among the streams, so 1 and 8 streams move the same total. Ids start
      // at 1 + run × 100, so run 0 uses 1..8 and run 1 uses 101..108, and leftovers from a
      // previous run on this tunnel fall outside the current range.
      TcpRun r = tcp_tunnel_run(*t, streams, s.tcp_bytes / static_cast<uint64_t>(streams), 1 + run * 100, s.stall);
      if (!r.failure.empty()) {
        speed.tunnel.failure = r.failure;
      } else {
        speed.tunnel.values.push_back(r.mib_per_s);
        if (cpu) cpu->tunnel.values.push_back(r.client_cpu_per_gib);
        if (service) service->tunnel.values.push_back(r.service_busiest);
      }
    }
    if (speed.direct.failure.empty()) {
      TcpRun d = tcp_direct_run(echo.port(), streams, s.tcp_bytes / static_cast<uint64_t>(streams));
      if (d.failure.empty()) speed.direct.values.push_back(d.mib_per_s);
      else speed.direct.failure = d.failure;
    }
  }
}

}  // namespace

// Runs three configurations on fresh tunnels and echo servers: 1 stream, 8 streams, and 1 stream
// with output on a terminal when s.terminal is set.
void run_tcp(const Settings& s, Report& report) {
  tcp_rows(s, report, 1, Output::File, "1 stream,");
  tcp_rows(s, report, 8, Output::File, "8 streams,");
  if (s.terminal) tcp_rows(s, report, 1, Output::Terminal, "1 stream, output on a terminal,");
}

// ---- HTTP -------------------------------------------------------------------------

namespace {

// "Connection: close" makes the server close after the body, so a connection's close marks the end
// of its response.
const std::string SMALL_REQUEST = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

}  // namespace

// Opens id `id` and sends the request on it as one MESG frame. Example: id "7" with the 59-byte
// SMALL_REQUEST gives "HTPO.7MESG.7.59." followed by the request.
std::string http_open(const std::string& id, const std::string& request) {
  return "HTPO." + id + "MESG." + id + "." + std::to_string(request.size()) + "." + request;
}

namespace {

struct HttpRun {
  // Completed requests per second. It stays 0 when nothing completes.
  double rps = 0;
  std::vector<double> latencies_ms;
  std::string failure;
};

// Nearest rank with rounding. The vector arrives by value, so sorting leaves the caller's data
// alone. Example: 100 values at p = 0.99 give index 0.99 × 99 + 0.5 = 98.51, truncated to 98, the
// 99th smallest.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Keeps `inflight` requests open through the tunnel for `duration`; each
// request is answered by the local server over a connection of its own.
HttpRun http_tunnel_run(Tunnel& t, int inflight, std::chrono::milliseconds duration, int& next_id,
                        std::chrono::milliseconds stall) {
  // Each request is a chain link. When one closes, the close handler opens the next in the same
  // reply, so `inflight` stay open until `duration` has passed.
  HttpRun out;
  std::mutex mutex;
  // Start time and received bytes per open id, both guarded by mutex, because the reader thread's
  // callbacks and this thread use them.
  std::unordered_map<std::string, Clock::time_point> started;
  std::unordered_map<std::string, uint64_t> bytes;
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> short_responses{0};
  // Counts chains still running. It is decremented only when a close arrives after `end`.
  std::atomic<int> outstanding{0};
  Clock::time_point t0 = Clock::now();
  Clock::time_point end = t0 + duration;
  // Rates are measured up to the last completion, not to when the wait returns.
  Clock::time_point last_done = t0;

  // Bytes for ids not in the map, such as ones already closed or from an earlier run, are dropped.
  t.parser.events.data = [&](std::string_view id, const char*, size_t n, bool) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = bytes.find(std::string(id));
    if (it != bytes.end()) it->second += n;
  };
  // Close handler: it records the latency, counts the response as short if it brought fewer than
  // HTTP_SMALL_BODY bytes, forgets the id, and either opens a replacement or ends the chain.
  t.parser.events.http_close = [&](std::string_view view) {
    std::string id(view);
    Clock::time_point now = Clock::now();
    std::string reply = "HTPC." + id;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = started.find(id);
      // Unknown ids are ignored, for example cleanup closes left over from a previous run on this
      // tunnel.
      if (it == started.end()) return;
      out.latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
      if (bytes[id] < HTTP_SMALL_BODY) ++short_responses;
      started.erase(it);
      bytes.erase(id);
      last_done = now;
      ++completed;
      if (now < end) {
        // next_id is the caller's counter, so ids keep rising across runs on the same tunnel and
        // never repeat.
        std::string next = std::to_string(next_id++);
        started[next] = Clock::now();
        bytes[next] = 0;
        reply += http_open(next, SMALL_REQUEST);
      } else {
        --outstanding;
        reply += "PING.";
      }
    }
    // Sent after the lock is released, so the reader thread does not hold the mutex during a send.
    t.link->send(reply);
  };

  std::string first;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // All initial requests are built into one string and go out in a single send.
    for (int i = 0; i < inflight; ++i) {
      std::string id = std::to_string(next_id++);
      started[id] = Clock::now();
      bytes[id] = 0;
      first += http_open(id, SMALL_REQUEST);
    }
    // Set under the lock with the maps, before the reader starts, so the first closes find their
    // ids.
    outstanding = inflight;
  }
  LinkReader reader(*t.link, t.parser);
  t.link->send(first);
  // Done when every chain has ended. The completed count serves as the progress measure.
  bool done = wait_progress([&] { return outstanding.load() <= 0; }, [&] { return completed.load(); }, stall);
  reader.stop();
  t.parser.events.data = nullptr;
  t.parser.events.http_close = nullptr;

  // Whatever is still open is closed towards the client, so the next run
  // starts clean.
  std::string cleanup;
  // The reader has stopped, so `started` holds exactly the requests that never completed.
  for (auto& [id, when] : started) cleanup += "HTPC." + id;
  if (!cleanup.empty()) t.link->send(cleanup + "PING.");

  // With no completions, rps stays 0, and run_http records no value for this run.
  if (completed == 0) {
    out.failure = "no response within " + std::to_string(stall.count()) + " ms";
    return out;
  }
  // Timeouts and short responses set the failure but keep the rate, so a run can return both.
  if (!done) out.failure = std::to_string(outstanding.load()) + " requests timed out";
  if (short_responses > 0) out.failure += (out.failure.empty() ? "" : "; ") + std::to_string(short_responses.load()) + " short responses";
  // Example: 5,000 completions with the last one 2.5 s after t0 give 2,000 requests/s.
  double wall = seconds(last_done - t0);
  out.rps = wall > 0 ? static_cast<double>(completed.load()) / wall : 0;
  return out;
}

// Baseline for http_tunnel_run. `inflight` threads each make requests one after another until
// `end`, each on a new connection, so latency includes the connect.
HttpRun http_direct_run(uint16_t port, int inflight, std::chrono::milliseconds duration) {
  HttpRun out;
  std::mutex mutex;
  std::atomic<uint64_t> failures{0};
  Clock::time_point t0 = Clock::now();
  Clock::time_point end = t0 + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < inflight; ++i) {
    // Latencies are collected per thread and merged once at the end, so the loop takes no lock.
    threads.emplace_back([&] {
      std::vector<double> mine;
      char buf[16384];
      while (Clock::now() < end) {
        Clock::time_point start = Clock::now();
        int fd = connect_loopback(port);
        // A failed connect ends this thread, and the failure is counted.
        if (fd < 0) {
          ++failures;
          break;
        }
        // A 5 s receive timeout bounds the read loop if the server never closes.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint64_t got = 0;
        if (send_all(fd, SMALL_REQUEST, Clock::now() + 5s)) {
          // Reads until the server closes, as the request asks, or until recv fails or times out.
          for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got += static_cast<uint64_t>(n);
          }
        }
        ::close(fd);
        // A short response counts as a failure but its latency is still kept, so it also counts
        // toward rps.
        if (got < HTTP_SMALL_BODY) ++failures;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      // Merges this thread's latencies under the shared lock.
      std::lock_guard<std::mutex> lock(mutex);
      out.latencies_ms.insert(out.latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& th : threads) th.join();
  // Measured after the joins, so it includes requests begun just before `end`.
  double wall = seconds(Clock::now() - t0);
  out.rps = static_cast<double>(out.latencies_ms.size()) / wall;
  if (failures > 0) out.failure = std::to_string(failures.load()) + " failed requests";
  return out;
}

}  // namespace

// Runs at 1 and then 64 requests in flight, each on a fresh tunnel with ids starting again at 1.
// Requests/s, p50 and p99 rows are filled per run.
void run_http(const Settings& s, Report& report) {
  HttpServer server;
  for (int inflight : {1, 64}) {
    std::string at = " at " + std::to_string(inflight) + " in flight";
    Row& rps = report.add("HTTP", "1 KiB responses, requests/s" + at, "req/s");
    Row& p50 = report.add("HTTP", "p50 latency" + at, "ms");
    Row& p99 = report.add("HTTP", "p99 latency" + at, "ms");
    say("HTTP:%s\n", at);
    std::unique_ptr<Tunnel> t = open_tunnel(s, "HTTP", server.port());
    if (!t->link) rps.tunnel.failure = t->error;
    int next_id = 1;
    for (int run = 0; run < s.runs; ++run) {
      if (t->link && rps.tunnel.failure.empty()) {
        HttpRun r = http_tunnel_run(*t, inflight, s.http_duration, next_id, s.stall);
        // Values are kept whenever some requests completed, even if the run also reports a
        // failure. That failure then stops later tunnel runs.
        if (r.rps > 0) {
          rps.tunnel.values.push_back(r.rps);
          p50.tunnel.values.push_back(percentile(r.latencies_ms, 0.50));
          p99.tunnel.values.push_back(percentile(r.latencies_ms, 0.99));
        }
        if (!r.failure.empty()) rps.tunnel.failure = r.failure;
      }
      if (rps.direct.failure.empty()) {
        HttpRun d = http_direct_run(server.port(), inflight, s.http_duration);
        // Direct values are pushed even when the run reports failures. A failure only stops later
        // direct runs.
        rps.direct.values.push_back(d.rps);
        p50.direct.values.push_back(percentile(d.latencies_ms, 0.50));
        p99.direct.values.push_back(percentile(d.latencies_ms, 0.99));
        if (!d.failure.empty()) rps.direct.failure = d.failure;
      }
    }
    // When the tunnel side failed with no latency values, the latency rows point to the requests/s
    // row instead of showing their own message.
    if (!rps.tunnel.failure.empty() && !p50.tunnel.present()) {
      p50.tunnel.failure = p99.tunnel.failure = "see requests/s";
    }
  }
}

// ---- UDP --------------------------------------------------------------------------

namespace {

// Holds the sender to `rate` datagrams per second (no limit when 0):
// before datagram number `sent`, waits until its time has come.
void pace(double rate, uint64_t sent, Clock::time_point t0) {
  // Example: at 1,000 datagrams/s, datagram 640 waits until t0 + 0.64 s.
  if (rate <= 0) return;
  // The fractional seconds are converted to the clock's own duration before being added to t0.
  std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(static_cast<double>(sent) / rate)));
}

struct UdpRun {
  // Datagrams arrived per second, from the start of sending to the last arrival.
  double per_s = 0;
  double loss_percent = 0;
  std::string failure;
};

// `count` datagrams through the tunnel under one id; `echo` counts what
// comes back through the tunnel, otherwise what the local server got.
UdpRun udp_tunnel_run(Tunnel& t, UdpServer& server, bool echo, uint64_t count, const std::string& id,
                      std::chrono::milliseconds stall, double rate = 0) {
  UdpRun out;
  // Cleared per run, because received() and last_arrival() are read as this run's figures.
  server.reset();
  const std::string payload = payload_pattern(UDP_PAYLOAD);
  std::string batch;
  // All 64 frames go to the single id `id`, with one datagram per frame.
  for (size_t i = 0; i < UDP_BATCH; ++i) batch += "MESG." + id + "." + std::to_string(UDP_PAYLOAD) + "." + payload;
  // Rounds down to whole batches, with at least one. Example: 100,000 gives 1,562 batches and
  // 99,968 datagrams.
  const uint64_t batches = std::max<uint64_t>(1, count / UDP_BATCH);
  count = batches * UDP_BATCH;

  std::atomic<uint64_t> returned{0};
  std::atomic<int64_t> last_ns{0};
  // Only frames marked last on this run's id count, as one returned datagram each. Time is kept as
  // a raw tick count so it fits in an atomic.
  t.parser.events.data = [&](std::string_view got_id, const char*, size_t, bool last) {
    if (!last || got_id != id) return;
    returned.fetch_add(1, std::memory_order_relaxed);
    last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  };
  // Chooses which counter measures arrival: echoes through the tunnel, or what the local server
  // received.
  const auto arrived = [&] { return echo ? returned.load() : server.received(); };
  LinkReader reader(*t.link, t.parser);
  Clock::time_point t0 = Clock::now();
  bool sent = true;
  for (uint64_t b = 0; sent && b < batches; ++b) {
    // The pacing step is per batch: it waits for the time of datagram b × 64.
    pace(rate, b * UDP_BATCH, t0);
    sent = t.link->send(batch, stall);
  }
  // Datagrams may be lost: the run ends when all came or none came for a
  // moment.
  wait_progress([&] { return arrived() >= count; }, arrived, 300ms);
  reader.stop();
  t.parser.events.data = nullptr;
  if (!sent) {
    out.failure = "the client stopped taking frames";
    return out;
  }
  uint64_t got = arrived();
  if (got == 0) {
    out.failure = "nothing arrived";
    return out;
  }
  // The end is the last arrival, so the 300 ms quiet period of the wait is not counted in the
  // rate.
  Clock::time_point last = echo ? Clock::time_point(Clock::duration(last_ns.load())) : server.last_arrival();
  out.per_s = static_cast<double>(got) / seconds(last - t0);
  // Example: 99,968 sent and 98,000 arrived give 1.97 %. The min keeps the unsigned subtraction
  // from wrapping if more arrived than were sent.
  out.loss_percent = 100.0 * static_cast<double>(count - std::min(got, count)) / static_cast<double>(count);
  return out;
}

// Baseline for udp_tunnel_run. A connected UDP socket sends the datagrams one send at a time, and
// in echo mode a receiver thread counts what comes back.
UdpRun udp_direct_run(UdpServer& server, bool echo, uint64_t count, double rate = 0) {
  UdpRun out;
  server.reset();
  // Same rounding as the tunnel run, so both paths send the same count.
  count = std::max<uint64_t>(1, count / UDP_BATCH) * UDP_BATCH;
  int fd = udp_connected(server.port());
  if (fd < 0) {
    out.failure = "no socket";
    return out;
  }
  // Buffers of 8 MiB reduce drops in the socket itself.
  large_buffers(fd, 8 << 20);
  std::atomic<uint64_t> returned{0};
  std::atomic<int64_t> last_ns{0};
  std::atomic<bool> stop{false};
  std::thread receiver;
  if (echo) {
    // Waits at most 20 ms for data so it notices `stop`, then drains without blocking until recv
    // fails.
    receiver = std::thread([&] {
      char buf[65536];
      while (!stop) {
        if (!wait_readable(fd, 20ms)) continue;
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
          returned.fetch_add(1, std::memory_order_relaxed);
          last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        }
      }
    });
  }
  const std::string payload = payload_pattern(UDP_PAYLOAD);
  const auto arrived = [&] { return echo ? returned.load() : server.received(); };
  Clock::time_point t0 = Clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    // Paced once per 64 datagrams, like the tunnel run. A failed send shows up as loss.
    if (i % UDP_BATCH == 0) pace(rate, i, t0);
    ::send(fd, payload.data(), payload.size(), 0);
  }
  wait_progress([&] { return arrived() >= count; }, arrived, 300ms);
  // Set only after the wait, so late echoes are still counted before the receiver exits.
  stop = true;
  if (receiver.joinable()) receiver.join();
  ::close(fd);
  uint64_t got = arrived();
  if (got == 0) {
    out.failure = "nothing arrived";
    return out;
  }
  Clock::time_point last = echo ? Clock::time_point(Clock::duration(last_ns.load())) : server.last_arrival();
  out.per_s = static_cast<double>(got) / seconds(last - t0);
  out.loss_percent = 100.0 * static_cast<double>(count - std::min(got, count)) / static_cast<double>(count);
  return out;
}

}  // namespace

// Fills rows for one-way and echoed datagrams at full speed, then a paced echoed comparison based
// on the direct echoed rate.
void run_udp(const Settings& s, Report& report) {
  double direct_echo_rate = 0;
  for (bool echo : {false, true}) {
    std::string way = echo ? "512-byte datagrams echoed," : "512-byte datagrams one way,";
    Row& rate = report.add("UDP", way + " delivered", "datagrams/s");
    Row& loss = report.add("UDP", way + " loss", "%");
    rate.note = "sent as fast as each path takes them";
    // The same server serves the tunnel and direct runs of one mode and is reset before each run.
    UdpServer server(echo);
    say("UDP: %s\n", way);
    std::unique_ptr<Tunnel> t = open_tunnel(s, "UDP", server.port());
    if (!t->link) rate.tunnel.failure = t->error;
    for (int run = 0; run < s.runs; ++run) {
      if (t->link && rate.tunnel.failure.empty()) {
        // Each run uses its own id (run + 1), so echoes left from an earlier run do not count.
        UdpRun r = udp_tunnel_run(*t, server, echo, s.udp_datagrams, std::to_string(run + 1), s.stall);
        if (r.failure.empty()) {
          rate.tunnel.values.push_back(r.per_s);
          loss.tunnel.values.push_back(r.loss_percent);
        } else {
          rate.tunnel.failure = r.failure;
        }
      }
      if (rate.direct.failure.empty()) {
        UdpRun d = udp_direct_run(server, echo, s.udp_datagrams);
        if (d.failure.empty()) {
          rate.direct.values.push_back(d.per_s);
          loss.direct.values.push_back(d.loss_percent);
        } else {
          rate.direct.failure = d.failure;
        }
      }
    }
    // The median of the direct echoed runs sets the paced load, and stays 0 if there were none.
    if (echo && rate.direct.present()) direct_echo_rate = rate.direct.median();
  }

  // Loss below the tunnel's limit: both paths offered the same paced load,
  // 80 % of what the direct path delivered echoed.
  if (direct_echo_rate <= 0) return;
  // Example: a direct echoed median of 200,000/s gives 160,000/s offered on both paths.
  const double offered = 0.8 * direct_echo_rate;
  Row& rate = report.add("UDP", "512-byte datagrams echoed, paced, delivered", "datagrams/s");
  Row& loss = report.add("UDP", "512-byte datagrams echoed, paced, loss", "%");
  rate.note = "both paths offered " + std::to_string(static_cast<long>(offered)) +
              " datagrams/s, 80 % of the direct echoed rate";
  UdpServer server(true);
  say("UDP: %s\n", "echoed, paced");
  std::unique_ptr<Tunnel> t = open_tunnel(s, "UDP", server.port());
  if (!t->link) rate.tunnel.failure = t->error;
  for (int run = 0; run < s.runs; ++run) {
    if (t->link && rate.tunnel.failure.empty()) {
      UdpRun r = udp_tunnel_run(*t, server, true, s.udp_datagrams, std::to_string(run + 1), s.stall, offered);
      if (r.failure.empty()) {
        rate.tunnel.values.push_back(r.per_s);
        loss.tunnel.values.push_back(r.loss_percent);
      } else {
        rate.tunnel.failure = r.failure;
      }
    }
    // Direct paced runs happen on every run, and a failed direct run adds no value and records no
    // failure.
    UdpRun d = udp_direct_run(server, true, s.udp_datagrams, offered);
    if (d.failure.empty()) {
      rate.direct.values.push_back(d.per_s);
      loss.direct.values.push_back(d.loss_percent);
    }
  }
}

// ---- memory -----------------------------------------------------------------------

std::string http_big_response(Tunnel& t, uint64_t size, std::chrono::milliseconds stall, long& peak_kib) {
  // The transfer uses id 1 on a tunnel freshly opened by the caller, so no other id's data is
  // counted.
  std::atomic<uint64_t> got{0};
  std::atomic<bool> closed{false};
  t.parser.events.data = [&](std::string_view id, const char*, size_t n, bool) {
    if (id == "1") got.fetch_add(n, std::memory_order_relaxed);
  };
  t.parser.events.http_close = [&](std::string_view id) {
    if (id == "1") closed = true;
  };
  // The response size goes in the query string.
  std::string request = "GET /big?" + std::to_string(size) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // Sampling starts before the request, so the peak covers the whole response.
  RssSampler sampler(*t.client);
  LinkReader reader(*t.link, t.parser);
  t.link->send(http_open("1", request));
  bool done = wait_progress([&] { return closed.load(); }, [&] { return got.load(); }, stall);
  // Read before the reader stops, while the client still holds the response state.
  peak_kib = sampler.peak_kib();
  reader.stop();
  // The close is sent whatever the outcome, with a PING after it.
  t.link->send("HTPC.1PING.");
  t.parser.events.data = nullptr;
  t.parser.events.http_close = nullptr;
  if (!done) return got == 0 ? "no response within " + std::to_string(stall.count()) + " ms"
                             : "response stalled after " + std::to_string(got.load()) + " bytes";
  // Every data byte for id 1 is counted, the head included, so a full response reaches at least
  // `size`.
  if (got.load() < size) return "response short: " + std::to_string(got.load()) + " bytes";
  return {};
}

void run_memory(const Settings& s, Report& report) {
  // Whole GiB at 1 GiB and above, otherwise whole MiB, truncated. Example: 3 × 2^30 gives "3 GiB"
  // and 512 × 2^20 gives "512 MiB".
  const std::string big = s.big_bytes >= (1ull << 30) ? std::to_string(s.big_bytes >> 30) + " GiB"
                                                       : std::to_string(s.big_bytes >> 20) + " MiB";
  Row& idle = report.add("memory", "resident after the handshake, TCP", "MiB");
  Row& per_id = report.add("memory", "per idle TCP id (" + std::to_string(s.idle_ids) + " open)", "KiB");
  Row& tcp_big = report.add("memory", "peak resident during a " + big + " TCP transfer", "MiB");
  Row& idle_http = report.add("memory", "resident after the handshake, HTTP, recording on", "MiB");
  Row& http_big = report.add("memory", "peak resident during a " + big + " HTTP response, recording on", "MiB");

  say("memory: %s\n", "TCP");
  TcpEchoServer echo;
  // Each run opens two tunnels: one for idle and per-id memory, then one for the large TCP
  // transfer.
  for (int run = 0; run < s.memory_runs; ++run) {
    {
      std::unique_ptr<Tunnel> t = open_tunnel(s, "TCP", echo.port());
      if (!t->link) {
        idle.tunnel.failure = per_id.tunnel.failure = t->error;
        break;
      }
      // A short pause before reading the idle resident size.
      std::this_thread::sleep_for(100ms);
      long before = t->client->rss_kib();
      idle.tunnel.values.push_back(static_cast<double>(before) / 1024.0);

      const int ids = s.idle_ids;
      // The echo server lives across runs, so new connections are counted from this baseline.
      size_t accepted0 = echo.accepted();
      std::string opens, closes;
      for (int i = 1; i <= ids; ++i) {
        opens += "TCPO." + std::to_string(i);
        closes += "TCPC." + std::to_string(i);
      }
      std::atomic<int> closed{0};
      t->parser.events.tcp_close = [&](std::string_view) { ++closed; };
      t->link->send(opens + "PING.");
      // Waits until the local server has accepted one connection per id, with the accepted count
      // as progress.
      bool all = wait_progress([&] { return echo.accepted() - accepted0 >= static_cast<size_t>(ids); },
                               [&] { return echo.accepted(); }, s.stall);
      if (all && t->link->ping(t->parser)) {
        std::this_thread::sleep_for(200ms);
        long after = t->client->rss_kib();
        // Example: growth of 2,000 KiB over 1,000 ids gives 2 KiB per id.
        per_id.tunnel.values.push_back(static_cast<double>(after - before) / ids);
      } else if (per_id.tunnel.failure.empty()) {
        per_id.tunnel.failure = "only " + std::to_string(echo.accepted() - accepted0) + " local connections opened";
      }
      // No LinkReader runs here, so the loop pumps the parser itself to see the close events,
      // sending a PING each round, for up to 5 s.
      t->link->send(closes + "PING.");
      Clock::time_point deadline = Clock::now() + 5s;
      while (closed < ids && Clock::now() < deadline) {
      t->link->pump(t->parser, 20ms);
      t->link->send("PING.");
    }
      // Cleared before `closed` goes out of scope at the end of the block.
      t->parser.events.tcp_close = nullptr;
    }
    {
      std::unique_ptr<Tunnel> t = open_tunnel(s, "TCP", echo.port());
      if (!t->link) {
        tcp_big.tunnel.failure = t->error;
        break;
      }
      // Sampling starts before the transfer. The transfer is one stream from id 1 of `big_bytes`.
      RssSampler sampler(*t->client);
      TcpRun r = tcp_tunnel_run(*t, 1, s.big_bytes, 1, s.stall);
      if (r.failure.empty()) tcp_big.tunnel.values.push_back(static_cast<double>(sampler.peak_kib()) / 1024.0);
      else tcp_big.tunnel.failure = r.failure;
    }
  }

  say("memory: %s\n", "HTTP");
  HttpServer server(2);
  for (int run = 0; run < s.memory_runs; ++run) {
    uint16_t inspector_port = 0;
    // Binding and closing a socket yields a loopback port for the client, which receives it
    // through the environment.
    int probe = bind_loopback(SOCK_STREAM, inspector_port);
    ::close(probe);
    std::unique_ptr<Tunnel> t =
        open_tunnel(s, "HTTP", server.port(), Output::File,
                    {{"VOSTRELIN_INSPECTOR_PORT", std::to_string(inspector_port)}}, "home-recording");
    if (!t->link) {
      idle_http.tunnel.failure = http_big.tunnel.failure = t->error;
      break;
    }
    std::this_thread::sleep_for(100ms);
    // Read after a 100 ms pause, with recording configured through the "home-recording" directory.
    idle_http.tunnel.values.push_back(static_cast<double>(t->client->rss_kib()) / 1024.0);
    if (http_big.tunnel.failure.empty()) {
      long peak = 0;
      std::string failure = http_big_response(*t, s.big_bytes, s.stall, peak);
      if (failure.empty()) http_big.tunnel.values.push_back(static_cast<double>(peak) / 1024.0);
      else http_big.tunnel.failure = failure;
    }
    // The client is stopped before its session files are removed.
    t->client->stop();
    // Session files of a large response are large; none is kept.
    std::error_code ec;
    // The error_code form reports failure through ec instead of throwing.
    std::filesystem::remove_all(s.work_dir + "/home-recording/.vostrelin", ec);
  }
}

// ---- HTTP input ----------------------------------------------------------------------

namespace {

// The rule frames of a session with one body rule, which holds request
// bodies back.
std::string body_rule_frames() {
  // One BODY rule as JSON.
  const std::string rule =
      R"({"type":"BODY","dataType":"PLAIN","action":"UPDATE","from":"cat","to":"tiger","applyToWebsocketUpgrade":false})";
  // Framed as "RULE.<len>.<json>", followed by an empty RULE frame.
  return "RULE." + std::to_string(rule.size()) + "." + rule + "RULE.0.";
}

struct FramingRun {
  // Milliseconds from the first send until the PING is answered, so the sending time is included.
  double pong_ms = 0;
  double cpu_s = 0;
  std::string failure;
};

// `ids` ids each sent `frames` frames of one blank line (allowed before a
// request line), round robin, then a PING: how long until its PONG, and
// the client's CPU meanwhile. An id's head is answered 431 once its blank
// lines pass the head bound; what comes after is dropped.
FramingRun blank_line_frames(Tunnel& t, int ids, int frames, std::chrono::milliseconds stall) {
  FramingRun out;
  // `round` holds one 2-byte "\r\n" MESG frame per id.
  std::string opens, round;
  for (int k = 1; k <= ids; ++k) {
    opens += "HTPO." + std::to_string(k);
    round += "MESG." + std::to_string(k) + ".2.\r\n";
  }
  // Up to 1,000 rounds per send. Example: 2,500 frames go out as 1,000, 1,000 and a 500-round
  // substring.
  const int rounds_per_send = 1000;
  std::string batch;
  for (int r = 0; r < rounds_per_send; ++r) batch += round;
  std::atomic<int> pongs{0};
  t.parser.events.pong = [&] { ++pongs; };
  LinkReader reader(*t.link, t.parser);
  double cpu0 = t.client->cpu_seconds();
  Clock::time_point t0 = Clock::now();
  bool sent = t.link->send(opens, stall);
  for (int done = 0; sent && done < frames; done += rounds_per_send) {
    int now = std::min(rounds_per_send, frames - done);
    sent = t.link->send(now == rounds_per_send ? std::string_view(batch)
                                               : std::string_view(batch).substr(0, round.size() * static_cast<size_t>(now)),
                        stall);
  }
  sent = sent && t.link->send("PING.", stall);
  // The PONG gets 60 s rather than stall, because it waits behind every frame sent before it.
  bool answered = sent && wait_progress([&] { return pongs.load() > 0; }, [&] { return pongs.load(); }, 60s);
  out.pong_ms = seconds(Clock::now() - t0) * 1000.0;
  // Client CPU over the whole send and wait, used as the single-id CPU figure.
  out.cpu_s = t.client->cpu_seconds() - cpu0;
  reader.stop();
  t.parser.events.pong = nullptr;
  if (!answered) out.failure = sent ? "no PONG" : "the client stopped taking frames";
  return out;
}

// `count` ids each sent a request whose body the body rules hold back,
// `bytes` of it in frames of 1 MB, the ids taking turns, the body never
// finished; or, with `heads`, a head of `bytes` that never ends. The peak
// resident size while they come and once the client has taken them all.
std::string held_requests(const Settings& s, int count, uint64_t bytes, bool heads, long& peak_kib) {
  // Opens its own tunnel, with the body rule sent and the inspector set off, to a local TCP
  // server.
  TcpEchoServer drain(false);
  std::unique_ptr<Tunnel> t = open_tunnel(s, "HTTP", drain.port(), Output::File, {{"VOSTRELIN_INSPECTOR", "off"}},
                                          "home", body_rule_frames());
  if (!t->link) return t->error;
  std::atomic<int> pongs{0};
  t->parser.events.pong = [&] { ++pongs; };
  RssSampler sampler(*t->client);
  LinkReader reader(*t->link, t->parser);
  const size_t piece = 1'000'000;
  // One piece of 1,000,000 filler bytes, cut shorter for the last round.
  const std::string filler(piece, heads ? 'p' : 'c');
  std::string starts;
  for (int k = 1; k <= count; ++k) {
    // A body's Content-Length is bytes + bytes/15, so it is never reached. Example: 15,000,000
    // sent against 16,000,000 declared. A head starts a header line and never gets its ending
    // blank line.
    std::string head = heads ? "GET /held HTTP/1.1\r\nX-Pad: "
                             : "POST /held HTTP/1.1\r\nContent-Length: " + std::to_string(bytes + bytes / 15) + "\r\n\r\n";
    starts += "HTPO." + std::to_string(k) + "MESG." + std::to_string(k) + "." + std::to_string(head.size()) + "." + head;
  }
  bool sent = t->link->send(starts, s.stall);
  // Each round sends one piece per id, so the ids take turns. Example: bytes of 65,000 give a
  // single round of 65,000 per id.
  for (uint64_t at = 0; sent && at < bytes; at += piece) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(piece, bytes - at));
    std::string round;
    for (int k = 1; k <= count; ++k) {
      round += "MESG." + std::to_string(k) + "." + std::to_string(n) + ".";
      round.append(filler, 0, n);
    }
    sent = t->link->send(round, s.stall);
  }
  sent = sent && t->link->send("PING.", s.stall);
  // The PONG shows the client has taken every frame sent before it.
  bool answered = sent && wait_progress([&] { return pongs.load() > 0; }, [&] { return pongs.load(); }, s.stall);
  // Sampling runs 300 ms past the PONG, so the peak covers memory held once everything has
  // arrived.
  std::this_thread::sleep_for(300ms);
  peak_kib = sampler.peak_kib();
  reader.stop();
  t->parser.events.pong = nullptr;
  if (!answered) return sent ? "no PONG" : "the client stopped taking frames";
  return {};
}

}  // namespace

// Each memory run measures PONG delay behind many one-line frames and one id's CPU for them, each
// on its own tunnel, then held bodies and unfinished heads through held_requests.
void run_http_input(const Settings& s, Report& report) {
  const std::string ids = std::to_string(s.line_ids) + " ids x " + std::to_string(s.line_frames);
  Row& pong = report.add("HTTP input", "PONG behind " + ids + " one-line frames", "ms");
  Row& cpu = report.add("HTTP input", "client CPU for one id's " + std::to_string(s.one_id_frames) + " one-line frames",
                        "CPU-s");
  const std::string mb = std::to_string(s.held_body_bytes / 1'000'000) + " MB";
  Row& bodies = report.add("HTTP input", "peak resident, " + std::to_string(s.held_bodies) + " held-back bodies of " + mb,
                           "MiB");
  Row& heads = report.add("HTTP input", "peak resident, " + std::to_string(s.held_heads) +
                                            " ids holding a 65,000-byte unfinished head",
                          "MiB");
  for (int run = 0; run < s.memory_runs; ++run) {
    say("HTTP input: %s\n", "one-line frames");
    TcpEchoServer drain(false);
    std::unique_ptr<Tunnel> t = open_tunnel(s, "HTTP", drain.port());
    if (!t->link) {
      pong.tunnel.failure = cpu.tunnel.failure = t->error;
      break;
    }
    FramingRun many = blank_line_frames(*t, s.line_ids, s.line_frames, s.stall);
    if (many.failure.empty()) pong.tunnel.values.push_back(many.pong_ms);
    else pong.tunnel.failure = many.failure;
    // A fresh tunnel, so the single-id CPU figure is not affected by the ids just used. Assigning
    // destroys the previous tunnel.
    t = open_tunnel(s, "HTTP", drain.port());
    if (!t->link) {
      cpu.tunnel.failure = t->error;
      break;
    }
    FramingRun one = blank_line_frames(*t, 1, s.one_id_frames, s.stall);
    if (one.failure.empty()) cpu.tunnel.values.push_back(one.cpu_s);
    else cpu.tunnel.failure = one.failure;
    // Closes this tunnel before held_requests opens its own.
    t.reset();

    say("HTTP input: %s\n", "held-back bodies");
    long peak = 0;
    std::string failure = held_requests(s, s.held_bodies, s.held_body_bytes, false, peak);
    if (failure.empty()) bodies.tunnel.values.push_back(static_cast<double>(peak) / 1024.0);
    else bodies.tunnel.failure = failure;
    say("HTTP input: %s\n", "unfinished heads");
    // Reuses `peak`, which held_requests overwrites only after a PONG. Each head is 65,000 bytes
    // and never ends.
    failure = held_requests(s, s.held_heads, 65'000, true, peak);
    if (failure.empty()) heads.tunnel.values.push_back(static_cast<double>(peak) / 1024.0);
    else heads.tunnel.failure = failure;
  }
}

}  // namespace vostrelin::bench
