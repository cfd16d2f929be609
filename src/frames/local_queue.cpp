#include "frames/local_queue.h"

#include <algorithm>

#include "frames/local_io.h"
#include "support/build_settings.h"

namespace vostrelin::frames {
namespace {

using Clock = std::chrono::steady_clock;

// How much of the reader's waiting for one connection past its share is
// looked at to tell its pace; and the longest one such wait may take.
constexpr Clock::duration PACE_SAMPLE = std::chrono::milliseconds(100);
constexpr Clock::duration PACE_WAIT = std::chrono::milliseconds(250);

int64_t ns_of(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void Waker::wake() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!waiting_) {
    pending_ = true;
    return;
  }
  waiting_ = false;
  woken_ = true;
  asio::post(timer_->timer.get_executor(), [timer = timer_, wait = waits_] {
    if (timer->wait == wait) timer->timer.cancel();
  });
}

void ServiceIntake::moving() {
  // Never 0, which means that no write waits.
  since_ns_.store(std::max<int64_t>(ns_of(Clock::now()), 1), std::memory_order_relaxed);
}

bool ServiceIntake::stopped(Clock::time_point now, Clock::duration still) const {
  int64_t since = since_ns_.load(std::memory_order_relaxed);
  return since != 0 && ns_of(now) - since >= std::chrono::duration_cast<std::chrono::nanoseconds>(still).count();
}

Backlog::Backlog() : Backlog(session_queue_bytes(), local_take_window()) {}

Backlog::Backlog(size_t bound, std::chrono::milliseconds window) : bound_(bound), window_(window) {}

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

void Backlog::enlist(LocalQueue* queue) {
  std::lock_guard<std::mutex> guard(queues_mutex_);
  queue->next_ = first_;
  if (first_ != nullptr) first_->prev_ = queue;
  first_ = queue;
  // It has taken nothing yet; its take in the current window counts from 0.
}

void Backlog::delist(LocalQueue* queue) {
  std::lock_guard<std::mutex> guard(queues_mutex_);
  if (queue->prev_ != nullptr) queue->prev_->next_ = queue->next_;
  else first_ = queue->next_;
  if (queue->next_ != nullptr) queue->next_->prev_ = queue->prev_;
}

void Backlog::start_window(Clock::time_point now) {
  std::lock_guard<std::mutex> guard(queues_mutex_);
  UnreadProbe probe;
  for (LocalQueue* q = first_; q != nullptr; q = q->next_) {
    std::lock_guard<std::mutex> queue_guard(q->mutex_);
    q->taken_at_window_ = q->taken_locked(probe);
  }
  window_start_ = now;
}

void Backlog::judge(Clock::time_point now) {
  if (now - window_start_ < window_) return;
  struct Holder {
    LocalQueue* queue;
    uint64_t taken;
    size_t held;
  };
  std::lock_guard<std::mutex> guard(queues_mutex_);
  UnreadProbe probe;
  std::vector<Holder> holders;
  uint64_t taken = 0;
  for (LocalQueue* q = first_; q != nullptr; q = q->next_) {
    std::lock_guard<std::mutex> queue_guard(q->mutex_);
    uint64_t took = q->taken_locked(probe) - q->taken_at_window_;
    taken += took;
    if (q->bytes_ > 0 && !q->abandoned_) holders.push_back({q, took, q->bytes_});
  }
  const double seconds = std::chrono::duration<double>(now - window_start_).count();
  if (static_cast<double>(taken) >= static_cast<double>(LOCAL_TAKE_RATE) * seconds) {
    // They keep the tunnel moving: a new window, judged afresh. (Under the
    // lock already held: the bases are taken from the same looks.)
    for (LocalQueue* q = first_; q != nullptr; q = q->next_) {
      std::lock_guard<std::mutex> queue_guard(q->mutex_);
      q->taken_at_window_ = q->taken_;
    }
    window_start_ = now;
    return;
  }
  // The tunnel is held. The ones that took the least go first, among equals
  // the ones holding the most, until there is room. The window stays: the
  // next wait judges the rest at once.
  std::sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) {
    return a.taken != b.taken ? a.taken < b.taken : a.held > b.held;
  });
  for (const Holder& h : holders) {
    if (!full()) break;
    size_t freed;
    {
      std::lock_guard<std::mutex> queue_guard(h.queue->mutex_);
      freed = h.queue->give_up_locked();
    }
    h.queue->consumer_.wake();
    release(freed);
  }
}

awaitable<bool> Backlog::wake_or(Clock::time_point deadline) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Made on the reader's executor, where its handler runs.
  if (!alarm_ || alarm_->get_executor() != executor) {
    alarm_ = std::make_unique<asio::steady_timer>(executor);
    alarm_set_ = false;
  }
  if (!alarm_set_ || alarm_->expiry() > deadline) {
    // Setting it again ends the wait for the later time; that handler sees
    // the cancel and leaves it set.
    alarm_->expires_at(deadline);
    alarm_set_ = true;
    alarm_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return;
      self->alarm_set_ = false;
      self->room_.wake();
    });
  }
  auto [stopped] = co_await room_.wait(as_tuple_awaitable);
  co_return !stopped;
}

