#include "lanes.h"

#include <algorithm>

namespace launcher {
namespace {

// Requests in flight together on a far line: for a long run of the
// archive, enough that their windows fill the line, few enough to be fair
// to others; for pieces, enough that a release of many small changes needs
// one round trip for them, at 200 ranges a request.
constexpr std::size_t kFarRequests = 4;
constexpr std::size_t kMostPieceRequests = 8;
constexpr std::uint64_t kSmallestStripe = 256 << 10;
// A run of the archive smaller than this stays on one connection: others
// would not get past their first round trips before it is over.
constexpr std::uint64_t kLargeRun = 8 << 20;
// What one connection's window surely lets through in a round trip.
constexpr double kWindow = 256 << 10;

}  // namespace

Lanes lanesFor(const LineSeen& line, std::uint64_t bytes, std::size_t ranges,
               bool whole) {
  Lanes lanes;
  lanes.multiplex = !whole;
  if (line.roundTrip < kNearbyRoundTrip) return lanes;
  if (!whole) {
    lanes.requests = std::clamp<std::size_t>(
        (ranges + lanes.maxRanges - 1) / lanes.maxRanges, 1,
        kMostPieceRequests);
    // More requests, less each: together they hold what four would.
    lanes.held = std::min<std::uint64_t>(
        lanes.held, kFarRequests * lanes.held / lanes.requests);
    return lanes;
  }
  // One connection carries a speed limit unless its window would cap it.
  const double roundTrip =
      std::chrono::duration<double>(line.roundTrip).count();
  if (bytes < kLargeRun ||
      (line.cap > 0 && static_cast<double>(line.cap) * roundTrip < kWindow))
    return lanes;
  const std::uint64_t share = kFarRequests * lanes.maxRanges;
  lanes.stripe = std::clamp<std::uint64_t>((bytes + share - 1) / share,
                                           kSmallestStripe, lanes.held / 2);
  lanes.requests = kFarRequests;
  return lanes;
}

double fetchSeconds(const LineSeen& line, const Lanes& lanes,
                    std::uint64_t bytes, std::size_t ranges) {
  if (line.bytesPerSecond <= 0) return 0;
  const std::size_t each = std::max<std::size_t>(
      1, lanes.requests * std::max<std::size_t>(lanes.maxRanges, 1));
  const std::size_t rounds =
      std::max<std::size_t>(1, (ranges + each - 1) / each);
  return static_cast<double>(rounds) *
             std::chrono::duration<double>(line.roundTrip).count() +
         static_cast<double>(bytes) / line.bytesPerSecond;
}

bool runIsQuicker(const LineSeen& line, std::uint64_t run, std::uint64_t bytes,
                  std::size_t ranges, bool oneRangeEach) {
  Lanes pieces = lanesFor(line, bytes, ranges, false);
  if (oneRangeEach) pieces.maxRanges = 1;
  const double whole = fetchSeconds(line, lanesFor(line, run, 1, true), run, 1);
  return run > 0 && whole > 0 &&
         whole < fetchSeconds(line, pieces, bytes, ranges);
}

}  // namespace launcher
