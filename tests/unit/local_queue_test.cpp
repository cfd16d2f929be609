// The queue between the server reader and one local connection: order kept
// across two loops, the reader waiting only while the session's queues are
// full, how take() tells the end of the input from a stop and a give-up,
// and the judge of the local services while the reader waits: the ones
// that took the least go once the tunnel moves too slowly, none while the
// services together keep it moving or while the service itself takes
// nothing; and bytes held outside the queues counted in the session's
// bound.
#include "frames/local_queue.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime_fixture.h"

namespace vostrelin::frames {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LocalQueueTest : public test::RuntimeTest {
 protected:
  // Runs `task` on a loop of its own and returns its future.
  template <class T>
  std::future<T> start(awaitable<T> task) {
    return asio::co_spawn(worker_strand(), std::move(task), asio::use_future);
  }

  // Pushes `bytes` into `queue` as the server reader does: queued at once,
  // then a wait while the session's queues are full.
  std::future<bool> push(std::shared_ptr<LocalQueue> queue, std::string bytes) {
    auto task = [](std::shared_ptr<LocalQueue> q, std::string b) -> awaitable<bool> {
      if (!q->push(b)) co_return false;
      if (q->over_bound()) co_await q->wait_for_room();
      co_return true;
    };
    return start(task(std::move(queue), std::move(bytes)));
  }

