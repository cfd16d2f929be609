/*
 * A gtest fixture that runs the program against a FakeService. The service's handler plays the
 * handshake, then hands the first session's connection to the test through mutex and changed, and
 * blocks until end_session sets done. The test sends on conn() and reads client frames through
 * frames, with collect or pump_until keeping the program's output drained. Free helpers make
 * seeded byte patterns, drop PONGs from frame orders and read session record files.
 */
#include "support/live_tunnel.h"

#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/base64.h"
#include "support/http_traffic.h"

namespace vostrelin::test {

using Clock = std::chrono::steady_clock;

// A linear congruential stream that keeps the top byte of each step, so the same n and seed always
// give the same bytes.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Removes every PONG, not just the first.
std::vector<std::string> without_pongs(std::vector<std::string> order) {
  std::erase(order, std::string("PONG"));
  return order;
}

std::map<std::string, std::vector<std::string>> read_session_records(const std::string& home, size_t ends,
                                                                     std::chrono::milliseconds timeout) {
  std::map<std::string, std::vector<std::string>> records;
  Clock::time_point deadline = Clock::now() + timeout;
  // Each pass rereads every file and rebuilds records from scratch. Only lines ending in a newline
  // are parsed, so a record still being written waits for a later pass. A missing directory sets
  // ec and yields no files.
  for (;;) {
    records.clear();
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(home + "/.vostrelin/sessions", ec)) {
      text += read_file(entry.path().string());
    }
    size_t seen = 0;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      nlohmann::json r = nlohmann::json::parse(text.substr(start, end - start));
      std::string t = r["t"];
      if (t == "session") continue;
      std::string line = t;
      if (r.contains("method")) line += " " + r["method"].get<std::string>() + " " + r["path"].get<std::string>();
      if (r.contains("kind")) line += " " + r["kind"].get<std::string>();
      if (r.contains("status")) line += " " + std::to_string(r["status"].get<int>());
      if (r.contains("total")) line += " " + std::to_string(r["total"].get<uint64_t>());
      // A b64 field that does not decode shows as "?".
      if (r.contains("b64")) line += " " + base64_decode(r["b64"].get<std::string>()).value_or("?");
      records[r["req"].get<std::string>()].push_back(line);
      if (t == "end") ++seen;
    }
    // At the deadline it returns what was read, even short of ends.
    if (seen >= ends || Clock::now() > deadline) return records;
    std::this_thread::sleep_for(5ms);
  }
}

LiveTunnel::LiveTunnel() {
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(home);
  program = install_program(bin);
  write_file(home + "/vostrelin.key", "token-123\n");
}

LiveTunnel::~LiveTunnel() { end_session(); }

void LiveTunnel::end_session() {
  {
    // Setting done under the lock and notifying lets the service handler, parked in its wait,
    // return before the program is stopped.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  if (process && process->running()) {
    process->signal(SIGINT);
    process->wait(10s);
  }
  // frames was built on the connection, so it goes before the service. done is cleared for the
  // next open().
  frames.reset();
  service.reset();
  connection = nullptr;
  done = false;
}

void LiveTunnel::open(const std::string& mode, uint16_t local_port, Env extra, std::vector<std::string> rules) {
  HandshakeScript handshake;
  handshake.rule_writes.clear();
  for (const std::string& json : rules) handshake.rule_writes.push_back(rule_frame(json));
  // The rule frames are followed by an empty "RULE.0." frame.
  handshake.rule_writes.push_back("RULE.0.");
  service = std::make_unique<FakeService>([this, handshake](FakeConnection& c) {
    if (!play_handshake(c, handshake).completed) return;
    std::unique_lock<std::mutex> lock(mutex);
    if (connection != nullptr) return;  // only the first session is played
    connection = &c;
    changed.notify_all();
    // The handler does not return until end_session sets done or 120 s pass, so the connection
    // stays with the test.
    changed.wait_for(lock, 120s, [&] { return done; });
  });
  Env env{{"HOME", home},
          {"PATH", "/usr/bin:/bin"},
          {"VOSTRELIN_TEST_SERVICE_PORT", service->port_text()},
          {"VOSTRELIN_TEST_SECOND_MS", "10000"}};
  // HTTP mode turns the inspector off unless extra names its port. Entries in extra then override
  // the fixed ones.
  if (mode == "HTTP" && !extra.count("VOSTRELIN_INSPECTOR_PORT")) env["VOSTRELIN_INSPECTOR"] = "off";
  for (auto& [k, v] : extra) env[k] = v;
  process = std::make_unique<Process>(std::vector<std::string>{program, mode, std::to_string(local_port)}, env);
  std::unique_lock<std::mutex> lock(mutex);
  // On failure ASSERT_TRUE returns from open() and shows the program's stderr, so frames is never
  // made.
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return connection != nullptr; })) << process->err();
  frames = std::make_unique<ClientFrames>(*connection);
  // The last line the mode prints before it forwards.
  const std::string ready = mode == "HTTP" ? " (правил: " + std::to_string(rules.size()) + ")\n" : "Принято байт: 0\n";
  ASSERT_TRUE(process->wait_for_stdout(ready, 10s)) << process->out() << process->err();
}

bool LiveTunnel::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    // wait_for_stderr serves as a pause of up to 20 ms between checks of pred.
    process->wait_for_stderr("\x01", 20ms);
  }
  return true;
}

bool LiveTunnel::collect(Seen& seen, const std::function<bool(const Seen&)>& until,
                         std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (!until(seen)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // The program blocks on a full output pipe: take its output in often.
    process->drain();
    // Each wait for a frame lasts at most 5 ms, so drain() runs often.
    std::optional<ClientFrame> f = frames->next(std::min(left, std::chrono::milliseconds(5)));
    if (!f) continue;
    // order stops growing at 1000 entries, while data, closes and pongs keep counting.
    if (seen.order.size() < 1000) seen.order.push_back(describe(*f));
    if (f->tag == "MESG") seen.data[f->id] += f->payload;
    else if (f->tag == "TCPC" || f->tag == "HTPC") ++seen.closes[f->id];
    else if (f->tag == "PONG") ++seen.pongs;
  }
  return true;
}

void LiveTunnel::expect_only_pong() {
  // PING and "." go as separate sends. The next frame within 5 s must be the PONG.
  conn().send_now("PING");
  conn().send_now(".");
  std::optional<ClientFrame> f = frames->next(5s);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(describe(*f), "PONG");
}

}  // namespace vostrelin::test