awaitable<void> Backlog::wait_for_room() {
  if (!full()) co_return;
  // Looked at often enough that a window's end is seen soon.
  const Clock::duration tick = std::max<Clock::duration>(window_ / 20, std::chrono::milliseconds(10));
  Clock::time_point now = Clock::now();
  // A wait that comes after the tunnel went a whole window without one is
  // judged from its start.
  if (!waited_ || now - last_wait_end_ >= window_) start_window(now);
  waited_ = true;
  for (;;) {
    // Said before looking, so that bytes freed after the look wake the wait.
    reader_waits_.store(true);
    if (!full()) break;
    now = Clock::now();
    if (intake_.stopped(now, window_ / 5)) {
      // The service takes nothing from the tunnel: the wait is its doing.
      window_start_ = now;
    } else {
      judge(now);
    }
    if (!full()) break;
    if (!co_await wake_or(now + tick)) break;
  }
  reader_waits_.store(false);
  last_wait_end_ = Clock::now();
}

LocalQueue::LocalQueue(std::shared_ptr<Backlog> backlog, size_t share)
    : backlog_(std::move(backlog)), share_(share) {
  backlog_->enlist(this);
}

LocalQueue::~LocalQueue() {
  backlog_->delist(this);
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

bool LocalQueue::over_bound() {
  size_t held;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (abandoned_) return false;
    held = bytes_;
  }
  // Back within its share: paced again once it is past it.
  if (held <= share_) overflowing_ = false;
  return backlog_->full() || (held > share_ && !overflowing_);
}

awaitable<void> LocalQueue::wait_for_room() {
  if (!backlog_->full() && !overflowing_ && waiting() > share_) {
    const Clock::time_point start = Clock::now();
    const uint64_t taken_before = written_.load(std::memory_order_relaxed);
    Clock::time_point now = start;
    for (;;) {
      // Said before looking, so that bytes freed after the look wake the wait.
      backlog_->reader_waits_.store(true);
      if (waiting() <= share_ || backlog_->full() || now - start >= PACE_WAIT) break;
      if (!co_await backlog_->wake_or(start + PACE_WAIT)) break;
      now = Clock::now();
    }
    backlog_->reader_waits_.store(false);
    paced_for_ += now - start;
    paced_taken_ += written_.load(std::memory_order_relaxed) - taken_before;
    // Too long a wait, or too little taken over the waits of late: the
    // queue grows into the session's room instead.
    if (now - start >= PACE_WAIT) overflowing_ = true;
    if (paced_for_ >= PACE_SAMPLE) {
      const double rate = static_cast<double>(paced_taken_) / std::chrono::duration<double>(paced_for_).count();
      if (rate < static_cast<double>(PACE_RATE)) overflowing_ = true;
      paced_for_ = {};
      paced_taken_ = 0;
    }
  }
  co_await backlog_->wait_for_room();
}

void LocalQueue::close() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
  }
  consumer_.wake();
}

awaitable<Take> LocalQueue::take(std::vector<std::string>& out, size_t max_bytes) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (given_up_) co_return Take::GivenUp;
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
        co_return Take::Items;
      }
      if (abandoned_) co_return Take::Stopped;
      if (closed_) co_return Take::End;
    }
    auto [stopped] = co_await consumer_.wait(as_tuple_awaitable);
    if (stopped) co_return Take::Stopped;
  }
}

void LocalQueue::written(size_t n) {
  written_.fetch_add(n, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    n = std::min(n, bytes_);
    bytes_ -= n;
  }
  backlog_->release(n);
}

awaitable<bool> LocalQueue::until_given_up() {
  for (;;) {
    if (given_up()) co_return true;
    auto [stopped] = co_await consumer_.wait(as_tuple_awaitable);
    if (stopped) co_return false;
  }
}

bool LocalQueue::given_up() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return given_up_;
}

void LocalQueue::abandon() {
  size_t freed;
  std::vector<std::string> dropped;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    abandoned_ = true;
    fd_ = -1;
    dropped.swap(items_);
    head_ = 0;
    freed = std::exchange(bytes_, 0);
  }
  consumer_.wake();
  // Also with nothing freed: a reader waiting here stops waiting.
  backlog_->release(freed);
}

void LocalQueue::watch_socket(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  fd_ = fd;
}

size_t LocalQueue::waiting() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return bytes_;
}

uint64_t LocalQueue::taken_locked(UnreadProbe& probe) {
  const uint64_t written = written_.load(std::memory_order_relaxed);
  uint64_t taken = written;
  if (fd_ >= 0) {
    uint64_t unread = probe.unread(fd_);
    taken = unread < written ? written - unread : 0;
  }
  // A write counted a moment after the kernel had it looks like bytes
  // unread: the count never goes back.
  taken_ = std::max(taken_, taken);
  return taken_;
}

size_t LocalQueue::give_up_locked() {
  if (abandoned_) return 0;
  given_up_ = true;
  abandoned_ = true;
  items_.clear();
  head_ = 0;
  return std::exchange(bytes_, 0);
}

}  // namespace vostrelin::frames
