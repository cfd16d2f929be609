// The requests of one id on their way to its local connection and their
// answers on the way back. A public connection's keep-alive requests share
// an id; the local service answers them in order on the one connection, so
// each response read from it answers the oldest request that has none yet.
//
// The server reader forwards requests (and hands over the answers the
// client owes itself: a "100 Continue" for a body it holds back, the page
// of a request it refuses); the id's task reads the responses and
// takes the requests from here as they are answered. Whatever the client
// sends under the id itself comes in the responses' order: an owed answer
// waits until every request before it is answered, and is sent by the task
// as the last response ends, or by the server reader when nothing is
// waiting or being relayed. A mutex guards the little state; nobody waits
// on it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frames/local_queue.h"

namespace vostrelin::http_proxy {

// A request read from an id, as its answer is told: the trace line and
// the records.
struct ForwardedRequest {
  std::string record_id;  // its id in the records: the id, then "<id>.2", "<id>.3"… for later ones
  std::string method;
  std::string path;
  // It asks for an upgrade: whatever the local service sends from its
  // answer on belongs to it.
  bool takes_rest = false;
};

// A request the client answers itself with its own page.
struct RefusedRequest {
  ForwardedRequest request;
  uint16_t status = 0;
};

class Exchange {
 public:
  // The requests waiting for their answers count against the session's
  // bound for bytes waiting for the local side: a public client that
  // sends requests faster than the local service answers them holds them.
  explicit Exchange(std::shared_ptr<frames::Backlog> backlog = nullptr) : held_(std::move(backlog)) {}

  // Server reader: the request goes to the local connection; its bytes
  // follow.
  enum class Forwarded {
    Waiting,  // it waits for its answer
    NoRoom,   // the session has no room to keep it waiting: it is not forwarded
    Over,     // the answers are over (the local connection has ended): nothing will answer it
  };
  Forwarded forward(ForwardedRequest request);

  // Server reader: the request being held back is owed "100 Continue".
  // True when the caller is to send it now; otherwise it goes out once the
  // requests before it are answered, or never when the answers end first.
  bool owe_continue();

  // Server reader: the request is refused, and nothing after it is read.
  enum class Turn {
    Now,    // nothing is waiting: the caller answers it, and the answers are over
    Later,  // it is answered after the requests before it
    Over,   // the answers are over: nothing will answer it
  };
  Turn refuse(RefusedRequest refused);

  // Task: a response begins (or bytes come while no request waits for its
  // answer): the request it answers, if any. Until sent() says the frame
  // holding its end has gone out, nothing the client owes goes before it.
  // False when the answers are over: the bytes are dropped.
  bool begin_answer(std::optional<ForwardedRequest>& answered);

  // What the client owes once the responses relayed so far have gone out.
  struct Owed {
    bool continue_now = false;
    std::optional<RefusedRequest> refused;  // its page ends the answers
  };
  // Task: the frame of the last read has gone out; `open` when a response
  // is still under way.
  Owed sent(bool open);

  // Task: the local connection has ended (or never came): the answers are
  // over. Hands over the requests forwarded and never answered, in order,
  // and a refused request whose turn has come (with nothing unanswered
  // before it) or that nothing will answer now (then in `unanswered` too).
  struct Ending {
    std::vector<ForwardedRequest> unanswered;
    std::optional<RefusedRequest> refused;
    // The server reader has answered and closed the id already.
    bool closed = false;
  };
  Ending end();

 private:
  std::mutex mutex_;
  std::deque<ForwardedRequest> waiting_;
  frames::BacklogCharge held_;  // the memory of the requests waiting
  bool answering_ = false;
  bool over_ = false;
  bool closed_ = false;
  bool continue_owed_ = false;
  std::optional<RefusedRequest> refused_;
};

}  // namespace vostrelin::http_proxy
