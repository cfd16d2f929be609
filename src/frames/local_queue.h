// What the service sent for one local connection (or one local UDP socket)
// and the connection has not yet taken, in frame order, and the bound that
// keeps these bytes in check: the session's, over the bytes of all its
// connections together.
//
// The server reader is the only producer and the connection's own task the
// only consumer. A push is always kept, and while the session's queues have
// room the reader goes on with the next frame: a slow local service waits
// in memory, not in front of every other connection and every PING. Past
// its share (LOCAL_QUEUE_BYTES) a connection makes the reader wait for it
// only while its local service keeps up with PACE_RATE, which costs the
// others nothing and keeps a fast transfer from holding more memory than
// that; a slower one's queue grows into the session's room instead. Only
// once the queues are full does the reader wait regardless. While it
// waits, the local services
// holding queued bytes must together take at least LOCAL_TAKE_RATE: over a
// judging window in which they take less, the tunnel is being held, and the
// connections that took the least are given up (their queued bytes
// dropped) until the queues have room again. Time in which the service
// itself takes nothing from the tunnel is nobody's fault here and is left
// out. What a local side has taken is what its local service has read: the
// bytes written to its socket, less what our kernel has not sent yet and
// what waits unread in the local service's receive queue (UnreadProbe,
// local_io.h), so that the bytes the kernels hold for a local service that
// reads nothing never count as taken.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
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

// The least the local services holding queued bytes must take together,
// in bytes a second, while the tunnel waits for room in full queues.
inline constexpr size_t LOCAL_TAKE_RATE = size_t{1} << 20;
// A connection's share: what it may have waiting before the reader paces
// itself to its local service.
inline constexpr size_t LOCAL_QUEUE_BYTES = size_t{16} << 20;
// The least a local service must take, in bytes a second, for the reader to
// wait for it past its share.
inline constexpr size_t PACE_RATE = size_t{16} << 20;

// Wakes one waiting task from any thread. The task waits on a timer of its
// own executor, which runs one handler at a time; a wake posts the timer's
// cancel there, where it cannot run before the wait has begun, and where it
// cancels only the wait it was meant for (one that has ended meanwhile, by
// the task's stop or as the loser of a race, leaves a later wait alone). A
// wake while the task is not waiting is kept for its next wait. A woken
// task looks again at whatever it waits for: a wake says only that
// something changed. The wait is an operation of its own, not a coroutine,
// so an idle task holds no frame for it.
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

  // The timer, and which wait is on it: touched on the waiter's executor.
  struct Timer {
    explicit Timer(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    uint64_t wait = 0;
  };

  std::mutex mutex_;
  bool pending_ = false;
  bool waiting_ = false;
  bool woken_ = false;             // the current wait ends by a wake
  uint64_t waits_ = 0;             // the number of the current (or last) wait
  std::shared_ptr<Timer> timer_;  // made by the first wait
};

