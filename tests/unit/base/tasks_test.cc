/*
 * Checks that a task which throws costs only itself: the serial worker and the pool both go on to
 * the next task. Results come back through promises with a ten-second limit, so a stuck worker
 * fails the test instead of hanging it.
 */
#include "main/base/tasks.h"

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(SerialWorker, RunsInOrderOnOneThreadAndATaskThatThrowsStopsNothing) {
  // Never destroyed, as in the application: its thread may outlive the test.
  SerialWorker& worker = *new SerialWorker;
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> done;
  for (int i = 0; i < 50; ++i) {
    worker.post([&, i] {
      // Thrown before the push, so 49 of the 50 numbers arrive, still in rising order.
      if (i == 10) throw std::runtime_error("one task fails");
      std::lock_guard lock(mu);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      if (i == 49) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The last task signals while it holds the lock; taking it here waits for that task to leave.
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 49u);
  for (std::size_t k = 1; k < order.size(); ++k) EXPECT_LT(order[k - 1], order[k]);
  for (auto id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(TaskPool, ATaskThatThrowsLeavesTheWorkerForTheNext) {
  TaskPool& pool = *new TaskPool;
  pool.spawn([] { throw std::runtime_error("fails"); });
  std::promise<int> next;
  pool.spawn([&] { next.set_value(7); });
  auto got = next.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), 7);
}

}  // namespace
}  // namespace quorvel
