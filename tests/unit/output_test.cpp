// The output's writer in process: the order of messages across both
// streams and around a redraw, and standard output that nobody reads
// (messages given without waiting, the other stream going on, the drops
// counted, the last words kept).
#include "support/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace vostrelin {
namespace {

using namespace std::chrono_literals;

// Points a standard stream at another descriptor while it lives; what the
// writer still held went to the stream as it was.
class Redirect {
 public:
  Redirect(int stream, int to) : stream_(stream) {
    flush_output();
    saved_ = ::dup(stream);
    ::dup2(to, stream);
  }
  ~Redirect() {
    ::dup2(saved_, stream_);
    ::close(saved_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int stream_;
  int saved_;
};

// A redraw that tells which of the asks for it it shows.
struct Shown {
  std::atomic<int> version{0};
  Redraw redraw{[this] { return "redraw " + std::to_string(version.load()) + "\n"; }};
};

// Both streams into one file: the messages come out in the order given,
// and a redraw waiting for its interval goes out before any message given
// after it, on either stream.
TEST(Output, OneOrderOverBothStreamsAndRedraws) {
  test::TempDir dir;
  const std::string path = dir / "both";
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  auto shown = std::make_shared<Shown>();
  std::shared_ptr<Redraw> status(shown, &shown->redraw);
  {
    Redirect out(STDOUT_FILENO, file);
    Redirect err(STDERR_FILENO, file);
    write_stdout("a\n");
    write_stderr("b\n");
    shown->version = 1;
    redraw_stdout(status);
    for (int i = 0; i < 1000 && status->queued; ++i) std::this_thread::sleep_for(1ms);
    // Within the interval of the first: this one waits, unless a message
    // comes after it.
    shown->version = 2;
    redraw_stdout(status);
    write_stderr("c\n");
    write_stdout("d\n");
    flush_output();
  }
  ::close(file);
  EXPECT_EQ(test::read_file(path), "a\nb\nredraw 1\nredraw 2\nc\nd\n");
}

// Messages given from several threads, in runs on one stream and
// alternating between both, while the writer writes what comes after a
// write together: every message comes out once, in the order given.
TEST(Output, BatchedMessagesKeepTheirOrder) {
  test::TempDir dir;
  const std::string path = dir / "both";
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  std::mutex giving;
  std::string expected;
  {
    Redirect out(STDOUT_FILENO, file);
    Redirect err(STDERR_FILENO, file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          // Runs of one to seven on a stream; a long message now and then.
          const bool to_err = (i / (1 + (i + t) % 7)) % 2 == 1;
          std::string line = std::to_string(t) + (to_err ? " err " : " out ") + std::to_string(i);
          if (i % 97 == 0) line += std::string(3000, 'l');
          line += '\n';
          std::lock_guard<std::mutex> lock(giving);
          expected += line;
          to_err ? write_stderr(line) : write_stdout(line);
          if (i % 500 == 0) std::this_thread::sleep_for(2ms);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    flush_output();
  }
  ::close(file);
  EXPECT_TRUE(test::read_file(path) == expected);
}

std::string numbered(int i) {
  char head[16];
  std::snprintf(head, sizeof head, "%05d ", i);
  return head + std::string(1000, 'x') + "\n";
}

// Standard output is a pipe that nobody reads. Giving messages never waits;
// standard error goes on meanwhile; what does not fit is dropped whole and
// counted; a message that must be kept is; and once the pipe is read,
// everything kept comes out in order with the count in the place of the
// lost messages.
TEST(Output, StdoutNobodyReadsDropsAndCountsButNeverWaits) {
  constexpr int MESSAGES = 2000;  // twice what the buffer holds
  test::TempDir dir;
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  ::fcntl(pipe[1], F_SETPIPE_SZ, 4096);
  const std::string err_path = dir / "err";
  int err_file = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err_file, 0);
  std::string seen;
  auto err = std::make_unique<Redirect>(STDERR_FILENO, err_file);
  auto out = std::make_unique<Redirect>(STDOUT_FILENO, pipe[1]);
  std::future<void> giving = std::async(std::launch::async, [] {
    for (int i = 0; i < MESSAGES; ++i) write_stdout(numbered(i));
    write_stderr("standard error goes on\n");
  });
  const bool given = giving.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(given) << "a message waited for standard output";
  bool err_seen = false;
  for (int i = 0; i < 500 && !err_seen; ++i) {
    err_seen = test::read_file(err_path) == "standard error goes on\n";
    if (!err_seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(err_seen) << test::read_file(err_path);
  write_stdout("last words\n", WhenFull::Keep);

  // Now the pipe is read, to its end.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      pollfd p{pipe[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read(pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
  });
  giving.wait();
  flush_output();
  err.reset();
  out.reset();
  ::close(pipe[1]);  // the pipe's last writer: the reader sees its end
  reader.join();
  ::close(pipe[0]);
  ::close(err_file);

  int kept = 0;
  while (seen.compare(static_cast<size_t>(kept) * numbered(0).size(), numbered(0).size(), numbered(kept)) == 0) {
    ++kept;
  }
  const std::string rest = seen.substr(static_cast<size_t>(kept) * numbered(0).size());
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, MESSAGES);
  EXPECT_EQ(rest, dropped_messages_line(MESSAGES - kept) + "last words\n");
  EXPECT_EQ(dropped_messages_line(7), "Вывод не успевал, пропущено сообщений: 7\n");
}

}  // namespace
}  // namespace vostrelin
