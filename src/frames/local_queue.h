// What the service sent for one local connection (or one local UDP socket)
// and the connection has not yet taken, in frame order, and the bounds that
// keep these bytes in check.
//
// The server reader is the only producer and the connection's own task the
// only consumer, so one slow local peer never holds up the reader while it
// has room: the reader queues and goes on with the next frame. A push is
// always kept; past a bound the reader then waits for room. There are two
// bounds: each connection's own, and the session's, over the bytes of all
// its connections together. The reader never gives up waiting by itself:
// each connection whose writing has stopped gives itself up once it has
// taken nothing for the stall limit while the reader waits for its room
// (local_io.h), which frees its bytes and ends the wait.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/runtime.h"

namespace vostrelin::frames {

// Bytes one local connection may have waiting before the reader waits for it.
inline constexpr size_t LOCAL_QUEUE_BYTES = size_t{16} << 20;
// Bytes all local connections of a session may have waiting together.
inline constexpr size_t SESSION_QUEUE_BYTES = size_t{128} << 20;

// Wakes one waiting task from any thread. The task waits on a timer of its
// own executor, which runs one handler at a time; a wake posts the timer's
// cancel there, where it cannot run before the wait has begun. A wake while
// the task is not waiting is kept for its next wait. A woken task looks
// again at whatever it waits for: a wake says only that something changed.
// The wait is an operation of its own, not a coroutine, so an idle task
// holds no frame for it.
class Waker {
 public:
  // Completes once woken, without error; with operation_aborted when the
  // waiting task has been stopped.
  template <class Token>
  auto wait(Token&& token) {
    auto initiation = [this](auto handler) { this->start(std::move(handler)); };
    return asio::async_initiate<Token, void(asio::error_code)>(initiation, token);
  }
  void wake();

 private:
  template <class Handler>
  void start(Handler handler);

  std::mutex mutex_;
  bool pending_ = false;
  bool waiting_ = false;
  bool woken_ = false;                         // the current wait ends by a wake
  std::shared_ptr<asio::steady_timer> timer_;  // made by the first wait
};

template <class Handler>
void Waker::start(Handler handler) {
  asio::any_io_executor executor = asio::get_associated_executor(handler);
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (pending_) {
      pending_ = false;
      asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(asio::error_code()); });
      return;
    }
    // Made on the waiter's own executor, where the posted cancel must run.
    if (!timer_ || timer_->get_executor() != executor) timer_ = std::make_shared<asio::steady_timer>(executor);
    waiting_ = true;
    woken_ = false;
    timer = timer_;
  }
  timer->expires_at(asio::steady_timer::time_point::max());
  // The task's stop cancels the timer's wait through the slot.
  auto slot = asio::get_associated_cancellation_slot(handler);
  timer->async_wait(asio::bind_cancellation_slot(
      slot, [this, timer, handler = std::move(handler)](asio::error_code) mutable {
        bool woken;
        {
          std::lock_guard<std::mutex> guard(mutex_);
          waiting_ = false;
          // Whatever woke it is looked at now, later wakes included.
          pending_ = false;
          woken = std::exchange(woken_, false);
        }
        std::move(handler)(woken ? asio::error_code() : asio::error_code(asio::error::operation_aborted));
      }));
}

// The bytes waiting in all the local queues of a session.
class Backlog {
 public:
  explicit Backlog(size_t bound = SESSION_QUEUE_BYTES) : bound_(bound) {}
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  size_t bytes() const { return bytes_.load(); }
  size_t bound() const { return bound_; }

 private:
  friend class LocalQueue;
  friend class BacklogCharge;
  void add(size_t n) { bytes_ += n; }
  // Adds n only when the count stays within the bound.
  bool try_add(size_t n);
  void release(size_t n);
  bool over() const { return bytes_.load() > bound_; }

  const size_t bound_;
  std::atomic<size_t> bytes_{0};
  // The reader waits for room (in one queue or in the session); whoever
  // frees bytes then wakes it.
  std::atomic<bool> reader_waits_{false};
  // ...because the session's bound is passed: every queue holding bytes
  // holds it up.
  std::atomic<bool> session_full_{false};
  Waker room_;
};