  // Takes one batch and reports it written.
  size_t take_one(const std::shared_ptr<LocalQueue>& queue) {
    auto task = [](std::shared_ptr<LocalQueue> q) -> awaitable<size_t> {
      std::vector<std::string> batch;
      if (co_await q->take(batch, 1) != Take::Items) co_return 0;
      q->written(batch.at(0).size());
      co_return batch.at(0).size();
    };
    return start(task(queue)).get();
  }
};

awaitable<std::string> drain(std::shared_ptr<LocalQueue> queue, size_t max_bytes) {
  std::string all;
  std::vector<std::string> batch;
  for (;;) {
    batch.clear();
    if (co_await queue->take(batch, max_bytes) != Take::Items) co_return all;
    for (const std::string& item : batch) {
      all += item;
      queue->written(item.size());
    }
  }
}

// A wait that loses a race (here to a post) while a wake is on its way:
// the wake's cancel, when it comes, must not end the next wait, which
// would read as the task's stop.
TEST_F(LocalQueueTest, AWakeForAWaitThatLostARaceLeavesTheNextWaitAlone) {
  using namespace asio::experimental::awaitable_operators;
  auto race = [](Waker& waker) -> awaitable<bool> {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The winner: done at once, and a wake posted to come right after the
    // loser's wait has been cancelled, before its handler has run.
    auto winner = [&]() -> awaitable<void> {
      co_await asio::post(executor, use_awaitable);
      asio::post(executor, [&] { waker.wake(); });
    };
    co_await (waker.wait(as_tuple_awaitable) || winner());
    // Nothing wakes this one: only a timer ends it.
    asio::steady_timer later(executor, 100ms);
    later.async_wait([&](const asio::error_code& ec) {
      if (!ec) waker.wake();
    });
    auto [stopped] = co_await waker.wait(as_tuple_awaitable);
    co_return !stopped;
  };
  for (int i = 0; i < 3; ++i) {
    Waker waker;
    EXPECT_TRUE(start(race(waker)).get()) << "round " << i;
  }
}

TEST_F(LocalQueueTest, ItemsArriveInOrderAcrossLoopsPastTheBound) {
  auto backlog = std::make_shared<Backlog>(64 * 1024, 10s);
  auto queue = std::make_shared<LocalQueue>(backlog);
  std::future<std::string> consumer = start(drain(queue, 16 * 1024));
  auto produce = [](std::shared_ptr<LocalQueue> q) -> awaitable<int> {
    int pushed = 0;
    for (int i = 0; i < 20000; ++i) {
      std::string item = std::to_string(i) + ",";
      item.resize(1000, '.');
      if (!q->push(item)) co_return -1;
      if (q->over_bound()) co_await q->wait_for_room();
      if (q->waiting() > 64 * 1024 + 1000) co_return -2;
      ++pushed;
    }
    q->close();
    co_return pushed;
  };
  std::future<int> producer = start(produce(queue));
  ASSERT_EQ(producer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(producer.get(), 20000);
  ASSERT_EQ(consumer.wait_for(20s), std::future_status::ready);
  std::string all = consumer.get();
  ASSERT_EQ(all.size(), 20000u * 1000);
  for (int i = 0; i < 20000; i += 997) {
    EXPECT_EQ(all.substr(size_t(i) * 1000, std::to_string(i).size() + 1), std::to_string(i) + ",");
  }
  EXPECT_EQ(backlog->bytes(), 0u);
}

// One connection may hold nearly all of the session's room: the reader
// waits only once the queues together are past the bound, and then for
// room made by any of them, or by a consumer that goes.
TEST_F(LocalQueueTest, ReaderWaitsOnlyWhileTheSessionsQueuesAreFull) {
  enum class Then { WriteHere, WriteThere, AbandonThere };
  struct Case {
    const char* name;
    Then then;
  } cases[] = {
      {"room made by the queue that filled it", Then::WriteHere},
      {"room made by another queue", Then::WriteThere},
      {"a consumer that goes", Then::AbandonThere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backlog = std::make_shared<Backlog>(1000, 10s);
    auto here = std::make_shared<LocalQueue>(backlog);
    auto there = std::make_shared<LocalQueue>(backlog);
    EXPECT_TRUE(push(there, std::string(10, 't')).get());
    // Far more than any one connection's share, but within the session's.
    for (int i = 0; i < 99; ++i) ASSERT_EQ(push(here, std::string(10, 'h')).wait_for(1s), std::future_status::ready);
    EXPECT_EQ(backlog->bytes(), 1000u);
    EXPECT_FALSE(here->over_bound());
    std::future<bool> over = push(here, "x");
    EXPECT_EQ(over.wait_for(100ms), std::future_status::timeout);
    if (c.then == Then::WriteHere) {
      EXPECT_EQ(take_one(here), 10u);
    } else if (c.then == Then::WriteThere) {
      EXPECT_EQ(take_one(there), 10u);
    } else {
      there->abandon();
    }
    ASSERT_EQ(over.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(over.get());
  }
}

// Bytes held outside the queues count in the session's bound: a charge
// grows only while it fits and never waits; a queue past the bound then
// waits until a charge lets go of its bytes, as it waits for a write.
TEST_F(LocalQueueTest, ChargesCountWithinTheSessionBound) {
  auto backlog = std::make_shared<Backlog>(16, 10s);
  BacklogCharge head(backlog);
  EXPECT_TRUE(head.set(10));
  {
    BacklogCharge body(backlog);
    EXPECT_FALSE(body.set(7));
    EXPECT_EQ(body.bytes(), 0u);
    EXPECT_TRUE(body.set(6));
    EXPECT_EQ(backlog->bytes(), 16u);
    BacklogCharge moved = std::move(body);
    EXPECT_EQ(moved.bytes(), 6u);
    EXPECT_EQ(backlog->bytes(), 16u);
  }
  EXPECT_EQ(backlog->bytes(), 10u);
  EXPECT_TRUE(head.set(16));
  auto queue = std::make_shared<LocalQueue>(backlog, 100);
  std::future<bool> over = push(queue, "x");
  EXPECT_EQ(over.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(head.set(4));
  ASSERT_EQ(over.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(over.get());
  // Queued bytes count against a charge too.
  EXPECT_FALSE(head.set(16));
  EXPECT_EQ(backlog->bytes(), 5u);
  // Without a backlog, every count fits.
  BacklogCharge free;
  EXPECT_TRUE(free.set(SIZE_MAX));
}

// take() tells apart what ends a connection's input: the service's end of
// it, which the local service may read as complete, from the stop of the
// task and from the tunnel's give-up, after which nothing of it is
// delivered and later pushes fail.
TEST_F(LocalQueueTest, TakeTellsTheEndOfTheInputFromAStopAndAGiveUp) {
  enum class End { ProducerCloses, TaskStopped, ConsumerAbandons };
  struct Case {
    const char* name;
    End end;
    Take expected;
  } cases[] = {
      {"the producer closed it and all was taken", End::ProducerCloses, Take::End},
      {"the consumer's task was stopped", End::TaskStopped, Take::Stopped},
      {"the consumer had abandoned it", End::ConsumerAbandons, Take::Stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backlog = std::make_shared<Backlog>(1 << 20, 10s);
    auto queue = std::make_shared<LocalQueue>(backlog);
    asio::cancellation_signal stop;
    std::atomic<int> items{0};
    auto consume = [](std::shared_ptr<LocalQueue> q, std::atomic<int>& n) -> awaitable<Take> {
      std::vector<std::string> batch;
      for (;;) {
        Take took = co_await q->take(batch, 1 << 20);
        if (took != Take::Items) co_return took;
        n += static_cast<int>(batch.size());
        for (const std::string& item : batch) q->written(item.size());
        batch.clear();
      }
    };
    asio::any_io_executor loop = worker_strand();
    std::future<Take> consumer =
        asio::co_spawn(loop, consume(queue, items), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    {
      QueueProducer producer(queue);
      for (std::string item : {"a", "", "bc"}) EXPECT_TRUE(push(queue, item).get());
      for (int i = 0; i < 200 && items < 3; ++i) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(items.load(), 3);
      if (c.end == End::TaskStopped) {
        asio::post(loop, [&] { stop.emit(asio::cancellation_type::terminal); });
      } else if (c.end == End::ConsumerAbandons) {
        queue->abandon();
        std::string later = "later";
        EXPECT_FALSE(queue->push(later));
        EXPECT_EQ(later, "later");
      }
      if (c.end != End::ProducerCloses) {
        ASSERT_EQ(consumer.wait_for(5s), std::future_status::ready);
      }
    }  // dropping the producer's hold closes the queue
    ASSERT_EQ(consumer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(consumer.get(), c.expected);
    EXPECT_EQ(backlog->bytes(), 0u);
  }
}

// Past its share, a connection holds the reader up only while its local
// service keeps up with the pace: a fast one keeps the memory it takes
// near its share, a slower one lets the reader go on, its queue growing.
TEST_F(LocalQueueTest, PastItsShareTheReaderWaitsOnlyForALocalServiceThatKeepsUp) {
  constexpr size_t SHARE = 1 << 20;
  constexpr size_t SENT = 8 << 20;
  constexpr size_t ITEM = 16 * 1024;
  struct Case {
    const char* name;
    size_t rate;  // bytes a second its local service takes; 0: all it is given at once
    bool paced;
  } cases[] = {
      {"takes all at once", 0, true},
      {"takes a quarter of the pace", PACE_RATE / 4, false},
      {"takes 200 KB a second", 200'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backlog = std::make_shared<Backlog>(64 << 20, 10s);
    auto queue = std::make_shared<LocalQueue>(backlog, SHARE);
    std::atomic<bool> stop{false};
    auto consume = [](std::shared_ptr<LocalQueue> q, size_t rate, std::atomic<bool>& stopping) -> awaitable<size_t> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      std::vector<std::string> batch;
      size_t taken = 0;
      const Clock::time_point start = Clock::now();
      while (!stopping) {
        batch.clear();
        if (co_await q->take(batch, ITEM) != Take::Items) break;
        for (const std::string& item : batch) {
          taken += item.size();
          if (rate > 0) {
            pause.expires_at(start + std::chrono::microseconds(taken * 1'000'000 / rate));
            co_await pause.async_wait(use_awaitable);
          }
          q->written(item.size());
        }
      }
      co_return taken;
    };
    std::future<size_t> consumer = start(consume(queue, c.rate, stop));
    auto produce = [](std::shared_ptr<LocalQueue> q, size_t& most, int64_t& longest_ms) -> awaitable<void> {
      for (size_t sent = 0; sent < SENT; sent += ITEM) {
        std::string item(ITEM, 'i');
        if (!q->push(item)) co_return;
        most = std::max(most, q->waiting());
        if (!q->over_bound()) continue;
        Clock::time_point began = Clock::now();
        co_await q->wait_for_room();
        longest_ms = std::max<int64_t>(
            longest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
      }
    };
    size_t most = 0;
    int64_t longest_ms = 0;
    const Clock::time_point began = Clock::now();
    std::future<void> producer = start(produce(queue, most, longest_ms));
    ASSERT_EQ(producer.wait_for(20s), std::future_status::ready);
    const auto took = Clock::now() - began;
    if (c.paced) {
      EXPECT_LE(most, SHARE + 2 * ITEM);
    } else {
      // The reader waits for it about a tenth of a second, then no more.
      EXPECT_GT(most, SENT / 2);
      EXPECT_LT(took, 1s);
      EXPECT_LE(longest_ms, 350);
    }
    stop = true;
    queue->close();
    queue->abandon();
    ASSERT_EQ(consumer.wait_for(5s), std::future_status::ready);
  }
}

// ---- the judge ---------------------------------------------------------------------

constexpr auto WINDOW = 400ms;
// What the local services must take together in one window.
constexpr size_t PER_WINDOW = LOCAL_TAKE_RATE * WINDOW.count() / 1000;
constexpr size_t FRAME = 16 * 1024;

// A local side as the judge sees it, taking `rate` bytes a second of what
// its queue hands out (none at all: 0), until the queue ends.
awaitable<Take> local_side(std::shared_ptr<LocalQueue> queue, size_t rate) {
  if (rate == 0) {
    if (co_await queue->until_given_up()) co_return Take::GivenUp;
    co_return Take::Stopped;
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::vector<std::string> batch;
  for (;;) {
    batch.clear();
    Take took = co_await queue->take(batch, FRAME);
    if (took != Take::Items) co_return took;
    for (const std::string& item : batch) {
      // Taken a kibibyte at a time, at its pace.
      for (size_t at = 0; at < item.size(); at += 1024) {
        size_t n = std::min<size_t>(1024, item.size() - at);
        pause.expires_after(std::chrono::microseconds(n * 1'000'000 / rate));
        co_await pause.async_wait(use_awaitable);
        queue->written(n);
      }
    }
  }
}

// The server reader: `frames` frames for each queue, interleaved, each
// push followed by the wait for room; pushes into a queue given up fail
// and the reader goes on. Notes its longest single wait.
awaitable<void> service_reader(std::vector<std::shared_ptr<LocalQueue>> queues, std::vector<int> frames,
                               std::atomic<int64_t>& longest_wait_ms) {
  for (bool more = true; more;) {
    more = false;
    for (size_t i = 0; i < queues.size(); ++i) {
      if (frames[i] == 0) continue;
      --frames[i];
      more = true;
      std::string payload(FRAME, 'p');
      if (!queues[i]->push(payload) || !queues[i]->over_bound()) continue;
      Clock::time_point began = Clock::now();
      co_await queues[i]->wait_for_room();
      int64_t waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
      longest_wait_ms = std::max<int64_t>(longest_wait_ms.load(), waited);
    }
  }
}

// Queues filled past the session's bound, with local sides of the given
// rates: which are given up, and how long the reader waits at most.
TEST_F(LocalQueueTest, WhileTheTunnelIsHeldTheSlowestAreGivenUpUntilThereIsRoom) {
  constexpr size_t BOUND = 512 * 1024;
  struct Side {
    size_t rate;   // bytes a second its local side takes; 0: none
    int frames;    // of FRAME bytes, sent to it
    bool given_up;
  };
  struct Case {
    const char* name;
    std::vector<Side> sides;
  } cases[] = {
      {"one that takes nothing", {{0, 64, true}}},
      {"three that take nothing, each sent more than the room, go together",
       {{0, 64, true}, {0, 64, true}, {0, 64, true}}},
      {"one that takes nothing beside a slow reader holding a little: only it goes",
       {{20'000, 4, false}, {0, 64, true}}},
      {"one that keeps up, at twice the rate", {{2 * LOCAL_TAKE_RATE, 64, false}}},
      {"a fast one keeps the tunnel moving for a slow one beside it",
       {{8 * LOCAL_TAKE_RATE, 1024, false}, {20'000, 4, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backlog = std::make_shared<Backlog>(BOUND, WINDOW);
    std::vector<std::shared_ptr<LocalQueue>> queues;
    std::vector<std::future<Take>> sides;
    std::vector<int> frames;
    for (const Side& side : c.sides) {
      queues.push_back(std::make_shared<LocalQueue>(backlog));
      sides.push_back(start(local_side(queues.back(), side.rate)));
      frames.push_back(side.frames);
    }
    std::atomic<int64_t> longest_wait_ms{0};
    std::future<void> reader = start(service_reader(queues, frames, longest_wait_ms));
    const bool all_kept = std::none_of(c.sides.begin(), c.sides.end(), [](const Side& s) { return s.given_up; });
    // What one that takes nothing holds up is over within about a window;
    // one that keeps up holds it up a frame's time at a time.
    ASSERT_EQ(reader.wait_for(all_kept ? 20s : 10 * WINDOW), std::future_status::ready);
    EXPECT_LT(longest_wait_ms.load(), 3 * WINDOW.count());
    for (size_t i = 0; i < queues.size(); ++i) {
      SCOPED_TRACE("side " + std::to_string(i));
      if (c.sides[i].given_up) {
        ASSERT_EQ(sides[i].wait_for(5s), std::future_status::ready);
        EXPECT_EQ(sides[i].get(), Take::GivenUp);
        EXPECT_EQ(queues[i]->waiting(), 0u);
        continue;
      }
      EXPECT_FALSE(queues[i]->given_up());
      queues[i]->close();
    }
    for (size_t i = 0; i < queues.size(); ++i) {
      if (c.sides[i].given_up) continue;
      ASSERT_EQ(sides[i].wait_for(30s), std::future_status::ready);
      EXPECT_EQ(sides[i].get(), Take::End);
    }
    EXPECT_EQ(backlog->bytes(), 0u);
  }
}

// While a write to the service has waited with nothing taken, the tunnel's
// wait is the service's doing: a local service that takes nothing, as an
// echo whose answers cannot leave does, is not given up; once the service
// takes again, it is judged as any other.
TEST_F(LocalQueueTest, NothingIsJudgedWhileTheServiceTakesNothing) {
  auto backlog = std::make_shared<Backlog>(64 * 1024, WINDOW);
  auto queue = std::make_shared<LocalQueue>(backlog);
  std::future<Take> side = start(local_side(queue, 0));
  backlog->intake().moving();
  std::atomic<int64_t> longest_wait_ms{0};
  std::future<void> reader = start(service_reader({queue}, {16}, longest_wait_ms));
  EXPECT_EQ(reader.wait_for(4 * WINDOW), std::future_status::timeout);
  EXPECT_FALSE(queue->given_up());
  backlog->intake().idle();
  Clock::time_point taking_again = Clock::now();
  ASSERT_EQ(side.wait_for(5 * WINDOW), std::future_status::ready);
  EXPECT_EQ(side.get(), Take::GivenUp);
  EXPECT_GE(Clock::now() - taking_again, WINDOW / 2);
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
}

static_assert(PER_WINDOW > 16 * FRAME, "the cases' slow sides take far less than a window asks");

}  // namespace
}  // namespace vostrelin::frames
