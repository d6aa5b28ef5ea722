// A stream whose decoded bytes arrive front to back while a reader already
// reads them: the decoding thread fills a buffer of the stream's full size
// and publishes how much of its front is final; the reader waits only when
// it needs bytes past that.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string_view>

namespace vq9 {

class ArrivingStream {
 public:
  virtual ~ArrivingStream() = default;

  // The stream's bytes: its full decoded size, of which the first ready()
  // are decoded (the rest must not be read yet).
  std::string_view bytes() const { return bytes_; }
  // The length of the front that is decoded (it never shrinks).
  size_t ready() const { return ready_.load(std::memory_order_acquire); }

  // Waits until more than `have` bytes are decoded or the decoding has
  // ended, and returns ready(): no more than `have` only once it has ended.
  // A decoding that failed raises its failure.
  size_t wait_past(size_t have) {
    size_t now = ready();
    if (now > have) return now;
    start_here();
    std::unique_lock<std::mutex> lock(mu_);
    wanted_ = have;
    waiting_ = true;
    cv_.wait(lock, [&] { return ended_ || ready() > have; });
    waiting_ = false;
    if (failure_) std::rethrow_exception(failure_);
    return ready();
  }

  // Waits until the decoding has ended and returns its failure, if any (one
  // thread reads a stream: wait_past and wait_end are never called at once).
  std::exception_ptr wait_end() {
    start_here();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    return failure_;
  }

 protected:
  explicit ArrivingStream(std::string_view bytes) : bytes_(bytes) {}

  // The decoding thread's side: `total` bytes of the front are final.
  void arrived(size_t total) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ready_.store(total, std::memory_order_release);
      // The reader is woken only once what it waits for is there.
      wake = waiting_ && total > wanted_;
    }
    if (wake) cv_.notify_all();
  }
  // The decoding ended, with `failure` when it failed.
  void ended(std::exception_ptr failure) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      failure_ = failure;
    }
    cv_.notify_all();
  }
  // Called before a reader waits: runs the decoding on the reader's thread
  // when no other thread has begun it.
  virtual void start_here() {}

 private:
  std::string_view bytes_;
  std::atomic<size_t> ready_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool waiting_ = false;  // a reader waits for more than wanted_ bytes
  size_t wanted_ = 0;
  std::exception_ptr failure_;
};

// The streams of a set that are still arriving, by name.
class ArrivingStreams {
 public:
  virtual ~ArrivingStreams() = default;
  // The stream `name` while it arrives; nullptr when it is whole already.
  virtual ArrivingStream* find(std::string_view name) const = 0;
};

}  // namespace vq9
