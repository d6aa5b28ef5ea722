#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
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

// Holds every thread of a pool in a job until release() (or the end of
// the scope), so that anything queued behind stays queued.
class PoolBlocker {
 public:
  explicit PoolBlocker(ThreadPool& pool) : gate_(release_.get_future().share()) {
    std::vector<std::future<void>> started;
    for (size_t i = 0; i < pool.size(); ++i) {
      auto in = std::make_shared<std::promise<void>>();
      started.push_back(in->get_future());
      held_.push_back(pool.submit([in, gate = gate_] {
        in->set_value();
        gate.wait();
      }));
    }
    for (auto& s : started) s.wait();
  }
  ~PoolBlocker() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
    for (auto& h : held_) h.wait();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> gate_;
  std::vector<std::future<void>> held_;
  bool released_ = false;
};

TEST(AheadJob, RunsOnTheAskingThreadWhenNoPoolThreadHasTakenIt) {
  // From outside the pool, from a thread of the same (busy) pool, and from
  // a thread of another pool: get() never waits for a job that is queued.
  ThreadPool pool(1);
  ThreadPool other(1);
  std::atomic<int> runs{0};
  auto job = [&runs] {
    runs.fetch_add(1);
    return std::this_thread::get_id();
  };
  PoolBlocker blocked(pool);
  {
    AheadJob<std::thread::id> outside(&pool, job);
    EXPECT_EQ(outside.get(), std::this_thread::get_id());
    EXPECT_EQ(outside.get(), std::this_thread::get_id());  // kept, not run again
  }
  auto from_other = other.submit([&] {
    AheadJob<std::thread::id> inner(&pool, job);
    return inner.get() == std::this_thread::get_id();
  });
  EXPECT_TRUE(from_other.get());
  {
    // Dropped before anyone asked: never run, also once the pool frees up.
    AheadJob<std::thread::id> dropped(&pool, job);
  }
  blocked.release();
  EXPECT_EQ(runs.load(), 2);

  // On a thread of a one-thread pool, with that pool as the pool to use.
  auto nested = pool.submit([&] {
    AheadJob<std::thread::id> inner(&pool, job);
    return inner.get() == std::this_thread::get_id();
  });
  EXPECT_TRUE(nested.get());
  EXPECT_EQ(runs.load(), 3);
}

TEST(AheadJob, AFreePoolThreadRunsItAheadAndGetWaitsForThatRun) {
  ThreadPool pool(1);
  std::promise<void> started, go;
  std::shared_future<void> go_now = go.get_future().share();
  AheadJob<std::thread::id> job(&pool, [&] {
    started.set_value();
    go_now.wait();
    return std::this_thread::get_id();
  });
  started.get_future().wait();  // taken by the pool thread
  go.set_value();
  EXPECT_NE(job.get(), std::this_thread::get_id());

  // A failure comes back through every get().
  AheadJob<int> failing(nullptr, []() -> int { throw std::runtime_error("raw failed"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_THROW(failing.get(), std::runtime_error);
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
