#include "stall.h"

#include <algorithm>

namespace launcher {
namespace {

using std::chrono::milliseconds;

// "30 s", or to a tenth for a limit that is not whole seconds: "0.3 s".
std::string secondsText(milliseconds time) {
  const long long tenths = (time.count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text + " s";
}

}  // namespace

void StallWatch::restart(Clock::time_point now) {
  since_ = now;
  recent_.clear();
  recentBytes_ = 0;
}

void StallWatch::arrived(std::uint64_t bytes, Clock::time_point now) {
  if (bytes == 0) return;
  recent_.emplace_back(now, bytes);
  recentBytes_ += bytes;
  while (recent_.size() > 1 &&
         recentBytes_ - recent_.front().second >= kStallBytes) {
    recentBytes_ -= recent_.front().second;
    recent_.pop_front();
  }
}

StallWatch::Clock::time_point StallWatch::quietSince() const {
  return recentBytes_ >= kStallBytes ? recent_.front().first : since_;
}

milliseconds lossBudget(milliseconds stallLimit, milliseconds retryWaits) {
  return std::max(stallLimit * 4 / 3, stallLimit + retryWaits);
}

void LostTime::lose(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> merged;
  merged.reserve(lost_.size() + 1);
  Clock::duration counted{0};  // of the stretches `from` to `to` swallows
  bool placed = false;
  for (const auto& stretch : lost_) {
    if (stretch.second < from) {
      merged.push_back(stretch);
    } else if (stretch.first > to) {
      if (!placed) merged.emplace_back(from, to);
      placed = true;
      merged.push_back(stretch);
    } else {
      from = std::min(from, stretch.first);
      to = std::max(to, stretch.second);
      counted += stretch.second - stretch.first;
    }
  }
  if (!placed) merged.emplace_back(from, to);
  total_ += (to - from) - counted;
  lost_.swap(merged);
}

milliseconds LostTime::left() const {
  return std::max(budget_ - std::chrono::ceil<milliseconds>(total_),
                  milliseconds(0));
}

std::string stallText(milliseconds limit, milliseconds stallLimit,
                      milliseconds budget) {
  std::string text = "less than 1 KiB arrived in " + secondsText(limit);
  if (limit < stallLimit)
    text += " (all that was left of the run's " + secondsText(budget) +
            " for stalls and retries)";
  return text;
}

}  // namespace launcher
