// The queue between the server reader and one local connection: order kept
// across two loops, the reader's wait at a queue's own bound and at the
// session's, which queues that wait holds up, a consumer that goes away,
// the end after close(), and bytes held outside the queues counted in the
// session's bound.
#include "frames/local_queue.h"

#include <gtest/gtest.h>

#include <asio/strand.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support/runtime_fixture.h"

namespace vostrelin::frames {
namespace {

using namespace std::chrono_literals;

class LocalQueueTest : public test::RuntimeTest {
 protected:
  // Runs `task` on a loop of its own and returns its future.
  template <class T>
  std::future<T> start(awaitable<T> task) {
    return asio::co_spawn(worker_strand(), std::move(task), asio::use_future);
  }

  // Pushes `bytes` into `queue` as the server reader does: queued at once,
  // then a wait while a bound is passed.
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
      if (!co_await q->take(batch, 1)) co_return 0;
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
    if (!co_await queue->take(batch, max_bytes)) co_return all;
    for (const std::string& item : batch) {
      all += item;
      queue->written(item.size());
    }
  }
}

TEST_F(LocalQueueTest, ItemsArriveInOrderAcrossLoopsPastTheBound) {
  auto backlog = std::make_shared<Backlog>();
  auto queue = std::make_shared<LocalQueue>(backlog, 64 * 1024);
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

// The reader's wait past a bound: past the queue's own bound it waits for
// that queue alone; past the session's, for any queue of the session. Only
// the queues that hold the wait up are told that they are waited for, and
// written bytes or a consumer that goes end the wait.
TEST_F(LocalQueueTest, ReaderWaitsPastEitherBoundUntilBytesAreWrittenOrTheConsumerGoes) {
  enum class Then { WriteHere, WriteThere, AbandonHere };
  struct Case {
    const char* name;
    size_t own_bound;      // of the queue pushed into
    size_t session_bound;  // of all the queues together
    Then then;
    bool here_waited_for;   // the queue pushed into
    bool there_waited_for;  // another queue of the session, holding 6 bytes
  } cases[] = {
      {"own bound, written here", 10, 1000, Then::WriteHere, true, false},
      {"own bound, consumer gone", 10, 1000, Then::AbandonHere, true, false},
      {"session bound, written there", 100, 16, Then::WriteThere, true, true},
      {"session bound, written here", 100, 16, Then::WriteHere, true, true},
  };
  for (const Case& c : cases) {
    auto backlog = std::make_shared<Backlog>(c.session_bound);
    auto here = std::make_shared<LocalQueue>(backlog, c.own_bound);
    auto there = std::make_shared<LocalQueue>(backlog, 100);
    auto idle = std::make_shared<LocalQueue>(backlog, 100);
    EXPECT_TRUE(push(there, "zzzzzz").get()) << c.name;
    EXPECT_TRUE(push(here, "0123456789").get()) << c.name;  // at the bounds: no wait
    EXPECT_FALSE(here->waited_for()) << c.name;
    std::future<bool> over = push(here, "x");
    EXPECT_EQ(over.wait_for(100ms), std::future_status::timeout) << c.name;
    EXPECT_EQ(here->waited_for(), c.here_waited_for) << c.name;
    EXPECT_EQ(there->waited_for(), c.there_waited_for) << c.name;
    EXPECT_FALSE(idle->waited_for()) << c.name << ": holds nothing";
    if (c.then == Then::WriteHere) {
      EXPECT_EQ(take_one(here), 10u) << c.name;
    } else if (c.then == Then::WriteThere) {
      EXPECT_EQ(take_one(there), 6u) << c.name;
    } else {
      here->abandon();
    }
    ASSERT_EQ(over.wait_for(5s), std::future_status::ready) << c.name;
    EXPECT_TRUE(over.get()) << c.name;
    EXPECT_FALSE(here->waited_for()) << c.name;
    EXPECT_FALSE(there->waited_for()) << c.name;
  }
}

// Bytes held outside the queues count in the session's bound: a charge
// grows only while it fits and never waits; a queue past the bound then
// waits until a charge lets go of its bytes, as it waits for a write.
TEST_F(LocalQueueTest, ChargesCountWithinTheSessionBound) {
  auto backlog = std::make_shared<Backlog>(16);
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
  EXPECT_TRUE(queue->waited_for());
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

TEST_F(LocalQueueTest, ConsumerTakesWhatIsQueuedThenSeesTheEnd) {
  auto backlog = std::make_shared<Backlog>();
  auto queue = std::make_shared<LocalQueue>(backlog);
  std::future<std::string> consumer = start(drain(queue, 1 << 20));
  {
    QueueWriter writer(queue);
    for (std::string item : {"a", "", "bc"}) EXPECT_TRUE(push(queue, item).get());
  }  // dropping the writer closes the queue
  ASSERT_EQ(consumer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(consumer.get(), "abc");
  // After the consumer has gone, bytes are not taken, and what was left
  // leaves the session's count.
  std::string left = "left";
  EXPECT_TRUE(queue->push(left));
  EXPECT_EQ(backlog->bytes(), 4u);
  queue->abandon();
  EXPECT_EQ(backlog->bytes(), 0u);
  std::string late = "late";
  EXPECT_FALSE(queue->push(late));
  EXPECT_EQ(late, "late");
  EXPECT_EQ(queue->waiting(), 0u);
}

}  // namespace
}  // namespace vostrelin::frames
