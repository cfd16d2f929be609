#include "frames/local_queue.h"

#include <algorithm>

namespace vostrelin::frames {

void Waker::wake() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!waiting_) {
    pending_ = true;
    return;
  }
  waiting_ = false;
  woken_ = true;
  asio::post(timer_->get_executor(), [timer = timer_] { timer->cancel(); });
}

void Backlog::release(size_t n) {
  bytes_ -= n;
  if (reader_waits_.load()) room_.wake();
}

bool Backlog::try_add(size_t n) {
  size_t now = bytes_.load();
  do {
    if (now > bound_ || n > bound_ - now) return false;
  } while (!bytes_.compare_exchange_weak(now, now + n));
  return true;
}

bool BacklogCharge::set(size_t n) {
  if (n > bytes_) {
    if (backlog_ && !backlog_->try_add(n - bytes_)) return false;
  } else if (n < bytes_ && backlog_) {
    backlog_->release(bytes_ - n);
  }
  bytes_ = n;
  return true;
}

LocalQueue::~LocalQueue() {
  // Never consumed (the task was never started): its bytes leave the
  // session's count with it.
  if (bytes_ > 0) backlog_->release(bytes_);
}

bool LocalQueue::push(std::string& bytes) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (abandoned_) return false;
    bytes_ += bytes.size();
    // Taken items leave the front in bulk, so the vector keeps no long
    // run of them while the consumer never quite catches up.
    if (head_ > 64 && head_ * 2 > items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    was_empty = head_ == items_.size();
    backlog_->add(bytes.size());
    items_.push_back(std::move(bytes));
  }
  // A consumer with items still in hand takes again without waiting.
  if (was_empty) consumer_.wake();
  return true;
}

bool LocalQueue::over_bound() const {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (abandoned_) return false;
    if (bytes_ > bound_) return true;
  }
  return backlog_->over();
}

awaitable<void> LocalQueue::wait_for_room() {
  Backlog& backlog = *backlog_;
  for (;;) {
    // Said before looking, so that bytes freed after the look wake the wait.
    backlog.reader_waits_.store(true);
    bool mine = false;
    bool session = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!abandoned_) {
        mine = bytes_ > bound_;
        session = backlog.over();
      }
    }
    waited_.store(mine);
    backlog.session_full_.store(session);
    if (!mine && !session) break;
    auto [stopped] = co_await backlog.room_.wait(as_tuple_awaitable);
    if (stopped) break;
  }
  waited_.store(false);
  backlog.session_full_.store(false);
  backlog.reader_waits_.store(false);
}

void LocalQueue::close() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
  }
  consumer_.wake();
}

awaitable<bool> LocalQueue::take(std::vector<std::string>& out, size_t max_bytes) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (head_ < items_.size()) {
        size_t taken = 0;
        do {
          taken += items_[head_].size();
          out.push_back(std::move(items_[head_]));
          ++head_;
        } while (head_ < items_.size() && taken + items_[head_].size() <= max_bytes);
        if (head_ == items_.size()) {
          items_.clear();
          head_ = 0;
        }
        co_return true;
      }
      if (closed_ || abandoned_) co_return false;
    }
    auto [stopped] = co_await consumer_.wait(as_tuple_awaitable);
    if (stopped) co_return false;
  }
}

void LocalQueue::written(size_t n) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    n = std::min(n, bytes_);
    bytes_ -= n;
  }
  backlog_->release(n);
}

void LocalQueue::abandon() {
  size_t freed;
  std::vector<std::string> dropped;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    abandoned_ = true;
    dropped.swap(items_);
    head_ = 0;
    freed = std::exchange(bytes_, 0);
  }
  // Also with nothing freed: a reader waiting here stops waiting.
  backlog_->release(freed);
}

bool LocalQueue::waited_for() const {
  if (waited_.load()) return true;
  return backlog_->session_full_.load() && waiting() > 0;
}

size_t LocalQueue::waiting() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return bytes_;
}

}  // namespace vostrelin::frames
