// The writer thread behind write_stdout, write_stderr and redraw_stdout.
// Messages of both streams wait in one order (a sequence number each); the
// thread writes the first one whose stream has room, so the order is kept
// exactly while the streams take what they are given, and a stream that
// takes nothing holds up only its own messages. Before each write the
// thread asks poll() for room and writes at most PIPE_BUF bytes, which a
// pipe that polls writable always takes whole: the thread sleeps in poll(),
// never in a write to a pipe, and stays free to serve the other stream.
//
// Waking the thread costs more than writing a line, so it writes in
// batches: once it has written, it leaves what comes within BATCH_PAUSE to
// the next batch and nobody wakes it for that, unless a redraw falls due or
// a flush asks. Consecutive messages of a stream leave in one write of at
// most PIPE_BUF bytes.
#include "support/output.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace vostrelin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t WRITE_CHUNK = PIPE_BUF;
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(REDRAW_INTERVAL_MS);
constexpr int STALLED_RETRY_MS = 20;
// How long the lines that follow a write wait to go out together.
constexpr auto BATCH_PAUSE = std::chrono::milliseconds(5);

void write_blocking(int fd, std::string_view message) {
  const char* p = message.data();
  size_t left = message.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

class OutputWriter {
 public:
  // Made at the first message and never destroyed: the thread may still run
  // while the process exits.
  static OutputWriter& get() {
    static OutputWriter* writer = new OutputWriter();
    return *writer;
  }

  void put(int fd, std::string_view message, WhenFull when_full) {
    if (message.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!threaded_) {
      write_blocking(fd, message);
      return;
    }
    Stream& s = stream(fd);
    resume_if_drained(s);
    const bool full = s.dropped > 0 || (s.bytes > 0 && s.bytes + message.size() > OUTPUT_BUFFER_BYTES);
    if (full && when_full == WhenFull::Drop) {
      ++s.dropped;
      return;
    }
    if (s.dropped > 0) {
      // What was lost came before this message.
      push(s, dropped_messages_line(s.dropped), nullptr);
      s.dropped = 0;
    }
    push(s, std::string(message), nullptr);
  }

  void redraw(const std::shared_ptr<Redraw>& status) {
    if (status->queued.exchange(true)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!threaded_) {
      status->queued = false;
      write_blocking(STDOUT_FILENO, status->text());
      return;
    }
    push(streams_[0], {}, status);
    ++queued_redraws_;
    // A redraw has a time to keep, which a pause does not wait for.
    wake(true);
  }

  void flush(std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!threaded_) return;
    for (Stream& s : streams_) {
      if (s.dropped == 0) continue;
      push(s, dropped_messages_line(s.dropped), nullptr);
      s.dropped = 0;
    }
    const uint64_t target = next_seq_ - 1;
    flush_upto_ = std::max(flush_upto_, target);
    pause_until_ = {};
    wake(true);
    ++flushers_;
    auto all_written = [&] {
      return std::none_of(std::begin(streams_), std::end(streams_), [&](const Stream& s) {
        std::optional<uint64_t> first = first_pending(s);
        return first && *first <= target;
      });
    };
    if (deadline) {
      written_.wait_until(lock, *deadline, all_written);
    } else {
      written_.wait(lock, all_written);
    }
    --flushers_;
  }

  // The first call fixes the end's deadline; later ones keep it.
  void flush_at_exit() {
    Clock::time_point deadline;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!exit_deadline_) exit_deadline_ = Clock::now() + EXIT_FLUSH_LIMIT;
      deadline = *exit_deadline_;
    }
    flush(deadline);
  }

 private:
  struct Entry {
    uint64_t seq = 0;
    std::string text;
    std::shared_ptr<Redraw> redraw;  // set until the text is made
    bool counted = false;            // its bytes count against the bound
  };

  struct Stream {
    explicit Stream(int f) : fd(f) {}
    const int fd;
    std::deque<Entry> queue;
    std::optional<Entry> current;  // being written, `written` bytes of it out
    size_t written = 0;
    size_t bytes = 0;      // message bytes queued or being written
    uint64_t dropped = 0;  // messages dropped since the last count was told
    bool blocked = false;  // the last look found no room
    // It polled writable and still took nothing (a descriptor set
    // non-blocking whose terminal is stopped): looked at again after a
    // while rather than polled.
    bool stalled = false;
  };

  OutputWriter() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return;
    try {
      std::thread([this] { run(); }).detach();
      threaded_ = true;
      std::atexit([] { OutputWriter::get().flush_at_exit(); });
    } catch (const std::system_error&) {
      // Without a thread every message is written where it is given.
    }
  }

  Stream& stream(int fd) { return fd == STDOUT_FILENO ? streams_[0] : streams_[1]; }

  void push(Stream& s, std::string text, std::shared_ptr<Redraw> redraw) {
    Entry e;
    e.seq = next_seq_++;
    e.counted = !redraw;
    s.bytes += text.size();
    e.text = std::move(text);
    e.redraw = std::move(redraw);
    s.queue.push_back(std::move(e));
    wake();
  }

  // After drops, messages are taken again once half the buffer is free,
  // behind the line that counts what was lost.
  void resume_if_drained(Stream& s) {
    if (s.dropped == 0 || s.bytes > OUTPUT_BUFFER_BYTES / 2) return;
    const uint64_t dropped = s.dropped;
    s.dropped = 0;
    push(s, dropped_messages_line(dropped), nullptr);
  }

  // A message given during a pause waits for the pause's end.
  void wake(bool always = false) {
    if (!sleeping_ || woken_ || (pausing_ && !always)) return;
    woken_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  static std::optional<uint64_t> first_pending(const Stream& s) {
    if (s.current) return s.current->seq;
    if (!s.queue.empty()) return s.queue.front().seq;
    return std::nullopt;
  }

  // A redraw waits for its interval only while nothing was given after it.
  bool due(const Entry& e, Clock::time_point now) const {
    return e.seq <= flush_upto_ || e.seq + 1 < next_seq_ || now >= last_redraw_ + REDRAW_INTERVAL;
  }

  // The stream whose next bytes are the first in order among those with
  // room; none when there is nothing to write now (then `redraw_at` may say
  // when a waiting redraw is due).
  Stream* choose(Clock::time_point now, std::optional<Clock::time_point>& redraw_at) {
    Stream* best = nullptr;
    uint64_t best_seq = 0;
    for (Stream& s : streams_) {
      std::optional<uint64_t> first = first_pending(s);
      if (!first) s.blocked = false;
      if (!first || s.blocked) continue;
      if (best == nullptr || *first < best_seq) {
        best = &s;
        best_seq = *first;
      }
    }
    if (best != nullptr && !best->current && best->queue.front().redraw && !due(best->queue.front(), now)) {
      redraw_at = last_redraw_ + REDRAW_INTERVAL;
      return nullptr;
    }
    return best;
  }

  void begin(Stream& s, Clock::time_point now) {
    s.current = std::move(s.queue.front());
    s.queue.pop_front();
    s.written = 0;
    Entry& e = *s.current;
    if (e.redraw) {
      // Cleared before the counts are read: whatever is counted after this
      // asks for a redraw of its own.
      e.redraw->queued = false;
      e.text = e.redraw->text();
      e.redraw.reset();
      last_redraw_ = now;
      --queued_redraws_;
      return;
    }
    // The messages given right after it on the same stream go out in the
    // same write, where nothing of the other stream comes between.
    for (uint64_t next = e.seq + 1; !s.queue.empty(); ++next) {
      const Entry& after = s.queue.front();
      if (after.seq != next || after.redraw || e.text.size() + after.text.size() > WRITE_CHUNK) break;
      e.text += after.text;
      s.queue.pop_front();
    }
  }

  void finish(Stream& s) {
    if (s.current->counted) s.bytes -= s.current->text.size();
    s.current.reset();
    s.written = 0;
    resume_if_drained(s);
    // The other stream may have room again by now.
    for (Stream& other : streams_) other.blocked = other.stalled = false;
    if (flushers_ > 0) written_.notify_all();
  }

  // A pause ends early for a redraw whose interval has passed.
  Clock::time_point pause_end() const {
    if (queued_redraws_ == 0) return pause_until_;
    return std::min(pause_until_, last_redraw_ + REDRAW_INTERVAL);
  }

  // Sleeps until something is given, a full stream has room or a redraw is
  // due.
  void sleep(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> wake_at, bool pausing) {
    pollfd fds[3] = {{wake_fd_, POLLIN, 0}};
    Stream* polled[3] = {nullptr};
    nfds_t n = 1;
    int timeout = -1;
    if (wake_at) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    for (Stream& s : streams_) {
      if (!s.blocked) continue;
      if (s.stalled) {
        timeout = timeout < 0 ? STALLED_RETRY_MS : std::min(timeout, STALLED_RETRY_MS);
        continue;
      }
      fds[n] = {s.fd, POLLOUT, 0};
      polled[n++] = &s;
    }
    sleeping_ = true;
    pausing_ = pausing;
    lock.unlock();
    ::poll(fds, n, timeout);
    if (fds[0].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
    }
    lock.lock();
    sleeping_ = false;
    pausing_ = false;
    woken_ = false;
    for (nfds_t i = 1; i < n; ++i) {
      if (fds[i].revents != 0) polled[i]->blocked = false;
    }
    for (Stream& s : streams_) {
      if (s.stalled) s.blocked = s.stalled = false;
    }
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool wrote = false;  // a batch is being written
    for (;;) {
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> wake_at;
      Stream* s = now < pause_end() ? nullptr : choose(now, wake_at);
      if (s == nullptr) {
        // The batch has ended: what comes next waits for the pause, unless
        // someone waits for everything to be written.
        if (wrote && flushers_ == 0) pause_until_ = now + BATCH_PAUSE;
        wrote = false;
        const bool pausing = now < pause_end();
        if (pausing) wake_at = pause_end();
        sleep(lock, wake_at, pausing);
        continue;
      }
      if (!s->current) begin(*s, now);
      // Only this thread changes `current`, so its text stays put while the
      // lock is let go for the write.
      const std::string& text = s->current->text;
      const char* p = text.data() + s->written;
      const size_t n = std::min(WRITE_CHUNK, text.size() - s->written);
      lock.unlock();
      pollfd room{s->fd, POLLOUT, 0};
      const int ready = ::poll(&room, 1, 0);
      const ssize_t w = ready > 0 ? ::write(s->fd, p, n) : -1;
      const int err = errno;
      lock.lock();
      if (ready == 0 || (w < 0 && err == EAGAIN)) {
        s->blocked = true;
        s->stalled = ready > 0;
        continue;
      }
      if (ready < 0 || (w < 0 && err == EINTR)) continue;
      // A write that fails gives the rest of the message up.
      s->written = w > 0 ? s->written + static_cast<size_t>(w) : text.size();
      if (s->written == text.size()) finish(*s);
      wrote = true;
    }
  }

  std::mutex mutex_;
  std::condition_variable written_;
  Stream streams_[2] = {Stream(STDOUT_FILENO), Stream(STDERR_FILENO)};
  uint64_t next_seq_ = 1;
  uint64_t flush_upto_ = 0;
  Clock::time_point last_redraw_{};
  int wake_fd_ = -1;
  bool threaded_ = false;
  bool sleeping_ = false;
  bool pausing_ = false;  // asleep until a batch's pause ends
  bool woken_ = false;
  Clock::time_point pause_until_{};
  int queued_redraws_ = 0;
  int flushers_ = 0;
  std::optional<Clock::time_point> exit_deadline_;
};

void write_stdout(std::string_view message, WhenFull when_full) {
  OutputWriter::get().put(STDOUT_FILENO, message, when_full);
}

void write_stderr(std::string_view message, WhenFull when_full) {
  OutputWriter::get().put(STDERR_FILENO, message, when_full);
}

std::string dropped_messages_line(uint64_t dropped) {
  return "Вывод не успевал, пропущено сообщений: " + std::to_string(dropped) + "\n";
}

void redraw_stdout(const std::shared_ptr<Redraw>& status) { OutputWriter::get().redraw(status); }

void flush_output() { OutputWriter::get().flush(); }

void flush_output_at_exit() { OutputWriter::get().flush_at_exit(); }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace vostrelin
