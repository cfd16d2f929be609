/*
 * Starts a client process against a local control listener and waits for its session, for
 * benchmarking. open_tunnel writes a key file into a per-name home directory, launches the client
 * at the listener's port, accepts one session and confirms it with a PING.
 */
#include "tunnel.h"

#include <charconv>
#include <filesystem>
#include <fstream>

namespace vostrelin::bench {

std::string home_dir(const Settings& s, const std::string& name) {
  std::string home = s.work_dir + "/" + name;
  std::filesystem::create_directories(home);
  std::ofstream(home + "/vostrelin.key") << "bench-token\n";
  return home;
}

// Never returns null; on failure link is empty and error is set, with up to 300 characters of the
// client's error text appended when there is any.
std::unique_ptr<Tunnel> open_tunnel(const Settings& s, const std::string& mode, uint16_t local_port, Output output,
                                    std::map<std::string, std::string> env, const std::string& home_name,
                                    std::string_view rules) {
  auto t = std::make_unique<Tunnel>();
  if (!t->listener.ok()) {
    t->error = "no control listener";
    return t;
  }
  std::string home = home_dir(s, home_name);
  t->client = std::make_unique<ClientProcess>(s.program, mode, local_port, t->listener.port(), home, output, env);
  t->link = t->listener.accept_session("bench.tunnel.example", 10s, t->error, rules);
  if (t->link && !t->link->ping(t->parser)) {
    t->error = "no answer to PING after the handshake";
    t->link.reset();
  }
  if (!t->link) {
    std::string err = t->client->error_text();
    if (!err.empty()) t->error += " (client: " + err.substr(0, 300) + ")";
  }
  return t;
}

// Returns -1 unless the whole id is a decimal integer; "12" with first 10 gives 2.
int id_index(std::string_view id, int first) {
  int n = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || p != id.data() + id.size()) return -1;
  return n - first;
}

// Repeats a through z, so index 27 holds 'b'.
std::string payload_pattern(size_t n) {
  std::string p(n, '\0');
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>('a' + i % 26);
  return p;
}

}  // namespace vostrelin::bench
