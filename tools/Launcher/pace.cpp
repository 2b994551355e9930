#include "pace.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "release.h"

namespace launcher {
namespace {

// libcurl hands a transfer's bytes on in pieces of up to this many.
constexpr double kPieceBytes = 16 * 1024;
constexpr double kCreditSeconds = 0.1;
// More than any line a player has; a larger figure is surely a mistake.
constexpr double kFastestSetting = 1e12;

}  // namespace

Status parseSpeed(const std::string& text, std::uint64_t* bytesPerSecond) {
  const Status notASpeed = Status::refused(
      "\"" + printable(text) + "\"" +
      " is not a speed in bytes per second (such as 500k or 2M)");
  std::string number = text;
  double unit = 1;
  if (!number.empty() && (number.back() == 'k' || number.back() == 'K')) {
    unit = 1e3;
    number.pop_back();
  } else if (!number.empty() &&
             (number.back() == 'm' || number.back() == 'M')) {
    unit = 1e6;
    number.pop_back();
  }
  // Digits with at most one point, and at least one digit.
  const std::size_t point = number.find('.');
  if (number.empty() || number == "." ||
      number.find_first_not_of("0123456789.") != std::string::npos ||
      (point != std::string::npos &&
       number.find('.', point + 1) != std::string::npos))
    return notASpeed;
  const double value = std::strtod(number.c_str(), nullptr) * unit;
  if (!(value >= 1) || value > kFastestSetting) return notASpeed;
  *bytesPerSecond = static_cast<std::uint64_t>(std::llround(value));
  return Status();
}

Pacer::Pacer(std::uint64_t bytesPerSecond)
    : rate_(static_cast<double>(bytesPerSecond)),
      most_(std::max(rate_ * kCreditSeconds, kPieceBytes)),
      credit_(kPieceBytes) {}

void Pacer::refill(Clock::time_point now) {
  if (!started_) {
    started_ = true;
    last_ = now;
    return;
  }
  if (now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  credit_ = std::min(most_, credit_ + seconds * rate_);
  last_ = now;
}

bool Pacer::ready(Clock::time_point now) {
  if (!limited()) return true;
  refill(now);
  return credit_ > 0;
}

void Pacer::taken(std::size_t size) {
  if (limited()) credit_ -= static_cast<double>(size);
}

std::chrono::microseconds Pacer::wait(Clock::time_point now) {
  if (!limited()) return std::chrono::microseconds(0);
  refill(now);
  if (credit_ > 0) return std::chrono::microseconds(0);
  // Until the credit is above zero again, a microsecond past it.
  return std::chrono::microseconds(
      static_cast<std::int64_t>(std::ceil(-credit_ / rate_ * 1e6)) + 1);
}

}  // namespace launcher