// Bytes the session holds for its local side outside any queue (a request
// head not yet whole, a body held back for the body rules), counted in the
// session's backlog for as long as the charge holds them. Never waits: a
// charge grows only when the bytes fit within the session's bound, and its
// holder decides what to do when they do not. Without a backlog every
// count fits.
class BacklogCharge {
 public:
  BacklogCharge() = default;
  explicit BacklogCharge(std::shared_ptr<Backlog> backlog) : backlog_(std::move(backlog)) {}
  BacklogCharge(BacklogCharge&& other) noexcept
      : backlog_(std::move(other.backlog_)), bytes_(std::exchange(other.bytes_, 0)) {}
  BacklogCharge& operator=(BacklogCharge&& other) noexcept {
    if (this != &other) {
      set(0);
      backlog_ = std::move(other.backlog_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~BacklogCharge() { set(0); }

  // Counts n bytes in all, in place of what it counted: always when that
  // is fewer; when more, only if the added bytes fit (false otherwise, and
  // the count stays as it was).
  bool set(size_t n);
  size_t bytes() const { return bytes_; }
  // The session's bound it counts against.
  size_t bound() const { return backlog_ ? backlog_->bound() : SIZE_MAX; }

 private:
  std::shared_ptr<Backlog> backlog_;
  size_t bytes_ = 0;
};

class LocalQueue {
 public:
  explicit LocalQueue(std::shared_ptr<Backlog> backlog, size_t bound = LOCAL_QUEUE_BYTES)
      : backlog_(std::move(backlog)), bound_(bound) {}
  ~LocalQueue();
  LocalQueue(const LocalQueue&) = delete;
  LocalQueue& operator=(const LocalQueue&) = delete;

  // Producer. Queues `bytes` (also empty ones: a datagram of length 0),
  // moving them out. False, and `bytes` left as they were, when the
  // consumer has gone.
  bool push(std::string& bytes);
  // Producer: this queue or the session is past its bound.
  bool over_bound() const;
  // Producer: waits while this queue or the session is past its bound and
  // the consumer is still there; returns at once otherwise, and when the
  // task is stopped.
  awaitable<void> wait_for_room();
  // Producer: nothing more will come. The consumer takes what is queued and
  // then sees the end.
  void close();

  // Consumer. Moves queued items, oldest first, into `out` (at most about
  // `max_bytes`, at least one item), waiting while there are none. False at
  // the end: closed and drained, abandoned, or the task stopped.
  awaitable<bool> take(std::vector<std::string>& out, size_t max_bytes);
  // Consumer: `n` bytes handed out by take() have been written.
  void written(size_t n);
  // Consumer: it has ended or given up; what is queued is dropped, later
  // pushes fail and a reader waiting for room here stops waiting.
  void abandon();
  // Consumer: the reader waits for room that this queue's bytes take.
  bool waited_for() const;

  // Bytes queued or handed out and not yet written.
  size_t waiting() const;

 private:
  const std::shared_ptr<Backlog> backlog_;
  const size_t bound_;
  mutable std::mutex mutex_;
  // Queued items from head_ on; an empty deque would already cost an
  // allocation for every idle connection.
  std::vector<std::string> items_;
  size_t head_ = 0;
  size_t bytes_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
  // The reader waits because this queue is past its own bound.
  std::atomic<bool> waited_{false};
  Waker consumer_;
};

// The producer's hold: dropping it closes the queue. Kept in a connection
// table's entry, so removing the entry ends the connection's input.
class QueueWriter {
 public:
  QueueWriter() = default;
  explicit QueueWriter(std::shared_ptr<LocalQueue> queue) : queue_(std::move(queue)) {}
  QueueWriter(QueueWriter&&) noexcept = default;
  QueueWriter& operator=(QueueWriter&& other) noexcept {
    if (this != &other) {
      release();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~QueueWriter() { release(); }

  const std::shared_ptr<LocalQueue>& queue() const { return queue_; }
  explicit operator bool() const { return queue_ != nullptr; }
  void release() {
    if (queue_) std::exchange(queue_, nullptr)->close();
  }

 private:
  std::shared_ptr<LocalQueue> queue_;
};

// The consumer's hold: dropping it abandons the queue.
class QueueReader {
 public:
  explicit QueueReader(std::shared_ptr<LocalQueue> queue) : queue_(std::move(queue)) {}
  QueueReader(QueueReader&&) noexcept = default;
  QueueReader& operator=(QueueReader&&) = delete;
  ~QueueReader() {
    if (queue_) queue_->abandon();
  }
  LocalQueue& operator*() const { return *queue_; }
  LocalQueue* operator->() const { return queue_.get(); }

 private:
  std::shared_ptr<LocalQueue> queue_;
};

}  // namespace vostrelin::frames
