/*
 * Keeps the client's own answers in the order of the responses, under one mutex: forward() queues
 * a request and charges its memory to the backlog, begin_answer() takes the oldest one and
 * releases that charge, and sent() decides, once a frame is out, whether an owed "100 Continue" or
 * a refused page goes now. end() closes it all, and closed_ records whether a page has already
 * closed the id.
 */
#include "http_proxy/exchange.h"

#include <utility>

namespace vostrelin::http_proxy {
namespace {

// What a request waiting for its answer takes.
size_t memory_of(const ForwardedRequest& request) {
  // Counts string capacities, not sizes, so the charge covers the memory actually held.
  return sizeof(ForwardedRequest) + request.record_id.capacity() + request.method.capacity() +
         request.path.capacity();
}

}  // namespace

Exchange::Forwarded Exchange::forward(ForwardedRequest request) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (over_) return Forwarded::Over;
  // When the charge finds no room, nothing changes and the request is not queued.
  if (!held_.set(held_.bytes() + memory_of(request))) return Forwarded::NoRoom;
  // Its body has come, so nobody waits for a "100 Continue" any more.
  continue_owed_ = false;
  waiting_.push_back(std::move(request));
  return Forwarded::Waiting;
}

bool Exchange::owe_continue() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (over_) return false;
  // Nothing is waiting or being relayed, so no response can come before it.
  if (waiting_.empty() && !answering_) return true;
  continue_owed_ = true;
  return false;
}

Exchange::Turn Exchange::refuse(RefusedRequest refused) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (over_) return Turn::Over;
  continue_owed_ = false;
  // Its page is the next thing the client sends, and it ends the answers.
  if (waiting_.empty() && !answering_) {
    over_ = true;
    closed_ = true;
    return Turn::Now;
  }
  refused_ = std::move(refused);
  return Turn::Later;
}

bool Exchange::begin_answer(std::optional<ForwardedRequest>& answered) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (over_) return false;
  answering_ = true;
  answered.reset();
  if (!waiting_.empty()) {
    held_.set(held_.bytes() - memory_of(waiting_.front()));
    answered = std::move(waiting_.front());
    waiting_.pop_front();
  }
  return true;
}

Exchange::Owed Exchange::sent(bool open) {
  std::lock_guard<std::mutex> guard(mutex_);
  Owed owed;
  answering_ = open;
  // A response is still open, the answers are over, or requests are still waiting: nothing is owed
  // yet.
  if (open || over_ || !waiting_.empty()) return owed;
  if (refused_) {
    over_ = true;
    closed_ = true;
    owed.refused = std::exchange(refused_, std::nullopt);
    return owed;
  }
  owed.continue_now = std::exchange(continue_owed_, false);
  return owed;
}

Exchange::Ending Exchange::end() {
  std::lock_guard<std::mutex> guard(mutex_);
  Ending ending;
  ending.closed = closed_;
  over_ = true;
  closed_ = true;
  ending.unanswered.assign(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  held_.set(0);
  if (refused_) {
    // Its page would be read as the answer to the first request unanswered.
    if (ending.unanswered.empty()) {
      ending.refused = std::move(refused_);
    } else {
      // It goes last, after every request forwarded before it.
      ending.unanswered.push_back(std::move(refused_->request));
    }
    refused_.reset();
  }
  continue_owed_ = false;
  answering_ = false;
  return ending;
}

}  // namespace vostrelin::http_proxy
