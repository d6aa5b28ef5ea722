// The thread pool the whole system shares: a fixed set of worker threads
// running submitted jobs in order of submission; results come back through
// futures. Work that spreads over threads (the stream set, the pipeline's
// raw candidate, column blocks) takes a pool as an argument; callers that
// have none pass default_pool().
//
// Rule: a job never waits for another job of the same pool (it may submit
// more); only threads outside the pool wait. A pool of N threads therefore
// always drains.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace vq9 {

class ThreadPool {
 public:
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t size() const { return threads_.size(); }

  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    std::future<R> fut = task->get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) throw std::logic_error("worker pool is shut down");
      jobs_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return fut;
  }

  // Runs the queued jobs to the end and joins the threads; idempotent.
  void shutdown();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// Jobs on a pool (or run inline without one) that may add more jobs; wait()
// returns once all have ended and rethrows the first failure.
class TaskGroup {
 public:
  explicit TaskGroup(ThreadPool* pool) : pool_(pool) {}
  ~TaskGroup() { wait_quietly(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void run(std::function<void()> job);
  void fail(std::exception_ptr e);
  bool failed() const { return failed_.load(); }
  void wait_quietly();
  void wait();

 private:
  ThreadPool* pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t open_ = 0;
  std::exception_ptr err_;
  std::atomic<bool> failed_{false};
};

// Waits, when it dies, for the futures it watches: jobs that refer to the
// caller's locals end before those locals do, also when the caller leaves
// by an exception (a pool's future, unlike std::async's, does not wait).
template <class T>
class WaitOnExit {
 public:
  explicit WaitOnExit(std::future<T>& one) : one_(&one) {}
  explicit WaitOnExit(std::vector<std::future<T>>& many) : many_(&many) {}
  ~WaitOnExit() {
    if (one_ && one_->valid()) one_->wait();
    if (many_)
      for (auto& f : *many_)
        if (f.valid()) f.wait();
  }
  WaitOnExit(const WaitOnExit&) = delete;
  WaitOnExit& operator=(const WaitOnExit&) = delete;

 private:
  std::future<T>* one_ = nullptr;
  std::vector<std::future<T>>* many_ = nullptr;
};

// The process-wide pool (worker_count() threads, started on first use).
ThreadPool& default_pool();
// `pool`, or the process-wide pool when none was given.
inline ThreadPool& pool_or_default(ThreadPool* pool) { return pool ? *pool : default_pool(); }

// True on a thread of any ThreadPool: such a thread must not wait for other
// jobs, so work it would spread runs inline instead.
bool on_pool_thread();

// The pool to spread work on from this thread: `pool` (or the process-wide
// one), or nullptr on a pool thread, whose work runs inline.
inline ThreadPool* spread_pool(ThreadPool* pool) { return on_pool_thread() ? nullptr : &pool_or_default(pool); }

// One job that a pool may start ahead of the thread that needs its result.
// get() runs it on the calling thread when no pool thread has taken it yet,
// so the caller never waits behind queued jobs and may itself be a thread of
// any pool (it only ever waits for a run that has already started). From a
// pool thread, or without a pool, nothing is queued: the job runs in get().
// The destructor waits for a run that has started and drops one that has
// not, so `fn` may refer to the owner's members.
template <class R>
class AheadJob {
 public:
  AheadJob(ThreadPool* pool, std::function<R()> fn) : state_(std::make_shared<State>(std::move(fn))) {
    if (!pool || on_pool_thread()) return;
    pool->submit([state = state_] {
      if (state->take()) state->run();
    });
  }
  ~AheadJob() {
    if (state_->take())
      state_->fn = nullptr;  // never run: the queued copy finds it taken
    else
      state_->wait();
  }
  AheadJob(const AheadJob&) = delete;
  AheadJob& operator=(const AheadJob&) = delete;

  // True once a thread has begun to run the job (or it has been dropped).
  bool taken() const { return state_->taken.load(); }

  // The result (a failure of the job is rethrown, on every call).
  R& get() {
    if (state_->take())
      state_->run();
    else
      state_->wait();
    if (state_->error) std::rethrow_exception(state_->error);
    return *state_->value;
  }

 private:
  struct State {
    explicit State(std::function<R()> f) : fn(std::move(f)) {}
    // True for the one caller that is to run the job.
    bool take() { return !taken.exchange(true); }
    void run() {
      try {
        value.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      fn = nullptr;
      {
        std::lock_guard<std::mutex> lock(mu);
        done = true;
      }
      cv.notify_all();
    }
    void wait() {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return done; });
    }
    std::function<R()> fn;
    std::atomic<bool> taken{false};
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<R> value;
    std::exception_ptr error;
  };
  std::shared_ptr<State> state_;
};

// Runs fn(0) .. fn(n - 1) on `pool` and the calling thread together, at most
// `width` at a time; the first exception a call throws is rethrown once all
// have stopped. Inline on a pool thread, or when width or n is below 2.
void parallel_for(ThreadPool& pool, size_t n, size_t width, const std::function<void(size_t)>& fn);

// Worker threads: VQ9_ENCODE_WORKERS when it holds a positive integer, else
// the machine's hardware threads (at least 1, at most 256).
size_t worker_count();

}  // namespace vq9
