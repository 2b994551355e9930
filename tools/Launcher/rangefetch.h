// Fetching ranges of the archive with several requests in flight together:
// as HTTP/2 streams on one connection where the server speaks it, else over
// a few connections; several ranges in one request where the server answers
// them as multipart/byteranges. The bytes are handed on strictly in offset
// order, those that arrive early held in memory within a bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "partial.h"
#include "status.h"
#include "transfer.h"

namespace launcher {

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

class RangeFetch {
 public:
  enum class Outcome {
    kDone,
    // A 200 that names another validator: the archive changed.
    kChanged,
    // An answer that was not asked for, or a body that ended early.
    kOdd,
    // The status says why: a request that failed (after its tries), or
    // bytes that could not be handed on.
    kFailed,
  };
  // Takes bytes of the archive at `offset`, in offset order; a failure
  // ends the fetch with it.
  using Deliver =
      std::function<Status(std::uint64_t offset, const char*, std::size_t)>;
  // Told of every byte as it arrives, held or not.
  using Received = std::function<void(std::size_t size)>;
  // Told when the server turns out to answer one range per request, with
  // the bytes and the ranges still to fetch: true to fetch `run` instead,
  // the rest of the archive from the next byte to the last range's end.
  using Reconsider = std::function<bool(
      const ByteRange& run, std::uint64_t bytes, std::size_t ranges)>;

  RangeFetch(Connection* connection, std::string url, ArchiveIdentity identity,
             Lanes lanes, Deliver deliver, Received received,
             Reconsider reconsider);
  ~RangeFetch();
  RangeFetch(const RangeFetch&) = delete;
  RangeFetch& operator=(const RangeFetch&) = delete;

  // Fetches `ranges` (ascending, not overlapping, within the archive) with
  // If-Range on the archive's validator.
  Outcome run(std::vector<ByteRange> ranges, Status* status);

  // Requests made, and whether the server answered one range per request.
  std::size_t requests() const { return requests_; }
  bool oneRangeEach() const { return lanes_.maxRanges == 1; }
  // The most bytes held at once, waiting for those before them.
  std::uint64_t peakHeld() const { return peakHeld_; }

 private:
  struct Request;
  // A request to make: its ranges, its try, and not before when.
  struct Planned {
    std::vector<ByteRange> ranges;
    int tries = 1;
    std::chrono::steady_clock::time_point notBefore;
  };

  void deal(std::vector<ByteRange> ranges);
  std::vector<ByteRange> undealt();
  bool oneRangeFromNowOn(std::vector<ByteRange> back);
  bool startDue();
  Connection::Take take(Request* request, const Answer& answer,
                        const char* data, std::size_t size);
  bool judge(Request* request, const Answer& answer);
  bool arrive(Request* request, const char* data, std::size_t size);
  void finished(Request* request);
  void retry(Request* request, std::chrono::milliseconds wait);
  void drain();
  void resumeRoomy();
  void stopAll();
  std::uint64_t heldBytes() const;

  Connection* connection_;
  const std::string url_;
  const ArchiveIdentity identity_;
  Lanes lanes_;
  Deliver deliver_;
  Received received_;
  Reconsider reconsider_;
  // The ranges not yet handed on, in order; the first one's first byte is
  // the next to hand on.
  std::deque<ByteRange> pending_;
  std::deque<Planned> queue_;
  std::list<std::unique_ptr<Request>> requests_in_;
  std::size_t requests_ = 0;
  std::uint64_t peakHeld_ = 0;
  Outcome outcome_ = Outcome::kDone;
  bool over_ = false;
  Status status_;
};

}  // namespace launcher
