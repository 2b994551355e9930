// The speed limit that a player sets: the bytes of all the run's transfers
// together, paced by the launcher itself, since libcurl's own limit works
// per transfer and lets each one swing far above and below it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "status.h"

namespace launcher {

// Reads a speed in bytes per second: a whole or decimal number, optionally
// followed by k (thousand) or M (million), in either case ("500k", "2M",
// "1.5M", "250000"). Refused, with the reason, for anything else and for
// less than one byte per second.
Status parseSpeed(const std::string& text, std::uint64_t* bytesPerSecond);

// Lets bytes through at `bytesPerSecond` on average, with a credit of at
// most a tenth of a second's worth (but at least one piece of a transfer)
// so that a short gap in the flow is made up without a burst the line
// would notice. With 0, everything goes through at once.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pacer(std::uint64_t bytesPerSecond = 0);

  bool limited() const { return rate_ > 0; }
  // Whether bytes that arrive at `now` may be taken.
  bool ready(Clock::time_point now);
  // Counts bytes taken. The credit may go below zero by the last piece
  // taken, which the next ones then wait for.
  void taken(std::size_t size);
  // How long after `now` bytes may be taken again: zero when they may now.
  std::chrono::microseconds wait(Clock::time_point now);

 private:
  void refill(Clock::time_point now);

  double rate_;    // bytes per second
  double most_;    // the largest credit
  double credit_;  // bytes that may go now
  Clock::time_point last_;
  bool started_ = false;
};

}  // namespace launcher
