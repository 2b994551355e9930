// What counts as a stalled transfer, and how much time one run may lose to
// stalls and to the waits between tries, all its requests together.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace launcher {

// A transfer that brings less than this within the stall limit has stalled:
// a drip of a byte a second is no download.
constexpr std::uint64_t kStallBytes = 1024;

// Watches one try of a transfer for a stall. libcurl's own check
// (CURLOPT_LOW_SPEED_LIMIT) compares a speed averaged over the last five
// seconds with a rate, so that a stall after a burst counts only once the
// burst has left that average, and a drip at the rate never does; this one
// counts the bytes themselves.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches from `now` on: nothing before counts. For a try that starts,
  // and for one that its owner or the speed limit held back, which brings
  // nothing meanwhile by choice.
  void restart(Clock::time_point now);
  // `bytes` more arrived at `now` (not before the last time told).
  void arrived(std::uint64_t bytes, Clock::time_point now);
  // Since when the try has brought less than kStallBytes: the time of the
  // oldest of the fewest latest pieces that make kStallBytes, or the start
  // of the watch while less than that came since. So the try brought less
  // than kStallBytes in the last `limit` exactly when
  // now - quietSince() >= limit.
  Clock::time_point quietSince() const;

 private:
  Clock::time_point since_;
  // The latest pieces, as few as make kStallBytes; oldest first.
  std::deque<std::pair<Clock::time_point, std::uint64_t>> recent_;
  std::uint64_t recentBytes_ = 0;
};

// What a run may lose in all to stalls and to the waits between tries: four
// thirds of `stallLimit` (40 s of the default 30 s, so that with the run's
// own work the client starts within 45 s however the server fails), and at
// least one stall limit more than `retryWaits` (the waits between all the
// tries of one request), so that a short stall limit leaves a reset or a 503
// its ordinary retries.
std::chrono::milliseconds lossBudget(std::chrono::milliseconds stallLimit,
                                     std::chrono::milliseconds retryWaits);

// The time a run has lost, as stretches that may overlap (requests in
// flight together stall together, and one waits while another stalls):
// each moment counts once.
class LostTime {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LostTime(std::chrono::milliseconds budget) : budget_(budget) {}

  // Counts the time from `from` to `to` as lost.
  void lose(Clock::time_point from, Clock::time_point to);
  // What the run may still lose; never below zero.
  std::chrono::milliseconds left() const;
  std::chrono::milliseconds budget() const { return budget_; }

 private:
  std::chrono::milliseconds budget_;
  // What was lost, in stretches that neither overlap nor touch, in order.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> lost_;
  Clock::duration total_{0};
};

// "less than 1 KiB arrived in 30 s", for a try that stalled with `limit`;
// a limit that the run's budget cut short says so.
std::string stallText(std::chrono::milliseconds limit,
                      std::chrono::milliseconds stallLimit,
                      std::chrono::milliseconds budget);

}  // namespace launcher
