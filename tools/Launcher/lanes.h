// The line to the update server as a run has seen it, and what it means
// for fetching: how many requests in flight, and whether the whole archive
// comes sooner than its pieces. Pure functions of figures, with no I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace launcher {

// What the requests of a run have shown of the line to the server, for
// choosing how to fetch; zero while nothing is known.
struct LineSeen {
  // The shortest time from a request sent to its answer's first byte.
  std::chrono::microseconds roundTrip{0};
  // The fastest a body of some size arrived: what the line gives at least.
  double bytesPerSecond = 0;
  // The speed limit of the run, bytes per second; 0 for none.
  std::uint64_t cap = 0;
};

// How ranges are fetched.
struct Lanes {
  std::size_t requests = 1;  // in flight together
  // Requests in flight share one connection where the server speaks
  // HTTP/2; else each has one of its own, whose window adds to the others'.
  bool multiplex = true;
  // The bytes dealt to one request before the next request's turn, so that
  // the requests in flight move through the archive side by side.
  std::uint64_t stripe = 256 << 10;
  // At most this many ranges in one request (CDNs take up to a few hundred;
  // CloudFront only ascending and not overlapping, which they always are).
  std::size_t maxRanges = 200;
  // The bytes one request may hold, arrived before those it waits for;
  // beyond them it waits. All requests together hold at most `requests`
  // times this, and a piece of a body each.
  std::uint64_t held = 512 << 10;
};

// The lanes for fetching `bytes` in `ranges` ranges on the line seen. On a
// nearby server, one request at a time (with all the ranges it may carry).
// On a far one, pieces go in as few requests as the ranges allow, up to
// eight in flight, since the connection that fetched the archive's end has
// its window open already, and a new one costs a round trip and starts
// small; a large run of the archive (`whole`), which one connection's
// window would cap, goes over four connections of their own, in stripes
// that give each about a fourth.
Lanes lanesFor(const LineSeen& line, std::uint64_t bytes, std::size_t ranges,
               bool whole);

// Seconds to fetch `bytes` in `ranges` ranges with `lanes`, as the line
// seen lets one expect: a round trip for each round of requests in flight
// together, and the bytes at the speed seen. Zero when the line is not
// known yet.
double fetchSeconds(const LineSeen& line, const Lanes& lanes,
                    std::uint64_t bytes, std::size_t ranges);

// Whether `run`, bytes of the archive in one piece, comes sooner on the
// line seen than `bytes` in `ranges` pieces, asked for several a request
// or, `oneRangeEach`, one a request. False while the line is not known.
bool runIsQuicker(const LineSeen& line, std::uint64_t run, std::uint64_t bytes,
                  std::size_t ranges, bool oneRangeEach);

// A server this near gets one request at a time: round trips cost nothing
// there, and one connection fills the line.
constexpr std::chrono::milliseconds kNearbyRoundTrip{10};

}  // namespace launcher
