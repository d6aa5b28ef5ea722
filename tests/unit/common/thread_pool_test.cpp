#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

namespace vq9 {
namespace {

TEST(ThreadPool, JobsRunAndExceptionsComeBackThroughTheirFutures) {
  ThreadPool pool(3);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 50; ++i) results.push_back(pool.submit([i] { return i * i; }));
  auto failing = pool.submit([]() -> int { throw std::runtime_error("job failed"); });
  for (int i = 0; i < 50; ++i) EXPECT_EQ(results[i].get(), i * i);
  EXPECT_THROW(failing.get(), std::runtime_error);
  // The pool still works after a job threw.
  EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
}

TEST(ThreadPool, ShutdownDrainsQueuedJobsAndRefusesNewOnes) {
  std::atomic<int> ran{0};
  ThreadPool pool(2);
  for (int i = 0; i < 100; ++i) pool.submit([&ran] { ran.fetch_add(1); });
  pool.shutdown();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_THROW(pool.submit([] {}), std::logic_error);
  pool.shutdown();  // idempotent
}

TEST(ParallelFor, CoversEveryIndexOnceAndRethrowsTheFirstFailure) {
  ThreadPool pool(3);
  for (size_t width : {1u, 2u, 8u}) {
    std::vector<std::atomic<int>> hits(200);
    parallel_for(pool, hits.size(), width, [&](size_t i) { hits[i].fetch_add(1); });
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << "width " << width << " index " << i;
  }
  std::atomic<int> after{0};
  EXPECT_THROW(parallel_for(pool, 100, 4,
                            [&](size_t i) {
                              if (i == 10) throw std::invalid_argument("bad index");
                              after.fetch_add(1);
                            }),
               std::invalid_argument);
  // The pool is usable again once parallel_for returned.
  EXPECT_EQ(pool.submit([] { return 1; }).get(), 1);
}

TEST(ParallelFor, NestedCallsOnPoolThreadsRunInlineWithoutDeadlock) {
  // Every worker busy with an outer index that itself spreads work: the
  // inner calls must not wait for pool jobs that can never start.
  ThreadPool pool(2);
  std::atomic<int> inner{0};
  parallel_for(pool, 8, 8, [&](size_t) {
    parallel_for(pool, 16, 8, [&](size_t) { inner.fetch_add(1); });
  });
  EXPECT_EQ(inner.load(), 8 * 16);
}

TEST(TaskGroup, WaitsForJobsThatAddJobsAndRethrows) {
  ThreadPool pool(2);
  std::atomic<int> ran{0};
  TaskGroup group(&pool);
  for (int i = 0; i < 10; ++i)
    group.run([&] {
      ran.fetch_add(1);
      group.run([&] { ran.fetch_add(1); });
    });
  group.wait();
  EXPECT_EQ(ran.load(), 20);

  TaskGroup failing(&pool);
  failing.run([] { throw std::runtime_error("one job failed"); });
  failing.run([] {});
  EXPECT_THROW(failing.wait(), std::runtime_error);
}

}  // namespace
}  // namespace vq9