template <class Handler>
void Waker::start(Handler handler) {
  asio::any_io_executor executor = asio::get_associated_executor(handler);
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (pending_) {
      pending_ = false;
      asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(asio::error_code()); });
      return;
    }
    // Made on the waiter's own executor, where the posted cancel must run.
    if (!timer_ || timer_->timer.get_executor() != executor) timer_ = std::make_shared<Timer>(executor);
    waiting_ = true;
    woken_ = false;
    timer = timer_;
    timer->wait = ++waits_;
  }
  timer->timer.expires_at(asio::steady_timer::time_point::max());
  // The task's stop cancels the timer's wait through the slot.
  auto slot = asio::get_associated_cancellation_slot(handler);
  timer->timer.async_wait(asio::bind_cancellation_slot(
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

// How the service takes what the tunnel writes to it, as the server writer
// sees it: while a write has waited a while with nothing taken, the tunnel
// is held by the service itself, and no local connection is judged.
class ServiceIntake {
 public:
  // The server writer: a write to the service has begun, or the service
  // has taken part of one.
  void moving();
  // The server writer: no write waits.
  void idle() { since_ns_.store(0, std::memory_order_relaxed); }
  // True when a write has waited at least `still` with nothing taken.
  bool stopped(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration still) const;

 private:
  std::atomic<int64_t> since_ns_{0};  // the write's last step; 0 when none waits
};

class LocalQueue;
class UnreadProbe;

// The bytes held for the local side in a session, against its bound, and
// the judge of the local services while the reader waits for room.
class Backlog : public std::enable_shared_from_this<Backlog> {
 public:
  // The built-in bound and judging window (session_queue_bytes(),
  // local_take_window()).
  Backlog();
  Backlog(size_t bound, std::chrono::milliseconds window);
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  size_t bytes() const { return bytes_.load(); }
  size_t bound() const { return bound_; }
  // More than the bound is held: the reader waits for room.
  bool full() const { return bytes_.load() > bound_; }

  // The server reader, after a push: waits while the queues are full,
  // judging the local services as it waits. Returns at once when they are
  // not, and when the task is stopped. One reader per session.
  awaitable<void> wait_for_room();

  ServiceIntake& intake() { return intake_; }

 private:
  friend class LocalQueue;
  friend class BacklogCharge;
  using Clock = std::chrono::steady_clock;

  void add(size_t n) { bytes_ += n; }
  // Adds n only when the count stays within the bound.
  bool try_add(size_t n);
  void release(size_t n);
  // The reader's wait for freed bytes, woken at `deadline` at the latest
  // (or earlier, by an alarm set for an earlier wait); false when the task
  // is stopped.
  awaitable<bool> wake_or(Clock::time_point deadline);
  void enlist(LocalQueue* queue);
  void delist(LocalQueue* queue);
  // A new judging window from `now`, each queue's take counted from here.
  void start_window(Clock::time_point now);
  // Once the window is old enough: when the local services took too little
  // in it, gives up the ones that took the least until there is room.
  void judge(Clock::time_point now);

  const size_t bound_;
  const std::chrono::milliseconds window_;
  std::atomic<size_t> bytes_{0};
  // The reader waits for room; whoever frees bytes then wakes it.
  std::atomic<bool> reader_waits_{false};
  Waker room_;
  // Wakes the reader at the deadline of its wait. Set again only once it
  // has gone off, or for an earlier deadline: a wait for each frame would
  // otherwise set a timer for each frame. The reader's own.
  std::unique_ptr<asio::steady_timer> alarm_;
  std::atomic<bool> alarm_set_{false};
  ServiceIntake intake_;

  // Every queue of the session, for the judge.
  std::mutex queues_mutex_;
  LocalQueue* first_ = nullptr;
  // The reader's own, kept across its waits.
  Clock::time_point window_start_{};
  Clock::time_point last_wait_end_{};
  bool waited_ = false;
};

// What take() hands the consumer.
enum class Take {
  Items,    // the next items are in `out`
  End,      // the producer closed the queue and all of it was taken: the input is complete
  GivenUp,  // the tunnel gave the connection up; what was queued is dropped
  Stopped,  // the task was stopped, or the consumer had abandoned the queue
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
  explicit LocalQueue(std::shared_ptr<Backlog> backlog, size_t share = LOCAL_QUEUE_BYTES);
  ~LocalQueue();
  LocalQueue(const LocalQueue&) = delete;
  LocalQueue& operator=(const LocalQueue&) = delete;

  // Producer. Queues `bytes` (also empty ones: a datagram of length 0),
  // moving them out. False, and `bytes` left as they were, when the
  // consumer has gone or the connection has been given up.
  bool push(std::string& bytes);
  // Producer: the session's queues are full, or this one is past its share
  // and its local service has kept up; and this one still takes bytes.
  bool over_bound();
  // Producer: waits while the session's queues are full
  // (Backlog::wait_for_room); past its share, while its local service
  // keeps up with PACE_RATE, for a quarter of a second at most.
  awaitable<void> wait_for_room();
  // Producer: nothing more will come. The consumer takes what is queued and
  // then sees the end.
  void close();

  // Consumer. Moves queued items, oldest first, into `out` (at most about
  // `max_bytes`, at least one item), waiting while there are none.
  awaitable<Take> take(std::vector<std::string>& out, size_t max_bytes);
  // Consumer: `n` bytes handed out by take() have been written.
  void written(size_t n);
  // Consumer: completes with true once the tunnel has given the connection
  // up; with false when the wait is stopped first.
  awaitable<bool> until_given_up();
  bool given_up() const;
  // Consumer: it has ended or given up; what is queued is dropped, later
  // pushes fail and a reader waiting for room stops waiting.
  void abandon();
  // Consumer: the queue's bytes go to the connected TCP socket `fd`, whose
  // local side the judge looks at to learn what it has read. Forgotten
  // (-1) before the socket is closed.
  void watch_socket(int fd);

  // Bytes queued or handed out and not yet written.
  size_t waiting() const;

 private:
  friend class Backlog;

  // What the local side has read so far, as far as can be told. Called by
  // the judge, with mutex_ held.
  uint64_t taken_locked(UnreadProbe& probe);
  // The judge's verdict: drops what is queued, later pushes fail, the
  // consumer learns it. The bytes freed, to release.
  size_t give_up_locked();

  const std::shared_ptr<Backlog> backlog_;
  const size_t share_;
  // The reader's own: its local service fell behind while the reader waited
  // for it past its share, which it does not again until the queue is back
  // within it; how long it waited there lately, and what was taken meanwhile.
  bool overflowing_ = false;
  std::chrono::steady_clock::duration paced_for_{};
  uint64_t paced_taken_ = 0;
  mutable std::mutex mutex_;
  // Queued items from head_ on; an empty deque would already cost an
  // allocation for every idle connection.
  std::vector<std::string> items_;
  size_t head_ = 0;
  size_t bytes_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
  bool given_up_ = false;
  Waker consumer_;
  // For the judge: bytes written, the socket they went to, what the local
  // side had read when last looked at.
  std::atomic<uint64_t> written_{0};
  int fd_ = -1;
  uint64_t taken_ = 0;
  // The judge's, under the backlog's queues_mutex_: what had been taken
  // when the window began, and the list of the session's queues.
  uint64_t taken_at_window_ = 0;
  LocalQueue* prev_ = nullptr;
  LocalQueue* next_ = nullptr;
};

// The producer's hold, kept in a connection table's entry: dropping it
// closes the queue, so removing the entry ends the connection's input.
class QueueProducer {
 public:
  QueueProducer() = default;
  explicit QueueProducer(std::shared_ptr<LocalQueue> queue) : queue_(std::move(queue)) {}
  QueueProducer(QueueProducer&&) noexcept = default;
  QueueProducer& operator=(QueueProducer&& other) noexcept {
    if (this != &other) {
      release();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~QueueProducer() { release(); }

  const std::shared_ptr<LocalQueue>& queue() const { return queue_; }
  explicit operator bool() const { return queue_ != nullptr; }
  void release() {
    if (queue_) std::exchange(queue_, nullptr)->close();
  }

 private:
  std::shared_ptr<LocalQueue> queue_;
};

// The consumer's hold, kept by the connection's task: dropping it abandons
// the queue.
class QueueConsumer {
 public:
  explicit QueueConsumer(std::shared_ptr<LocalQueue> queue) : queue_(std::move(queue)) {}
  QueueConsumer(QueueConsumer&&) noexcept = default;
  QueueConsumer& operator=(QueueConsumer&&) = delete;
  ~QueueConsumer() {
    if (queue_) queue_->abandon();
  }
  LocalQueue& operator*() const { return *queue_; }
  LocalQueue* operator->() const { return queue_.get(); }

 private:
  std::shared_ptr<LocalQueue> queue_;
};

}  // namespace vostrelin::frames
