// How far a file written strictly in order has got, for readers on other
// threads that run behind the writer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace launcher {

class Arrival {
 public:
  // A file that will be `total` bytes long.
  explicit Arrival(std::uint64_t total) : total_(total) {}
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;

  std::uint64_t total() const { return total_; }

  // The first `bytes` of the file are there for any reader to see.
  void reached(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bytes > reached_) reached_ = bytes;
    changed_.notify_all();
  }
  // No more bytes come: the writer gave up, or the readers are told to.
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  // Waits until the first `bytes` are there; false when they will not come.
  bool waitFor(std::uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || reached_ >= bytes; });
    return !stopped_ && reached_ >= bytes;
  }

 private:
  const std::uint64_t total_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t reached_ = 0;
  bool stopped_ = false;
};

}  // namespace launcher
