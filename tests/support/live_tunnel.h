// A tunnel session held open for a test: the program under test in any
// mode, the fake service's end of its session in the test's hands (frames
// sent as the test says, the client's frames gathered per id), and real
// local servers started by the test. The session lasts until the test ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/process.h"
#include "support/tunnel_frames.h"

namespace vostrelin::test {

// Frames seen from the client, gathered per id.
struct Seen {
  std::map<std::string, std::string> data;
  std::map<std::string, int> closes;  // "TCPC." or "HTPC."
  int pongs = 0;
  std::vector<std::string> order;  // described frames, as they came
};

// n bytes of a pattern that differs with the seed.
std::string pattern(size_t n, unsigned seed);

// The frames in order, less the PONGs, whose place among frames that follow
// a round trip through the local service is not fixed.
std::vector<std::string> without_pongs(std::vector<std::string> order);

// The records of a session file, per request id, each as its kind and
// fields in a line ("begin GET /", "end 200 12", ...): every session file
// under home, once they hold `ends` "end" records together, or what they
// hold when that does not come within the time-out.
std::map<std::string, std::vector<std::string>> read_session_records(const std::string& home, size_t ends,
                                                                     std::chrono::milliseconds timeout = 10s);

class LiveTunnel : public ::testing::Test {
 protected:
  LiveTunnel();
  ~LiveTunnel() override;

  // Starts the program in `mode` towards `local_port` and returns once its
  // session is forwarding; conn() is then the service's end. HTTP mode
  // records nothing unless `extra` names an inspector port. `rules` are the
  // JSON texts of the session's rules.
  void open(const std::string& mode, uint16_t local_port, Env extra = {}, std::vector<std::string> rules = {});

  FakeConnection& conn() { return *connection; }

  // Ends the program and the service, so that open() can start afresh.
  void end_session();

  // Reads the program's output until pred() holds, within the time-out.
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s);

  // Reads frames until `until(seen)` holds or the time-out passes.
  bool collect(Seen& seen, const std::function<bool(const Seen&)>& until, std::chrono::milliseconds timeout = 10s);

  // PING answered, with nothing else coming before the PONG.
  void expect_only_pong();

  TempDir dir;
  std::string bin = dir / "bin";
  std::string home = dir / "home";
  std::string program;
  std::unique_ptr<FakeService> service;
  std::unique_ptr<Process> process;
  std::unique_ptr<ClientFrames> frames;
  std::mutex mutex;
  std::condition_variable changed;
  FakeConnection* connection = nullptr;
  bool done = false;
};

}  // namespace vostrelin::test
