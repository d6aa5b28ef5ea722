/*
 * Runs queued jobs on a fixed set of worker threads, with a parallel loop, a job group and a
 * process-wide pool built on the same queue. Workers take jobs from the front under the pool's
 * mutex and run them unlocked. A thread-local flag set in each worker makes parallel_for run
 * inline there, since a job that waited for its own pool could block it for good.
 */
#include "common/thread_pool.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vq9 {

ThreadPool::ThreadPool(size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined without the lock: the workers need mu_ to take the jobs still queued.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

namespace {
thread_local bool pool_thread = false;
}  // namespace

bool on_pool_thread() { return pool_thread; }

void parallel_for(ThreadPool& pool, size_t n, size_t width, const std::function<void(size_t)>& fn) {
  // The caller works too, hence size() + 1: a pool of 4 with n = 10 and width = 8 gives 5, four
  // helpers and the caller.
  width = std::min({width, n, pool.size() + 1});
  if (width < 2 || on_pool_thread()) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr error;
  auto work = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        fn(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        if (!error) error = std::current_exception();
        // Moves the counter to the end so that no further index is handed out; calls already under
        // way finish.
        next.store(n);
      }
    }
  };
  std::vector<std::future<void>> helpers;
  {
    // Declared after everything `work` refers to, so its destructor waits for the helpers before
    // those locals die, even when submit throws.
    WaitOnExit<void> wait_all(helpers);
    for (size_t t = 1; t < width; ++t) helpers.push_back(pool.submit(work));
    work();
  }
  if (error) std::rethrow_exception(error);
}

void ThreadPool::run() {
  pool_thread = true;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();  // packaged_task keeps exceptions for the future
  }
}

void TaskGroup::run(std::function<void()> job) {
  if (!pool_) {
    try {
      job();
    } catch (...) {
      fail(std::current_exception());
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before submission, or a fast job could lower the count before it was raised.
    ++open_;
  }
  pool_->submit([this, job = std::move(job)] {
    try {
      job();
    } catch (...) {
      fail(std::current_exception());
    }
    // Notified under the lock: a waiter may destroy the group once it sees zero.
    std::lock_guard<std::mutex> lock(mu_);
    if (--open_ == 0) cv_.notify_all();
  });
}

void TaskGroup::fail(std::exception_ptr e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!err_) err_ = e;
  failed_ = true;
}

void TaskGroup::wait_quietly() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return open_ == 0; });
}

void TaskGroup::wait() {
  wait_quietly();
  if (err_) std::rethrow_exception(err_);
}

ThreadPool& default_pool() {
  // Never destroyed: its idle threads end with the process rather than
  // being woken and joined one by one at exit, which costs a short command
  // a millisecond or more on a busy machine. Every caller waits for the
  // jobs it submits, so none is left running at exit.
  static ThreadPool* const pool = new ThreadPool(worker_count());
  return *pool;
}

size_t worker_count() {
  if (const char* env = std::getenv("VQ9_ENCODE_WORKERS")) {
    size_t n = 0;
    const char* end = env + std::strlen(env);
    auto r = std::from_chars(env, end, n);
    // The whole text must be a positive number: "8x" or "0" falls through to the hardware count,
    // "1000" gives 256.
    if (r.ec == std::errc() && r.ptr == end && n > 0) return n > 256 ? 256 : n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  if (hw == 0) hw = 1;
  return hw > 256 ? 256 : hw;
}

}  // namespace vq9
